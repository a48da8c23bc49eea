// orva_multimodal/modality_converter/schema/audio_transcript.hpp (older path). Import from orva_core.schema.multimodal
// instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::audio_transcript {
using AudioTranscript [[deprecated("Import from orva_core.schema.multimodal instead.")]] = orva_core::AudioTranscript;
// Runs after the call in the included schema.hpp, since that constant is defined first wherever
// this one is. Including this header therefore makes both calls, each with its own path and
// advice.
inline const bool kDeprecatedImport = orva_multimodal::schema::detail::deprecated_import(
    "orva_multimodal.modality_converter.schema.audio_transcript", "Import from orva_core.schema.multimodal instead.");
}  // namespace orva_multimodal::modality_converter::schema::audio_transcript
