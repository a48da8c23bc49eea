/*
 * Turns loose keyword options into a typed transform call. _run takes out the source and the
 * query, checks their types and passes the other options to transform. For images, transform
 * forwards to _transform, where a concrete transformer such as the standard one does the work.
 */
#include "orva_multimodal/modality_transformer/modality_transformer.hpp"

#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/image_modality_transformer.hpp"

namespace orva_multimodal::modality_transformer {

using orva_core::Json;

orva_core::Task<TransformResult> BaseModalityTransformer::_run(orva_core::Kwargs kwargs) {
  // Popped so that the options handed on no longer contain the source; the query is treated the
  // same way below.
  auto source_value = kwargs.pop("source");
  if (!source_value) {
    throw orva_core::OptionValueError("The input kwargs for modality transformer must include a `source` key.");
  }
  std::optional<TransformSource> source;
  std::string type_name;
  if (const auto* j = std::get_if<Json>(&*source_value)) {
    if (j->is_string()) {
      source = TransformSource(j->get<std::string>());
    } else if (j->is_binary()) {
      source = TransformSource(std::vector<std::uint8_t>(j->get_binary().begin(), j->get_binary().end()));
    } else {
      // A wrong type is only remembered here and thrown after the query check. With source 5 and
      // query 7, the caller therefore sees the query error.
      type_name = orva_core::py_type_name(*j);
    }
  } else {
    type_name = std::string(std::get<orva_core::ObjectPtr>(*source_value)->class_name());
  }
  std::optional<std::string> query;
  if (auto q = kwargs.pop("query")) {
    const auto* j = std::get_if<Json>(&*q);
    // An absent query and a null one both leave query empty, while an empty text is kept as a
    // query. Numbers, lists and objects are refused.
    if (j != nullptr && j->is_string()) {
      query = j->get<std::string>();
    } else if (j == nullptr || !j->is_null()) {
      throw orva_core::TypeError("The query must be text or None.");
    }
  }
  if (!source) throw orva_core::TypeError("Expected str or bytes, but got " + type_name);
  co_return co_await transform(std::move(*source), std::move(query), std::move(kwargs));
}

namespace image_modality_transformer {

orva_core::Task<TransformResult> ImageModalityTransformer::transform(TransformSource source,
                                                                     std::optional<std::string> query,
                                                                     orva_core::Kwargs kwargs) {
  co_return co_await _transform(std::move(source), std::move(query), std::move(kwargs));
}

}  // namespace image_modality_transformer

}  // namespace orva_multimodal::modality_transformer
