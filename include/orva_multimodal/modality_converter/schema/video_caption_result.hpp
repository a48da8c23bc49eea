// orva_multimodal/modality_converter/schema/video_caption_result.hpp (older path). Import from
// orva_core.schema.multimodal instead.
#pragma once

#include "orva_multimodal/modality_converter/schema.hpp"

namespace orva_multimodal::modality_converter::schema::video_caption_result {
using Keyframe [[deprecated("Import from orva_core.schema.multimodal instead.")]] = orva_core::Keyframe;
using Segment [[deprecated("Import from orva_core.schema.multimodal instead.")]] = orva_core::VideoSegment;
using VideoCaptionMetadata [[deprecated("Import from orva_core.schema.multimodal instead.")]] =
    orva_core::VideoCaptionMetadata;
using VideoSegment [[deprecated("Import from orva_core.schema.multimodal instead.")]] = orva_core::VideoSegment;
// Segment and VideoSegment above are two names for one type, orva_core::VideoSegment, so
// overloading a function on both would define it twice. The enclosing schema namespace offers only
// Segment; code moving to orva_core must write VideoSegment. As in the sibling headers, the call
// depends on inclusion, not on using an alias.
inline const bool kDeprecatedImport =
    orva_multimodal::schema::detail::deprecated_import("orva_multimodal.modality_converter.schema.video_caption_result",
                                                       "Import from orva_core.schema.multimodal instead.");
}  // namespace orva_multimodal::modality_converter::schema::video_caption_result
