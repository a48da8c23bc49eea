// examples/media_files.hpp: what the media examples share: a whole positive number from the command line,
// a video file read as an attachment, a result attachment written out and described, and the report of a
// failure (the library's safe message).
//   return media_files::run([&] { auto out = ...; return media_files::write_result(out, path); });
#pragma once

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace media_files {

// A whole positive number, or nothing.
inline std::optional<int> positive(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? std::optional<int>(value) : std::nullopt;
}

// The file's bytes as an attachment named after the file (MIME type sniffed); std::runtime_error when it
// cannot be read.
inline orva_inference::Attachment read_video(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read the video file.");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t slash = path.find_last_of('/');
  return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)),
                                                path.substr(slash == std::string::npos ? 0 : slash + 1));
}

// Writes the result's bytes to `output` and prints its name, MIME type and size; 0, or 1 when it cannot
// be written.
inline int write_result(const orva_inference::Attachment& result, const std::string& output) {
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.data.data()), static_cast<std::streamsize>(result.data.size()));
  if (!out.flush()) {
    std::cerr << "Could not write the output file.\n";
    return 1;
  }
  std::cout << "name: " << result.filename.value_or("") << '\n'
            << "mime_type: " << result.mime_type.value_or("") << '\n'
            << "size: " << result.data.size() << " bytes\n";
  return 0;
}

// Runs `body` (returning the exit code); a failure prints its message and gives 1.
template <class Body>
int run(Body body) {
  try {
    return body();
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}

}  // namespace media_files
