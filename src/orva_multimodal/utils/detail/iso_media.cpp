#include "iso_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "mp4_boxes.hpp"
#include "orva_core/handles/fd.hpp"

namespace orva_multimodal::utils::detail {

namespace {

struct Track {
  Mp4Box trak;
  std::array<char, 4> handler{};
  std::optional<Mp4Box> tkhd;
  std::optional<Mp4Box> elst;
  std::optional<Mp4Box> mdhd;
  std::optional<Mp4Box> stts;    // its samples' durations
  std::optional<Mp4Box> ctts;    // how far each sample's presentation lies after its decoding
  std::optional<Mp4Box> stsz;    // their sizes
  std::optional<Mp4Box> stsc;    // how many lie in each chunk
  std::optional<Mp4Box> chunks;  // where each chunk lies ("stco", or "co64")
  std::array<char, 4> format{};  // its first sample description's format ("sowt", "ac-3")
  [[nodiscard]] bool is(std::string_view name) const noexcept { return std::string_view(handler.data(), 4) == name; }
  // Sound whose samples are single PCM sample frames, which qtdemux reads a chunk at a time. Compressed sound
  // whose frames are all of one size (AC-3, MP2, MP3 at a constant rate) is read a sample at a time.
  [[nodiscard]] bool pcm() const noexcept {
    static constexpr std::array<std::string_view, 11> kPcm = {"raw ", "twos", "sowt", "in24", "in32", "fl32",
                                                              "fl64", "lpcm", "NONE", "ulaw", "alaw"};
    const std::string_view name(format.data(), 4);
    return std::find(kPcm.begin(), kPcm.end(), name) != kPcm.end();
  }
};

struct Index {
  std::optional<Mp4Box> mvhd;
  bool fragmented = false;    // the index ends with a "mvex": samples follow in fragments it does not count
  std::vector<Track> tracks;  // those with a handler, in their order
};

Index index_of(const BoxSource& source) {
  BoxWalk walk(source);
  const auto moov = walk.top_child("moov");
  Index index;
  if (!moov) return index;
  std::vector<Mp4Box> traks;
  walk.children(*moov, [&](const Mp4Box& box) {
    if (box.is("trak")) traks.push_back(box);
    if (box.is("mvhd") && !index.mvhd) index.mvhd = box;
    if (box.is("mvex")) index.fragmented = true;
    return true;
  });
  for (const Mp4Box& trak : traks) {
    const auto mdia = walk.child(trak, "mdia");
    const auto hdlr = mdia ? walk.child(*mdia, "hdlr") : std::nullopt;
    // A full box: version and flags (4 bytes), pre_defined (4), then the handler type.
    std::array<std::uint8_t, 12> head{};
    if (!hdlr || !read_body(source, *hdlr, head)) continue;
    Track track{.trak = trak};
    std::memcpy(track.handler.data(), head.data() + 8, 4);
    track.tkhd = walk.child(trak, "tkhd");
    const auto edts = walk.child(trak, "edts");
    if (edts) track.elst = walk.child(*edts, "elst");
    track.mdhd = walk.child(*mdia, "mdhd");
    const auto minf = walk.child(*mdia, "minf");
    const auto stbl = minf ? walk.child(*minf, "stbl") : std::nullopt;
    if (stbl) {
      track.stts = walk.child(*stbl, "stts");
      track.ctts = walk.child(*stbl, "ctts");
      track.stsz = walk.child(*stbl, "stsz");
      track.stsc = walk.child(*stbl, "stsc");
      track.chunks = walk.child(*stbl, "stco");
      if (!track.chunks) track.chunks = walk.child(*stbl, "co64");
      // A full box: version and flags, the count of entries, then the first entry's size and format.
      std::array<std::uint8_t, 16> description{};
      if (const auto stsd = walk.child(*stbl, "stsd"); stsd && read_body(source, *stsd, description)) {
        std::memcpy(track.format.data(), description.data() + 12, 4);
      }
    }
    index.tracks.push_back(track);
  }
  return index;
}

// The upper 2x2 part of a display matrix, a, b, c, d: a point (x, y) is shown at (a x + c y, b x + d y), y
// downwards.
using Matrix = std::array<double, 4>;
constexpr Matrix kIdentity = {1, 0, 0, 1};

// The matrix of a movie or track header: a full box whose matrix lies `at` bytes into its body in version 0
// and `long_at` in version 1 (64-bit times), nine 32-bit words of which a, b, c and d are 16.16 fixed point.
std::optional<Matrix> matrix_of(const BoxSource& source, const Mp4Box& box, std::size_t at, std::size_t long_at) {
  std::array<std::uint8_t, 64 + 20> head{};
  if (!read_body(source, box, std::span(head).first(1))) return std::nullopt;
  const std::size_t matrix = head[0] == 1 ? long_at : at;
  if (matrix + 20 > head.size() || !read_body(source, box, std::span(head).first(matrix + 20))) return std::nullopt;
  const auto word = [&](std::size_t i) {
    return static_cast<double>(static_cast<std::int32_t>(read_be(head, matrix + 4 * i, 4))) / 65536.0;
  };
  return Matrix{word(0), word(1), word(3), word(4)};
}

// The orientation a matrix gives, read as ffmpeg turns a picture: the turn is atan2(b, a) in whole degrees,
// with a and b each divided by the length of its column ((a, c) and (b, d)), and a negative determinant adds
// a mirror. A shear or a scale beside a quarter turn changes neither; another angle, or a matrix that
// flattens the picture, is shown as coded.
Orientation orientation_of(const Matrix& m) noexcept {
  const auto [a, b, c, d] = m;
  const double first = std::hypot(a, c);
  const double second = std::hypot(b, d);
  const double determinant = a * d - b * c;
  if (first == 0 || second == 0 || determinant == 0 || !std::isfinite(first) || !std::isfinite(second)) {
    return Orientation::identity;
  }
  // Clockwise whole degrees, 0 to 359.
  const double degrees = std::round(std::atan2(b / second, a / first) * 180 / std::numbers::pi);
  const int turn = static_cast<int>(degrees - 360 * std::floor(degrees / 360));
  if (turn % 90 != 0) return Orientation::identity;
  const bool mirrored = determinant < 0;
  switch (turn / 90) {
    case 1:
      return mirrored ? Orientation::transpose : Orientation::rotate_90;
    case 2:
      return mirrored ? Orientation::flip_horizontal : Orientation::rotate_180;
    case 3:
      return mirrored ? Orientation::anti_transpose : Orientation::rotate_270;
    default:
      return mirrored ? Orientation::flip_vertical : Orientation::identity;
  }
}

// The first picture track's matrix after the movie's: a point goes through the track's, then the movie's.
Orientation orientation_of(const BoxSource& source) {
  const Index index = index_of(source);
  for (const Track& track : index.tracks) {
    if (!track.is("vide")) continue;
    // Version and flags, times and ids (20 bytes in version 0, 32 in version 1), reserved (8), layer, group,
    // volume, reserved (8), then the matrix.
    const auto t = track.tkhd ? matrix_of(source, *track.tkhd, 40, 52) : std::nullopt;
    if (!t) return Orientation::identity;
    // Version and flags, times, time scale and duration (16 bytes in version 0, 28 in version 1), rate,
    // volume, reserved (10), then the matrix.
    const Matrix m = (index.mvhd ? matrix_of(source, *index.mvhd, 36, 48) : std::nullopt).value_or(kIdentity);
    const auto [a, b, c, d] = *t;
    return orientation_of(Matrix{a * m[0] + b * m[2], a * m[1] + b * m[3], c * m[0] + d * m[2], c * m[1] + d * m[3]});
  }
  return Orientation::identity;
}

// Edits read from the start of an edit list: more leading empty edits than this are not looked for.
constexpr std::uint32_t kMaxLeadingEdits = 16;

// The movie's time scale (ticks per second), or none.
std::optional<std::uint64_t> movie_time_scale(const BoxSource& source, const Index& index) {
  // Version and flags, then two times of 4 bytes (version 0) or 8 (version 1), then the time scale.
  std::array<std::uint8_t, 24> head{};
  if (!index.mvhd || !read_body(source, *index.mvhd, std::span(head).first(1))) return std::nullopt;
  const std::size_t at = head[0] == 1 ? 20 : 12;
  if (!read_body(source, *index.mvhd, std::span(head).first(at + 4))) return std::nullopt;
  const std::uint64_t scale = read_be(head, at, 4);
  return scale > 0 ? std::optional(scale) : std::nullopt;
}

// The movie time the track's edit list leaves empty before its first edit of media.
std::uint64_t leading_empty_time(const BoxSource& source, const Track& track) {
  std::array<std::uint8_t, 8> head{};
  if (!track.elst || !read_body(source, *track.elst, head)) return 0;
  const bool long_times = head[0] == 1;
  const std::size_t entry = long_times ? 20 : 12;
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_be(head, 4, 4), kMaxLeadingEdits));
  std::uint64_t empty = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 20> edit{};
    const std::uint64_t at = track.elst->body + 8 + i * entry;
    if (at + entry > track.elst->end || !source.read(at, std::span(edit).first(entry))) break;
    // Segment duration, then media time (-1: nothing shown), each 4 bytes (version 0) or 8 (version 1).
    const std::size_t width = long_times ? 8 : 4;
    if (!is_empty_edit(read_be(edit, width, width), width)) break;
    empty += read_be(edit, 0, width);
  }
  return empty;
}

