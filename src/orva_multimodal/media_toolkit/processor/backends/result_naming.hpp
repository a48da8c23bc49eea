// How the processors name their result attachments after the source's file name.
//   source_stem("clip.final.mov") == "clip.final";  source_stem(std::nullopt) == "video"
#pragma once

#include <algorithm>
#include <optional>
#include <string>

namespace orva_multimodal::media_toolkit::processor::backends {

// The source's file name without its last extension; "video" for a source without a name. Folders stay,
// and a name made only of leading points before its extension (".hidden") keeps its whole text.
inline std::string source_stem(const std::optional<std::string>& filename) {
  if (!filename || filename->empty()) return "video";
  const std::string& name = *filename;
  const std::size_t slash = name.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < base) return name;
  const bool leading_dots_only =
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base), name.begin() + static_cast<std::ptrdiff_t>(dot),
                  [](char c) { return c == '.'; });
  return leading_dots_only ? name : name.substr(0, dot);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
