// orva_multimodal/schema/video_caption_metadata.hpp (older path): Keyframe, Segment, VideoCaptionMetadata.
// Include orva_core/schema/multimodal.hpp instead.
#pragma once

#include "orva_multimodal/schema.hpp"

namespace orva_multimodal::schema::video_caption_metadata {
using orva_core::Keyframe;
using orva_core::VideoCaptionMetadata;
using orva_core::VideoSegment;
using Segment = orva_core::VideoSegment;
// The bool exists only so that its initializer makes the call. Notices are emitted once per path
// string, so this one must differ from the string video_caption_result passes, or the second
// notice would be swallowed.
inline const bool kDeprecatedImport = detail::deprecated_import("orva_multimodal.schema.video_caption_metadata",
                                                                "Import from orva_core.schema.multimodal instead.");
}  // namespace orva_multimodal::schema::video_caption_metadata
