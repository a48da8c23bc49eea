// orva_multimodal/media_toolkit/processor/backends/file_transcode_options.hpp: the description of one
// run of the engine's shared file-transcode recipe.
//   FileTranscodeOptions opts{.name = "audio_extractor", .video_mode = "drop", .audio_mode = "extract",
//                             .sample_rate = 16000, .channels = 1};
// A plain value: nothing is checked when it is built; the recipe refuses mode combinations it cannot build.
// The modes stay text, so a value outside the known ones reaches the recipe as written.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orva_multimodal::media_toolkit::processor::backends {

// "encode" (a video branch into a muxer) or "drop" (video streams discarded).
using VideoMode = std::string;
// "passthrough" (encoded audio kept), "reencode" or "extract" (decoded, optionally resampled, encoded), or
// "drop" beside encoded video (audio streams left encoded and discarded: a video of the pictures alone).
using AudioMode = std::string;

// The source's pictures as its container headers state them; 0 for what they do not say.
struct SourcePictures {
  double pixels = 0;      // of one picture
  double per_second = 0;  // pictures a second

  bool operator==(const SourcePictures&) const = default;
};

struct FileTranscodeOptions {
  std::string name = "transcoder";                               // the pipeline's name
  bool preserve_fps = false;                                     // keep the source frame rate of re-encoded video
  std::optional<int> target_fps = std::nullopt;                  // output frame rate, used when preserve_fps is false
  std::optional<std::pair<double, double>> seek = std::nullopt;  // (start, end) seconds; none = whole input
  VideoMode video_mode = "encode";
  AudioMode audio_mode = "passthrough";
  std::optional<int> sample_rate = std::nullopt;         // forced on extracted audio
  std::optional<int> channels = std::nullopt;            // forced on extracted audio
  std::optional<std::string> muxer_name = std::nullopt;  // muxer of an audio-only extraction
  SourcePictures source_pictures{};                      // picks how thoroughly a clip's pictures are encoded

  bool operator==(const FileTranscodeOptions&) const = default;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