// The time, in movie ticks, that the edit lists of the picture and sound tracks leave empty before their media:
// the first picture track's and the least of all (where ffmpeg's clock starts).
struct LeadingEmpty {
  std::uint64_t scale = 0;
  std::optional<std::uint64_t> video;
  std::optional<std::uint64_t> earliest;
};

LeadingEmpty leading_empty_of(const BoxSource& source) {
  const Index index = index_of(source);
  const auto scale = movie_time_scale(source, index);
  if (!scale) return {};
  LeadingEmpty out{.scale = *scale};
  for (const Track& track : index.tracks) {
    if (!track.is("vide") && !track.is("soun")) continue;
    const std::uint64_t empty = leading_empty_time(source, track);
    if (track.is("vide") && !out.video) out.video = empty;
    out.earliest = std::min(out.earliest.value_or(empty), empty);
  }
  return out;
}

// The length a track header states, in movie ticks (its edits included); none when it states none (all ones).
std::optional<std::uint64_t> track_length(const BoxSource& source, const Track& track) {
  // Version and flags, two times and the track's id and a reserved word (20 bytes in version 0, 28 in version 1),
  // then the duration.
  std::array<std::uint8_t, 36> head{};
  if (!track.tkhd || !read_body(source, *track.tkhd, std::span(head).first(1))) return std::nullopt;
  const bool long_times = head[0] == 1;
  const std::size_t at = long_times ? 28 : 20;
  const std::size_t width = long_times ? 8 : 4;
  if (!read_body(source, *track.tkhd, std::span(head).first(at + width))) return std::nullopt;
  const std::uint64_t length = read_be(head, at, width);
  if (is_empty_edit(length, width)) return std::nullopt;  // all ones: not known
  return length;
}

