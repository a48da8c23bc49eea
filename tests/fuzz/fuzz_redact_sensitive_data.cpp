// Structured-data redaction over any JSON document: no value under an unsafe key survives, the input is
// unchanged, both overloads agree, and deep nesting never exhausts the stack.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace {

using orva_core::Json;

// Every mapping value under a key outside the safe set is "REDACTED".
bool masked(const Json& value, std::size_t depth) {
  if (value.is_object()) {
    if (depth >= orva_multimodal::utils::MAX_REDACTION_DEPTH) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool safe = orva_multimodal::utils::SAFE_KEYS.contains(orva_multimodal::utils::detail::lower_key(it.key()));
      if (!safe && it.value() != "REDACTED") return false;
      if (safe && !masked(it.value(), depth + 1)) return false;
    }
  } else if (value.is_array()) {
    if (depth >= orva_multimodal::utils::MAX_REDACTION_DEPTH) return false;
    for (const auto& item : value) {
      if (!masked(item, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // nlohmann's own reader recurses per level; keep the document shallow enough for it, deep enough for ours.
  int depth = 0;
  int deepest = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '[' || data[i] == '{') deepest = std::max(deepest, ++depth);
    if (data[i] == ']' || data[i] == '}') --depth;
  }
  if (deepest > 2000) return 0;
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  const Json before = doc;
  const Json out = orva_multimodal::utils::redact_sensitive_data(doc);
  orva_fuzz::require(doc == before, "the input is unchanged");
  orva_fuzz::require(masked(out, 0), "no value under an unsafe key survives");
  orva_fuzz::require(orva_multimodal::utils::redact_sensitive_data(Json(doc)) == out, "both overloads agree");
  (void)out.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
