// examples/extract_audio.cpp: extracts the audio track of a video file.
//   extract_audio VIDEO OUTPUT [--format mp3|wav|m4a|ogg] [--sample-rate N] [--channels N]
// Reads VIDEO, extracts its audio with GstAudioExtractionProcessor (MP3 unless --format says otherwise,
// at the source's rate and channel count unless forced), writes the result's bytes to OUTPUT and prints
// the result attachment's name, MIME type and size. Failures print the library's safe message and exit 1.
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

media_files::Usage usage_text() {
  return {
      .synopsis = "VIDEO OUTPUT [--format mp3|wav|m4a|ogg] [--sample-rate N] [--channels N]",
      .summary =
          "Extracts the audio track of a video file with GstAudioExtractionProcessor, writes it to "
          "OUTPUT and prints the path written, the result's own name (made from the video's, such as "
          "audio_clip.mp3), its MIME type and size.",
      .arguments = {{"VIDEO", "a video file"}, {"OUTPUT", "the file to write"}},
      .options = {{"--format mp3|wav|m4a|ogg",
                   "mp3 (the default), wav (32-bit float samples), m4a (AAC in MP4) or ogg (Opus)"},
                  {"--sample-rate N", "the output's sample rate in Hz (default: the source's)"},
                  {"--channels N", "the output's channel count (default: the source's)"}},
      .environment = {{"ORVA_CONFIGURE_CONDA_GST", "\"true\": set GST_PLUGIN_PATH from the Conda prefix when unset"},
                      {"ORVA_LOG_LEVEL", "the library's log level (default: warning)"}}};
}

int usage(const char* program, bool asked = false) {
  return media_files::usage(program, usage_text(), asked);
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
      try {
        // The processor's own check, whose message lists the formats it writes.
        (void)processor::audio_extraction_processor::GstAudioExtractionProcessor::_normalize_output_format(value);
      } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << '\n';
        return 2;
      }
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
