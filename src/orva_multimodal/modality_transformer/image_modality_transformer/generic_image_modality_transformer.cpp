/*
 * Turns an image into a transform result through exactly one converter, with no routing between
 * several. from_config builds that converter from a one-entry mapping, or from an LM-based
 * captioning default when no mapping is given. _transform hands it the source and the query, then
 * wraps the text it returns.
 */
#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/generic_image_modality_transformer.hpp"

#include <stdexcept>

#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/generic_image_modality_transformer/defaults.hpp"
#include "transform_result_of.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer {

namespace {
constinit orva_core::ModuleLogger logger(
    "orva_multimodal.modality_transformer.image_modality_transformer.generic_image_modality_transformer."
    "generic_image_modality_transformer");
}  // namespace

schema::ConverterConfigMapping get_default_converter_config() {
  schema::ConverterConfig captioning;
  captioning.task_type = ModalityConverterTask::CAPTIONING;
  captioning.approach_type = ModalityConverterApproach::LM_BASED;
  captioning.preset = "default";
  // from_config reads just the value of this entry, so the key labels the converter and does not
  // select it.
  return {{std::string(to_string(ModalityConverterTask::CAPTIONING)), std::move(captioning)}};
}

GenericImageModalityTransformer::GenericImageModalityTransformer(modality_converter::ConverterPtr converter)
    : converter(std::move(converter)) {}

std::shared_ptr<GenericImageModalityTransformer> GenericImageModalityTransformer::from_config(
    std::optional<schema::ConverterConfigMapping> converter_config) {
  if (!converter_config) {
    logger()->info("Converter config is not defined, will use default config");
    converter_config = get_default_converter_config();
  }
  // An absent mapping was replaced above, but one that is present and empty has size 0 and is
  // refused here, as is one with two entries. This check is also what makes front() valid below.
  if (converter_config->size() != 1) {
    throw builder::helper::setting_refusal("Generic image modality transformer", "converter_config",
                                           "GenericImageModalityTransformer only supports one converter");
  }
  return std::make_shared<GenericImageModalityTransformer>(schema::build_converter(converter_config->front().second));
}

orva_core::Task<TransformResult> GenericImageModalityTransformer::_transform(TransformSource source,
                                                                             std::optional<std::string> query,
                                                                             orva_core::Kwargs kwargs) {
  // Copying the pointer settles which converter this call uses, even if the member is reassigned
  // while the coroutine is suspended.
  const modality_converter::ConverterPtr current = converter;
  // The entry is set in both cases, as JSON null when there is no query, so the converter finds
  // the key either way.
  kwargs.set("query", query ? orva_core::Json(*query) : orva_core::Json(nullptr));
  const auto result = co_await current->convert_to_text_result(std::move(source), std::move(kwargs));
  co_return detail::transform_result_of(result, "", std::nullopt);
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::generic_image_modality_transformer
