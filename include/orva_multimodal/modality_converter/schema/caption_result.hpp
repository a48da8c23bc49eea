// orva_multimodal/modality_converter/schema/caption_result.hpp (older path). Import from
// orva_multimodal.schema.caption_result instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::caption_result {
using CaptionResult [[deprecated("Import from orva_multimodal.schema.caption_result instead.")]] =
    orva_multimodal::schema::CaptionResult;
// The included schema.hpp has no alias for CaptionResult, so code still using the old path gets
// the name only from this nested namespace. The alias is the same type as the new one, so values
// pass between old and new code unconverted.
inline const bool kDeprecatedImport =
    orva_multimodal::schema::detail::deprecated_import("orva_multimodal.modality_converter.schema.caption_result",
                                                       "Import from orva_multimodal.schema.caption_result instead.");
}  // namespace orva_multimodal::modality_converter::schema::caption_result
