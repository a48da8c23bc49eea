// Private: the check every processor makes of the file its pipeline wrote, before handing it back: its header must
// parse and hold the track the result is for. A muxer that was left with a pad that never got data writes a
// file libmagic still names as video, but that no player opens (a track without sample entries).
//   if (!result_header_parses(bytes.span(), ResultTrack::video)) throw MediaResultOperationError(...);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orva_core/concurrency.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

enum class ResultTrack { video, audio };

// MP4 and QuickTime files (the "ftyp"/"moov" family) are read here, box by box: every track needs a time
// scale and a sample entry, and one track of the wanted kind a duration (and, for video, a picture size).
// Other containers are read by the container parser: a duration, and for video a width and a height. When
// a host has declared that parser absent, such a file is accepted as it is.
[[nodiscard]] bool result_header_parses(std::span<const std::uint8_t> bytes, ResultTrack wanted);

// An MP4 or QuickTime track that lasts longer than its header can state: GStreamer's MP4 writer gives the movie,
// the track, its edit and each sample 32-bit lengths, which wrap past 2^32 of the track's units (at 90 kHz, about
// 13 h 15 min; at 48 kHz, about 24 h 51 min), so a player reads the wrapped length and stops there
// (backends/track_spans.hpp finds it). The seconds the track lasts, the seconds the header states, and the most
// it can state.
struct LengthBeyondHeader {
  double samples_seconds = 0;
  double header_seconds = 0;
  double header_limit_seconds = 0;
};

// What the refusal of such a result names: the result ("sampled video"), its file's name (whose extension names
// its header: "MP4", "M4A", "MOV"), what the caller shortens ("Cut the video into parts") and where else the length
// comes from ("between its pictures").
struct LongResult {
  std::string task;
  std::string_view result;
  std::string_view file_name;
  std::string_view shorten;
  std::string_view gaps;
};
// No partial result is handed back: a player would stop where the wrapped length ends and never show the rest.
// MediaOperationFailedError naming both lengths and the whole hours the header can state, `context` its
// diagnostics.
[[nodiscard]] exceptions::MediaOperationFailedError longer_than_header(const LengthBeyondHeader& beyond,
                                                                       const LongResult& what,
                                                                       exceptions::DebugInfo context);

// Why GStreamer found no picture stream in `input`, when its header shows the reason: an MP4 or QuickTime
// picture track shorter than a fifth of its file whose header cannot be given the movie's length (see
// backends/edit_lists.hpp), which GStreamer's reader takes for a preview image and skips. The error names both
// lengths and what to do.
[[nodiscard]] std::optional<exceptions::MediaTrackMissingError> skipped_picture_track(
    std::span<const std::uint8_t> input, exceptions::DebugInfo debug_info);

// The error of a video output whose input gave no picture stream: when a decodebin of `pipeline` found one
// it has no decoder for, the error names its codec ("This media's video track is Dirac, which ..."); else the
// plain missing-track error.
[[nodiscard]] exceptions::MediaTrackMissingError missing_video_track(GstElement* pipeline,
                                                                     exceptions::DebugInfo debug_info);

// Awaits `run` (a pipeline run on `input`) and gives what it gives; when it finds no picture stream
// (MediaTrackMissingError of the video) and `input`'s header, read off the event loop, shows the reason above,
// the error above is thrown instead, with the run's as its cause.
orva_core::Task<std::string> explaining_missing_pictures(orva_inference::SharedBytes input,
                                                         orva_core::Task<std::string> run,
                                                         exceptions::DebugInfo debug_info);

}  // namespace orva_multimodal::media_toolkit::processor::backends
