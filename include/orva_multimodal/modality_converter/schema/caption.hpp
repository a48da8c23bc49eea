// orva_multimodal/modality_converter/schema/caption.hpp (older path). Import from orva_multimodal.schema.caption
// instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::caption {
using Caption [[deprecated("Import from orva_multimodal.schema.caption instead.")]] = orva_multimodal::schema::Caption;
// Shares its name with the constant of the enclosing schema namespace but is a separate variable.
// The nested namespace keeps them apart, so each old path makes its own call with its own text.
inline const bool kDeprecatedImport = orva_multimodal::schema::detail::deprecated_import(
    "orva_multimodal.modality_converter.schema.caption", "Import from orva_multimodal.schema.caption instead.");
}  // namespace orva_multimodal::modality_converter::schema::caption
