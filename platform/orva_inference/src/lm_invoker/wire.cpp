/*
 * Holds the invokers' work at the edge of the wire: request bodies, factory settings, reply JSON,
 * response schemas and the Retry-After header. For a body, placeholder() records an attachment and
 * returns a token for the JSON, source() dumps that JSON and splits it at the tokens into pieces,
 * and read() serves any range of the result, encoding media as it goes. Tokens work only with the
 * InlineBody that made them, because they carry its nonce and an index into its list. The schema
 * functions share one reference lookup: one checks a value against a schema, the other writes
 * definitions in place of references. The remaining functions keep no state between calls.
 */
#include "lm_invoker/wire.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <stdexcept>

#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"

namespace orva_inference::detail {

// The random nonce keeps message text that merely resembles a placeholder from being replaced,
// since source() searches for this exact number.
InlineBody::InlineBody() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", dist(rd));
  nonce_ = buf;
}

std::string InlineBody::placeholder(const SharedBytes& bytes) {
  parts_.push_back(bytes);
  // The index is the position in parts_, so the first token ends in "-0@@". The token uses only
  // characters that JSON leaves unescaped, which is why source() can find it unchanged in the
  // dumped text.
  return "@@orva-inline-" + nonce_ + "-" + std::to_string(parts_.size() - 1) + "@@";
}

namespace {

// The body text, with each placeholder standing for one attachment's base64 text. A piece is either a
// run of the skeleton's text or one attachment; `at` is where it starts in the body.
class InlineBodySource final : public orva_clients::HttpBodySource {
 public:
  struct Piece {
    std::size_t at = 0;
    std::size_t text_from = 0;  // for text pieces: where the run starts in `text_`
    std::size_t length = 0;
    const SharedBytes* media = nullptr;
  };

  // The body is empty until lay_out has run, which has to happen once, before the first read.
  InlineBodySource(std::string text, std::vector<SharedBytes> media)
      : text_(std::move(text)), media_(std::move(media)) {}
  InlineBodySource(const InlineBodySource&) = delete;  // the pieces point into media_
  InlineBodySource& operator=(const InlineBodySource&) = delete;

  // Builds the pieces; `hits` are (position, length, attachment index) of the placeholders in order.
  void lay_out(const std::vector<std::array<std::size_t, 3>>& hits) {
    // `from` is the first skeleton character not yet covered. Take a skeleton of 100 characters
    // with a 40-character placeholder at 30 for a 10-byte attachment: the pieces are 30 characters
    // of text at 0, 16 of base64 at 30 and 30 of text at 46, so size_ is 76.
    std::size_t from = 0;
    const auto add = [&](Piece p) {
      // Neighbouring placeholders and empty attachments would give pieces of no length. Leaving
      // them out keeps the starts strictly increasing, so that each offset belongs to exactly one
      // piece.
      if (p.length == 0) return;
      p.at = size_;
      size_ += p.length;
      pieces_.push_back(p);
    };
    for (const auto& [pos, len, index] : hits) {
      add(Piece{.text_from = from, .length = pos - from});
      add(Piece{.length = base64_length(media_[index].size()), .media = &media_[index]});
      from = pos + len;
    }
    add(Piece{.text_from = from, .length = text_.size() - from});
  }

  [[nodiscard]] std::size_t size() const noexcept override { return size_; }

  std::size_t read(std::size_t offset, std::span<char> out) const noexcept override {
    // Past this line there is at least one piece, because size_ is above 0.
    if (offset >= size_) return 0;
    // The piece holding `offset`: the last one starting at or before it.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](std::size_t o, const Piece& p) { return o < p.at; });
    // Stepping back is valid because the first piece starts at 0, so upper_bound cannot return
    // begin().
    --it;
    std::size_t written = 0;
    for (; it != pieces_.end() && written < out.size(); ++it) {
      // Only the first piece can be entered midway; for later ones this is 0. With pieces at 0, 30
      // and 46, reading 20 characters from offset 40 takes 6 from the middle piece, starting at
      // its character 10, then 14 from the start of the last.
      const std::size_t local = offset + written - it->at;
      const std::size_t n = std::min(it->length - local, out.size() - written);
      char* w = out.data() + written;
      if (it->media == nullptr) {
        std::memcpy(w, text_.data() + it->text_from + local, n);
      } else {
        encode_range(*it->media, local, n, w);
      }
      written += n;
    }
    return written;
  }

