// orva_multimodal/modality_converter/schema/mermaid.hpp (older path). Import from orva_multimodal.schema.mermaid
// instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::mermaid {
using Mermaid [[deprecated("Import from orva_multimodal.schema.mermaid instead.")]] = orva_multimodal::schema::Mermaid;
// Mermaid has no alias in the included schema.hpp, so the old name is reachable only through this
// nested namespace. The bool merely gives the call somewhere to run; nothing in this header reads
// it.
inline const bool kDeprecatedImport = orva_multimodal::schema::detail::deprecated_import(
    "orva_multimodal.modality_converter.schema.mermaid", "Import from orva_multimodal.schema.mermaid instead.");
}  // namespace orva_multimodal::modality_converter::schema::mermaid
