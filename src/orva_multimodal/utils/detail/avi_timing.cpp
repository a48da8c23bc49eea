#include "avi_timing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "byte_patch.hpp"

namespace orva_multimodal::utils::detail {

namespace {

// Stream numbers are two decimal digits of a chunk's id.
constexpr std::size_t kMaxAviStreams = 100;
// A start stated past an hour is no start (ffmpeg's reader takes 0 then).
constexpr double kMostStartSeconds = 3600;
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kListHeader = 12;
constexpr std::size_t kStreamHeaderBytes = 48;  // AVISTREAMHEADER to dwSampleSize
constexpr std::size_t kSoundFormatBytes = 14;   // WAVEFORMATEX to nBlockAlign
// Lists within lists: a RIFF holds the header list, whose stream lists hold their headers, and the movie list, whose
// "rec " lists hold chunks. Deeper lists are not read.
constexpr int kMostListDepth = 4;

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(read_le(bytes, at, 4));
}
bool is(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view four) noexcept {
  return at + 4 <= bytes.size() &&
         std::equal(four.begin(), four.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Stream {
  bool pictures = false;
  bool sound = false;
  std::uint32_t scale = 0;
  std::uint32_t rate = 0;
  std::uint32_t start = 0;
  std::uint32_t sample_size = 0;
  std::uint32_t block_align = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  std::optional<std::uint64_t> last_picture;  // the chunk's number
};

class Walk {
 public:
  explicit Walk(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The file's RIFFs one after another ("AVI ", then OpenDML's "AVIX"); false when it is no AVI or a walk ran past
  // its bound.
  bool run() {
    if (!is(bytes_, 0, "RIFF") || !is(bytes_, 8, "AVI ")) return false;
    for (std::size_t at = 0; at + kListHeader <= bytes_.size() && is(bytes_, at, "RIFF");) {
      const std::size_t end = end_of(at);
      if (!list(at + kListHeader, end, 0)) return false;
      at = padded(end);
    }
    return true;
  }

  std::vector<Stream> streams;

 private:
  // Where the chunk at `at` ends, within the bytes there are.
  [[nodiscard]] std::size_t end_of(std::size_t at) const {
    const std::uint64_t end = std::uint64_t{at} + kChunkHeader + le32(bytes_, at + 4);
    return static_cast<std::size_t>(std::min<std::uint64_t>(end, bytes_.size()));
  }
  [[nodiscard]] static std::size_t padded(std::size_t end) { return end + (end & 1U); }

  // The chunks and lists from `at` to `end`, `depth` lists deep.
  bool list(std::size_t at, std::size_t end, int depth) {
    while (at + kChunkHeader <= end) {
      if (++steps_ > kMaxAviChunks) return false;
      const std::uint64_t stated_end = std::uint64_t{at} + kChunkHeader + le32(bytes_, at + 4);
      const bool whole = stated_end <= end;
      const std::size_t chunk_end = end_of(at);
      if (is(bytes_, at, "LIST") && at + kListHeader <= end) {
        if (depth < kMostListDepth) {
          const bool movie = movie_;
          movie_ = movie_ || is(bytes_, at + 8, "movi");
          const bool ok = list(at + kListHeader, std::min(chunk_end, end), depth + 1);
          movie_ = movie;
          if (!ok) return false;
        }
      } else if (!whole) {
        return true;  // a chunk cut short: the file plays to the one before
      } else if (is(bytes_, at, "strh") && chunk_end - at >= kChunkHeader + kStreamHeaderBytes) {
        stream_header(at + kChunkHeader);
      } else if (is(bytes_, at, "strf") && chunk_end - at >= kChunkHeader + kSoundFormatBytes && !streams.empty() &&
                 streams.back().sound) {
        streams.back().block_align = static_cast<std::uint32_t>(read_le(bytes_, at + kChunkHeader + 12, 2));
      } else if (movie_) {
        media_chunk(at);
      }
      at = padded(chunk_end);
    }
    return true;
  }

  void stream_header(std::size_t at) {
    if (streams.size() >= kMaxAviStreams) return;
    Stream s;
    s.pictures = is(bytes_, at, "vids");
    s.sound = is(bytes_, at, "auds");
    s.scale = le32(bytes_, at + 20);
    s.rate = le32(bytes_, at + 24);
    s.start = le32(bytes_, at + 28);
    s.sample_size = le32(bytes_, at + 44);
    streams.push_back(s);
  }

  // A stream's chunk: two digits of its number, then its kind ("dc" or "db" a picture, "wb" sound; a palette's "pc"
  // and anything else none).
  void media_chunk(std::size_t at) {
    const auto digit = [&](std::size_t i) { return bytes_[at + i] >= '0' && bytes_[at + i] <= '9'; };
    if (!digit(0) || !digit(1)) return;
    const std::size_t number = static_cast<std::size_t>(bytes_[at] - '0') * 10 + (bytes_[at + 1] - '0');
    if (number >= streams.size()) return;
    Stream& s = streams[number];
    const std::uint32_t size = le32(bytes_, at + 4);
    if (s.pictures && (is(bytes_, at + 2, "dc") || is(bytes_, at + 2, "db"))) {
      if (size > 0) s.last_picture = s.chunks;
      ++s.chunks;
    } else if (s.sound && bytes_[at + 2] == 'w' && bytes_[at + 3] == 'b') {
      ++s.chunks;
      s.bytes += size;
      if (s.block_align > 0) s.blocks += (std::uint64_t{size} + s.block_align - 1) / s.block_align;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t steps_ = 0;
  bool movie_ = false;
};

// Where a stream's media starts and ends in seconds, as ffmpeg's reader times it; none for a stream without any.
struct Span {
  double from = 0;
  double to = 0;
};
std::optional<Span> span_of(const Stream& s) {
  if (s.scale == 0 || s.rate == 0) return std::nullopt;
  const double step = static_cast<double>(s.scale) / static_cast<double>(s.rate);
  double start = static_cast<double>(s.start) * step;
  if (start > kMostStartSeconds) start = 0;
  double units = 0;
  if (s.pictures) {
    if (!s.last_picture) return std::nullopt;
    units = static_cast<double>(*s.last_picture + 1);
  } else {
    // A stated sample size gives way to the block size where both are stated and differ.
    const std::uint32_t sample = s.sample_size != 0 && s.block_align != 0 ? s.block_align : s.sample_size;
    if (sample != 0) {
      units = static_cast<double>(s.bytes / sample);
    } else if (s.block_align != 0) {
      units = static_cast<double>(s.blocks);
    } else {
      units = static_cast<double>(s.chunks);
    }
    if (units <= 0) return std::nullopt;
  }
  return Span{start, start + units * step};
}

}  // namespace

std::optional<AviTiming> read_avi_timing(std::span<const std::uint8_t> bytes) noexcept {
  try {
    Walk walk(bytes);
    if (!walk.run()) return std::nullopt;
    std::optional<double> origin;
    std::optional<double> end;
    std::optional<double> pictures_end;
    for (const Stream& s : walk.streams) {
      if (!s.pictures && !s.sound) continue;
      const auto span = span_of(s);
      if (!span) continue;
      origin = std::min(origin.value_or(span->from), span->from);
      end = std::max(end.value_or(span->to), span->to);
      if (s.pictures && !pictures_end) pictures_end = span->to;
    }
    if (!origin || !end) return std::nullopt;
    AviTiming timing;
    timing.seconds = *end - *origin;
    if (pictures_end) timing.pictures_end = *pictures_end - *origin;
    return timing;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orva_multimodal::utils::detail
