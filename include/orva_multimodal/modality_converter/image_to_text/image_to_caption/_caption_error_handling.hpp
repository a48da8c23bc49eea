// orva_multimodal/modality_converter/image_to_text/image_to_caption/_caption_error_handling.hpp: the older
// include path of the language-model request failure translation (modality_converter/lm_request_failure.hpp).
#pragma once

#include "orva_multimodal/modality_converter/lm_request_failure.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

using modality_converter::LmRequestFailure;
using modality_converter::raise_caption_configuration_error;
using modality_converter::raise_caption_timeout;
using modality_converter::raise_legacy_preset_error;
using modality_converter::raise_legacy_request_error;
using modality_converter::raise_lm_request_failure;
namespace caption_error_detail = modality_converter::caption_error_detail;

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
