// orva_multimodal/exceptions/_validation.hpp: the parameter and reason of a record-validation failure.
//   auto [parameter, reason] = describe_validation_error(error, "config");
//   // ("default_target_fps", "default_target_fps must be greater than 0") or ("config", "fps is not a supported
//   option")
// Only the first issue is described, so that a user fixes one option at a time. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "orva_core/validation.hpp"

namespace orva_multimodal::exceptions {

// (parameter, reason) of the first issue of `error`: an unknown option ("extra_forbidden") is reported
// against `default_parameter`, a validator's rejection ("value_error") by the validator's own message
// (the ctx["error"]), anything else by the "msg". Throws std::out_of_range when `error`
// has no issue, or a "value_error" issue has no ctx["error"].
[[nodiscard]] std::pair<std::string, std::string> describe_validation_error(const orva_core::ValidationError& error,
                                                                            std::string_view default_parameter);

}  // namespace orva_multimodal::exceptions
