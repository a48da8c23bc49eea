// examples/sample_frames.cpp: re-encodes a video file at a target frame rate, its sound kept.
//   sample_frames VIDEO OUTPUT [--fps N]
// Reads VIDEO through the media loader, re-encodes it at N frames per second (1 unless --fps says
// otherwise) with GstFrameSamplingProcessor, writes the result's bytes to OUTPUT and prints the path written
// and the result attachment's own name, MIME type and size. N is a whole number, as the processor's target_fps; a
// fraction such as 0.5 is passed on and refused with the processor's own message. Failures print the
// library's safe message and exit 1.
#include <iostream>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

media_files::Usage usage_text() {
  return {
      .synopsis = "VIDEO OUTPUT [--fps N]",
      .summary =
          "Re-encodes a video file at a target frame rate with GstFrameSamplingProcessor, its sound "
          "kept, writes it to OUTPUT and prints the path written, the result's own name (such as "
          "1fps_clip.mp4), its MIME type and size.",
      .arguments = {{"VIDEO", "a video file"}, {"OUTPUT", "the file to write"}},
      .options = {{"--fps N", "whole frames per second (default: 1)"}},
      .environment = {{"ORVA_CONFIGURE_CONDA_GST", "\"true\": set GST_PLUGIN_PATH from the Conda prefix when unset"},
                      {"ORVA_LOG_LEVEL", "the library's log level (default: warning)"}}};
}

int usage(const char* program, bool asked = false) {
  return media_files::usage(program, usage_text(), asked);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva_multimodal::media_toolkit;
  if (media_files::wants_help(argc, argv)) return usage(argv[0], true);
  if (argc != 3 && argc != 5) return usage(argv[0]);
  double fps = 1;
  if (argc == 5) {
    const auto number = media_files::positive_number(argv[4]);
    if (std::string_view(argv[3]) != "--fps" || !number) return usage(argv[0]);
    fps = *number;
  }
  return media_files::run([&] {
    const auto sampler = processor::GstFrameSamplingProcessor::create(fps);
    const MediaValue result = orva_core::syncify(sampler->process(media_files::read_video(argv[1])));
    return media_files::write_result(result.as_attachment(), argv[2]);
  });
}