// The entries of a sample table, read in blocks: `width` bytes each, after their count `count_at` bytes into its
// body ("stts", "ctts": a count of samples, then a value, 4 bytes each after the version, flags and count of entries;
// "stsc" of 12 bytes, "stco" of 4, "co64" of 8, "stsz" of 4 after its common size).
class TableEntries {
 public:
  TableEntries(const BoxSource& source, const Mp4Box& box, std::size_t width = 8, std::size_t count_at = 4)
      : source_(source), box_(box), width_(width), first_entry_(count_at + 4) {
    std::array<std::uint8_t, 12> head{};
    if (!read_body(source, box, std::span(head).first(first_entry_))) return;
    version_ = head[0];
    const std::uint64_t room = box.body_size() >= first_entry_ ? (box.body_size() - first_entry_) / width_ : 0;
    count_ = std::min<std::uint64_t>(read_be(head, count_at, 4), room);
    readable_ = count_ <= kMaxTableEntries;
  }
  [[nodiscard]] bool readable() const noexcept { return readable_; }
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
  [[nodiscard]] std::uint8_t version() const noexcept { return version_; }
  // Entry `i` (read in order): its count of samples and its value; none where the bytes cannot be read.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> at(std::uint64_t i) {
    const auto bytes = entry(i);
    if (!bytes) return std::nullopt;
    return std::pair{read_be(*bytes, 0, 4), static_cast<std::uint32_t>(read_be(*bytes, 4, 4))};
  }
  // Field `k` of entry `i`, 4 bytes wide (the whole entry where it is 8); none where it cannot be read.
  std::optional<std::uint64_t> field(std::uint64_t i, std::size_t k = 0) {
    const auto bytes = entry(i);
    if (!bytes) return std::nullopt;
    return width_ == 8 && k == 0 ? read_be(*bytes, 0, 8) : read_be(*bytes, k * 4, 4);
  }

  // Entries of a table read at most (a day of pictures at 50 a second, each of its own duration).
  static constexpr std::uint64_t kMaxTableEntries = std::uint64_t{1} << 23U;

 private:
  std::optional<std::span<const std::uint8_t>> entry(std::uint64_t i) {
    if (i >= count_) return std::nullopt;
    if (i < first_ || i >= first_ + held_) {
      first_ = i;
      held_ = static_cast<std::size_t>(std::min<std::uint64_t>(count_ - i, kEntriesABlock));
      if (!source_.read(box_.body + first_entry_ + i * width_, std::span(block_).first(held_ * width_))) {
        held_ = 0;
        return std::nullopt;
      }
    }
    return std::span<const std::uint8_t>(block_).subspan((i - first_) * width_, width_);
  }

  static constexpr std::size_t kEntriesABlock = 512;
  static constexpr std::size_t kWidest = 12;
  const BoxSource& source_;
  Mp4Box box_;
  std::size_t width_;
  std::size_t first_entry_;
  std::uint8_t version_ = 0;
  std::uint64_t count_ = 0;
  bool readable_ = false;
  std::array<std::uint8_t, kEntriesABlock * kWidest> block_{};
  std::uint64_t first_ = 0;
  std::size_t held_ = 0;
};

// Whether the file ends inside its last box (cut short), as its top-level boxes show; a walk of its own.
bool cut_short(const BoxSource& source) {
  BoxWalk walk(source);
  const std::vector<Mp4Box> top = walk.top_children();
  return !top.empty() && top.back().end < source.size();
}

// What the file holds whole of a track's samples, in their order: those before the first whose bytes run past its
// end (an interrupted download of a file whose index comes first lists samples it never received), and the chunks
// all of whose samples are among them.
struct HeldSamples {
  std::uint64_t samples = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chunk_samples = 0;   // the samples of those chunks
  std::uint64_t listed_samples = 0;  // as the index lists them ("stsz")
  std::uint64_t listed_chunks = 0;   // ("stco", "co64")
  bool one_size = false;             // sound in PCM: every sample a sample frame of the size "stsz" names
  [[nodiscard]] bool all() const noexcept { return samples == listed_samples && chunks == listed_chunks; }
};

// Read from the track's chunks' offsets ("stco", "co64"), its samples to a chunk ("stsc") and their sizes ("stsz").
// None where those tables are missing or cannot be followed.
std::optional<HeldSamples> held_samples(const BoxSource& source, const Track& track) {
  if (!track.stsz || !track.stsc || !track.chunks) return std::nullopt;
  std::array<std::uint8_t, 12> head{};
  // Version and flags, the size common to every sample (0: each its own), then the count of samples.
  if (!read_body(source, *track.stsz, head)) return std::nullopt;
  const std::uint64_t common = read_be(head, 4, 4);
  HeldSamples held{.listed_samples = read_be(head, 8, 4), .one_size = common != 0 && track.pcm()};
  TableEntries sizes(source, *track.stsz, 4, 8);
  if (!sizes.readable() || (common == 0 && sizes.count() < held.listed_samples)) return std::nullopt;
  TableEntries chunks(source, *track.chunks, track.chunks->is("co64") ? 8 : 4);
  TableEntries runs(source, *track.stsc, 12);
  if (!chunks.readable() || !runs.readable()) return std::nullopt;
  held.listed_chunks = chunks.count();
  const std::uint64_t size = source.size();
  std::uint64_t& sample = held.samples;
  for (std::uint64_t r = 0; r < runs.count(); ++r) {
    const auto first = runs.field(r, 0);
    const auto per_chunk = runs.field(r, 1);
    const auto next = r + 1 < runs.count() ? runs.field(r + 1, 0) : std::optional(chunks.count() + 1);
    // Runs name their first chunks (counted from 1) in order.
    if (!first || !per_chunk || !next || *first == 0 || *next <= *first) return std::nullopt;
    for (std::uint64_t chunk = *first; chunk < *next && chunk <= chunks.count(); ++chunk) {
      const auto at = chunks.field(chunk - 1);
      if (!at) return std::nullopt;
      std::uint64_t offset = *at;
      const std::uint64_t here = std::min(*per_chunk, held.listed_samples - sample);
      if (common != 0) {
        const std::uint64_t fit = offset <= size ? (size - offset) / common : 0;
        if (fit < here) {
          sample += fit;
          return held;
        }
        sample += here;
      } else {
        for (std::uint64_t k = 0; k < here; ++k, ++sample) {
          const auto bytes = sizes.field(sample);
          if (!bytes) return std::nullopt;
          if (offset > size || *bytes > size - offset) return held;
          offset += *bytes;
        }
      }
      held.chunks = chunk;
      held.chunk_samples = sample;
      if (sample == held.listed_samples) {
        held.listed_chunks = chunk;  // chunks past the last sample hold nothing
        return held;
      }
    }
  }
  return held;  // samples no chunk holds are not in the file
}

// The time scale (ticks per second) of a track's media, from its media header; none when it states none.
std::optional<std::uint64_t> media_time_scale(const BoxSource& source, const Track& track) {
  // Version and flags, two times of 4 bytes (version 0) or 8 (version 1), then the time scale.
  std::array<std::uint8_t, 24> head{};
  if (!track.mdhd || !read_body(source, *track.mdhd, std::span(head).first(1))) return std::nullopt;
  const std::size_t at = head[0] == 1 ? 20 : 12;
  if (!read_body(source, *track.mdhd, std::span(head).first(at + 4))) return std::nullopt;
  const std::uint64_t scale = read_be(head, at, 4);
  return scale > 0 ? std::optional(scale) : std::nullopt;
}

// Where a track's last sample ends on its media's clock (in its ticks, from its first sample's decoding): the latest
// of its samples' decoding times and presentation offsets ("ctts"), each with its duration ("stts"). Within a run of
// samples of one duration and one offset the last ends latest, so the tables are read run by run. Only the first
// `whole` samples count (those the file holds; all when none is given). None where the tables cannot be read or are
// longer than a table read at most.
std::optional<std::int64_t> media_end_ticks(const BoxSource& source, const Track& track,
                                            std::optional<std::uint64_t> whole) {
  if (!track.stts) return std::nullopt;
  TableEntries durations(source, *track.stts);
  if (!durations.readable() || durations.count() == 0) return std::nullopt;
  std::optional<TableEntries> offsets;
  if (track.ctts) {
    offsets.emplace(source, *track.ctts);
    if (!offsets->readable()) return std::nullopt;
  }
  // A track of 2^40 samples or a time past 2^62 ticks is no file's.
  constexpr std::int64_t kMaxTicks = std::int64_t{1} << 62U;
  std::int64_t decoded = 0;  // the decoding time of the next sample
  std::int64_t end = 0;
  std::uint64_t offset_entry = 0;
  std::uint64_t offset_left = 0;  // samples left in the current offset's run
  std::int64_t offset = 0;
  std::uint64_t left = whole.value_or(~std::uint64_t{0});  // samples still to count
  for (std::uint64_t i = 0; i < durations.count() && left > 0; ++i) {
    const auto run = durations.at(i);
    if (!run) return std::nullopt;
    std::uint64_t samples = run->first;
    const std::int64_t delta = run->second;
    while (samples > 0 && left > 0) {
      if (offsets && offset_left == 0 && offset_entry < offsets->count()) {
        const auto next = offsets->at(offset_entry++);
        if (!next) return std::nullopt;
        offset_left = next->first;
        // Version 1 offsets are signed; version 0 ones are too, as ffmpeg and players read them.
        offset = static_cast<std::int32_t>(next->second);
      }
      // The samples of this duration and this offset: where the offsets end (or there are none), the rest of the run.
      const std::uint64_t step = std::min(offset_left > 0 ? std::min(samples, offset_left) : samples, left);
      if (step > (std::uint64_t{1} << 40U) || (delta > 0 && static_cast<std::int64_t>(step) > kMaxTicks / delta)) {
        return std::nullopt;
      }
      decoded += static_cast<std::int64_t>(step) * delta;
      if (decoded > kMaxTicks) return std::nullopt;
      end = std::max(end, decoded + (offset_left > 0 ? offset : 0));
      samples -= step;
      left -= step;
      if (offset_left > 0) offset_left -= step;
    }
  }
  return end;
}

// Where a track ends on the movie's clock, in seconds, as a player presents its samples: its edit list's empty time
// before its media, then its media from the time its first edit starts it, to the end of its edits or of its last
// sample, whichever comes first; of a file cut short, its last sample the file holds whole (held_samples). None where
// its tables cannot be read, or its edits are more than those read.
std::optional<double> track_streams_end(const BoxSource& source, const Track& track, std::uint64_t movie_scale,
                                        bool cut) {
  const auto scale = media_time_scale(source, track);
  const std::optional<HeldSamples> held = cut ? held_samples(source, track) : std::nullopt;
  const auto media_end = media_end_ticks(source, track, held ? std::optional(held->samples) : std::nullopt);
  if (!scale || !media_end) return std::nullopt;
  const double media_seconds = static_cast<double>(*media_end) / static_cast<double>(*scale);
  std::array<std::uint8_t, 8> head{};
  if (!track.elst || !read_body(source, *track.elst, head)) return media_seconds;
  const bool long_times = head[0] == 1;
  const std::size_t width = long_times ? 8 : 4;
  const std::size_t entry = 2 * width + 4;
  const std::uint64_t count = read_be(head, 4, 4);
  if (count > kMaxLeadingEdits) return std::nullopt;
  std::uint64_t empty = 0;   // movie ticks before the media
  std::uint64_t edited = 0;  // movie ticks of media edits
  std::optional<std::int64_t> first_media;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 20> edit{};
    const std::uint64_t at = track.elst->body + 8 + i * entry;
    if (at + entry > track.elst->end || !source.read(at, std::span(edit).first(entry))) return std::nullopt;
    const std::uint64_t duration = read_be(edit, 0, width);
    const std::uint64_t media_time = read_be(edit, width, width);
    if (duration > (std::uint64_t{1} << 62U)) return std::nullopt;
    if (is_empty_edit(media_time, width)) {
      if (first_media) break;  // time left empty after the media shows nothing more of it
      empty += duration;
      continue;
    }
    if (!first_media) {
      first_media = long_times ? static_cast<std::int64_t>(media_time)
                               : static_cast<std::int64_t>(static_cast<std::int32_t>(media_time));
    }
    edited += duration;
  }
  const double lead = static_cast<double>(empty) / static_cast<double>(movie_scale);
  if (!first_media) return lead;
  const double shown = media_seconds - static_cast<double>(*first_media) / static_cast<double>(*scale);
  // An edit of no duration shows the media to its end (a fragmented file's, and some writers').
  const double edits = static_cast<double>(edited) / static_cast<double>(movie_scale);
  return lead + std::max(0.0, edited == 0 ? shown : std::min(edits, shown));
}

// Where the picture and sound tracks end, as their sample tables and edit lists show them (track_streams_end): the
// latest. None for a fragmented file (its fragments hold samples its index does not list) and where any such track's
// tables cannot be read. Of a file cut short, they end with what it holds of them.
std::optional<double> streams_end_of(const BoxSource& source, const Index& index, std::uint64_t movie_scale, bool cut) {
  if (index.fragmented) return std::nullopt;
  std::optional<double> latest;
  for (const Track& track : index.tracks) {
    if (!track.is("vide") && !track.is("soun")) continue;
    const std::optional<double> end = track_streams_end(source, track, movie_scale, cut);
    if (!end) return std::nullopt;
    latest = std::max(latest.value_or(0.0), *end);
  }
  return latest;
}

// How far a stated length may lie from where the streams end before it gives way to them: the rounding of the
// headers' times, an edit's and a last sample's durations rounded by their writer.
constexpr double kStatedSlackSeconds = 0.05;

