// orva_multimodal/schema.hpp: every record that conversions take and return, in one include.
//   orva_multimodal::schema::TextResult r = co_await converter.convert(source);
// Names: AudioTranscript, Caption, CaptionResult, Mermaid, OcrResult, TextResult, VideoCaptionMetadata,
// VideoCaptionResult (deprecated), Segment (= VideoSegment), Keyframe. The orva_core records are the
// same types, not copies. Including this header gives the older video_caption_result path's one notice.
#pragma once

#include "orva_multimodal/supported_compiler.hpp"

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/schema/caption.hpp"
#include "orva_multimodal/schema/caption_result.hpp"
#include "orva_multimodal/schema/mermaid.hpp"
#include "orva_multimodal/schema/ocr_result.hpp"
#include "orva_multimodal/schema/text_result.hpp"
#include "orva_multimodal/schema/video_caption_result.hpp"

namespace orva_multimodal::schema {
using orva_core::AudioTranscript;
using orva_core::Keyframe;
using orva_core::VideoCaptionMetadata;
using orva_core::VideoSegment;
using Segment = orva_core::VideoSegment;
}  // namespace orva_multimodal::schema
