// orva_multimodal/media_toolkit.hpp: the media toolkit's public surface.
//   auto sampler = orva_multimodal::media_toolkit::MediaToolkit::build("FrameSamplingProcessor");
// The process-wide registry holds every built-in toolkit class (the processor and segmenter packages) once
// it is first consulted; the keyframe extractor joins through its own package's registration call.
#pragma once

#include "orva_multimodal/supported_compiler.hpp"

#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor.hpp"
#include "orva_multimodal/media_toolkit/segmenter.hpp"

namespace orva_multimodal::media_toolkit {

// The package's public names beside MediaToolkit: the three processor families and the segmenter.
using processor::AudioExtractionProcessor;
using processor::FrameSamplingProcessor;
using processor::VideoClipProcessor;
using segmenter::FixedDurationSegmenter;

}  // namespace orva_multimodal::media_toolkit
