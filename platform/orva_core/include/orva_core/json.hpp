// orva_core/json.hpp: the JSON value type used for every mapping, dump and request body.
//   orva_core::Json j = {{"a", 1}};   // mappings keep insertion order
#pragma once

#include <nlohmann/json.hpp>

namespace orva_core {

// Ordered JSON: objects keep insertion order, which diagnostics, dumps and request bodies expose.
using Json = nlohmann::ordered_json;

}  // namespace orva_core
