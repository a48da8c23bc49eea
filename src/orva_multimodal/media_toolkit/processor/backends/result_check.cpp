/*
 * Judges whether finished media bytes hold the wanted track, and builds the errors for lengths or
 * picture tracks that cannot be handled. result_header_parses sends ISO media through a box walk
 * (boxes_of splits a span, descend follows a path, read_track sums up one trak) and leaves other
 * containers to the stream probe. On the input side, explaining_missing_pictures awaits a run and,
 * when that reports a missing track, asks skipped_picture_track for a better explanation. The box
 * helpers report malformed input as an empty optional or false flag instead of throwing an error
 * of their own.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../../../utils/detail/byte_patch.hpp"
#include "../../../utils/detail/mp4_boxes.hpp"
#include "demuxer_errors.hpp"
#include "edit_lists.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/utils/_result_names.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using Span = std::span<const std::uint8_t>;

// Both members view the parsed bytes, so a Box is valid only as long as that buffer lives.
struct Box {
  std::string_view type;
  Span body;
};

// Callers check the size before they read: `at` + 4 must lie inside `data`.
std::uint32_t be32(Span data, std::size_t at) {
  return static_cast<std::uint32_t>(utils::detail::read_be(data, at, 4));
}

std::uint64_t be64(Span data, std::size_t at) {
  return utils::detail::read_be(data, at, 8);
}

// A view into `data` without a bounds check of its own; `at` + 4 must not pass the end.
std::string_view type_at(Span data, std::size_t at) {
  return {reinterpret_cast<const char*>(data.data() + at), 4};
}

// The boxes that fill `data` exactly; none when one of them runs past its parent.
std::optional<std::vector<Box>> boxes_of(Span data) {
  const utils::detail::BoxSource source(data);
  utils::detail::BoxWalk walk(source);
  std::vector<Box> out;
  const utils::detail::WalkEnd end = walk.children(0, data.size(), [&](const utils::detail::Mp4Box& box) {
    // The four type characters follow the 32-bit size field, hence start + 4; the body begins
    // after the whole header.
    out.push_back({type_at(data, box.start + 4), data.subspan(box.body, box.body_size())});
  });
  // The boxes gathered before the walk stopped are dropped too, so a truncated file gives no
  // partial list.
  if (end != utils::detail::WalkEnd::filled) return std::nullopt;
  return out;
}

// The first box of that type wins; later duplicates are ignored.
std::optional<Span> child(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& box : boxes) {
    if (box.type == type) return box.body;
  }
  return std::nullopt;
}

// The body of the box at `path` below `boxes`, each step a container.
std::optional<Span> descend(const std::vector<Box>& boxes, std::initializer_list<std::string_view> path) {
  std::optional<std::vector<Box>> level = boxes;
  std::optional<Span> body;
  for (const auto type : path) {
    if (!level) return std::nullopt;
    body = child(*level, type);
    if (!body) return std::nullopt;
    // The last box of the path is split as well, though it may be a leaf such as mdhd whose body
    // is no list of boxes. That failure only empties `level`; `body` is still returned.
    level = boxes_of(*body);
  }
  return body;
}

// `duration` counts in the track's own time scale, not seconds. `handler` views the file's bytes.
struct TrackFacts {
  bool parses = false;  // a time scale and a sample entry
  std::string_view handler;
  std::uint64_t duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Each early return leaves `parses` false, and the other fields may then be partly filled: check
// `parses` first.
TrackFacts read_track(Span trak) {
  TrackFacts facts;
  const auto boxes = boxes_of(trak);
  if (!boxes) return facts;
  const auto mdhd = descend(*boxes, {"mdia", "mdhd"});
  const auto hdlr = descend(*boxes, {"mdia", "hdlr"});
  const auto stsd = descend(*boxes, {"mdia", "minf", "stbl", "stsd"});
  // The handler type sits at bytes 8 to 11 of hdlr, and the entry count at bytes 4 to 7 of stsd,
  // so these are the least sizes the reads below need.
  if (!mdhd || !hdlr || !stsd || hdlr->size() < 12 || stsd->size() < 8 || mdhd->empty()) return facts;
  const bool long_times = (*mdhd)[0] == 1;
  // Version 1 has 64-bit times: 4 bytes of version and flags plus two 8-byte dates put the time
  // scale at 20 and the duration at 24 to 31. Version 0 has 4-byte dates: 12, and 16 to 19.
  if (mdhd->size() < (long_times ? 32U : 20U)) return facts;
  const std::uint32_t timescale = be32(*mdhd, long_times ? 20 : 12);
  facts.duration = long_times ? be64(*mdhd, 24) : be32(*mdhd, 16);
  facts.handler = type_at(*hdlr, 8);
  const auto entries = boxes_of(stsd->subspan(8));
  if (timescale == 0 || be32(*stsd, 4) == 0 || !entries || entries->empty()) return facts;
  facts.parses = true;
  // The picture size: the track header's (16.16 fixed point), else the visual sample entry's.
  if (const auto tkhd = child(*boxes, "tkhd"); tkhd && !tkhd->empty()) {
    // Width and height close the track header, after the 36-byte matrix. Version 1 widens two
    // dates and the duration by 4 bytes each, so 76 becomes 88.
    const std::size_t at = (*tkhd)[0] == 1 ? 88 : 76;
    if (tkhd->size() >= at + 8) {
      // The shift drops the fraction: 0x07800000 gives 1920.
      facts.width = be32(*tkhd, at) >> 16U;
      facts.height = be32(*tkhd, at + 4) >> 16U;
    }
  }
  // One zero side is enough to replace both. Sound tracks get here too, but their numbers do no
  // harm: the size only counts for a "vide" handler.
  if ((facts.width == 0 || facts.height == 0) && entries->front().body.size() >= 28) {
    const Span entry = entries->front().body;
    facts.width = static_cast<std::uint32_t>(utils::detail::read_be(entry, 24, 2));
    facts.height = static_cast<std::uint32_t>(utils::detail::read_be(entry, 26, 2));
  }
  return facts;
}

// Goes by the type of the first box alone, at bytes 4 to 7.
bool is_iso_media(Span bytes) {
  if (bytes.size() < 8) return false;
  static constexpr std::array<std::string_view, 6> kTopLevel = {"ftyp", "moov", "mdat", "free", "skip", "wide"};
  const std::string_view first = type_at(bytes, 4);
  for (const auto type : kTopLevel) {
    if (first == type) return true;
  }
  return false;
}

bool iso_media_parses(Span bytes, ResultTrack wanted) {
  const auto top = boxes_of(bytes);
  if (!top) return false;
  const auto moov = child(*top, "moov");
  if (!moov) return false;
  const auto tracks = boxes_of(*moov);
  if (!tracks) return false;
  // No early return on a match: a later track may still fail to parse and refuse the file.
  bool found = false;
  for (const auto& box : *tracks) {
    if (box.type != "trak") continue;
    const TrackFacts facts = read_track(box.body);
    if (!facts.parses) return false;  // one broken track is enough for a player to refuse the file
    const bool kind = facts.handler == (wanted == ResultTrack::video ? "vide" : "soun");
    const bool sized = wanted == ResultTrack::audio || (facts.width > 0 && facts.height > 0);
    if (kind && sized && facts.duration > 0) found = true;
  }
  return found;
}

}  // namespace

exceptions::MediaOperationFailedError longer_than_header(const LengthBeyondHeader& beyond, const LongResult& what,
                                                         exceptions::DebugInfo context) {
  // The whole hours the header can state (minutes below an hour, as at sample rates past 1.19 MHz).
  const auto hours = static_cast<long long>(beyond.header_limit_seconds / 3600);
  // The cast rounds down so that the advice stays within the limit: 47721 s reads "13 hours", 3000
  // s "50 minutes".
  const std::string most = hours >= 1
                               ? fmt::format("{} hours", hours)
                               : fmt::format("{} minutes", static_cast<long long>(beyond.header_limit_seconds / 60));
  // The min keeps the start within the name, as substr throws past its end.
  std::string container(
      what.file_name.substr(std::min(utils::extension_start(what.file_name) + 1, what.file_name.size())));
  // toupper is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char& c : container) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Not thrown: it only carries the measured numbers into the debug info.
  const std::runtime_error described(
      fmt::format("The {} lasts {:.0f}s, but its {} header can state at most {:.0f}s "
                  "and says {:.0f}s.",
                  what.result, beyond.samples_seconds, container, beyond.header_limit_seconds, beyond.header_seconds));
  return exceptions::MediaOperationFailedError(
      {.task = what.task,
       .reason = fmt::format("the {} would last {:.0f}s, longer than the {:.0f}s its {} header can state, so players "
                             "would show only its first {:.0f}s",
                             what.result, beyond.samples_seconds, beyond.header_limit_seconds, container,
                             beyond.header_seconds),
       .next_step =
           fmt::format("{} shorter than {} (long gaps {} count too), then retry.", what.shorten, most, what.gaps),
       .debug_info = exceptions::exception_debug_info(described, std::move(context))});
}

std::optional<exceptions::MediaTrackMissingError> skipped_picture_track(std::span<const std::uint8_t> input,
                                                                        exceptions::DebugInfo debug_info) {
  // The demuxer's own rule is asked first, so the two probes run only for a file it applies to.
  if (!is_iso_media(input) || !demuxer_skips_a_picture_track(input)) return std::nullopt;
  const std::optional<double> pictures = utils::detail::probe_video_track_seconds(input);
  const std::optional<double> file = utils::detail::probe_stream_metadata(input).duration_seconds;
  // GStreamer's MP4 reader (qtdemux) skips a picture track that lasts under a fifth of its file.
  if (!pictures || !file || *pictures * 5 >= *file) return std::nullopt;
  return exceptions::MediaTrackMissingError::_from_message(
      fmt::format("This media's picture track lasts {:.3f}s of its {:.3f}s: GStreamer's MP4 reader takes a picture "
                  "track shorter than a fifth of its file for a preview image and does not read it. Re-encode the "
                  "video so that its pictures last at least a fifth of the file (hold the last picture to the end, "
                  "or cut the sound after the pictures), then try again.",
                  *pictures, *file),
      std::move(debug_info));
}

exceptions::MediaTrackMissingError missing_video_track(GstElement* pipeline, exceptions::DebugInfo debug_info) {
  const std::string codec = undecodable_pictures(pipeline);
  if (codec.empty()) return exceptions::MediaTrackMissingError({.track = "video", .debug_info = std::move(debug_info)});
  // A null value becomes an object so that it can take the key; other kinds, such as an array,
  // pass on untouched.
  if (debug_info.is_null()) debug_info = exceptions::DebugInfo::object();
  if (debug_info.is_object()) debug_info["modality"] = "video";
  return exceptions::MediaTrackMissingError::_from_message(
      fmt::format("This media's video track is {}, which no installed GStreamer decoder reads. Provide the video "
                  "encoded in a format GStreamer decodes (H.264, VP9, AV1) or install a decoder for {}, then try "
                  "again.",
                  codec, codec),
      std::move(debug_info));
}

orva_core::Task<std::string> explaining_missing_pictures(orva_inference::SharedBytes input,
                                                         orva_core::Task<std::string> run,
                                                         exceptions::DebugInfo debug_info) {
  // Kept outside the handler because a coroutine may not co_await inside a catch block.
  std::exception_ptr missing;
  try {
    co_return co_await std::move(run);
  } catch (const exceptions::MediaTrackMissingError&) {
    missing = std::current_exception();
  }
  // The lambda owns the input, so the bytes outlive the probing.
  std::optional<exceptions::MediaTrackMissingError> explained = co_await orva_core::asyncify(
      [input = std::move(input), info = std::move(debug_info)] { return skipped_picture_track(input.span(), info); });
  if (explained) orva_core::raise_from(std::move(*explained), missing);
  // Without a better explanation the caller gets the first error unchanged.
  std::rethrow_exception(missing);
}

bool result_header_parses(std::span<const std::uint8_t> bytes, ResultTrack wanted) {
  if (is_iso_media(bytes)) return iso_media_parses(bytes, wanted);
  // With no parser for other containers, the only thing left to check is that there are bytes at
  // all.
  if (!utils::detail::container_parser_available()) return !bytes.empty();
  const utils::detail::RichMetadata facts = utils::detail::probe_stream_metadata(bytes);
  if (!facts.duration_seconds) return false;
  return wanted == ResultTrack::audio || (facts.width && facts.height);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
