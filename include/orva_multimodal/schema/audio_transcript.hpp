// orva_multimodal/schema/audio_transcript.hpp (older path): AudioTranscript.
// Include orva_core/schema/multimodal.hpp instead.
#pragma once

#include "orva_multimodal/schema.hpp"

namespace orva_multimodal::schema::audio_transcript {
using orva_core::AudioTranscript;
// The variable exists for its initializer, which makes the call during static initialization;
// inline gives the program one shared copy, where plain const would repeat the call per including
// source file.
inline const bool kDeprecatedImport = detail::deprecated_import("orva_multimodal.schema.audio_transcript",
                                                                "Import from orva_core.schema.multimodal instead.");
}  // namespace orva_multimodal::schema::audio_transcript
