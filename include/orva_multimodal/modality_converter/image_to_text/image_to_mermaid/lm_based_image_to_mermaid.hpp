// orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp: a
// diagram image to mermaid syntax by one multimodal language-model request.
//   orva_core::Kwargs invoker{{"credentials", api_key}};
//   auto converter = LMBasedImageToMermaid::from_preset("default", &invoker);
//   TextResult r = co_await converter->convert(std::string("flow.png"));   // r.result: a ```mermaid block
// The model's reply comes back unchanged (a fenced mermaid block, or "Unsupported"). A failed request
// raises its taxonomy error (as the captioner translates them) after one error log line.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/image_to_mermaid.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/preset_image_to_mermaid.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

class LMBasedImageToMermaid : public BaseImageToMermaid, public orva_inference::UsesLM<LMBasedImageToMermaid> {
 public:
  static constexpr std::string_view kClassName = "LMBasedImageToMermaid";

  // Keeps the processor as given; nothing is checked.
  explicit LMBasedImageToMermaid(std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor)
      : lm_request_processor(std::move(lm_request_processor)) {}

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // The constructor's parameters, which from_kwargs reads (and the converter builder checks).
  static constexpr std::array<orva_core::Parameter, 1> kParameters{
      {{"lm_request_processor", orva_core::ParameterKind::positional_or_keyword, false}}};
  static constexpr orva_core::ParameterList parameters() noexcept { return kParameters; }
  // The constructor from keyword options: "lm_request_processor" (an LMRequestProcessor object).
  static std::shared_ptr<LMBasedImageToMermaid> from_kwargs(const orva_core::Kwargs& kwargs);

  // A converter from the preset (get_preset_image_to_mermaid). `preset_name` none or empty is "default"; any
  // other name throws ComponentConfigError (parameter "preset_name"). A non-empty mapping is the caller's own
  // and comes back with what the preset added. The constructor takes no further options; a further option,
  // an invoker or prompt-builder setting the parts refuse and an error of the inference library are each
  // ComponentConfigError, as the image captioner's preset gives them.
  static std::shared_ptr<LMBasedImageToMermaid> from_preset(std::optional<std::string> preset_name = "default",
                                                            orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                                            orva_core::Kwargs* prompt_builder_kwargs = nullptr,
                                                            const orva_core::Kwargs& further = {});

  // The request processor; its prompt builder's key set is read for every request.
  std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor;

 protected:
  // One request: the record's fields that the prompt builder names as prompt variables (none values
  // included), the image as the one attachment, the option "event_emitter". Returns the reply's text as
  // received. A failed request, or a reply without text, raises a taxonomy error.
  orva_core::Task<std::string> _get_mermaid(SharedBytes image_binary, Mermaid mermaid_data,
                                            orva_core::Kwargs kwargs) override;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
