/*
 * Turns a tagged conversion result into captions or into a text representation. Both extractors
 * branch on the result's tag and share one helper that reads captions out of the metadata variant.
 * That helper throws std::invalid_argument when the metadata holds another alternative, so tag and
 * metadata must agree.
 */
#include "orva_multimodal/utils/converter_result_utils.hpp"

#include <stdexcept>

#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils {

using orva_core::Json;

namespace {

bool is_caption_tag(std::string_view tag) {
  for (auto t : CAPTION_TAGS) {
    if (t == tag) return true;
  }
  return false;
}

// Used for the error message below; a new metadata alternative needs a kClassName member or its
// own branch here to compile.
std::string metadata_type_name(const schema::TextResultMetadata& metadata) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::monostate>) {
          return "NoneType";
        } else if constexpr (std::is_same_v<M, Json>) {
          return orva_core::py_type_name(m);
        } else {
          return std::string(M::kClassName);
        }
      },
      metadata);
}

}  // namespace

schema::Captions _get_metadata_captions(const schema::TextResult& result) {
  if (const auto* caption = std::get_if<schema::CaptionResult>(&result.metadata)) return caption->captions;
  throw std::invalid_argument("Expected metadata with 'captions' attribute for tag " +
                              orva_core::py_repr(std::string_view(result.tag)) + ", got " +
                              metadata_type_name(result.metadata));
}

schema::Captions extract_captions_from_result(const schema::TextResult& result,
                                              const std::optional<std::string>& selected_route) {
  const std::string& tag = result.tag;
  if (is_caption_tag(tag)) return _get_metadata_captions(result);
  if (tag == ConverterResultTag::MERMAID) {
    // An absent and an empty route both give "Picture of diagram"; a route of "chart" gives
    // "Picture of chart".
    const std::string what = selected_route && !selected_route->empty() ? *selected_route : "diagram";
    return std::vector<std::string>{"Picture of " + what};
  }
  if (tag == ConverterResultTag::STRUCTURED_CAPTION) {
    const schema::Captions data = _get_metadata_captions(result);
    std::string image_type = "other";
    // Captions that are no JSON object, or lack the key, keep "other"; metadata without captions
    // has already thrown.
    if (const auto* mapping = std::get_if<Json>(&data); mapping != nullptr && mapping->is_object()) {
      if (const auto it = mapping->find("image_type"); it != mapping->end()) image_type = orva_core::py_str(*it);
    }
    return std::vector<std::string>{"Picture of " + image_type};
  }
  throw std::invalid_argument("Unsupported result tag for caption extraction: " +
                              orva_core::py_repr(std::string_view(tag)));
}

schema::Captions extract_text_repr_from_result(const schema::TextResult& result) {
  // Structured captions are returned whole here, not reduced to a "Picture of" sentence.
  if (is_caption_tag(result.tag) || result.tag == ConverterResultTag::STRUCTURED_CAPTION) {
    return _get_metadata_captions(result);
  }
  // Other tags, MERMAID and unknown ones included, yield the result text instead of throwing.
  return result.result;
}

}  // namespace orva_multimodal::utils
