// The caption output formatter base and the free-text and structured formatters.
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "../../../converter_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "orva_multimodal/utils/json_repair.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter {

using exceptions::exception_debug_info;
using orva_core::Json;
using orva_core::Kwargs;
using orva_core::raise_from;

namespace {

// Differs from detail::debug_context in two ways: the component comes last, and it is written even
// when empty.
Json formatter_context(std::string_view stage, std::string_view source_kind, std::string_view component) {
  // Key order of the formatters' diagnostics: operation, stage, modality, source_kind, component.
  Json j = Json::object();
  j["operation"] = detail::CONVERT;
  j["stage"] = stage;
  j["modality"] = "image";
  j["source_kind"] = source_kind;
  j["component"] = component;
  return j;
}

}  // namespace

// ---- base

orva_core::LoggerPtr BaseCaptionOutputFormatter::_logger() const {
  // The logger is looked up by class_name() at each call, so no logger is stored in the formatter.
  return orva_core::LoggerManager().get_logger(class_name());
}

// Refuses option names outside the supported set. All the unsupported names are gathered first, so
// one error lists them together: with "caption_key" supported, options "style" and "caption_key"
// give an error that names "style" and shows "caption_key" as supported.
void BaseCaptionOutputFormatter::_validate_supported_options(
    const Kwargs& options, const std::set<std::string, std::less<>>& supported_options, std::string_view component) {
  std::vector<std::string> unsupported;
  for (const auto& key : options.keys()) {
    if (!supported_options.contains(key)) unsupported.push_back(key);
  }
  if (unsupported.empty()) return;
  // Sorted so that the message does not depend on the order in which the options were passed.
  std::sort(unsupported.begin(), unsupported.end());
  const std::string unsupported_names = detail::join_names(unsupported);
  std::string supported_names = detail::join_names(supported_options);  // a std::set is already in code-point order
  // A formatter without options passes an empty set, and the message then reads "Supported
  // options: none."
  if (supported_names.empty()) supported_names = "none";
  const orva_core::TypeError cause("Unsupported formatter option(s): " + unsupported_names + ".");
  exceptions::MediaOperationConfigError error(
      {.component = std::string(component),
       .parameter = "supported formatter options",
       .next_step =
           "Remove unsupported option(s): " + unsupported_names + ". Supported options: " + supported_names + ".",
       .debug_info = exception_debug_info(cause, formatter_context("configure", "string", component))});
  raise_from(std::move(error), std::make_exception_ptr(cause));
}

// The common last step of both formatters: wraps the captions in a CaptionResult record and puts
// it beside the text. A record that refuses the captions becomes a result error; other exceptions
// pass unchanged.
TextResult BaseCaptionOutputFormatter::_build_text_result(std::string result, std::string tag, Json captions,
                                                          std::string_view component) {
  try {
    // The captions are moved through to the record, never copied: a structured caption may be a large tree.
    auto caption_result = schema::CaptionResult::from_captions(std::move(captions));
    return TextResult{.result = std::move(result), .tag = std::move(tag), .metadata = std::move(caption_result)};
  } catch (const orva_core::ValidationError& e) {
    raise_from(_result_validation_error(e, component), std::current_exception());
  }
}

// Builds the error but does not throw it, so each caller can raise it with its own current
// exception as the cause.
exceptions::MediaResultOperationError BaseCaptionOutputFormatter::_result_validation_error(
    const orva_core::ValidationError& error, std::string_view component) {
  std::set<std::string> paths;
  // Listing the fields is only an extra. If reading the issues fails, the names found so far are
  // dropped and the validation error is still reported, without the field sentence.
  try {
    for (const auto& issue : error.errors()) {
      // An issue without a path has no field to name.
      if (!issue.loc.is_array() || issue.loc.empty()) continue;
      std::string path;
      for (const auto& part : issue.loc) {
        if (!path.empty()) path += '.';
        // Text parts stand bare and others as JSON: a location of "captions" and 3 becomes
        // "captions.3".
        path += part.is_string() ? part.get<std::string>() : orva_core::dump_json(part);
      }
      paths.insert(std::move(path));
    }
  } catch (const std::exception&) {
    paths.clear();
  }
  std::string field_detail;
  if (!paths.empty()) {
    field_detail = " Invalid output field(s): " + detail::join_names(paths) + ".";
  }
  return exceptions::MediaResultOperationError(
      {.task = std::string(component) + " output validation",
       .next_step = "Correct the formatted caption output and retry." + field_detail +
                    " See debug_info.original_message for sanitized validation details.",
       .debug_info = exception_debug_info(error, formatter_context("result", "string", component))});
}

// ---- free text

TextResult FreeTextCaptionOutputFormatter::format(std::string_view result, const Kwargs& options) const {
  // Expects a JSON object with a list of strings under caption_key. The steps narrow the input one
  // at a time (option names, the key, parsing, object, field, list of text), so each failure gets
  // advice that fits it.
  _validate_supported_options(options, {"caption_key"}, COMPONENT);

  // Shared by the wrong-type and the empty-key case, which differ only in their cause.
  const auto config_error = [](const std::exception& cause) {
    return exceptions::MediaOperationConfigError(
        {.component = std::string(COMPONENT),
         .parameter = "caption_key as a non-empty string",
         .next_step = "Pass caption_key as the non-empty JSON key that contains the caption list.",
         .debug_info = exception_debug_info(cause, formatter_context("configure", "string", COMPONENT))});
  };
  std::string caption_key(CaptionConstants::CAPTION_DEFAULT_JSON_KEY);
  if (const auto* v = options.find("caption_key")) {
    // The option may hold something other than JSON, which gives a null pointer here and is
    // refused like a number or null would be.
    const auto* j = std::get_if<Json>(v);
    if (j == nullptr || !j->is_string()) {
      const orva_core::TypeError cause("caption_key must be a non-empty string.");
      raise_from(config_error(cause), std::make_exception_ptr(cause));
    }
    caption_key = j->get<std::string>();
    // The filter is used only as a test for emptiness, with the same rule that later drops empty
    // captions. The key itself is looked up exactly as it was given.
    if (utils::get_unique_non_empty_strings({caption_key}).empty()) {
      const std::invalid_argument cause("caption_key must be a non-empty string.");
      raise_from(config_error(cause), std::make_exception_ptr(cause));
    }
  }

  const auto reply_error = [](const std::exception& cause, std::string next_step) {
    return exceptions::MediaResultOperationError(
        {.task = std::string(TASK),
         .next_step = std::move(next_step),
         .debug_info = exception_debug_info(cause, formatter_context("result", "string", COMPONENT))});
  };
  static const std::string kReturnObject =
      "Ask the LM to return a JSON object with the configured caption key set to a list of strings, or choose a "
      "formatter that accepts the returned output.";

  // The answer's tree goes without allocating, whichever way the call ends (it may be hundreds of MB).
  orva_core::ScopedJson parsed;
  // The handlers run from the specific to the general, and the first match wins. A BaseError keeps
  // its type and only gains context: it is caught by non-const reference, so the bare throw passes
  // on the object just changed.
  try {
    *parsed = utils::repair_json_loads(result);
  } catch (orva_core::BaseError& e) {
    exceptions::add_multimodal_debug_context(e, formatter_context("result", "string", COMPONENT));
    throw;
  } catch (const orva_core::ValidationError& e) {
    raise_from(_result_validation_error(e, COMPONENT), std::current_exception());
  } catch (const std::invalid_argument& e) {
    // The parser's invalid_argument is taken as a reply that cannot be read as JSON, so the advice
    // concerns the LM's output and not the program.
    raise_from(reply_error(e, kReturnObject), std::current_exception());
  } catch (const std::exception& e) {
    // A cancellation must leave as it is; wrapped below, it would look like a parser failure.
    if (orva_core::is_cancellation(std::current_exception())) throw;
    exceptions::MediaUnexpectedOperationError error(
        {.error_type = orva_core::type_name(e),
         .detail = "the JSON repair parser failed unexpectedly",
         .component = std::string(COMPONENT),
         .next_step = "Check the caption output format and formatter configuration, then retry. Contact the "
                      "application owner if it persists.",
         .debug_info = exception_debug_info(e, formatter_context("result", "string", COMPONENT))});
    raise_from(std::move(error), std::current_exception());
  }

  // Parsing can succeed on a list or a bare string, which has no keys to search.
  if (!parsed->is_object()) {
    const orva_core::TypeError cause("expected a JSON object for caption output, received " +
                                     orva_core::py_type_name(*parsed) + ".");
    raise_from(reply_error(cause, kReturnObject), std::make_exception_ptr(cause));
  }
  const std::string quoted = orva_core::py_repr(std::string_view(caption_key));
  // Only the top level is searched; a key nested deeper counts as absent.
  auto it = parsed->find(caption_key);
  if (it == parsed->end()) {
    const std::out_of_range cause("JSON output does not contain the configured caption_key " + quoted + ".");
    raise_from(reply_error(cause, "Ask the LM to include the " + quoted +
                                      " field as a list of caption strings, or configure caption_key to match the "
                                      "returned JSON field."),
               std::make_exception_ptr(cause));
  }
  Json& list = *it;
  // One item that is not text refuses the whole list, so ["a", 5] yields an error and not a single
  // caption. An empty list passes, since all_of holds when there are no items.
  const bool all_text =
      list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_string(); });
  if (!all_text) {
    const orva_core::TypeError cause("JSON field " + quoted + " must contain a list of strings.");
    raise_from(reply_error(cause, "Ask the LM to return a JSON object with " + quoted +
                                      " set to a list of caption strings, or choose a formatter for the returned "
                                      "output."),
               std::make_exception_ptr(cause));
  }
  // The texts leave the parsed answer by move, and the list of every text goes once the distinct ones are
  // kept: a long list of captions is held at most twice.
  std::vector<std::string> texts;
  texts.reserve(list.size());
  // get_ref throws on an item that is not a string, so this relies on the all_text check above.
  for (auto& item : list) texts.push_back(std::move(item.get_ref<std::string&>()));
  // From here on the references into the tree, list and it, are invalid; the texts have already
  // been moved out.
  orva_core::release_json(*parsed);
  // A caption given twice is kept once, and empty ones are dropped.
  auto captions = utils::get_unique_non_empty_strings(texts);
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity.
  std::vector<std::string>().swap(texts);
  // The text and the record are both made from the filtered captions, so they cannot disagree on
  // which ones were kept.
  std::string joined = utils::combine_strings(captions);
  return _build_text_result(std::move(joined), std::string(to_string(ConverterResultTag::CAPTION)), Json(captions),
                            COMPONENT);
}

