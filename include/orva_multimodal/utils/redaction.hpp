// orva_multimodal/utils/redaction.hpp: redaction of texts and structured data before they reach logs or diagnostics.
//   std::string safe = redact_text(message, 2000);        // secrets, URL paths and local paths masked
//   orva_core::Json shown = redact_sensitive_data(config); // values under keys outside SAFE_KEYS -> "REDACTED"
// Text redaction returns valid UTF-8 (invalid byte sequences become U+FFFD) and never throws on content.
// Pure functions over compiled, read-only patterns and key sets; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils {

// The mask of structured-data redaction; also one of the two values that count as already redacted.
inline constexpr std::string_view REDACTED = "REDACTED";

// Returns `value` with credentials, sensitive fields, URL paths and local paths replaced by markers.
// With `limit`, a result longer than `limit` code points is cut to that many and "…[TRUNCATED]" appended
// (a negative limit counts as zero).
std::string redact_text(std::string_view value, std::optional<std::int64_t> limit = std::nullopt);

// An immutable set of lower-case keys; lookups take any text without allocating.
using KeySet = std::set<std::string, std::less<>>;

// Keys whose values stay readable by default in logged configuration.
inline const KeySet SAFE_KEYS{
    "approach_type",      "batch_size",      "config",
    "modality",           "model",           "model_id",
    "output_parser_type", "preset",          "prompt_builder_kwargs",
    "route_mapping",      "source_modality", "strategy",
    "system_template",    "target_modality", "task_type",
    "user_template",
};

// Snowflake session settings that may be logged; passwords, tokens and keys are not among them.
inline const KeySet SNOWFLAKE_SESSION_SAFE_KEYS{
    "account",
    "application",
    "authenticator",
    "client_session_keep_alive",
    "connection_name",
    "database",
    "host",
    "login_timeout",
    "port",
    "protocol",
    "role",
    "schema",
    "user",
    "validate_default_parameters",
    "warehouse",
};

// Containers nested deeper than this many levels are masked whole rather than walked.
inline constexpr std::size_t MAX_REDACTION_DEPTH = 128;

// A copy of `data` in which every object value whose key, lower-cased, is not in `safe_keys` becomes
// "REDACTED"; values under safe keys are walked the same way, arrays item by item, scalars kept.
// The given set replaces SAFE_KEYS, it does not extend it. Key order and spelling are kept. A mapping or
// list below MAX_REDACTION_DEPTH levels becomes "REDACTED" itself.
orva_core::Json redact_sensitive_data(const orva_core::Json& data, const KeySet& safe_keys = SAFE_KEYS);
// The same, reusing the storage of `data`.
orva_core::Json redact_sensitive_data(orva_core::Json&& data, const KeySet& safe_keys = SAFE_KEYS);

}  // namespace orva_multimodal::utils

namespace orva_multimodal::utils::detail {
// redact_text with every rule run over every text: short texts are normally screened first, so that a
// rule whose cues the text lacks is skipped. The two must always agree; this is the reference.
std::string redact_text_every_rule(std::string_view value, std::optional<std::int64_t> limit = std::nullopt);
// The lower-case form of a key as the allow-lists compare it (full Unicode case mapping).
std::string lower_key(std::string_view key);
// The patterns of redact_text's passes in the order they run, as PCRE2 compiles them (UTF, UCP, invalid
// UTF matched, newline LF): for a benchmark that runs the same passes as a plain loop.
std::span<const char* const> redaction_pattern_texts();
}  // namespace orva_multimodal::utils::detail