 private:
  // Writes characters [from, from + n) of the base64 text of `bytes` to `out`.
  static void encode_range(const SharedBytes& bytes, std::size_t from, std::size_t n, char* out) noexcept {
    // Three bytes make four characters, so character `from` lies in group from / 4, whose bytes
    // start at three times that number. For 10 bytes, from 6 and n 9: two characters end group 1,
    // group 2 is written whole, and three characters come from group 3, which holds only the last
    // byte. The range must lie within the base64 text, as read() ensures.
    const auto span = bytes.span();
    const auto group_chars = [&](std::size_t group, char(&chars)[4]) {
      const std::size_t first = group * 3;
      // The last group may have just one or two bytes left, hence the min.
      base64_encode_into(span.subspan(first, std::min<std::size_t>(3, span.size() - first)), chars);
    };
    // A group cut by the start of the range.
    if (from % 4 != 0) {
      char chars[4];
      group_chars(from / 4, chars);
      // The range may also end inside this group: from 5 with n 2 copies two characters, n drops
      // to 0 and the steps below do nothing.
      const std::size_t k = std::min(4 - from % 4, n);
      std::memcpy(out, chars + from % 4, k);
      out += k;
      from += k;
      n -= k;
    }
    // Whole groups, straight into the output.
    const std::size_t whole = n / 4;
    if (whole > 0) {
      const std::size_t first = from / 4 * 3;
      // The last whole group may be a padded one, so three bytes for each group could reach past
      // the end of the data.
      base64_encode_into(span.subspan(first, std::min(whole * 3, span.size() - first)), out);
      out += whole * 4;
      from += whole * 4;
      n -= whole * 4;
    }
    // A group cut by the end of the range.
    if (n > 0) {
      char chars[4];
      group_chars(from / 4, chars);
      std::memcpy(out, chars, n);
    }
  }