// ---- structured

TextResult StructuredCaptionOutputFormatter::format(std::string_view result, const Kwargs& options) const {
  // The set is empty, so any option at all is refused.
  _validate_supported_options(options, {}, COMPONENT);
  // What the record does not take (a refused answer's tree) goes without allocating.
  orva_core::ScopedJson parsed;
  // Filled by the parser with the original keys that were not text, which are checked once the
  // shape of the answer is known.
  std::vector<Json> non_text_keys;
  // As in the free-text formatter, but without a branch for invalid_argument: here that type falls
  // to the general handler and is reported as an unexpected failure.
  try {
    *parsed = utils::convert_into_structured_caption(result, &non_text_keys);
  } catch (orva_core::BaseError& e) {
    exceptions::add_multimodal_debug_context(e, formatter_context("result", "string", COMPONENT));
    throw;
  } catch (const orva_core::ValidationError& e) {
    raise_from(_result_validation_error(e, COMPONENT), std::current_exception());
  } catch (const std::exception& e) {
    // Checked before the wrapping, so a cancellation keeps its type.
    if (orva_core::is_cancellation(std::current_exception())) throw;
    exceptions::MediaUnexpectedOperationError error(
        {.error_type = orva_core::type_name(e),
         .detail = "the structured caption parser failed unexpectedly",
         .component = std::string(COMPONENT),
         .next_step = "Check the structured caption output and formatter configuration, then retry. Contact the "
                      "application owner if it persists.",
         .debug_info = exception_debug_info(e, formatter_context("result", "string", COMPONENT))});
    raise_from(std::move(error), std::current_exception());
  }
  // A list, a bare value and an empty object are all refused, because the result needs at least
  // one named field.
  if (!parsed->is_object() || parsed->empty()) {
    const std::invalid_argument cause("structured caption output must be a non-empty YAML or JSON object.");
    exceptions::MediaResultOperationError error(
        {.task = std::string(TASK),
         .next_step = "Ask the LM to return a non-empty YAML or JSON object with structured caption fields.",
         .debug_info = exception_debug_info(cause, formatter_context("result", "string", COMPONENT))});
    raise_from(std::move(error), std::make_exception_ptr(cause));
  }
  if (!non_text_keys.empty()) {
    // The caption record takes text keys only: a number, boolean or null key is refused as the record would
    // refuse it.
    std::vector<orva_core::ValidationIssue> issues;
    for (const auto& key : non_text_keys) {
      // The path is built to match a record's own: a key of 5 gives "captions", "5", "[key]",
      // which the message shows as "captions.5.[key]".
      issues.push_back({.loc = Json::array({"captions", orva_core::dump_json(key), "[key]"}),
                        .type = "string_type",
                        .msg = "Input should be a valid string",
                        .input = key});
    }
    // Thrown and caught on the spot so that there is a current exception to attach as the cause,
    // just as when the record itself refuses the captions.
    try {
      throw orva_core::ValidationError(std::string(schema::CaptionResult::kClassName), std::move(issues));
    } catch (const orva_core::ValidationError& e) {
      raise_from(_result_validation_error(e, COMPONENT), std::current_exception());
    }
  }
  // The text is the reply exactly as received, while the parsed tree goes into the metadata. The
  // tree is moved out, so parsed must not be read after this.
  return _build_text_result(std::string(result), std::string(to_string(ConverterResultTag::STRUCTURED_CAPTION)),
                            std::move(*parsed), COMPONENT);
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter
