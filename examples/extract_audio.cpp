// examples/extract_audio.cpp: extracts the audio track of a video file.
//   extract_audio VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]
// Reads VIDEO, extracts its audio with GstAudioExtractionProcessor (MP3 unless --format says otherwise,
// at the source's rate and channel count unless forced), writes the result's bytes to OUTPUT and prints
// the result attachment's name, MIME type and size. Failures print the library's safe message and exit 1.
// The processor's fourth format, ogg (Opus in Ogg), is not offered: Debian 12's GStreamer cannot link its
// avenc_opus into oggmux, so every such extraction fails there.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

using orva_multimodal::media_toolkit::processor::audio_extraction_processor::GstAudioExtractionProcessor;

// The formats offered here: the processor's, but ogg (see above).
constexpr std::string_view kFormats[] = {"mp3", "wav", "m4a"};
constexpr std::string_view kFormatList = "mp3, wav or m4a";

// The format the processor reads `value` as (letter case and a leading "." do not matter), when it is
// one offered here; else says why not and gives none.
std::optional<std::string> offered_format(std::string_view value) {
  std::string format;
  try {
    format = GstAudioExtractionProcessor::_normalize_output_format(value);
  } catch (const std::invalid_argument&) {
    std::cerr << "Unsupported --format " << orva_core::py_repr(value) << ". extract_audio writes " << kFormatList
              << ".\n";
    return std::nullopt;
  }
  if (std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats)) return format;
  std::cerr << "extract_audio does not write " << format
            << ": Debian 12's GStreamer cannot link avenc_opus into oggmux. It writes " << kFormatList << ".\n";
  return std::nullopt;
}

media_files::Usage usage_text() {
  return {
      .synopsis = "VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]",
      .summary =
          "Extracts the audio track of a video file with GstAudioExtractionProcessor, writes it to "
          "OUTPUT and prints the path written, the result's own name (made from the video's, such as "
          "audio_clip.mp3), its MIME type and size.",
      .arguments = {{"VIDEO", "a video file"}, {"OUTPUT", "the file to write"}},
      .options = {{"--format mp3|wav|m4a", "mp3 (the default), wav (32-bit float samples) or m4a (AAC in MP4)"},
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
      const auto format = offered_format(value);
      if (!format) return 2;
      config["output_format"] = *format;
    } else if (flag == "--sample-rate" || flag == "--channels") {
      const auto number = media_files::positive(value);
      if (!number) return usage(argv[0]);
      config[flag == "--channels" ? "channels" : "sample_rate"] = *number;
    } else {
      return usage(argv[0]);
    }
  }
  return media_files::run([&] {
    const auto extractor = GstAudioExtractionProcessor::create(config);
    const MediaValue result = orva_core::syncify(extractor->process(media_files::read_video(argv[1])));
    return media_files::write_result(result.as_attachment(), argv[2]);
  });
}
