#include "orva_core/environment.hpp"

#include <cstdlib>

namespace orva_core {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the one writer is named in the header
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orva_core