std::optional<double> length_of(const BoxSource& source) {
  const Index index = index_of(source);
  const auto scale = movie_time_scale(source, index);
  if (!scale || index.fragmented) return std::nullopt;
  std::optional<std::uint64_t> longest;
  bool stated = true;
  for (const Track& track : index.tracks) {
    if (!track.is("vide") && !track.is("soun")) continue;
    const std::optional<std::uint64_t> length = track_length(source, track);
    // A track that states nothing (a writer that never came back to its header): the file's end is not known.
    if (!length || *length == 0) stated = false;
    longest = std::max(longest.value_or(0), length.value_or(0));
  }
  if (!longest) return std::nullopt;
  const double seconds = static_cast<double>(*longest) / static_cast<double>(*scale);
  // The headers' length is a claim: where the sample tables show the streams ending elsewhere, a player plays
  // them to there.
  const std::optional<double> streams = streams_end_of(source, index, *scale, cut_short(source));
  if (streams && *streams > 0 && *streams <= 365.0 * 86400 &&
      (!stated || std::abs(seconds - *streams) > kStatedSlackSeconds)) {
    return *streams;
  }
  if (!stated) return std::nullopt;
  // Beyond any file's length (a year), as a Matroska Duration: a count near 2^64 is no length.
  if (!(seconds > 0) || seconds > 365.0 * 86400) return std::nullopt;
  return seconds;
}

std::optional<IsoMediaStreamsEnd> streams_end_in(const BoxSource& source) {
  const Index index = index_of(source);
  const auto scale = movie_time_scale(source, index);
  if (!scale) return std::nullopt;
  const bool cut = !index.fragmented && cut_short(source);  // none is read of a fragmented file
  const std::optional<double> streams = streams_end_of(source, index, *scale, cut);
  if (!streams || !(*streams > 0) || *streams > 365.0 * 86400) return std::nullopt;
  IsoMediaStreamsEnd out{.streams = *streams};
  const auto pictures =
      std::find_if(index.tracks.begin(), index.tracks.end(), [](const Track& t) { return t.is("vide"); });
  if (pictures != index.tracks.end()) out.pictures = track_streams_end(source, *pictures, *scale, cut);
  return out;
}

double video_lead_of(const BoxSource& source) {
  const LeadingEmpty lead = leading_empty_of(source);
  if (!lead.video || *lead.video <= *lead.earliest) return 0;
  return static_cast<double>(*lead.video - *lead.earliest) / static_cast<double>(lead.scale);
}

}  // namespace

IsoMediaTracks iso_media_tracks(std::span<const std::uint8_t> bytes) noexcept {
  IsoMediaTracks counted;
  try {
    for (const Track& track : index_of(BoxSource(bytes)).tracks) {
      if (track.is("vide")) {
        ++counted.video;
      } else if (track.is("soun")) {
        ++counted.audio;
      } else {
        ++counted.other;
      }
    }
  } catch (...) {  // no memory for the list of tracks: none read
    return {};
  }
  return counted;
}

double iso_media_start_seconds(std::span<const std::uint8_t> bytes) noexcept {
  try {
    const LeadingEmpty lead = leading_empty_of(BoxSource(bytes));
    return lead.earliest ? static_cast<double>(*lead.earliest) / static_cast<double>(lead.scale) : 0.0;
  } catch (...) {  // no memory for the list of tracks: none read
    return 0;
  }
}

std::optional<double> iso_media_length_seconds(std::span<const std::uint8_t> bytes) noexcept {
  try {
    return length_of(BoxSource(bytes));
  } catch (...) {  // no memory for the list of tracks: none read
    return std::nullopt;
  }
}

std::optional<IsoMediaStreamsEnd> iso_media_streams_end(std::span<const std::uint8_t> bytes) noexcept {
  try {
    return streams_end_in(BoxSource(bytes));
  } catch (...) {  // no memory for the list of tracks: none read
    return std::nullopt;
  }
}

bool iso_media_has_audio_only(std::span<const std::uint8_t> bytes) noexcept {
  const IsoMediaTracks tracks = iso_media_tracks(bytes);
  return tracks.audio > 0 && tracks.video == 0;
}

namespace {

// What `read` finds in the file at `path`, read in place; `none` when it is no regular file or fails.
template <class T, class Read>
T read_file(const std::string& path, T none, Read read) noexcept {
  try {
    // Without waiting: a FIFO never blocks the open, and only a regular file is read.
    const orva_core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
    return read(BoxSource(fd.get(), static_cast<std::uint64_t>(st.st_size)));
  } catch (...) {
    return none;
  }
}

}  // namespace

double read_video_lead_seconds(const std::string& path) noexcept {
  return read_file(path, 0.0, [](const BoxSource& source) { return video_lead_of(source); });
}

std::optional<double> read_iso_media_length_seconds(const std::string& path) noexcept {
  return read_file(path, std::optional<double>{}, [](const BoxSource& source) { return length_of(source); });
}

Orientation read_video_orientation(const std::string& path) noexcept {
  return read_file(path, Orientation::identity, [](const BoxSource& source) { return orientation_of(source); });
}

// ---- a fragmented file cut off ----

