// orva_multimodal/schema/caption.hpp: the captioning options of one conversion call.
//   orva_core::Kwargs kw{{"language", "English"}, {"number_of_captions", 3}};
//   Caption options = Caption::model_validate(kw);                  // defaults for the rest
//   Caption loaded = co_await Caption::model_validate_async(kw);    // same, awaiting context loads
// Text options not given read "not_given" (a real value that reaches prompts). Four older names are
// folded into the current ones with a deprecation notice. Context items that are media sources are
// loaded into attachments; anything else stays text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_multimodal::schema {

// One normalised context item: an attachment, or a text kept as given.
using ContextItem = std::variant<orva_inference::Attachment, std::string>;

// One context item as a caller hands it over: an attachment (kept), bytes (wrapped without a check),
// a text or path (loaded when it is a media source), or any JSON value (text is loaded, other values are
// refused).
using ContextInput = std::variant<orva_inference::Attachment, orva_inference::SharedBytes, std::string,
                                  std::filesystem::path, orva_core::Json>;

// A context list as a keyword option: store it with
//   kwargs.set_object("multimodal_context", std::make_shared<MultimodalContext>(...));
// A JSON array under that key works too (texts, and byte strings as JSON binary values).
struct MultimodalContext final : orva_core::Object {
  static constexpr std::string_view kClassName = "list";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  std::vector<ContextInput> items;
};

// The defaults and the fixed replacement values of the options.
struct CaptionDefaults {
  static constexpr std::string_view LANGUAGE = "Indonesian";
};

struct Caption {
  std::string text_one_liner = "not_given";
  std::string text_context = "not_given";
  std::string domain_knowledge = "not_given";
  std::int64_t number_of_captions = 5;
  std::string language = std::string(CaptionDefaults::LANGUAGE);
  orva_core::Json media_metadata = orva_core::Json::object();
  std::vector<ContextItem> multimodal_context;
  std::string output_schema = "not_given";
  std::string schema_description = "not_given";

  static constexpr std::string_view kClassName = "Caption";
  // The field names, in declaration order (the keys of model_dump and the prompt variables).
  static const std::vector<std::string>& field_names();

  // Validates keyword options: keys that name no field are ignored, older names are folded in (one
  // notice each), none values are replaced for seven fields, and the context is normalised. Text
  // context items are loaded through the media loader, run to completion here (orva_core::syncify): for
  // synchronous callers only; the library's coroutines await model_validate_async.
  // Throws orva_core::ValidationError for type and bound failures (all fields at once), and
  // orva_core::TypeError "Unsupported multimodal_context type: ..." / "Unsupported item type in
  // multimodal_context: ..." (the latter nesting the loader's error) for an unusable context.
  static Caption model_validate(const orva_core::Kwargs& options);
  static Caption model_validate(const orva_core::Json& data);
  // The same, awaiting each context load instead of blocking the calling thread's loop.
  static orva_core::Task<Caption> model_validate_async(orva_core::Kwargs options);

  // The names of the fields the options gave explicitly (older names count as their current ones), in
  // field order; filled by validation.
  std::vector<std::string> fields_set;

  // The nine fields by name, in order; attachments in the context as their model_dump.
  [[nodiscard]] orva_core::Json model_dump(bool include_multimodal_context = true) const;
  // Only the explicitly given fields, as keyword options holding plain values; the context (when given)
  // as a MultimodalContext over the record's own items (attachments share their bytes).
  [[nodiscard]] orva_core::Kwargs model_dump_set() const;

  // The validation steps, exposed for the records that extend this one.
  // Folds the older keys into the current ones; the current key wins when both are given.
  static void handle_deprecated_fields(orva_core::Kwargs& values);
  // Normalises a context value (none, a JSON array, or a MultimodalContext handle), loading text and
  // path items through the media loader in list order.
  static orva_core::Task<std::vector<ContextItem>> handle_multimodal_context(orva_core::KwargValue multimodal_value);
};

namespace detail {
// Reads the Caption fields of `options` (already folded) into `out`, collecting issues into `issues`;
// the context is normalised by awaiting the loader. Shared by Caption and CaptionResult.
orva_core::Task<void> read_caption_fields(const orva_core::Kwargs& options, Caption& out,
                                          std::vector<orva_core::ValidationIssue>& issues);
}  // namespace detail

}  // namespace orva_multimodal::schema