  std::string text_;
  std::vector<SharedBytes> media_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

class BytesSource final : public orva_clients::HttpBodySource {
 public:
  explicit BytesSource(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::size_t size() const noexcept override { return bytes_.size(); }
  std::size_t read(std::size_t offset, std::span<char> out) const noexcept override {
    // Has to come before the subtraction, which would wrap around for an offset past the end.
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  SharedBytes bytes_;
};

}  // namespace

std::shared_ptr<const orva_clients::HttpBodySource> InlineBody::source(const orva_core::Json& skeleton) const {
  std::string text = orva_core::dump_json(skeleton);
  const std::string prefix = "@@orva-inline-" + nonce_ + "-";
  // The placeholders in order of appearance: position, length, attachment index.
  std::vector<std::array<std::size_t, 3>> hits;
  // The search runs over the dumped text, so hits come in body order, whatever the order of the
  // placeholder calls. lay_out relies on that.
  for (std::size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) {
    const std::size_t digits = pos + prefix.size();
    const std::size_t end = text.find("@@", digits);
    if (end == std::string::npos) break;
    const std::size_t index = std::stoul(text.substr(digits, end - digits));
    if (index >= parts_.size()) continue;
    // The length includes the closing "@@", so no part of the token is left in the body.
    hits.push_back({pos, end + 2 - pos, index});
  }
  // The hits are positions, not pointers, so the text can be moved. lay_out runs on the finished
  // object because the pieces point into its own copy of the list.
  auto source = std::make_shared<InlineBodySource>(std::move(text), parts_);
  source->lay_out(hits);
  return source;
}

std::shared_ptr<const orva_clients::HttpBodySource> bytes_source(SharedBytes bytes) {
  return std::make_shared<BytesSource>(std::move(bytes));
}

orva_core::Json config_from_options(const orva_core::Kwargs& options) {
  orva_core::Json config_json = orva_core::Json::object();
  if (options.contains("config")) {
    if (options.is_object("config")) throw orva_core::OptionValueError("The invoker config must be a mapping.");
    const auto& c = options.json("config");
    if (!c.is_null() && !c.is_object()) throw orva_core::OptionValueError("The invoker config must be a mapping.");
    // A null config counts as no config and leaves the empty object.
    if (c.is_object()) config_json = c;
  }
  // Further options are settings; they win over the same settings inside "config".
  for (const auto& [key_name, value] : options.items()) {
    if (key_name == "model_id" || key_name == "credentials" || key_name == "config") continue;
    const auto* j = std::get_if<orva_core::Json>(&value);
    if (j == nullptr) throw orva_core::OptionValueError("The invoker option '" + key_name + "' must be a plain value.");
    // Replaces the whole setting and does not merge mappings: {"a": 1} inside "config" and {"b":
    // 2} as an option of the same name leave {"b": 2}.
    config_json[key_name] = *j;
  }
  return config_json;
}

orva_core::Json parse_json_reply(std::string_view text) {
  std::string_view body = text;
  const auto first = body.find_first_not_of(" \t\r\n");
  // A fence counts only at the start of the text, after white space. With prose before it, the
  // text is parsed as it stands and fails.
  if (first != std::string_view::npos && body.substr(first, 3) == "```") {
    auto open_end = body.find('\n', first);
    // Searching from the end keeps backticks inside a JSON string from being taken for the closing
    // fence.
    auto close = body.rfind("```");
    // With an opening fence alone, rfind finds that same fence, which lies before the line's end,
    // so the text stays whole and the parser rejects it. For "```json\n{}\n```", open_end is 7,
    // close is 11 and the body is "{}\n".
    if (open_end != std::string_view::npos && close != std::string_view::npos && close > open_end) {
      body = body.substr(open_end + 1, close - open_end - 1);
    }
  }
  return orva_core::parse_json(body);
}

namespace {

bool type_matches(const std::string& type, const orva_core::Json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  // A float without a fraction also counts as an integer: 3.0 fits, 3.5 does not. A type name not
  // listed here matches any value.
  if (type == "integer")
    return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  return true;
}

const orva_core::Json* resolve_ref(const orva_core::Json& root, const std::string& ref) {
  for (const char* prefix : {"#/$defs/", "#/definitions/"}) {
    const std::string p = prefix;
    if (ref.rfind(p, 0) == 0) {
      // Cuts "#/" from the front and "/" from the end, so "#/$defs/" gives "$defs". The rest of
      // the reference is used as one key, so a path deeper into a definition is not followed.
      const std::string group = p.substr(2, p.size() - 3);
      const std::string name = ref.substr(p.size());
      if (root.contains(group) && root[group].contains(name)) return &root[group][name];
    }
  }
  return nullptr;
}

// Walks schema and value together, depth first, and stops at the first mismatch. Keywords not
// handled here are ignored and never cause one.
std::optional<std::string> check(const orva_core::Json& root, const orva_core::Json& schema, const orva_core::Json& v,
                                 const std::string& path, int depth) {
  // The limit ends the recursion for definitions that refer to themselves. Whatever lies deeper
  // counts as fitting.
  if (depth > 64 || !schema.is_object()) return std::nullopt;
  if (schema.contains("$ref") && schema["$ref"].is_string()) {
    const auto* target = resolve_ref(root, schema["$ref"].get<std::string>());
    // A resolved reference stands for the whole node, so keywords beside it are not checked. An
    // unknown one is passed over, and the node's other keywords apply.
    if (target != nullptr) return check(root, *target, v, path, depth + 1);
  }
  if (schema.contains("anyOf") && schema["anyOf"].is_array()) {
    std::optional<std::string> first;
    for (const auto& alt : schema["anyOf"]) {
      auto m = check(root, alt, v, path, depth + 1);
      // One fitting alternative settles the node, including any keywords beside anyOf. If none
      // fits, the first alternative's mismatch is reported.
      if (!m) return std::nullopt;
      if (!first) first = m;
    }
    return first;
  }
  if (schema.contains("type")) {
    const auto& t = schema["type"];
    bool ok = false;
    if (t.is_string()) ok = type_matches(t.get<std::string>(), v);
    if (t.is_array()) {
      for (const auto& one : t) ok = ok || (one.is_string() && type_matches(one.get<std::string>(), v));
    }
    // Null passes the type test here, but an enum in the same schema must still list it.
    if (schema.value("nullable", false) && v.is_null()) ok = true;
    if (!ok) return path + ": expected " + orva_core::dump_json(t);
  }
  if (schema.contains("enum") && schema["enum"].is_array()) {
    bool found = false;
    for (const auto& e : schema["enum"]) found = found || e == v;
    if (!found) return path + ": not one of the allowed values";
  }
  if (v.is_object()) {
    if (schema.contains("required") && schema["required"].is_array()) {
      for (const auto& r : schema["required"]) {
        if (r.is_string() && !v.contains(r.get<std::string>())) return path + "." + r.get<std::string>() + ": missing";
      }
    }
    if (schema.contains("properties") && schema["properties"].is_object()) {
      for (const auto& [key, sub] : schema["properties"].items()) {
        // An absent property is a mismatch only through "required", and properties the schema does
        // not name are accepted.
        if (v.contains(key)) {
          if (auto m = check(root, sub, v[key], path + "." + key, depth + 1)) return m;
        }
      }
    }
  }
  if (v.is_array() && schema.contains("items") && schema["items"].is_object()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The index joins the path like a key, so a wrong price in the third item reads
      // "$.items.2.price: expected "number"".
      if (auto m = check(root, schema["items"], v[i], path + "." + std::to_string(i), depth + 1)) return m;
    }
  }
  return std::nullopt;
}

// `active` holds the references being expanded on the way down to this node, not all those seen so
// far.
orva_core::Json inline_refs(const orva_core::Json& root, const orva_core::Json& node, std::set<std::string>& active) {
  if (node.is_array()) {
    orva_core::Json out = orva_core::Json::array();
    for (const auto& item : node) out.push_back(inline_refs(root, item, active));
    return out;
  }
  if (!node.is_object()) return node;
  if (node.contains("$ref") && node["$ref"].is_string()) {
    const auto ref = node["$ref"].get<std::string>();
    const auto* target = resolve_ref(root, ref);
    if (target == nullptr) throw orva_core::OptionValueError("The response schema refers to an unknown definition.");
    if (active.count(ref) != 0) throw orva_core::OptionValueError("The response schema refers to itself.");
    active.insert(ref);
    auto out = inline_refs(root, *target, active);
    // Taken out again so that two sibling fields can use the same definition; only a reference met
    // inside its own expansion is a cycle.
    active.erase(ref);
    for (const auto& [k, v] : node.items()) {
      // Keys beside "$ref" win over the same keys in the definition, so a field can carry its own
      // description.
      if (k != "$ref") out[k] = inline_refs(root, v, active);
    }
    return out;
  }
  orva_core::Json out = orva_core::Json::object();
  for (const auto& [k, v] : node.items()) {
    if (k == "$defs" || k == "definitions") continue;
    out[k] = inline_refs(root, v, active);
  }
  return out;
}

}  // namespace

std::optional<std::string> schema_mismatch(const orva_core::Json& schema, const orva_core::Json& value) {
  return check(schema, schema, value, "$", 0);
}

orva_core::Json inline_schema_refs(const orva_core::Json& schema) {
  std::set<std::string> active;
  return inline_refs(schema, schema, active);
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  const std::string text(value);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The number must take up the whole text. A date stops strtod early and goes on to the date
  // format below.
  if (end != nullptr && *end == '\0') {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    // strtod also reads "inf" and "nan", which the line above turns away. The cap of 1e9 seconds
    // keeps the product within long long; "1.5" gives 1500 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e9) * 1000.0));
  }
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the machine's time zone.
  const std::time_t at = timegm(&tm);
  const std::time_t now = std::time(nullptr);
  // A date already past gives a wait of 0, which differs from none, the result for an unreadable
  // header.
  return std::chrono::milliseconds(at > now ? static_cast<long long>(at - now) * 1000 : 0);
}

}  // namespace orva_inference::detail
