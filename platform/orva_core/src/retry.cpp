#include "orva_core/retry.hpp"

namespace orva_core {

Json RetryConfig::model_dump() const {
  Json j = Json::object();
  j["timeout"] = timeout ? Json(*timeout) : Json(nullptr);
  j["max_retries"] = max_retries;
  return j;
}

RetryConfig RetryConfig::model_validate(const Json& data) {
  RetryConfig c;
  if (data.contains("timeout") && !data["timeout"].is_null()) c.timeout = data["timeout"].get<double>();
  if (data.contains("max_retries")) c.max_retries = data["max_retries"].get<int>();
  return c;
}

}  // namespace orva_core
