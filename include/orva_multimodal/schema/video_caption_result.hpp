// orva_multimodal/schema/video_caption_result.hpp (older path): the video caption records of orva_core,
// and the deprecated VideoCaptionResult. Include orva_core/schema/multimodal.hpp instead.
#pragma once

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/schema/deprecation.hpp"

namespace orva_multimodal::schema {

// Deprecated: use orva_core::VideoCaptionMetadata. Adds nothing to it.
struct [[deprecated("Use orva_core.schema.multimodal.VideoCaptionMetadata instead.")]] VideoCaptionResult
    : orva_core::VideoCaptionMetadata{};

namespace video_caption_result {
using orva_core::Keyframe;
using orva_core::VideoCaptionMetadata;
using orva_core::VideoSegment;
using Segment = orva_core::VideoSegment;
inline const bool kDeprecatedImport = detail::deprecated_import("orva_multimodal.schema.video_caption_result",
                                                                "Import from orva_core.schema.multimodal instead.");
}  // namespace video_caption_result

}  // namespace orva_multimodal::schema
