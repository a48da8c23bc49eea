// examples/sample_frames.cpp: re-encodes a video file at a target frame rate, its sound kept.
//   sample_frames VIDEO OUTPUT [--fps N]
// Reads VIDEO through the media loader, re-encodes it at N frames per second (1 unless --fps says
// otherwise) with GstFrameSamplingProcessor, writes the result's bytes to OUTPUT and prints the path written
// and the result attachment's own name, MIME type and size. N is a whole number, as the processor's target_fps; a
// fraction such as 0.5 is refused as every bad value is (one line, status 2). Failures print the library's safe
// message and exit 1.
#include <iostream>
#include <string>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

// A whole number above 0; a fraction is told apart, since the processor would take it as a number.
media_files::Accepts whole_frames_per_second() {
  return {"a whole number of frames per second, such as 2", [](std::string_view value) -> std::optional<std::string> {
            if (media_files::positive(value)) return std::nullopt;
            return media_files::positive_number(value) ? "frame sampling takes whole frame rates only" : "";
          }};
}

media_files::Usage usage_text() {
  return {.synopsis = "VIDEO OUTPUT [--fps N]",
          .summary =
              "Re-encodes a video file at a target frame rate with GstFrameSamplingProcessor, its sound "
              "kept, writes it to OUTPUT and prints the path written, the result's own name (such as "
              "1fps_clip.mp4), its MIME type and size.",
          .arguments = {{"VIDEO", "a video file"}, {"OUTPUT", "the file to write"}},
          .options = {{"--fps N", "whole frames per second (default: 1)", whole_frames_per_second()}},
          .environment = media_files::joined({media_files::gstreamer_usage(), media_files::log_usage()})};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva_multimodal::media_toolkit;
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const int fps = media_files::positive(args.value("--fps").value_or("1")).value_or(1);
  return media_files::run([&] {
    const auto sampler = processor::GstFrameSamplingProcessor::create(fps);
    const MediaValue result = orva_core::syncify(sampler->process(media_files::read_video(args.positional[0])));
    return media_files::write_result(result.as_attachment(), args.positional[1]);
  });
}
