// examples/sample_frames.cpp: re-encodes a video file at a target frame rate, its sound kept.
//   sample_frames VIDEO OUTPUT [--fps N]
// Reads VIDEO through the media loader, re-encodes it at N frames per second (1 unless --fps says
// otherwise) with GstFrameSamplingProcessor, writes the result's bytes to OUTPUT and prints the path, the
// result attachment's name, MIME type and size. N is a whole number, as the processor's target_fps; a
// fraction such as 0.5 is passed on and refused with the processor's own message. Failures print the
// library's safe message and exit 1.
#include <iostream>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

int usage(const char* program, bool asked = false) {
  (asked ? std::cout : std::cerr) << "usage: " << program << " VIDEO OUTPUT [--fps N]   (N: whole frames per second)\n";
  return asked ? 0 : 2;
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
