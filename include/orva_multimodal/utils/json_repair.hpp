// orva_multimodal/utils/json_repair.hpp: reads the JSON a language model meant to write.
//   orva_core::Json v = repair_json_loads("Sure!\n```json\n{'captions': ['a', 'b',]\n");   // {"captions": ["a", "b"]}
// Repairs what models get wrong: a ``` fence (closed or left open), prose before or after the value,
// trailing or missing commas, single-quoted or unquoted names, Python literals (True, False, None),
// comments, raw line breaks inside strings, and a value cut off mid-way (open strings, arrays and
// objects are closed; a member without a value is dropped). Pure and stateless; safe from any thread.
#pragma once

#include <string_view>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils {

// The JSON value in `text`: the text itself when it is strict JSON, otherwise the first value found
// (inside the first ``` fence when there is one) read leniently. Throws std::invalid_argument when the
// text holds no JSON value at all, or nests deeper than orva_core::kMaxJsonDepth.
orva_core::Json repair_json_loads(std::string_view text);

}  // namespace orva_multimodal::utils
