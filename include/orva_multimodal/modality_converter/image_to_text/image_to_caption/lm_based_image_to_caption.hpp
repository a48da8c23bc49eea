// orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp: the
// language-model image captioner.
//   orva_core::Kwargs invoker{{"credentials", api_key}};
//   auto captioner = LMBasedImageToCaption::from_preset("default", &invoker);
//   TextResult r = co_await captioner->convert(std::string("https://example.com/cat.jpg"),
//                                              {{"language", "English"}, {"number_of_captions", 3}});
// One request per caption: the prompt variables the prompt builder names, the image first, then the
// context items in order. Failures of the request become errors of the taxonomy.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/preset_image_to_caption.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

class LMBasedImageToCaption : public BaseImageToCaption, public orva_inference::UsesLM<LMBasedImageToCaption> {
 public:
  static constexpr std::string_view kClassName = "LMBasedImageToCaption";

  // The formatter of captioners built here without one: this class's own shared free-text formatter,
  // distinct from BaseImageToCaption::DEFAULT_FORMATTER().
  static const std::shared_ptr<BaseCaptionOutputFormatter>& DEFAULT_FORMATTER();

  // Keeps both parts as given; nothing is checked.
  explicit LMBasedImageToCaption(std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor,
                                 std::shared_ptr<BaseCaptionOutputFormatter> formatter = DEFAULT_FORMATTER());

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // The constructor's parameters, which from_kwargs reads (and the converter builder checks).
  static constexpr std::array<orva_core::Parameter, 2> kParameters{{
      {"lm_request_processor", orva_core::ParameterKind::positional_or_keyword, false},
      {"formatter", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  static constexpr orva_core::ParameterList parameters() noexcept { return kParameters; }
  // The constructor from keyword options: "lm_request_processor" (an LMRequestProcessor object) and
  // "formatter" (a BaseCaptionOutputFormatter object; none or absent gives DEFAULT_FORMATTER()).
  static std::shared_ptr<LMBasedImageToCaption> from_kwargs(const orva_core::Kwargs& kwargs);

  // A captioner from a named preset. `preset_name` none or empty is "default"; a name outside
  // ImageCaptionPreset throws ComponentConfigError (parameter "preset_name"). A non-empty
  // `lm_invoker_kwargs` receives the model id and retry setting the preset adds. `further` are keyword
  // options of the constructor; the preset's formatter cannot be replaced (a "formatter" option is a
  // ComponentConfigError). Errors of the inference library become ComponentConfigError.
  static std::shared_ptr<LMBasedImageToCaption> from_preset(std::optional<std::string> preset_name = "default",
                                                            orva_core::Kwargs* lm_invoker_kwargs = nullptr,
                                                            orva_core::Kwargs* prompt_builder_kwargs = nullptr,
                                                            const orva_core::Kwargs& further = {});

  // The request processor; its prompt builder is read for every request.
  std::shared_ptr<const orva_inference::LMRequestProcessor> lm_request_processor;

 protected:
  // One request; returns the model's text as received. Reads only the option "event_emitter" (an
  // orva_inference::EventEmitter handle). Request failures are translated (modality_converter/lm_request_failure.hpp);
  // a reply without text throws MediaResultOperationError.
  orva_core::Task<std::string> _get_captions(SharedBytes image_binary, std::optional<std::string> filename,
                                             Caption caption_data, orva_core::Kwargs kwargs) override;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
