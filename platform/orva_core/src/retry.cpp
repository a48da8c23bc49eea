#include "orva_core/retry.hpp"

#include <cmath>

#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/time_limit.hpp"

namespace orva_core {

Json RetryConfig::model_dump() const {
  Json j = Json::object();
  j["timeout"] = timeout ? Json(*timeout) : Json(nullptr);
  j["max_retries"] = max_retries;
  return j;
}

RetryConfig RetryConfig::model_validate(const Json& data) {
  RecordReader r("RetryConfig", data, {.forbid_extra = true});
  RetryConfig c;
  c.timeout = r.get("timeout", c.timeout);
  c.max_retries = r.get("max_retries", c.max_retries);
  if (const std::optional<int> attempts = r.get("max_attempts", std::optional<int>()); attempts) {
    if (data.contains("max_retries") && !data["max_retries"].is_null()) {
      r.add("max_attempts", value_error("Give either max_attempts or max_retries, not both."), data["max_attempts"]);
    } else if (*attempts < 1) {
      r.add("max_attempts", greater_than_equal(1), data["max_attempts"]);
    } else {
      c.max_retries = *attempts - 1;
    }
  }
  if (c.timeout && !is_time_limit(*c.timeout)) {
    // NaN and infinity are no figure of seconds; infinity would not be "no limit" either (none is the
    // default limit).
    r.add("timeout", std::isfinite(*c.timeout) ? greater_than(0) : finite_number(), data["timeout"]);
  }
  if (c.max_retries < 0) r.add("max_retries", greater_than_equal(0), data["max_retries"]);
  r.finish();
  return c;
}

RetryConfig RetryConfig::from_kwargs(const Kwargs& kwargs) {
  KwargsReader r(kClassName, parameters(), kwargs);
  const Json values = r.values();
  r.finish();
  return model_validate(values);
}

}  // namespace orva_core
