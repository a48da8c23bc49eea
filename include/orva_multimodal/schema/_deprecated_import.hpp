// orva_multimodal/schema/_deprecated_import.hpp (private, not installed): the notices of older include
// paths given so far, for tests. The notice itself: orva_multimodal/schema/deprecation.hpp.
#pragma once

#include <string>
#include <vector>

#include "orva_multimodal/schema/deprecation.hpp"

namespace orva_multimodal::schema::detail {

// The paths noticed so far in this process, in the order of their notices.
std::vector<std::string> deprecated_imports_seen();

}  // namespace orva_multimodal::schema::detail
