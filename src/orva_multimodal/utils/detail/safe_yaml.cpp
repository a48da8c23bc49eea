#include "safe_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pcre.hpp"

namespace orva_multimodal::utils::detail {

using orva_core::Json;

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw YAML::Exception(YAML::Mark::null_mark(), message);
}

// YAML 1.1 implicit resolvers, tried in this order on plain scalars (bool, float, int, null).
const Pattern& bool_pattern() {
  static const Pattern p(R"(\A(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)\z)");
  return p;
}
const Pattern& float_pattern() {
  static const Pattern p(R"(\A(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?)"
                         R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\z)");
  return p;
}
const Pattern& int_pattern() {
  static const Pattern p(R"(\A(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
                         R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)\z)");
  return p;
}
const Pattern& null_pattern() {
  static const Pattern p(R"(\A(?:~|null|Null|NULL|)\z)");
  return p;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Splits an optional sign off `s`; returns -1 or 1.
int take_sign(std::string& s) {
  int sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.erase(0, 1);
  }
  return sign;
}

Json make_int(std::string_view scalar) {
  std::string s = strip_underscores(scalar);
  const int sign = take_sign(s);
  unsigned base = 10;
  if (s.rfind("0b", 0) == 0) {
    base = 2;
    s.erase(0, 2);
  } else if (s.rfind("0x", 0) == 0) {
    base = 16;
    s.erase(0, 2);
  } else if (s.find(':') != std::string::npos) {
    // Sexagesimal (base 60) integers such as 1:30.
    long double value = 0;
    std::size_t start = 0;
    while (start <= s.size()) {
      const auto end = std::min(s.find(':', start), s.size());
      value = value * 60 + std::stold(s.substr(start, end - start));
      start = end + 1;
    }
    value *= sign;
    if (value >= -9.2e18L && value <= 9.2e18L) return static_cast<std::int64_t>(value);
    return static_cast<double>(value);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  }
  if (s.empty()) fail("invalid integer \"" + std::string(scalar) + "\"");
  // Exact while the magnitude fits 64 bits; beyond that a double, as other JSON readers do.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  long double approx = 0;
  for (char c : s) {
    const unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    if (digit >= base) fail("invalid integer \"" + std::string(scalar) + "\"");
    approx = approx * base + digit;
    if (!overflow && value > (kMax - digit) / base) overflow = true;
    if (!overflow) value = value * base + digit;
  }
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!overflow) {
    if (sign > 0) {
      if (value <= kMaxSigned) return static_cast<std::int64_t>(value);
      return value;
    }
    if (value <= kMaxSigned) return -static_cast<std::int64_t>(value);
    if (value == kMaxSigned + 1) return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<double>(sign * approx);
}

Json make_float(std::string_view scalar) {
  std::string s = strip_underscores(scalar);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int sign = take_sign(s);
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') != std::string::npos) {
    double value = 0;
    std::size_t start = 0;
    while (start <= s.size()) {
      const auto end = std::min(s.find(':', start), s.size());
      value = value * 60 + std::stod(s.substr(start, end - start));
      start = end + 1;
    }
    return sign * value;
  }
  if (s == "." || s.empty()) fail("invalid float \"" + std::string(scalar) + "\"");
  std::size_t used = 0;
  const double value = std::stod(s, &used);
  if (used != s.size()) fail("invalid float \"" + std::string(scalar) + "\"");
  return sign * value;
}

Json make_bool(std::string_view scalar) {
  const char c = scalar.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(scalar[0])));
  if (c == 'y' || c == 't') return true;
  if (c == 'n' || c == 'f') return false;
  return scalar.size() == 2;  // "on" (two letters) or "off" (three)
}

class Converter {
 public:
  explicit Converter(std::size_t budget) : budget_(budget) {}

  Json convert(const YAML::Node& node) {
    if (budget_-- == 0) fail("the document expands to too many nodes");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (tag == std::string(kTagPrefix) + "str") return "";
        check_tag(tag, "null");
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(tag, node.Scalar());
      case YAML::NodeType::Sequence: {
        check_tag(tag, "seq");
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item));
        return out;
      }
      case YAML::NodeType::Map: {
        check_tag(tag, "map");
        Json out = Json::object();
        for (const auto& kv : node) {
          if (kv.first.IsSequence() || kv.first.IsMap()) fail("found unhashable key");
          const Json key = convert(kv.first);
          out[key.is_string() ? key.get<std::string>() : key.dump()] = convert(kv.second);
        }
        return out;
      }
    }
    return nullptr;
  }

 private:
  // Untagged ("?"), non-specific ("!") or the collection's own standard tag; any other tag names an
  // application type that a safe loader refuses to build.
  static void check_tag(const std::string& tag, std::string_view expected) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag.size() == kTagPrefix.size() + expected.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0 &&
        std::string_view(tag).substr(kTagPrefix.size()) == expected) {
      return;
    }
    fail("could not determine a constructor for the tag '" + tag + "'");
  }

  static Json scalar(const std::string& tag, const std::string& value) {
    if (tag == "!") return value;  // quoted scalars are always text
    if (tag.empty() || tag == "?") {
      if (!value.empty() && (value[0] == '`' || value[0] == '@')) {
        fail("found character '" + value.substr(0, 1) + "' that cannot start any token");
      }
      return resolve_plain_scalar(value);
    }
    if (tag.compare(0, kTagPrefix.size(), kTagPrefix) != 0)
      fail("could not determine a constructor for the tag '" + tag + "'");
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    if (kind == "str" || kind == "timestamp" || kind == "binary") return value;
    if (kind == "int") {
      if (!int_pattern().full_match(value)) fail("invalid integer \"" + value + "\"");
      return make_int(value);
    }
    if (kind == "float") {
      if (float_pattern().full_match(value)) return make_float(value);
      if (int_pattern().full_match(value)) return make_float(value + ".");
      fail("invalid float \"" + value + "\"");
    }
    if (kind == "bool") {
      if (!bool_pattern().full_match(value)) fail("invalid boolean \"" + value + "\"");
      return make_bool(value);
    }
    if (kind == "null") return nullptr;
    fail("could not determine a constructor for the tag '" + tag + "'");
  }

  std::size_t budget_;
};

}  // namespace

Json resolve_plain_scalar(std::string_view scalar) {
  if (bool_pattern().full_match(scalar)) return make_bool(scalar);
  if (float_pattern().full_match(scalar)) return make_float(scalar);
  if (int_pattern().full_match(scalar)) return make_int(scalar);
  if (null_pattern().full_match(scalar)) return nullptr;
  return std::string(scalar);
}

Json safe_load_yaml(std::string_view text) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
  if (docs.empty()) return nullptr;
  if (docs.size() > 1) fail("expected a single document in the stream, but found another document");
  // Without aliases a document has fewer nodes than bytes; the slack admits modest alias reuse
  // while stopping exponential expansions ("billion laughs").
  Converter converter(4 * text.size() + 4096);
  return converter.convert(docs.front());
}

}  // namespace orva_multimodal::utils::detail
