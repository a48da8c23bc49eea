// Private helpers of the invokers: request bodies that hold each attachment's base64 text once, the
// response-schema checks and reply parsing.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_inference::detail {

using orva_core::base64_encode;
using orva_core::base64_encode_into;
using orva_core::base64_length;

// A JSON body whose string values may hold placeholders for base64 media. The skeleton is dumped once;
// the body is read from it while it is sent, with each placeholder replaced by the attachment's base64
// text, encoded piece by piece as the transfer reads it. No copy of the encoded media is ever held.
class InlineBody {
 public:
  InlineBody();
  // The placeholder text to put into a JSON string where `bytes` in base64 belongs.
  std::string placeholder(const SharedBytes& bytes);
  // The body of `skeleton`, to send as HttpRequest::body_source. It shares the media buffers.
  [[nodiscard]] std::shared_ptr<const orva_clients::HttpBodySource> source(const orva_core::Json& skeleton) const;

 private:
  std::string nonce_;
  std::vector<SharedBytes> parts_;
};

// A body of raw bytes sent from the attachment's own buffer (no copy).
std::shared_ptr<const orva_clients::HttpBodySource> bytes_source(SharedBytes bytes);

// The JSON value of a reply text: the text itself, or the content of a ``` fence around it (any
// language tag). Throws nlohmann::json::parse_error when it is no JSON.
orva_core::Json parse_json_reply(std::string_view text);
// Checks `value` against a JSON Schema (type, properties, required, items, enum, anyOf, $ref to $defs).
// Returns the first mismatch as "path: problem", or none when it fits.
std::optional<std::string> schema_mismatch(const orva_core::Json& schema, const orva_core::Json& value);
// A JSON Schema with every "$ref" to "#/$defs/..." or "#/definitions/..." replaced by its definition
// (the providers take no references). std::invalid_argument for a reference cycle or an unknown name.
orva_core::Json inline_schema_refs(const orva_core::Json& schema);

// The text member `key` of a JSON object, or null.
inline const std::string* text_of(const orva_core::Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get_ptr<const std::string*>() : nullptr;
}
// The settings of a factory's named options: the "config" mapping (none or a mapping; std::invalid_argument
// otherwise) with every option but "model_id", "credentials" and "config" laid over it (each a plain value).
orva_core::Json config_from_options(const orva_core::Kwargs& options);

// Seconds from a Retry-After header (delay seconds or an HTTP date), or none.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

}  // namespace orva_inference::detail
