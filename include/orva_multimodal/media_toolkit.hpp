// orva_multimodal/media_toolkit.hpp: the media toolkit's public surface.
//   auto sampler = orva_multimodal::media_toolkit::MediaToolkit::build("FrameSamplingProcessor");
// The process-wide registry holds every built-in toolkit class once it is first consulted.
#pragma once

#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"
