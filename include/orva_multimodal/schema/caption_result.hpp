// orva_multimodal/schema/caption_result.hpp: image captions together with the options that produced them.
//   auto r = CaptionResult::model_validate(orva_core::Json{{"captions", {"A cat.", "A cat on a mat."}}});
//   const auto& list = std::get<std::vector<std::string>>(r.captions);
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_multimodal/schema/caption.hpp"

namespace orva_multimodal::schema {

// The produced captions: one text, a list of texts, or one structured object (a JSON mapping).
using Captions = std::variant<std::string, std::vector<std::string>, orva_core::Json>;

struct CaptionResult : Caption {
  Captions captions;

  static constexpr std::string_view kClassName = "CaptionResult";

  // Every Caption field (defaults, steps and older names included) plus the required `captions`.
  // Throws orva_core::ValidationError (a list item that is no text is located as captions.<index>).
  // Context items are loaded as Caption::model_validate loads them: these two run the load to completion
  // on the calling thread (orva_core::syncify), for synchronous callers; a coroutine awaits
  // model_validate_async instead.
  static CaptionResult model_validate(const orva_core::Json& data);
  static CaptionResult model_validate(const orva_core::Kwargs& options);
  static orva_core::Task<CaptionResult> model_validate_async(orva_core::Kwargs options);
  // The record of `captions` alone (every other field at its default), read as model_validate reads them;
  // nothing is loaded, so it never waits.
  static CaptionResult from_captions(const orva_core::Json& captions);

  // The Caption keys first, "captions" last.
  [[nodiscard]] orva_core::Json model_dump(bool include_multimodal_context = true) const;
};

// `captions` as JSON: a text, an array of texts or the mapping.
orva_core::Json captions_to_json(const Captions& captions);

}  // namespace orva_multimodal::schema
