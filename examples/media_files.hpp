// examples/media_files.hpp: what the examples share: "--help"/"-h", a positive number from the command line,
// a video read through the library's media loader as an attachment, a result attachment written out and
// described, and the report of a failure (the library's safe message).
//   return media_files::run([&] { auto out = ...; return media_files::write_result(out, path); });
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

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

// A positive number (a decimal such as 0.5 too), or nothing.
inline std::optional<double> positive_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// True when the command line asks for help ("--help" or "-h" anywhere).
inline bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The video at `path` as an attachment named after the file, read by the library's media loader, which
// refuses what is not a regular, readable video file (a folder, a FIFO, a missing file) with its typed errors.
inline orva_inference::Attachment read_video(const std::string& path) {
  auto media = orva_core::syncify(
      orva_multimodal::utils::get_media_binary(std::filesystem::path(path), std::vector<std::string>{"video/"}));
  const std::size_t slash = path.find_last_of('/');
  return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(media.bytes)),
                                                media.filename.value_or(path.substr(slash == std::string::npos ? 0 : slash + 1)));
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
  std::cout << "written: " << output << '\n'
            << "name: " << result.filename.value_or("") << '\n'
            << "mime_type: " << result.mime_type.value_or("") << '\n'
            << "size: " << result.data.size() << " bytes\n";
  return 0;
}

// JSON as the examples print it: two-space indent, invalid UTF-8 replaced rather than thrown on.
inline std::string pretty(const orva_core::Json& value) {
  return value.dump(2, ' ', false, orva_core::Json::error_handler_t::replace);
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
