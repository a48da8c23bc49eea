/*
 * Builds a TransformResult from a converter's text result. Result, tag and metadata are copied
 * over, while captions and text representation are first extracted and then fitted to the shapes
 * the record can hold. Extraction gives text, a list of texts or other JSON, and JSON that does
 * not fit becomes a ValidationError for that field.
 */
#include "transform_result_of.hpp"

#include "orva_core/validation.hpp"
#include "orva_multimodal/utils/converter_result_utils.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::detail {

using orva_core::Json;

schema::TransformResult transform_result_of(const orva_multimodal::schema::TextResult& result, std::string route,
                                            const std::optional<std::string>& selected_route) {
  // Both extractions run before either value is checked, so an extraction error in the text
  // representation comes ahead of a validation error for captions.
  auto captions = utils::extract_captions_from_result(result, selected_route);
  auto text_repr = utils::extract_text_repr_from_result(result);
  schema::TransformResult out;
  out.result = result.result;
  out.tag = result.tag;
  out.route = std::move(route);
  if (auto* text = std::get_if<std::string>(&captions)) {
    out.captions = std::move(*text);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&captions)) {
    out.captions = std::move(*list);
  } else {
    // Only the JSON alternative is left here, and captions take none of it, not even an object.
    throw orva_core::ValidationError(std::string(schema::TransformResult::kClassName),
                                     {{.loc = Json::array({"captions"}),
                                       .type = "string_type",
                                       .msg = "Input should be a valid string or a list of strings",
                                       .input = std::get<Json>(captions)}});
  }
  if (auto* text = std::get_if<std::string>(&text_repr)) {
    out.text_repr = std::move(*text);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&text_repr)) {
    // Unlike captions, text_repr may also be an object: {"a": 1} is moved into the record, while a
    // number or null reaches the error below.
    out.text_repr = std::move(*list);
  } else if (std::get<Json>(text_repr).is_object()) {
    out.text_repr = std::move(std::get<Json>(text_repr));
  } else {
    throw orva_core::ValidationError(std::string(schema::TransformResult::kClassName),
                                     {{.loc = Json::array({"text_repr"}),
                                       .type = "string_type",
                                       .msg = "Input should be a valid string, a list of strings or a dictionary",
                                       .input = std::get<Json>(text_repr)}});
  }
  out.metadata = result.metadata;
  return out;
}

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::detail