namespace {

// The body of `box` whole (a fragment's tables: small beside its media).
std::optional<std::vector<std::uint8_t>> body_of(const BoxSource& source, const Mp4Box& box) {
  std::vector<std::uint8_t> body(box.end - box.body);
  if (!source.read(box.body, body)) return std::nullopt;
  return body;
}

// The patch that makes `box` a free box (its type lies 4 bytes in).
BytePatch free_box(const Mp4Box& box) {
  return {box.start + 4, {'f', 'r', 'e', 'e'}};
}

// The track_ID of a track fragment header ("tfhd") or track header ("tkhd").
std::optional<std::uint32_t> track_id(const BoxSource& source, const Mp4Box& header) {
  std::array<std::uint8_t, 24> head{};
  if (!read_body(source, header, std::span(head).first(8))) return std::nullopt;
  if (header.is("tfhd")) return static_cast<std::uint32_t>(read_be(head, 4, 4));
  // Version 0: creation and modification times of 4 bytes each; version 1: of 8.
  const std::size_t at = head[0] == 1 ? 20 : 12;
  if (!read_body(source, header, std::span(head).first(at + 4))) return std::nullopt;
  return static_cast<std::uint32_t>(read_be(head, at, 4));
}

// What the last fragment's runs need, and the tracks of which it then holds no sample.
struct FragmentCut {
  std::vector<BytePatch> patches;
  std::vector<std::uint32_t> emptied;  // tracks of which the fragment holds no whole sample
};

// The default sample size of each track (track_ID, size) from the movie's track extends ("trex").
using SizeDefaults = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Counts the whole samples of each run of the fragment `moof`; false when its tables cannot be followed.
bool cut_runs_of(BoxWalk& walk, const BoxSource& source, const Mp4Box& moof, const SizeDefaults& defaults,
                 FragmentCut& cut) {
  std::uint64_t next_base = moof.start;  // where a track fragment's data starts when its header says nothing
  for (const Mp4Box& traf : walk.children_of(moof)) {
    if (!traf.is("traf")) continue;
    const auto children = walk.children_of(traf);
    const auto tfhd = std::find_if(children.begin(), children.end(), [](const Mp4Box& p) { return p.is("tfhd"); });
    if (tfhd == children.end()) return false;
    const auto header = body_of(source, *tfhd);
    if (!header || header->size() < 8) return false;
    const auto flags = static_cast<std::uint32_t>(read_be(*header, 0, 4)) & 0xFFFFFFU;
    const auto track = static_cast<std::uint32_t>(read_be(*header, 4, 4));
    std::size_t at = 8;
    const auto field = [&](std::uint32_t flag, int bytes) -> std::optional<std::uint64_t> {
      if ((flags & flag) == 0) return std::nullopt;
      if (at + static_cast<std::size_t>(bytes) > header->size()) throw std::out_of_range("tfhd");
      const std::uint64_t v = read_be(*header, at, static_cast<std::size_t>(bytes));
      at += static_cast<std::size_t>(bytes);
      return v;
    };
    std::uint64_t base = next_base;
    if (const auto explicit_base = field(0x1, 8)) {
      base = *explicit_base;
    } else if ((flags & 0x20000U) != 0) {  // default-base-is-moof
      base = moof.start;
    }
    (void)field(0x2, 4);  // sample description index
    (void)field(0x8, 4);  // default duration
    std::optional<std::uint64_t> default_size = field(0x10, 4);
    if (!default_size) {
      for (const auto& [id, size] : defaults) {
        if (id == track) default_size = size;
      }
    }
    bool any_whole = false;
    bool any_cut = false;
    std::uint64_t offset = base;
    for (const Mp4Box& trun : children) {
      if (!trun.is("trun")) continue;
      const auto run = body_of(source, trun);
      if (!run || run->size() < 8) return false;
      const auto run_flags = static_cast<std::uint32_t>(read_be(*run, 0, 4)) & 0xFFFFFFU;
      const auto count = static_cast<std::uint32_t>(read_be(*run, 4, 4));
      std::size_t entry = 8;
      if ((run_flags & 0x1U) != 0) {
        if (run->size() < 12) return false;
        offset = base +
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(read_be(*run, 8, 4))));
        entry += 4;
      }
      if ((run_flags & 0x4U) != 0) entry += 4;  // first sample's flags
      const std::size_t size_at = (run_flags & 0x100U) != 0 ? 4 : 0;
      std::size_t entry_size = 0;
      for (const std::uint32_t flag : {0x100U, 0x200U, 0x400U, 0x800U}) entry_size += (run_flags & flag) != 0 ? 4 : 0;
      if ((run_flags & 0x200U) == 0 && !default_size) return false;
      if (entry > run->size() || (entry_size != 0 && (run->size() - entry) / entry_size < count)) return false;
      const auto size_of = [&](std::uint32_t i) -> std::uint64_t {
        return (run_flags & 0x200U) != 0 ? read_be(*run, entry + i * entry_size + size_at, 4) : *default_size;
      };
      // Samples lie one after another: once one runs past the end, no later one is whole.
      std::uint32_t whole = 0;
      if ((run_flags & 0x200U) != 0) {
        for (; whole < count && offset <= source.size() && size_of(whole) <= source.size() - offset; ++whole) {
          offset += size_of(whole);
        }
        for (std::uint32_t i = whole; i < count; ++i) offset += size_of(i);
      } else {
        const std::uint64_t room = offset <= source.size() ? source.size() - offset : 0;
        whole = *default_size == 0 ? count
                                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, room / *default_size));
        offset += std::uint64_t{count} * *default_size;
      }
      if (whole < count) {
        any_cut = true;
        cut.patches.push_back(word_patch(trun.body + 4, whole));
      }
      any_whole = any_whole || whole > 0;
    }
    next_base = offset;
    if (any_cut && !any_whole) {
      cut.patches.push_back(free_box(traf));
      cut.emptied.push_back(track);
    }
  }
  return true;
}

}  // namespace

