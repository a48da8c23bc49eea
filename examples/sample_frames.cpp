// examples/sample_frames.cpp: re-encodes a video file at a target frame rate, its sound kept.
//   sample_frames VIDEO OUTPUT [--fps N]
// Reads VIDEO, re-encodes it at N frames per second (1 unless --fps says otherwise) with
// GstFrameSamplingProcessor, writes the result's bytes to OUTPUT and prints the result attachment's name,
// MIME type and size. Failures print the library's safe message and exit 1.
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
  std::cerr << "usage: " << program << " VIDEO OUTPUT [--fps N]\n";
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
  if (argc != 3 && argc != 5) return usage(argv[0]);
  const std::string input = argv[1];
  const std::string output = argv[2];
  int fps = 1;
  if (argc == 5) {
    const auto number = positive(argv[4]);
    if (std::string_view(argv[3]) != "--fps" || !number) return usage(argv[0]);
    fps = *number;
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

    const auto sampler = processor::GstFrameSamplingProcessor::create(fps);
    const MediaValue result = orva_core::syncify(sampler->process(video));
    const Attachment& sampled = result.as_attachment();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sampled.data.data()), static_cast<std::streamsize>(sampled.data.size()));
    if (!out.flush()) {
      std::cerr << "Could not write the output file.\n";
      return 1;
    }
    std::cout << "name: " << sampled.filename.value_or("") << '\n'
              << "mime_type: " << sampled.mime_type.value_or("") << '\n'
              << "size: " << sampled.data.size() << " bytes\n";
    return 0;
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
