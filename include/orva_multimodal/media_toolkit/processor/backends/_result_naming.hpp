// Private: how results are named after the source's file name. Only the name's last component is kept, so a host
// that saves results by their names never writes outside its folder.
//   safe_base_name("../up/evil.mp4") == "evil.mp4";  source_stem("clip.final.mov") == "clip.final";
//   source_stem(std::nullopt) == "video"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva_multimodal::media_toolkit::processor::backends {

// The last component of `name` as a file name of its own: no folder part (after the last "/" or "\"), no
// control characters, no leading dots. Empty when nothing is left.
inline std::string safe_base_name(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  }
  const std::size_t separator = clean.find_last_of("/\\");
  std::string base = separator == std::string::npos ? std::move(clean) : clean.substr(separator + 1);
  base.erase(0, base.find_first_not_of('.'));
  return base;
}

// The source's base name (safe_base_name) without its last extension; "video" when nothing is left.
inline std::string source_stem(const std::optional<std::string>& filename) {
  std::string base = filename ? safe_base_name(*filename) : std::string();
  if (base.empty()) return "video";
  const std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
