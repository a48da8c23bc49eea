// examples/extract_audio.cpp: extracts the audio track of a video file.
//   extract_audio VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]
// Reads VIDEO, extracts its audio with GstAudioExtractionProcessor (MP3 unless --format says otherwise,
// at the source's rate and channel count unless forced), writes the result's bytes to OUTPUT and prints
// the result attachment's name, MIME type and size. Failures print the library's safe message and exit 1.
#include <iostream>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

// The usage line: on standard output and status 0 when asked for, on standard error and status 2 after a
// mistake.
int usage(const char* program, bool asked = false) {
  (asked ? std::cout : std::cerr) << "usage: " << program
                                  << " VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]\n";
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  using orva_core::Json;
  using namespace orva_multimodal::media_toolkit;
  if (media_files::wants_help(argc, argv)) return usage(argv[0], true);
  if (argc < 3) return usage(argv[0]);
  Json config = Json::object();
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string_view value = argv[i + 1];
    if (flag == "--format") {
      config["output_format"] = std::string(value);
    } else if (flag == "--sample-rate" || flag == "--channels") {
      const auto number = media_files::positive(value);
      if (!number) return usage(argv[0]);
      config[flag == "--channels" ? "channels" : "sample_rate"] = *number;
    } else {
      return usage(argv[0]);
    }
  }
  return media_files::run([&] {
    const auto extractor = processor::audio_extraction_processor::GstAudioExtractionProcessor::create(config);
    const MediaValue result = orva_core::syncify(extractor->process(media_files::read_video(argv[1])));
    return media_files::write_result(result.as_attachment(), argv[2]);
  });
}
