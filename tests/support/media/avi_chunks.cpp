/*
 * Works out when each picture of an AVI's first video stream is shown, from the file's chunks
 * alone and without decoding. The RIFF header is checked first; walk then goes through the nested
 * chunks once and leaves the stream's timing and the places of the movie list and the index in a
 * Found. The index, or failing that the movie list itself, tells which chunks hold a picture, and
 * a chunk's place in that sequence gives its start.
 */
#include "support/media/avi_chunks.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace orva_test {

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8U) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16U) | (static_cast<std::uint32_t>(b[at + 3]) << 24U);
}
bool named(std::span<const std::uint8_t> b, std::size_t at, std::string_view four) {
  return at + 4 <= b.size() && std::equal(four.begin(), four.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// What the walk finds: the first video stream's number and timing, the movie list's first byte and the index.
struct Found {
  int stream = -1;
  int streams = 0;
  std::uint32_t scale = 0;
  std::uint32_t rate = 0;
  std::uint32_t start = 0;
  std::size_t movie = 0;  // the movie list's "movi"
  std::size_t movie_end = 0;
  std::size_t index = 0;  // idx1's body
  std::size_t index_end = 0;
};

void walk(std::span<const std::uint8_t> b, std::size_t at, std::size_t end, Found& found) {
  while (at + 8 <= end) {
    const std::size_t size = le32(b, at + 4);
    const std::size_t chunk_end = std::min(end, at + 8 + size);
    if (named(b, at, "LIST") && named(b, at + 8, "movi")) {
      found.movie = at + 8;
      found.movie_end = chunk_end;
    } else if (named(b, at, "LIST")) {
      // Past the list's id, size and type, 4 bytes each, to the chunks inside it.
      walk(b, at + 12, chunk_end, found);
    } else if (named(b, at, "strh") && size >= 48) {
      if (found.stream < 0 && named(b, at + 8, "vids")) {
        found.stream = found.streams;
        found.scale = le32(b, at + 8 + 20);
        found.rate = le32(b, at + 8 + 24);
        found.start = le32(b, at + 8 + 28);
      }
      // Counted after the test above, so that a stream's number is zero-based, as the chunk ids
      // write it.
      ++found.streams;
    } else if (named(b, at, "idx1")) {
      found.index = at + 8;
      found.index_end = chunk_end;
    }
    // Chunks start at even places: one at 100 with 5 bytes of body ends at 113, and the next
    // starts at 114.
    at = chunk_end + (chunk_end & 1U);
  }
}

}  // namespace

std::optional<std::vector<DecodedFrame>> avi_picture_frames(std::span<const std::uint8_t> bytes) {
  if (!named(bytes, 0, "RIFF") || !named(bytes, 8, "AVI ")) return std::nullopt;
  Found found;
  walk(bytes, 12, std::min<std::size_t>(bytes.size(), 8 + std::size_t{le32(bytes, 4)}), found);
  if (found.stream < 0 || found.scale == 0 || found.rate == 0) return std::nullopt;
  const char id[2] = {static_cast<char>('0' + found.stream / 10), static_cast<char>('0' + found.stream % 10)};
  // Each chunk of the stream: whether it holds a picture, in the file's order.
  std::vector<bool> holds;
  const auto chunk = [&](std::size_t at, std::uint32_t size) {
    if (bytes[at] != id[0] || bytes[at + 1] != id[1] || !(named(bytes, at + 2, "dc") || named(bytes, at + 2, "db"))) {
      return;
    }
    holds.push_back(size > 0);
  };
  if (found.index != 0) {
    // Each entry: the chunk's id, flags, offset and size.
    for (std::size_t e = found.index; e + 16 <= found.index_end; e += 16) {
      const std::uint32_t size = le32(bytes, e + 12);
      // An offset from the movie list's "movi", or (some writers) from the file's start.
      std::size_t data = found.movie + le32(bytes, e + 8) + 8;
      // With "movi" at 4000, an entry of 4 and one of 4004 both mean the chunk whose body starts
      // at 4012.
      if (le32(bytes, e + 8) >= found.movie) data = le32(bytes, e + 8) + 8;
      if (data >= bytes.size()) break;
      chunk(e, size);
    }
  } else if (found.movie != 0) {
    for (std::size_t at = found.movie + 4; at + 8 <= found.movie_end;) {
      const std::uint32_t size = le32(bytes, at + 4);
      if (named(bytes, at, "LIST")) {
        at += 12;
        continue;
      }
      if (at + 8 >= bytes.size()) break;
      chunk(at, size);
      at += 8 + size + (size & 1U);
    }
  }
  const double step = static_cast<double>(found.scale) / found.rate;
  std::vector<DecodedFrame> frames;
  for (std::size_t i = 0; i < holds.size(); ++i) {
    if (!holds[i]) continue;
    // At 25 fps, chunks holding picture, picture, nothing, picture start pictures at 0, 0.04 and
    // 0.12 s; the second lasts until 0.12 s, since the empty chunk still takes its step.
    const double start = static_cast<double>(found.start + i) * step;
    if (!frames.empty()) frames.back().end = start;
    frames.push_back({start, start + step});
  }
  return frames;
}

}  // namespace orva_test
