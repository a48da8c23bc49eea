// Private to the image converters: images in a form the model's provider reads. Gemini takes PNG, JPEG,
// WebP, HEIC and HEIF, not GIF: for a Gemini invoker a GIF goes as a PNG of its first frame; every other
// provider, and every other kind of content, gets what it was given.
//   contents = co_await images_for_provider(std::move(contents), processor->lm_invoker());
#pragma once

#include <memory>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/schema/lm_output.hpp"

namespace orva_multimodal::modality_converter::image_to_text {

// Decoding and encoding run off the event loop; an image that cannot be decoded is left as it is (the
// provider then answers for it).
orva_core::Task<std::vector<orva_inference::MessageContent>> images_for_provider(
    std::vector<orva_inference::MessageContent> contents, std::shared_ptr<orva_inference::BaseLMInvoker> invoker);

}  // namespace orva_multimodal::modality_converter::image_to_text
