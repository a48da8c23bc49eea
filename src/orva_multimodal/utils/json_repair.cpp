#include "orva_multimodal/utils/json_repair.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "orva_core/parse_json.hpp"
#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils {

namespace {

using orva_core::Json;

// A recursive-descent reader that never fails on malformed input: it skips what it cannot use and
// closes what the text leaves open. Only nesting deeper than orva_core::kMaxJsonDepth is refused. What it
// built goes without allocating when it stops on an error (the nesting bound, or memory running out).
class LenientReader {
 public:
  explicit LenientReader(std::string_view text) : s_(text) {}

  // The value starting at the current position, inside `depth` open arrays and objects; nullopt when the
  // text ends before one starts.
  std::optional<Json> value(std::size_t depth) {
    for (;;) {
      skip_space();
      if (at_end()) return std::nullopt;
      const char c = s_[i_];
      if ((c == '{' || c == '[') && depth >= orva_core::kMaxJsonDepth) {
        throw std::invalid_argument("the JSON text nests too deeply");
      }
      if (c == '{') return object(depth);
      if (c == '[') return array(depth);
      if (c == '"' || c == '\'') return Json(string(c));
      if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0) return number();
      if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') return word();
      if (c == ']' || c == '}' || c == ',' || c == ':') return std::nullopt;  // the container handles it
      ++i_;                                                                   // a stray character: skip it
    }
  }

 private:
  [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }

  void skip_space() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const auto end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (c == '`') {
        ++i_;  // a closing code fence
      } else {
        return;
      }
    }
  }

  Json object(std::size_t depth) {
    ++i_;  // '{'
    Json out = Json::object();
    try {
      read_members(out, depth);
    } catch (...) {
      orva_core::release_json(out);
      throw;
    }
    return out;
  }

  void read_members(Json& out, std::size_t depth) {
    for (;;) {
      skip_space();
      if (at_end()) return;
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return;
      }
      if (c == ',' || c == ']') {  // a doubled comma, or a bracket that closes nothing here
        ++i_;
        continue;
      }
      std::string key = (c == '"' || c == '\'') ? string(c) : bare_key();
      skip_space();
      if (!at_end() && s_[i_] == ':') ++i_;
      skip_space();
      if (at_end() || s_[i_] == '}' || s_[i_] == ',') continue;  // a member without a value is dropped
      auto v = value(depth + 1);
      if (!v) continue;
      orva_core::ScopedJson read(std::move(*v));
      Json& member = out[key];
      orva_core::release_json(member);  // a repeated name: the last value wins
      member = std::move(*read);
    }
  }

  Json array(std::size_t depth) {
    ++i_;  // '['
    Json out = Json::array();
    try {
      read_items(out, depth);
    } catch (...) {
      orva_core::release_json(out);
      throw;
    }
    return out;
  }

  void read_items(Json& out, std::size_t depth) {
    for (;;) {
      skip_space();
      if (at_end()) return;
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        return;
      }
      if (c == ',' || c == '}' || c == ':') {
        ++i_;
        continue;
      }
      auto v = value(depth + 1);
      if (!v) continue;
      orva_core::ScopedJson read(std::move(*v));
      out.push_back(std::move(*read));
    }
  }

  std::string bare_key() {
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = s_[i_];
      if (c == ':' || c == ',' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      ++i_;
    }
    if (i_ == start) ++i_;  // never stand still
    return std::string(s_.substr(start, i_ - start));
  }

  unsigned hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return 0x10000;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char h = s_[at + k];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return 0x10000;
      }
    }
    return v;
  }

  // A quoted string; an unterminated one ends with the text.
  std::string string(char quote) {
    ++i_;
    std::string out;
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == quote) return out;
      if (c != '\\' || at_end()) {
        out.push_back(c);
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          unsigned cp = hex4(i_);
          if (cp > 0xFFFF) {
            out.push_back('u');  // not an escape after all
            break;
          }
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            const unsigned low = hex4(i_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          orva_core::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          out.push_back(e);  // \" \' \\ \/ and unknown escapes keep the character
      }
    }
    return out;
  }

  Json number() {
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = s_[i_];
      if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '+' && c != '.' && c != 'e' &&
          c != 'E') {
        break;
      }
      ++i_;
    }
    std::string token(s_.substr(start, i_ - start));
    if (!token.empty() && token.front() == '+') token.erase(0, 1);
    if (!token.empty() && token.front() == '.') token.insert(0, "0");
    if (!token.empty() && token.back() == '.') token.push_back('0');
    Json parsed = orva_core::parse_json(token, false);
    if (!parsed.is_discarded() && parsed.is_number()) return parsed;
    return Json(std::string(s_.substr(start, i_ - start)));
  }

  // true/false/null in JSON or Python spelling; any other bare word reads as text up to a delimiter.
  Json word() {
    std::size_t end = i_;
    while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) != 0 || s_[end] == '_')) ++end;
    const std::string_view w = s_.substr(i_, end - i_);
    if (w == "true" || w == "True") {
      i_ = end;
      return true;
    }
    if (w == "false" || w == "False") {
      i_ = end;
      return false;
    }
    if (w == "null" || w == "None") {
      i_ = end;
      return nullptr;
    }
    const std::size_t start = i_;
    while (!at_end() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != '\n') ++i_;
    std::string_view text = s_.substr(start, i_ - start);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return Json(std::string(text));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The body of the first ``` fence (its tag line skipped), up to the closing fence or the end.
std::string_view fenced_body(std::string_view text) {
  const auto open = text.find("```");
  if (open == std::string_view::npos) return text;
  auto body_start = text.find('\n', open + 3);
  if (body_start == std::string_view::npos) {
    body_start = open + 3;  // a fence and a value on one line
    while (body_start < text.size() && std::isalpha(static_cast<unsigned char>(text[body_start])) != 0) ++body_start;
  } else {
    ++body_start;
  }
  const auto close = text.find("```", body_start);
  return text.substr(body_start, close == std::string_view::npos ? std::string_view::npos : close - body_start);
}

}  // namespace

Json repair_json_loads(std::string_view text) {
  Json strict = orva_core::parse_json(text, /*allow_exceptions=*/false);
  if (!strict.is_discarded()) return strict;

  std::string_view body = fenced_body(text);
  Json fenced = orva_core::parse_json(body, false);
  if (!fenced.is_discarded()) return fenced;

  const auto start = body.find_first_of("{[");
  if (start == std::string_view::npos) throw std::invalid_argument("the text holds no JSON object or array");
  LenientReader reader(body.substr(start));
  auto value = reader.value(0);
  if (!value) throw std::invalid_argument("the text holds no JSON object or array");
  return std::move(*value);
}

}  // namespace orva_multimodal::utils
