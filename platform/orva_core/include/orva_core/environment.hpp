// orva_core/environment.hpp: the one reader of environment variables.
//   if (auto key = orva_core::env_value("OPENAI_API_KEY")) use(*key);        // none when unset or empty
//   const std::string model = orva_core::env_value("DEFAULT_ROUTER_MODEL_ID").value_or(fallback);
// A variable that is set but empty counts as unset everywhere: the library, the platform layers and the
// examples read the environment through here, never through std::getenv (scripts/check_second_ways.sh).
#pragma once

#include <optional>
#include <string>

namespace orva_core {

// The value of the environment variable `name`; none when it is unset or set to the empty text.
std::optional<std::string> env_value(const char* name);

}  // namespace orva_core
