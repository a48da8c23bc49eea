// orva_multimodal/utils/redaction.hpp: redaction of texts before they reach logs or diagnostics.
//   std::string safe = redact_text(message, 2000);   // secrets, URL paths and local paths masked
// Pure functions over compiled, read-only patterns; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva_multimodal::utils {

// The mask of structured-data redaction; also one of the two values that count as already redacted.
inline constexpr std::string_view REDACTED = "REDACTED";

// Returns `value` with credentials, sensitive fields, URL paths and local paths replaced by markers.
// With `limit`, a result longer than `limit` code points is cut to that many and "…[TRUNCATED]" appended.
std::string redact_text(std::string_view value, std::optional<std::int64_t> limit = std::nullopt);

}  // namespace orva_multimodal::utils
