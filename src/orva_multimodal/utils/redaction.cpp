#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

// Placeholder until the redaction passes land: applies only the limit.
std::string redact_text(std::string_view value, std::optional<std::int64_t> limit) {
  std::string out(value);
  if (limit && static_cast<std::int64_t>(out.size()) > *limit) {
    out.resize(static_cast<std::size_t>(*limit < 0 ? 0 : *limit));
    out += "\xE2\x80\xA6[TRUNCATED]";
  }
  return out;
}

}  // namespace orva_multimodal::utils
