// orva_multimodal/modality_converter/schema/text_result.hpp (older path). Import from
// orva_multimodal.schema.text_result instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::text_result {
using TextResult [[deprecated("Import from orva_multimodal.schema.text_result instead.")]] =
    orva_multimodal::schema::TextResult;
// TextResult is also aliased in the enclosing schema namespace, with different advice: the
// compile-time warning depends on which of the two names the caller writes, though both are the
// same type underneath.
inline const bool kDeprecatedImport = orva_multimodal::schema::detail::deprecated_import(
    "orva_multimodal.modality_converter.schema.text_result", "Import from orva_multimodal.schema.text_result instead.");
}  // namespace orva_multimodal::modality_converter::schema::text_result
