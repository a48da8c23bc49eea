/*
 * Reads caption settings from loose options into a Caption and writes them out again. The central
 * path is model_validate_async, which renames older keys, reads the fields while gathering issues,
 * throws those together and then notes which fields were given. The synchronous overloads end in
 * it. Context items are loaded on the way into attachments or kept as text, and the noted field
 * names later let model_dump_set give back just what was supplied.
 */
#include "orva_multimodal/schema/caption.hpp"

#include <exception>
#include <utility>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "record_reader.hpp"

namespace orva_multimodal::schema {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::KwargValue;

namespace {

// One renamed option: the key formerly used, the key that now receives its value, and the warning
// text. The views must point to storage that outlives them, as the literals in the table do.
struct OlderKey {
  std::string_view older;
  std::string_view current;
  std::string_view details;
};

constexpr OlderKey kOlderKeys[] = {
    {"image_one_liner", "text_one_liner", "Parameter 'image_one_liner' is deprecated. Use 'text_one_liner' instead."},
    {"image_description", "text_context", "Parameter 'image_description' is deprecated. Use 'text_context' instead."},
    {"image_metadata", "media_metadata", "Parameter 'image_metadata' is deprecated. Use 'media_metadata' instead."},
    {"attachments_context", "multimodal_context",
     "Parameter 'attachments_context' is deprecated. Use 'multimodal_context' instead."},
};

void warn_deprecated_key(const OlderKey& key) {
  orva_core::warn_deprecated({"0.3.36", "0.4.0", "0.3.36", std::string(key.details)}, key.older);
}

// The fields that replace an explicit none with "not_given", and those without such a step.
constexpr std::string_view kNoneToNotGiven[] = {"text_one_liner", "text_context", "domain_knowledge", "language"};

bool is_json_null(const KwargValue& v) {
  const auto* j = std::get_if<Json>(&v);
  return j != nullptr && j->is_null();
}

[[noreturn]] void raise_unsupported_item(const std::string& printed_type, const std::exception_ptr& cause) {
  const std::string message = "Unsupported item type in multimodal_context: " + printed_type;
  try {
    // std::throw_with_nested attaches the exception being handled at that moment, so the cause is
    // thrown again and caught at once to make it current. cause must hold an exception.
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(orva_core::TypeError(message));
  }
}

// Loads one source item into an attachment; nullopt with `failure` set when the loader or the
// attachment refuses it (an ordinary error). Cancellation passes.
orva_core::Task<std::optional<orva_inference::Attachment>> load_item(utils::MediaSource source,
                                                                     std::exception_ptr& failure) {
  try {
    auto media = co_await utils::get_media_binary(std::move(source));
    co_return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(media.bytes)),
                                                     std::move(media.filename));
  } catch (...) {
    // Kept for the caller, which either ignores it and keeps its text or nests it as the cause of
    // a TypeError.
    failure = std::current_exception();
  }
  // The handler above catches everything, cancellation included. Without this rethrow a cancelled
  // load would look like a text that is simply not a media source.
  if (orva_core::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

// The loader's own refusal of a value that is neither text nor bytes.
std::exception_ptr not_a_source_error() {
  return std::make_exception_ptr(exceptions::MediaInputInvalidError());
}

// Brings each kind of input down to an attachment or a text. Attachments pass unchanged, bytes are
// wrapped, texts and paths are tried as media sources, and JSON is unwrapped to text or bytes;
// anything else is refused.
orva_core::Task<ContextItem> normalise_item(ContextInput item) {
  if (auto* a = std::get_if<orva_inference::Attachment>(&item)) co_return std::move(*a);
  if (auto* b = std::get_if<orva_inference::SharedBytes>(&item)) {
    co_return orva_inference::Attachment::from_bytes(std::move(*b));
  }
  std::exception_ptr failure;
  if (auto* text = std::get_if<std::string>(&item)) {
    // The text is copied into the source, not moved, because it is still needed if loading fails.
    // A text such as "a red car" that does not load is returned as it was.
    auto loaded = co_await load_item(*text, failure);
    if (loaded) co_return std::move(*loaded);
    co_return std::move(*text);
  }
  if (auto* path = std::get_if<std::filesystem::path>(&item)) {
    // Only texts may stay as they are: a path that does not load is refused.
    auto loaded = co_await load_item(*path, failure);
    if (loaded) co_return std::move(*loaded);
    raise_unsupported_item("<class 'PosixPath'>", failure);
  }
  const Json& json = std::get<Json>(item);
  // JSON text goes round once more as a plain string, so the same rule of loading or keeping
  // applies to it.
  if (json.is_string()) co_return co_await normalise_item(ContextInput(json.get<std::string>()));
  if (json.is_binary()) {
    const auto& bin = json.get_binary();
    co_return orva_inference::Attachment::from_bytes(
        orva_inference::SharedBytes::copy_of(std::span<const std::uint8_t>(bin.data(), bin.size())));
  }
  // No loader ran for this value, so there is no caught error to nest and one is made for the
  // purpose.
  raise_unsupported_item(detail::printed_type(json), not_a_source_error());
}

}  // namespace

namespace detail {

std::string printed_type(const KwargValue& value) {
  std::string name;
  if (const auto* j = std::get_if<Json>(&value)) {
    name = orva_core::py_type_name(*j);
  } else {
    name = std::string(std::get<orva_core::ObjectPtr>(value)->class_name());
  }
  return "<class '" + name + "'>";
}

// options, out and issues are references held across an await, so the caller must keep them alive
// until the task ends. Field issues are added to the list, not thrown.
orva_core::Task<void> read_caption_fields(const Kwargs& options, Caption& out,
                                          std::vector<orva_core::ValidationIssue>& issues) {
  FieldReader r(issues);
  auto text_field = [&](std::string_view name, std::string& target, bool none_to_not_given) {
    // An absent key leaves the target at its default, which is a different case from an explicit
    // null.
    const KwargValue* v = options.find(name);
    if (v == nullptr) return;
    // With the flag set, null becomes the NOT_GIVEN text. Without it, as for output_schema, null
    // goes to r.text like any other value.
    if (none_to_not_given && is_json_null(*v)) {
      target = std::string(CaptionConstants::NOT_GIVEN);
      return;
    }
    if (auto t = r.text(name, *v)) target = std::move(*t);
  };
  auto none_step = [](std::string_view name) {
    for (auto n : kNoneToNotGiven) {
      if (n == name) return true;
    }
    return false;
  };
  text_field("text_one_liner", out.text_one_liner, none_step("text_one_liner"));
  text_field("text_context", out.text_context, none_step("text_context"));
  text_field("domain_knowledge", out.domain_knowledge, none_step("domain_knowledge"));
  if (const KwargValue* v = options.find("number_of_captions")) {
    // Null restores the default count, 1 is the smallest value accepted, and 0 gives an issue and
    // leaves the field as it was.
    if (is_json_null(*v)) {
      out.number_of_captions = CaptionConstants::DEFAULT_NUMBER_OF_CAPTIONS;
    } else if (auto n = r.integer("number_of_captions", *v)) {
      if (*n < 1) {
        r.add(FieldReader::loc("number_of_captions"), "greater_than_equal",
              "Input should be greater than or equal to 1", std::get<Json>(*v));
      } else {
        out.number_of_captions = *n;
      }
    }
  }
  text_field("language", out.language, none_step("language"));
  if (const KwargValue* v = options.find("media_metadata")) {
    if (is_json_null(*v)) {
      out.media_metadata = Json::object();
    } else if (auto m = r.mapping("media_metadata", *v)) {
      out.media_metadata = std::move(*m);
    }
  }
  if (const KwargValue* v = options.find("multimodal_context")) {
    // Errors from here are thrown at once and not added to issues. If number_of_captions is 0 and
    // the context is also invalid, the caller sees only the context error.
    out.multimodal_context = co_await Caption::handle_multimodal_context(*v);
  }
  text_field("output_schema", out.output_schema, false);
  text_field("schema_description", out.schema_description, false);
}

}  // namespace detail

// Built on the first call and shared afterwards. The names must equal the option keys that are
// read, and their order is the order of fields_set.
const std::vector<std::string>& Caption::field_names() {
  static const std::vector<std::string> names = {"text_one_liner",     "text_context",  "domain_knowledge",
                                                 "number_of_captions", "language",      "media_metadata",
                                                 "multimodal_context", "output_schema", "schema_description"};
  return names;
}

void Caption::handle_deprecated_fields(Kwargs& values) {
  for (const auto& key : kOlderKeys) {
    if (!values.contains(key.older)) continue;
    warn_deprecated_key(key);
    auto older = values.pop(key.older);
    // The current key wins when both are given: image_one_liner "a" with text_one_liner "b" leaves
    // "b". The older key is removed and warned about either way.
    if (!values.contains(key.current)) values.set_value(std::string(key.current), std::move(*older));
  }
}

// Takes null, a JSON array or a MultimodalContext object. A single text is refused, not treated as
// a list of one.
orva_core::Task<std::vector<ContextItem>> Caption::handle_multimodal_context(KwargValue multimodal_value) {
  std::vector<ContextInput> inputs;
  if (auto* j = std::get_if<Json>(&multimodal_value)) {
    if (j->is_null()) co_return std::vector<ContextItem>{};
    if (!j->is_array()) {
      throw orva_core::TypeError("Unsupported multimodal_context type: " + detail::printed_type(multimodal_value));
    }
    inputs.reserve(j->size());
    for (auto& item : *j) inputs.emplace_back(std::move(item));
  } else {
    const auto context =
        std::dynamic_pointer_cast<const MultimodalContext>(std::get<orva_core::ObjectPtr>(multimodal_value));
    if (context == nullptr) {
      throw orva_core::TypeError("Unsupported multimodal_context type: " + detail::printed_type(multimodal_value));
    }
    inputs = context->items;  // attachments and bytes are shared, not copied
  }
  std::vector<ContextItem> out;
  out.reserve(inputs.size());
  for (auto& item : inputs) {
    // Items are loaded one after another, so the output keeps the input order and the first
    // refused item ends the whole call.
    out.push_back(co_await normalise_item(std::move(item)));
  }
  co_return out;
}

orva_core::Task<Caption> Caption::model_validate_async(Kwargs options) {
  // Must come before the reading step, which knows only the current key names.
  handle_deprecated_fields(options);
  Caption out;
  std::vector<orva_core::ValidationIssue> issues;
  co_await detail::read_caption_fields(options, out, issues);
  if (!issues.empty()) throw orva_core::ValidationError(std::string(kClassName), std::move(issues));
  for (const auto& name : field_names()) {
    // Looks at the options after renaming, so an older key counts under its current name. A field
    // given as null counts as set too.
    if (options.contains(name)) out.fields_set.push_back(name);
  }
  co_return out;
}

Caption Caption::model_validate(const Kwargs& options) {
  // Runs the asynchronous version to its end, so both forms apply the same rules.
  return orva_core::syncify(model_validate_async(options));
}

Caption Caption::model_validate(const Json& data) {
  if (!data.is_object()) {
    throw orva_core::ValidationError(std::string(kClassName),
                                     {{.loc = Json::array(),
                                       .type = "model_type",
                                       .msg = "Input should be a valid dictionary or instance of Caption",
                                       .input = data}});
  }
  return model_validate(Kwargs::from_json(data));
}

Json Caption::model_dump(bool include_multimodal_context) const {
  Json j = Json::object();
  j["text_one_liner"] = text_one_liner;
  j["text_context"] = text_context;
  j["domain_knowledge"] = domain_knowledge;
  j["number_of_captions"] = number_of_captions;
  j["language"] = language;
  j["media_metadata"] = media_metadata;
  // model_dump_set passes false because it adds the context itself, as an object.
  if (include_multimodal_context) {
    Json items = Json::array();
    for (const auto& item : multimodal_context) {
      if (const auto* a = std::get_if<orva_inference::Attachment>(&item)) {
        items.push_back(a->model_dump());
      } else {
        items.push_back(std::get<std::string>(item));
      }
    }
    j["multimodal_context"] = std::move(items);
  }
  j["output_schema"] = output_schema;
  j["schema_description"] = schema_description;
  return j;
}

Kwargs Caption::model_dump_set() const {
  const Json all = model_dump(false);
  Kwargs out;
  for (const auto& name : fields_set) {
    // The context is stored as a MultimodalContext and not as JSON, so attachments need not be
    // serialised. handle_multimodal_context accepts this object when the options are validated
    // again.
    if (name == "multimodal_context") {
      auto context = std::make_shared<MultimodalContext>();
      context->items.reserve(multimodal_context.size());
      for (const auto& item : multimodal_context) {
        // The stored items have fewer kinds than the inputs of a MultimodalContext, so each value
        // is taken out of one variant and put into the wider one.
        std::visit([&](const auto& value) { context->items.emplace_back(value); }, item);
      }
      out.set_object(name, std::move(context));
    } else {
      // at() finds the name because model_dump writes each name in field_names() except
      // multimodal_context, which the branch above handles.
      out.set(name, all.at(name));
    }
  }
  return out;
}

}  // namespace orva_multimodal::schema
