#include "lm_invoker/wire.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <stdexcept>

namespace orva_inference::detail {

InlineBody::InlineBody() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", dist(rd));
  nonce_ = buf;
}

std::string InlineBody::placeholder(const SharedBytes& bytes) {
  parts_.push_back(bytes);
  return "@@orva-inline-" + nonce_ + "-" + std::to_string(parts_.size() - 1) + "@@";
}

std::string InlineBody::render(const orva_core::Json& skeleton) const {
  const std::string text = skeleton.dump();
  if (parts_.empty()) return text;
  const std::string prefix = "@@orva-inline-" + nonce_ + "-";
  // Find the placeholders in order of appearance.
  struct Hit {
    std::size_t pos, len, index;
  };
  std::vector<Hit> hits;
  std::size_t total = text.size();
  for (std::size_t pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos + 1)) {
    const std::size_t digits = pos + prefix.size();
    const std::size_t end = text.find("@@", digits);
    if (end == std::string::npos) break;
    const std::size_t index = std::stoul(text.substr(digits, end - digits));
    if (index >= parts_.size()) continue;
    hits.push_back({pos, end + 2 - pos, index});
    total = total - (end + 2 - pos) + base64_length(parts_[index].size());
  }
  std::string out;
  out.resize(total);
  char* w = out.data();
  std::size_t from = 0;
  for (const auto& h : hits) {
    std::memcpy(w, text.data() + from, h.pos - from);
    w += h.pos - from;
    base64_encode_into(parts_[h.index].span(), w);
    w += base64_length(parts_[h.index].size());
    from = h.pos + h.len;
  }
  std::memcpy(w, text.data() + from, text.size() - from);
  return out;
}

orva_core::Json parse_json_reply(std::string_view text) {
  std::string_view body = text;
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body.substr(first, 3) == "```") {
    auto open_end = body.find('\n', first);
    auto close = body.rfind("```");
    if (open_end != std::string_view::npos && close != std::string_view::npos && close > open_end) {
      body = body.substr(open_end + 1, close - open_end - 1);
    }
  }
  return orva_core::Json::parse(body.begin(), body.end());
}

namespace {

bool type_matches(const std::string& type, const orva_core::Json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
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
      const std::string group = p.substr(2, p.size() - 3);
      const std::string name = ref.substr(p.size());
      if (root.contains(group) && root[group].contains(name)) return &root[group][name];
    }
  }
  return nullptr;
}

std::optional<std::string> check(const orva_core::Json& root, const orva_core::Json& schema, const orva_core::Json& v,
                                 const std::string& path, int depth) {
  if (depth > 64 || !schema.is_object()) return std::nullopt;
  if (schema.contains("$ref") && schema["$ref"].is_string()) {
    const auto* target = resolve_ref(root, schema["$ref"].get<std::string>());
    if (target != nullptr) return check(root, *target, v, path, depth + 1);
  }
  if (schema.contains("anyOf") && schema["anyOf"].is_array()) {
    std::optional<std::string> first;
    for (const auto& alt : schema["anyOf"]) {
      auto m = check(root, alt, v, path, depth + 1);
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
    if (schema.value("nullable", false) && v.is_null()) ok = true;
    if (!ok) return path + ": expected " + t.dump();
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
        if (v.contains(key)) {
          if (auto m = check(root, sub, v[key], path + "." + key, depth + 1)) return m;
        }
      }
    }
  }
  if (v.is_array() && schema.contains("items") && schema["items"].is_object()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto m = check(root, schema["items"], v[i], path + "." + std::to_string(i), depth + 1)) return m;
    }
  }
  return std::nullopt;
}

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
    if (target == nullptr) throw std::invalid_argument("The response schema refers to an unknown definition.");
    if (active.count(ref) != 0) throw std::invalid_argument("The response schema refers to itself.");
    active.insert(ref);
    auto out = inline_refs(root, *target, active);
    active.erase(ref);
    for (const auto& [k, v] : node.items()) {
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

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  const std::string text(value);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != nullptr && *end == '\0') {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e9) * 1000.0));
  }
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  const std::time_t at = timegm(&tm);
  const std::time_t now = std::time(nullptr);
  return std::chrono::milliseconds(at > now ? static_cast<long long>(at - now) * 1000 : 0);
}

}  // namespace orva_inference::detail
