#include "safe_yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orva_core/dump_json.hpp"
#include "orva_core/keyed_hash.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text.hpp"
#include "pcre.hpp"

namespace orva_multimodal::utils::detail {

using orva_core::Json;

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw YamlError(message);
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

// The C locale, whatever the host's: a decimal point is always ".".
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Decimal text to a number the way a float conversion reads it: beyond the range it is infinite, below
// it zero (never an exception). `used` receives the count of characters read.
double parse_double(const std::string& s, std::size_t* used = nullptr) {
  char* end = nullptr;
  const double value = strtod_l(s.c_str(), &end, c_locale());
  if (used != nullptr) *used = static_cast<std::size_t>(end - s.c_str());
  return value;
}
long double parse_long_double(const std::string& s) {
  return strtold_l(s.c_str(), nullptr, c_locale());
}

// A long double as a double, infinite beyond the double range.
double saturated_double(long double value) {
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<double>::max());
  if (value > kMax) return std::numeric_limits<double>::infinity();
  if (value < -kMax) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value);
}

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
      value = value * 60 + parse_long_double(s.substr(start, end - start));
      start = end + 1;
    }
    value *= sign;
    if (value >= -9.2e18L && value <= 9.2e18L) return static_cast<std::int64_t>(value);
    return saturated_double(value);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  }
  if (s.empty()) fail("invalid integer");
  // Exact while the magnitude fits 64 bits; beyond that a double, as other JSON readers do.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  long double approx = 0;
  for (char c : s) {
    const unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    if (digit >= base) fail("invalid integer");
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
  return saturated_double(sign * approx);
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
      value = value * 60 + parse_double(s.substr(start, end - start));
      start = end + 1;
    }
    return sign * value;
  }
  if (s == "." || s.empty()) fail("invalid float");
  std::size_t used = 0;
  const double value = parse_double(s, &used);
  if (used != s.size()) fail("invalid float");
  return sign * value;
}

Json make_bool(std::string_view scalar) {
  const char c = scalar.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(scalar[0])));
  if (c == 'y' || c == 't') return true;
  if (c == 'n' || c == 'f') return false;
  return scalar.size() == 2;  // "on" (two letters) or "off" (three)
}

// Makes `to` (null) a copy of `from`, one member at a time, so that when an allocation fails `to` holds the
// members copied so far, each whole, for release_json to let go of; a Json copy that fails half-way destroys its
// part through the Json destructor. `from` nests no deeper than the nesting bound.
void copy_into(Json& to, const Json& from) {
  if (!from.is_array() && !from.is_object()) {
    to = from;
    return;
  }
  struct Level {
    const Json* from;
    Json* to;
    std::size_t next;
  };
  std::array<Level, orva_core::kMaxJsonDepth + 1> path{};
  std::size_t depth = 0;
  // Starts the copy of collection `source` in `target` (null): an empty collection of the same kind.
  const auto open = [&](const Json& source, Json& target) {
    if (source.is_array()) {
      target = Json::array();
      target.get_ptr<Json::array_t*>()->reserve(source.size());
    } else {
      target = Json::object();
      target.get_ptr<Json::object_t*>()->reserve(source.size());
    }
    path[depth++] = Level{&source, &target, 0};
  };
  open(from, to);
  while (depth > 0) {
    Level& level = path[depth - 1];
    if (level.next == level.from->size()) {
      --depth;
      continue;
    }
    const std::size_t at = level.next++;
    Json* slot = nullptr;
    const Json* item = nullptr;
    if (const auto* list = level.from->get_ptr<const Json::array_t*>()) {
      item = &(*list)[at];
      slot = &level.to->get_ptr<Json::array_t*>()->emplace_back();
    } else {
      const auto& member = level.from->get_ptr<const Json::object_t*>()->begin()[at];
      item = &member.second;
      slot = &level.to->get_ptr<Json::object_t*>()->emplace(member.first).first->second;
    }
    if ((item->is_array() || item->is_object()) && depth < path.size()) {
      open(*item, *slot);
    } else {
      *slot = *item;
    }
  }
}

// Builds plain data from the parser's events with an explicit stack, so neither nesting nor any
// input can recurse or loop: libyaml consumes the text once and reports an error where a node cannot
// start. What the document builds is counted in bytes (`kYamlNodeBytes` for each node, the length of each
// scalar and key, an alias the whole of its anchor's value, an anchor the copy it keeps): once the document
// uses an anchor or an alias, that count stays within `budget`. The nesting an alias brings counts against
// the depth bound.
class Builder {
 public:
  explicit Builder(std::size_t budget) : budget_(budget) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Whatever the reader still holds (a document it refused or that failed to allocate, the anchors' copies)
  // goes without allocating: the reader may be unwinding from std::bad_alloc.
  ~Builder() {
    orva_core::release_json(root_);
    orva_core::release_json(copy_);
    for (auto& [name, anchored] : anchors_) orva_core::release_json(anchored.value);
    for (auto& frame : stack_) orva_core::release_json(frame.value);
  }

  // Feeds one event; returns false at the end of the stream.
  bool feed(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        return true;
      case YAML_STREAM_END_EVENT:
        return false;
      case YAML_DOCUMENT_START_EVENT:
        if (documents_++ > 0) fail("expected a single document in the stream, but found another document");
        return true;
      case YAML_ALIAS_EVENT: {
        const auto it = anchors_.find(text_of(event.data.alias.anchor));
        if (it == anchors_.end()) fail("found undefined alias");
        uses_references_ = true;
        spend(it->second.bytes);
        // An alias repeats its anchor's value here: its nesting counts from this depth.
        if (stack_.size() + it->second.height > orva_core::kMaxJsonDepth) fail(kTooDeep);
        copy_into(copy_, it->second.value);
        complete(std::move(copy_), it->second.bytes, it->second.height, {});
        return true;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        const std::size_t bytes = kYamlNodeBytes + value.size();
        spend(bytes);
        complete(scalar(s.tag, s.style, s.plain_implicit != 0, value), bytes, 0, text_of(s.anchor));
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        check_tag(event.data.sequence_start.tag, "seq");
        open(Json::array(), event.data.sequence_start.anchor);
        return true;
      case YAML_MAPPING_START_EVENT:
        check_tag(event.data.mapping_start.tag, "map");
        open(Json::object(), event.data.mapping_start.anchor);
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        complete(std::move(frame.value), frame.bytes, frame.height, frame.anchor);
        return true;
      }
    }
    return true;
  }

  Json take() { return std::move(root_); }
  // The keys of the document's top mapping that were not text (numbers, booleans, nulls), in order.
  std::vector<Json> take_non_text_keys() { return std::move(non_text_keys_); }

 private:
  struct Frame {
    Json value;
    std::string anchor;
    std::size_t bytes = kYamlNodeBytes;  // what the collection built, its own node and everything in it
    std::size_t height = 1;              // the levels of collections this one holds, itself included
    std::optional<std::string> key;      // a mapping's key waiting for its value
  };
  struct Anchored {
    Json value;
    std::size_t bytes = 0;
    std::size_t height = 0;
  };
  static constexpr const char* kTooDeep = "the document nests too deeply";
  static constexpr const char* kTooLarge = "the document expands to too many bytes through its anchors and aliases";

  static std::string text_of(const yaml_char_t* s) {
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
  }

  // Counts what is about to be built. A document without anchors and aliases builds what its own text
  // holds, already bounded by the text's size, and is never refused here.
  void spend(std::size_t bytes) {
    spent_ += bytes;
    if (uses_references_ && spent_ > budget_) fail(kTooLarge);
  }

  void open(Json value, const yaml_char_t* anchor) {
    spend(kYamlNodeBytes);
    if (stack_.size() >= orva_core::kMaxJsonDepth) fail(kTooDeep);
    stack_.push_back(Frame{std::move(value), text_of(anchor), kYamlNodeBytes, 1, std::nullopt});
  }

  // Hands a finished node (`height` levels of collections, 0 for a scalar; `bytes` built) to its parent, or
  // makes it the document, and records its anchor. Nothing it lets go of is destroyed by the Json destructor.
  void complete(Json value, std::size_t bytes, std::size_t height, const std::string& anchor) {
    try {
      add(value, bytes, height, anchor);
    } catch (...) {
      orva_core::release_json(value);
      throw;
    }
  }

  void add(Json& value, std::size_t bytes, std::size_t height, const std::string& anchor) {
    if (!anchor.empty()) {
      // The anchor keeps a copy of its value, which counts like an expansion (anchors nested in anchors
      // would otherwise copy the same text once per level).
      uses_references_ = true;
      spend(bytes + kYamlNodeBytes + anchor.size());
      Anchored& kept = anchors_[anchor];
      orva_core::release_json(kept.value);  // an anchor defined again replaces the value it named
      kept = Anchored{nullptr, bytes, height};
      copy_into(kept.value, value);
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.bytes += bytes;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else if (!parent.key) {
      if (value.is_array() || value.is_object()) fail("found unhashable key");
      if (!value.is_string() && stack_.size() == 1) non_text_keys_.push_back(value);
      parent.key = value.is_string() ? value.get<std::string>() : orva_core::dump_json(value);
    } else {
      Json& member = parent.value[*parent.key];
      orva_core::release_json(member);  // a repeated key: the last value wins
      member = std::move(value);
      parent.key.reset();
    }
  }

  // Untagged, non-specific ("!") or the collection's own standard tag; any other tag names an
  // application type that a safe loader refuses to build.
  static void check_tag(const yaml_char_t* raw, std::string_view expected) {
    if (raw == nullptr) return;
    const std::string_view tag(reinterpret_cast<const char*>(raw));
    if (tag == "!" || tag == "?") return;
    if (tag.starts_with(kTagPrefix) && tag.substr(kTagPrefix.size()) == expected) return;
    fail("could not determine a constructor for a tag");
  }

  static Json scalar(const yaml_char_t* raw_tag, yaml_scalar_style_t style, bool plain_implicit,
                     std::string_view value) {
    if (raw_tag == nullptr) {
      // Quoted and block scalars are always text; plain ones are resolved.
      if (style == YAML_PLAIN_SCALAR_STYLE && plain_implicit) return resolve_plain_scalar(value);
      return std::string(value);
    }
    const std::string_view tag(reinterpret_cast<const char*>(raw_tag));
    if (tag == "!") return std::string(value);
    if (!tag.starts_with(kTagPrefix)) fail("could not determine a constructor for a tag");
    const std::string_view kind = tag.substr(kTagPrefix.size());
    if (kind == "str" || kind == "timestamp" || kind == "binary") return std::string(value);
    if (kind == "int") {
      if (!int_pattern().full_match(value)) fail("invalid integer");
      return make_int(value);
    }
    if (kind == "float") {
      if (float_pattern().full_match(value)) return make_float(value);
      if (int_pattern().full_match(value)) return make_float(std::string(value) + ".");
      fail("invalid float");
    }
    if (kind == "bool") {
      if (!bool_pattern().full_match(value)) fail("invalid boolean");
      return make_bool(value);
    }
    if (kind == "null") return nullptr;
    fail("could not determine a constructor for a tag");
  }

  std::size_t budget_;
  std::size_t spent_ = 0;
  bool uses_references_ = false;
  std::size_t documents_ = 0;
  std::vector<Frame> stack_;
  // Anchor names are the model's text.
  std::unordered_map<std::string, Anchored, orva_core::KeyedTextHash> anchors_;
  Json copy_;  // an alias's copy while it is made
  Json root_;
  std::vector<Json> non_text_keys_;
};

// Owns one libyaml parser and its current event.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { yaml_parser_delete(&parser_); }

  // Calls `sink(event)` for every event until it returns false; throws YamlError on a syntax error.
  template <class Sink>
  void run(Sink&& sink) {
    for (;;) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser_, &event) == 0) fail(problem());
      bool more = false;
      try {
        more = sink(event);
      } catch (...) {
        yaml_event_delete(&event);
        throw;
      }
      yaml_event_delete(&event);
      if (!more) return;
    }
  }

 private:
  // The parser's own words (fixed texts) and the position; never the input itself.
  [[nodiscard]] std::string problem() const {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string out;
    if (parser_.context != nullptr) out.append(parser_.context).append(": ");
    out.append(parser_.problem != nullptr ? parser_.problem : "malformed document");
    out.append(" (line ")
        .append(std::to_string(parser_.problem_mark.line + 1))
        .append(", column ")
        .append(std::to_string(parser_.problem_mark.column + 1))
        .append(")");
    return out;
  }

  yaml_parser_t parser_{};
};

}  // namespace

Json resolve_plain_scalar(std::string_view scalar) {
  if (bool_pattern().full_match(scalar)) return make_bool(scalar);
  if (float_pattern().full_match(scalar)) return make_float(scalar);
  if (int_pattern().full_match(scalar)) return make_int(scalar);
  if (null_pattern().full_match(scalar)) return nullptr;
  return std::string(scalar);
}

Json safe_load_yaml(std::string_view text, std::vector<Json>* non_text_keys) {
  // A reply is text: ill-formed UTF-8 is repaired rather than refused, as a decoded string would be.
  const std::string valid = orva_core::utf8::to_valid(std::string(text));
  Builder builder(yaml_expansion_bound(valid.size()));
  Parser parser(valid);
  parser.run([&](const yaml_event_t& event) { return builder.feed(event); });
  if (non_text_keys != nullptr) *non_text_keys = builder.take_non_text_keys();
  return builder.take();
}

}  // namespace orva_multimodal::utils::detail
