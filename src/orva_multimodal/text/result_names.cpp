#include <map>
#include <set>

#include "orva_core/text.hpp"
#include "orva_multimodal/utils/_result_names.hpp"

namespace orva_multimodal::utils {

namespace {

// Control characters (C0, DEL, C1) and the characters that change the order text is shown in.
bool is_dropped(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The longest prefix of valid UTF-8 `text` of at most `bytes` bytes that ends between code points.
std::string_view fit(std::string_view text, std::size_t bytes) noexcept {
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t cp = 0;
    const std::size_t length = orva_core::utf8::decode(text, end, cp);
    if (end + length > bytes) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace

std::size_t extension_start(std::string_view name) noexcept {
  const std::size_t slash = name.rfind('/');
  std::size_t first = slash == std::string_view::npos ? 0 : slash + 1;
  while (first < name.size() && name[first] == '.') ++first;  // dots leading the component start none
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot < first ? name.size() : dot;
}

std::string safe_base_name(std::string_view name) {
  const std::string valid = orva_core::utf8::valid_copy(name);
  std::string clean;
  clean.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t length = orva_core::utf8::decode(valid, i, cp);
    if (!is_dropped(cp)) clean.append(valid, i, length);
    i += length;
  }
  const std::size_t separator = clean.find_last_of("/\\");
  std::string_view base = clean;
  if (separator != std::string::npos) base.remove_prefix(separator + 1);
  // A drive prefix ("C:") and leading dots, in any order and number, go.
  for (bool changed = true; changed;) {
    changed = false;
    if (base.size() >= 2 && is_ascii_letter(base[0]) && base[1] == ':') {
      base.remove_prefix(2);
      changed = true;
    }
    while (!base.empty() && base.front() == '.') {
      base.remove_prefix(1);
      changed = true;
    }
  }
  return std::string(base);
}

std::string source_stem(const std::optional<std::string>& filename) {
  std::string base = filename ? safe_base_name(*filename) : std::string();
  if (base.empty()) return "video";
  base.resize(extension_start(base));
  return base;
}

std::string result_name(std::string_view head, std::string_view stem, std::string_view tail) {
  std::string front;
  front.reserve(head.size() + stem.size() + tail.size());
  front.append(head).append(stem);
  if (tail.size() >= MAX_RESULT_NAME_BYTES) {
    // A tail that leaves no room before it is cut instead, so the name still starts with head and stem.
    front.append(tail);
    return std::string(fit(front, MAX_RESULT_NAME_BYTES));
  }
  std::string name(fit(front, MAX_RESULT_NAME_BYTES - tail.size()));
  name.append(tail);
  return name;
}

bool make_names_unique(const std::vector<std::string*>& names) {
  std::set<std::string, std::less<>> taken;
  for (const std::string* name : names) taken.insert(*name);
  if (taken.size() == names.size()) return false;
  std::set<std::string, std::less<>> given;
  // The number each repeated name tries next, so that many repeats of one name are numbered in one pass.
  std::map<std::string, std::size_t, std::less<>> next_number;
  for (std::string* name : names) {
    if (given.insert(*name).second) continue;
    const std::size_t dot = extension_start(*name);
    const std::string_view stem = std::string_view(*name).substr(0, dot);
    const std::string_view extension = std::string_view(*name).substr(dot);
    std::size_t& number = next_number.try_emplace(*name, 2).first->second;
    for (;; ++number) {
      std::string candidate = result_name("", stem, "_" + std::to_string(number) + std::string(extension));
      if (taken.insert(candidate).second) {
        given.insert(candidate);
        *name = std::move(candidate);
        ++number;
        break;
      }
    }
  }
  return true;
}

}  // namespace orva_multimodal::utils
