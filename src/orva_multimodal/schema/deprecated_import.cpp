#include <mutex>

#include "orva_core/imports.hpp"
#include "orva_multimodal/schema/_deprecated_import.hpp"

namespace orva_multimodal::schema::detail {

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::string> paths;
};

Seen& seen() {
  static Seen* s = new Seen();  // never destroyed: notices may come from static initialisers
  return *s;
}

}  // namespace

bool deprecated_import(std::string_view path, std::string_view details) noexcept {
  try {
    auto& s = seen();
    {
      std::lock_guard lock(s.mutex);
      for (const auto& p : s.paths) {
        if (p == path) return true;
      }
      s.paths.emplace_back(path);
    }
    orva_core::warn_deprecated({"0.3.36", "0.4.0", "0.3.36", std::string(details)}, path);
  } catch (...) {  // a notice never stops a program from starting
  }
  return true;
}

std::vector<std::string> deprecated_imports_seen() {
  auto& s = seen();
  std::lock_guard lock(s.mutex);
  return s.paths;
}

}  // namespace orva_multimodal::schema::detail
