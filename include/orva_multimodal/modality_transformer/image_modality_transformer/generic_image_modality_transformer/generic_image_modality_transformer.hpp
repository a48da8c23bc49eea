// orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/generic_image_modality_transformer.hpp:
// the image transformer without routing: every image goes to its one converter.
//   auto t = GenericImageModalityTransformer::from_config();   // the default LM-based captioner
//   TransformResult r = co_await t->transform(png_bytes, "Describe it");   // r.route == ""
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/modality_converter/converter_class.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer {

class GenericImageModalityTransformer : public ImageModalityTransformer {
 public:
  static constexpr std::string_view kClassName = "GenericImageModalityTransformer";

  // Stores the converter; checks nothing about it.
  explicit GenericImageModalityTransformer(modality_converter::ConverterPtr converter);

  // The transformer over the converter of the mapping's single entry (its key is not read); none: the
  // default configuration (logged at info level). ComponentConfigError "GenericImageModalityTransformer only
  // supports one converter" for zero or several entries, before anything is built; the converter builder's
  // errors pass unchanged.
  static std::shared_ptr<GenericImageModalityTransformer> from_config(
      std::optional<schema::ConverterConfigMapping> converter_config = std::nullopt);

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // The one converter; assigning another redirects later transforms.
  modality_converter::ConverterPtr converter;

 protected:
  // The source as received (not loaded or resized) and the keyword "query" (none when not given) go to the
  // converter with every option; the result's route is "".
  orva_core::Task<TransformResult> _transform(TransformSource source, std::optional<std::string> query,
                                              orva_core::Kwargs kwargs) override;
};

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer
