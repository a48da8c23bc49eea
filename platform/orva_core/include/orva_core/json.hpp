// orva_core/json.hpp: the JSON value type used for every mapping, dump and request body.
//   orva_core::Json j = {{"a", 1}};   // mappings keep insertion order
#pragma once

#include <nlohmann/json.hpp>

#include "orva_core/indexed_map.hpp"

namespace orva_core {

// Ordered JSON: objects keep insertion order, which diagnostics, dumps and request bodies expose. Their
// members are found through an index (orva_core::IndexedMap), so an object of n names is read in time
// linear in n.
using Json = nlohmann::basic_json<IndexedMap>;

}  // namespace orva_core
