// STUB until the audio converter base lands on main (replaced by the real header at the merge).
#pragma once

#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

class BaseAudioToText : public BaseModalityConverter {
 public:
  orva_core::Task<std::vector<orva_core::AudioTranscript>> convert(ConverterSource source, orva_core::Kwargs kwargs = {}) {
    co_return co_await _convert(std::move(source), std::move(kwargs));
  }
  orva_core::Task<schema::TextResult> convert_to_text_result(ConverterSource source,
                                                             orva_core::Kwargs kwargs = {}) override {
    (void)co_await convert(std::move(source), std::move(kwargs));
    co_return schema::TextResult{};
  }

 protected:
  virtual orva_core::Task<std::vector<orva_core::AudioTranscript>> _convert(ConverterSource source,
                                                                            orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text
