// orva_core/retry.hpp: retry settings handed to language-model invokers.
//   auto c = RetryConfig::model_validate({{"timeout", 30}, {"max_retries", 1}});
//   auto d = RetryConfig::from_kwargs(kwargs);   // keyword options, checked against parameters()
//   auto e = RetryConfig::model_validate({{"max_attempts", 2}, {"timeout", 300}});   // max_retries == 1
// `timeout` is a finite number of seconds above 0 (orva_core::is_time_limit: NaN and infinity are
// refused, "finite_number", as 0 and less are, "greater_than"), or none: the invokers then hold the whole
// request to their default limit (orva_inference::DEFAULT_REQUEST_DEADLINE, 600 s), so a longer one needs
// a larger number; a figure too large to count is a very long time (orva_core::LONGEST_TIME_LIMIT).
// `max_retries` is a whole number from 0.
// `max_attempts` is the other way to say it: the number of attempts in all, from 1 (max_retries =
// max_attempts - 1); giving both is refused. The record keeps (and dumps) max_retries only.
// Unknown fields are refused ("extra_forbidden"); every refusal is an orva_core::ValidationError whose
// issues name the field in `loc`.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"

namespace orva_core {

struct RetryConfig {
  static constexpr std::string_view kClassName = "RetryConfig";

  std::optional<double> timeout;  // seconds for the whole request, retries included; none: the default limit
  int max_retries = 3;

  [[nodiscard]] Json model_dump() const;
  static RetryConfig model_validate(const Json& data);

  // The constructor's parameters: all keyword-only, all with defaults.
  static constexpr std::array<Parameter, 3> kParameters{{
      {"timeout", ParameterKind::keyword_only, true},
      {"max_retries", ParameterKind::keyword_only, true},
      {"max_attempts", ParameterKind::keyword_only, true},
  }};
  static constexpr ParameterList parameters() noexcept { return kParameters; }
  // Built from keyword options: names checked against parameters(), values as model_validate reads them.
  static RetryConfig from_kwargs(const Kwargs& kwargs);
};

}  // namespace orva_core
