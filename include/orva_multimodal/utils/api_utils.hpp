// orva_multimodal/utils/api_utils.hpp: older include path of the structured-data redaction.
//   #include "orva_multimodal/utils/api_utils.hpp"
//   auto shown = orva_multimodal::utils::redact_sensitive_data(config);
// Offers REDACTED, SAFE_KEYS, SNOWFLAKE_SESSION_SAFE_KEYS and redact_sensitive_data, the same objects
// as orva_multimodal/utils/redaction.hpp, which new code includes instead.
#pragma once

#include "orva_multimodal/utils/redaction.hpp"
