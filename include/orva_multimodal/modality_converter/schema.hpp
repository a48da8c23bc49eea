// orva_multimodal/modality_converter/schema.hpp (older path): use orva_multimodal/schema.hpp instead.
#pragma once

#include "orva_multimodal/schema.hpp"

namespace orva_multimodal::modality_converter::schema {
using AudioTranscript [[deprecated("Use orva_multimodal.schema instead.")]] = orva_core::AudioTranscript;
using Caption [[deprecated("Use orva_multimodal.schema instead.")]] = orva_multimodal::schema::Caption;
using TextResult [[deprecated("Use orva_multimodal.schema instead.")]] = orva_multimodal::schema::TextResult;
using VideoCaptionMetadata [[deprecated("Use orva_multimodal.schema instead.")]] = orva_core::VideoCaptionMetadata;
using Segment [[deprecated("Use orva_multimodal.schema instead.")]] = orva_core::VideoSegment;
using Keyframe [[deprecated("Use orva_multimodal.schema instead.")]] = orva_core::Keyframe;
// Initialising this constant makes the call, so a program that includes the header makes it even
// when it names none of the aliases, whose own warnings appear only at compile time where they are
// used. Being inline, it is one variable shared by all including sources; a plain const would
// repeat the call per source.
inline const bool kDeprecatedImport = orva_multimodal::schema::detail::deprecated_import(
    "orva_multimodal.modality_converter.schema", "Use orva_multimodal.schema instead.");
}  // namespace orva_multimodal::modality_converter::schema
