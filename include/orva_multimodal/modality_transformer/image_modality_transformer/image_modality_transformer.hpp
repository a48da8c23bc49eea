// orva_multimodal/modality_transformer/image_modality_transformer/image_modality_transformer.hpp: the base
// of the image transformers: `transform` hands a text or bytes source to the hook `_transform`.
//   class MyTransformer : public ImageModalityTransformer {
//     orva_core::Task<TransformResult> _transform(TransformSource source, std::optional<std::string> query,
//                                                 orva_core::Kwargs kwargs) override;
//   };
#pragma once

#include "orva_multimodal/modality_transformer/modality_transformer.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer {

class ImageModalityTransformer : public BaseModalityTransformer {
 public:
  // Awaits _transform with the source, the query and the options unchanged; errors pass unchanged.
  orva_core::Task<TransformResult> transform(TransformSource source, std::optional<std::string> query = std::nullopt,
                                             orva_core::Kwargs kwargs = {}) override;

 protected:
  ImageModalityTransformer() = default;
  virtual orva_core::Task<TransformResult> _transform(TransformSource source, std::optional<std::string> query,
                                                      orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer
