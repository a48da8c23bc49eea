// orva_core/retry.hpp: retry settings handed to language-model invokers.
#pragma once

#include <optional>

#include "orva_core/json.hpp"

namespace orva_core {

struct RetryConfig {
  std::optional<double> timeout;  // seconds per attempt; none means no limit
  int max_retries = 3;

  [[nodiscard]] Json model_dump() const;
  static RetryConfig model_validate(const Json& data);
};

}  // namespace orva_core
