// examples/extract_audio.cpp: extracts the audio track of a video file.
//   extract_audio VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]
// Reads VIDEO, extracts its audio with GstAudioExtractionProcessor (MP3 unless --format says otherwise,
// at the source's rate and channel count unless forced), writes the result's bytes to OUTPUT and prints
// the result attachment's name, MIME type and size. Failures print the library's safe message and exit 1.
// The processor's fourth format, ogg (Opus in Ogg), is not offered: Debian 12's GStreamer cannot link its
// avenc_opus into oggmux, so every such extraction fails there.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

using orva_multimodal::media_toolkit::processor::audio_extraction_processor::GstAudioExtractionProcessor;

// The formats offered here: the processor's, but ogg (see above).
constexpr std::string_view kFormats[] = {"mp3", "wav", "m4a"};
constexpr std::string_view kFormatList = "mp3, wav or m4a";

// The format as the processor reads it: letter case, surrounding spaces and a leading "." do not matter.
std::string as_the_processor_reads(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  value.remove_prefix(first == std::string_view::npos ? value.size() : first);
  value = value.substr(0, value.find_last_not_of(" \t") + 1);
  value.remove_prefix(std::min(value.find_first_not_of('.'), value.size()));
  std::string format(value);
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return format;
}

// What --format accepts: a format offered here, as the processor reads it; the processor's other formats are
// refused with the reason.
media_files::Accepts offered_format() {
  return {std::string(kFormatList), [](std::string_view value) -> std::optional<std::string> {
            const std::string format = as_the_processor_reads(value);
            if (std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats)) return std::nullopt;
            if (!GstAudioExtractionProcessor::SUPPORTED_AUDIO_OUTPUT_FORMATS().contains(format)) return "";
            return "Debian 12's GStreamer cannot link avenc_opus into oggmux, so extract_audio does not write " +
                   format;
          }};
}

media_files::Usage usage_text() {
  return {.synopsis = "VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]",
          .summary =
              "Extracts the audio track of a video file with GstAudioExtractionProcessor, writes it to "
              "OUTPUT and prints the path written, the result's own name (made from the video's, such as "
              "audio_clip.mp3), its MIME type and size.",
          .arguments = {{"VIDEO", "a video file"}, {"OUTPUT", "the file to write"}},
          .options = {{"--format mp3|wav|m4a", "mp3 (the default), wav (32-bit float samples) or m4a (AAC in MP4)",
                       offered_format()},
                      {"--sample-rate N", "the output's sample rate in Hz (default: the source's)",
                       media_files::whole_number("a whole number of hertz, such as 16000")},
                      {"--channels N", "the output's channel count (default: the source's)",
                       media_files::whole_number("a whole number above 0, such as 1")}},
          .environment = media_files::joined({media_files::gstreamer_usage(), media_files::log_usage()})};
}

}  // namespace

int main(int argc, char** argv) {
  using orva_core::Json;
  using namespace orva_multimodal::media_toolkit;
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  Json config = Json::object();
  if (auto format = args.value("--format")) {
    config["output_format"] = as_the_processor_reads(*format);
  }
  if (auto rate = args.value("--sample-rate")) config["sample_rate"] = *media_files::positive(*rate);
  if (auto channels = args.value("--channels")) config["channels"] = *media_files::positive(*channels);
  return media_files::run([&] {
    const auto extractor = GstAudioExtractionProcessor::create(config);
    const MediaValue result = orva_core::syncify(extractor->process(media_files::read_video(args.positional[0])));
    return media_files::write_result(result.as_attachment(), args.positional[1]);
  });
}
