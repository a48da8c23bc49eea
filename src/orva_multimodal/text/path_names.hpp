// Private: the two ways a path text is cut down to a name for logs and error texts.
//   file_name("clips/a.wav")          -> "a.wav"   (the file system's file name: "clips/" -> "")
//   display_name("C:\\clips\\a.wav\\") -> "a.wav"   (any path-like text, Windows-style included)
// Quoting for a log line is the caller's: orva_core::py_repr(file_name(path)).
#pragma once

#include <string>
#include <string_view>

namespace orva_multimodal::utils::detail {

// The text after the last "/": what std::filesystem::path::filename() gives for a local path here (a
// backslash is an ordinary character; a trailing "/" leaves an empty name).
[[nodiscard]] inline std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The last part of a text that may be a path in either convention: "/" and "\" both separate, trailing
// separators are ignored.
[[nodiscard]] inline std::string display_name(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const auto separator = text.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? text : text.substr(separator + 1));
}

}  // namespace orva_multimodal::utils::detail
