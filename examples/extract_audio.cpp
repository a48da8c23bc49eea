// examples/extract_audio.cpp: extracts the audio track of a video file.
//   extract_audio VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]
// Reads VIDEO, extracts its audio with GstAudioExtractionProcessor (MP3 unless --format says otherwise,
// at the source's rate and channel count unless forced), writes the result's bytes to OUTPUT and prints
// the result attachment's name, MIME type and size. Failures print the library's safe message and exit 1.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

int usage(const char* program) {
  std::cerr << "usage: " << program << " VIDEO OUTPUT [--format mp3|wav|m4a] [--sample-rate N] [--channels N]\n";
  return 2;
}

// A whole positive number, or nothing.
std::optional<int> positive(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using orva_core::Json;
  using namespace orva_multimodal::media_toolkit;
  if (argc < 3) return usage(argv[0]);
  const std::string input = argv[1];
  const std::string output = argv[2];
  Json config = Json::object();
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string_view value = argv[i + 1];
    if (flag == "--format") {
      config["output_format"] = std::string(value);
    } else if (flag == "--sample-rate" || flag == "--channels") {
      const auto number = positive(value);
      if (!number) return usage(argv[0]);
      config[flag == "--channels" ? "channels" : "sample_rate"] = *number;
    } else {
      return usage(argv[0]);
    }
  }
  try {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "Could not read the video file.\n";
      return 1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name =
        input.substr(input.find_last_of('/') == std::string::npos ? 0 : input.find_last_of('/') + 1);
    const Attachment video = Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)), name);

    const auto extractor = processor::audio_extraction_processor::GstAudioExtractionProcessor::create(config);
    const MediaValue result = orva_core::syncify(extractor->process(video));
    const Attachment& audio = result.as_attachment();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(audio.data.data()), static_cast<std::streamsize>(audio.data.size()));
    if (!out.flush()) {
      std::cerr << "Could not write the output file.\n";
      return 1;
    }
    std::cout << "name: " << audio.filename.value_or("") << '\n'
              << "mime_type: " << audio.mime_type.value_or("") << '\n'
              << "size: " << audio.data.size() << " bytes\n";
    return 0;
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