namespace {

// What makes a file whose index comes first and whose samples were cut off read as what it holds: each track's
// count of samples ("stsz") made the count of those it holds whole, and a track of which it holds none a free box.
// A track of PCM sound (its samples single sample frames, all of one size) is read a chunk at a time, a chunk cut
// short ending every stream at its time: it keeps its whole chunks (their count, after the version and flags of
// "stco" or "co64") and their samples.
std::vector<BytePatch> cut_index_patches(const BoxSource& source) {
  const Index index = index_of(source);
  if (index.fragmented) return {};
  std::vector<BytePatch> patches;
  for (const Track& track : index.tracks) {
    const std::optional<HeldSamples> held = held_samples(source, track);
    if (!held || held->all()) continue;
    const std::uint64_t samples = held->one_size ? held->chunk_samples : held->samples;
    if (samples == 0) {
      patches.push_back(free_box(track.trak));
      continue;
    }
    patches.push_back(word_patch(track.stsz->body + 8, static_cast<std::uint32_t>(samples)));
    if (held->one_size) patches.push_back(word_patch(track.chunks->body + 4, static_cast<std::uint32_t>(held->chunks)));
  }
  return patches;
}

}  // namespace

std::vector<BytePatch> cut_short_patches(std::span<const std::uint8_t> bytes) noexcept {
  try {
    const BoxSource source(bytes);
    BoxWalk walk(source);
    const auto top = walk.top_children();
    // A whole file ends with its last box; a cut one with a box that runs past its end (not walked).
    if (top.empty() || top.back().end >= source.size()) return {};
    const auto moov = std::find_if(top.begin(), top.end(), [](const Mp4Box& p) { return p.is("moov"); });
    const auto last_moof = std::find_if(top.rbegin(), top.rend(), [](const Mp4Box& p) { return p.is("moof"); });
    if (moov == top.end()) return {};
    if (last_moof == top.rend()) return cut_index_patches(source);

    SizeDefaults defaults;
    std::vector<Mp4Box> traks;
    for (const Mp4Box& child : walk.children_of(*moov)) {
      if (child.is("trak")) traks.push_back(child);
      if (!child.is("mvex")) continue;
      for (const Mp4Box& trex : walk.children_of(child)) {
        std::array<std::uint8_t, 24> body{};
        if (trex.is("trex") && read_body(source, trex, body)) {
          defaults.emplace_back(static_cast<std::uint32_t>(read_be(body, 4, 4)),
                                static_cast<std::uint32_t>(read_be(body, 16, 4)));
        }
      }
    }
    FragmentCut cut;
    if (!cut_runs_of(walk, source, *last_moof, defaults, cut)) return {};

    // A track left without a whole sample in the last fragment, and with none before it (in the index's own
    // tables or an earlier fragment), is not in the file at all.
    for (const std::uint32_t track : cut.emptied) {
      bool held = false;
      for (auto moof = std::next(last_moof); moof != top.rend() && !held; ++moof) {
        if (!moof->is("moof")) continue;
        for (const Mp4Box& traf : walk.children_of(*moof)) {
          const auto tfhd = traf.is("traf") ? walk.child(traf, "tfhd") : std::nullopt;
          held = held || (tfhd && track_id(source, *tfhd) == track);
        }
      }
      for (const Mp4Box& trak : traks) {
        const auto tkhd = walk.child(trak, "tkhd");
        if (held || !tkhd || track_id(source, *tkhd) != track) continue;
        const auto mdia = walk.child(trak, "mdia");
        const auto minf = mdia ? walk.child(*mdia, "minf") : std::nullopt;
        const auto stbl = minf ? walk.child(*minf, "stbl") : std::nullopt;
        const auto stsz = stbl ? walk.child(*stbl, "stsz") : std::nullopt;
        std::array<std::uint8_t, 12> sizes{};
        // Version and flags, a common sample size, then the count of samples the index itself lists.
        if (!stsz || !read_body(source, *stsz, sizes) || read_be(sizes, 8, 4) != 0) break;
        cut.patches.push_back(free_box(trak));
      }
    }
    return cut.patches;
  } catch (...) {  // tables that cannot be followed, or no memory for them: read as it is
    return {};
  }
}

}  // namespace orva_multimodal::utils::detail
