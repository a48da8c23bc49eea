/*
 * Builds a CaptionResult from keyword options, from a JSON object or from captions alone, and
 * dumps it back to JSON. The two model_validate overloads both end in model_validate_async, which
 * renames or settles deprecated options first, then reads the shared caption fields, then the
 * captions. Both readers append to one issue vector, so a single ValidationError reports their
 * problems together. from_captions runs just the captions reader.
 */
#include "orva_multimodal/schema/caption_result.hpp"

#include <optional>
#include <utility>

#include "orva_core/parse_json.hpp"
#include "record_reader.hpp"

namespace orva_multimodal::schema {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::KwargValue;

namespace {

// Takes the captions out of `options`.
Captions read_captions(Kwargs& options, detail::FieldReader& r) {
  std::optional<KwargValue> taken = options.pop("captions");
  if (!taken) {
    r.add(detail::FieldReader::loc("captions"), "missing", "Field required", nullptr);
    return {};
  }
  static constexpr const char* kNoCaptions = "Input should be a valid string, a list of strings or a dictionary";
  // A keyword value need not hold JSON. add_type then reports the issue with a null input, as it
  // has no JSON to show.
  auto* given = std::get_if<Json>(&*taken);
  if (given == nullptr) {
    r.add_type("captions", *taken, "union_type", kNoCaptions);
    return {};
  }
  // What the record does not keep (a list's emptied texts, a refused value) goes without allocating.
  orva_core::ScopedJson j(std::move(*given));
  if (j->is_string()) return std::move(j->get_ref<std::string&>());
  if (j->is_object()) return std::move(*j);
  if (j->is_array()) {
    std::vector<std::string> list;
    list.reserve(j->size());
    // A bad item does not end the loop, so one pass reports them all: ["a", 5, null] adds issues
    // at ["captions", 1] and ["captions", 2], and the whole list is then dropped.
    bool ok = true;
    for (std::size_t i = 0; i < j->size(); ++i) {
      Json& item = (*j)[i];
      if (item.is_string()) {
        list.push_back(std::move(item.get_ref<std::string&>()));
      } else {
        ok = false;
        r.add(Json::array({"captions", i}), "string_type", "Input should be a valid string", item);
      }
    }
    return ok ? Captions(std::move(list)) : Captions{};
  }
  r.add(detail::FieldReader::loc("captions"), "union_type", kNoCaptions, *j);
  return {};
}

}  // namespace

Json captions_to_json(const Captions& captions) {
  return std::visit([](const auto& c) { return Json(c); }, captions);
}

// The options are taken by value so that they live in the coroutine frame across the co_await.
orva_core::Task<CaptionResult> CaptionResult::model_validate_async(Kwargs options) {
  handle_deprecated_fields(options);
  CaptionResult out;
  std::vector<orva_core::ValidationIssue> issues;
  co_await detail::read_caption_fields(options, out, issues);
  detail::FieldReader r(issues);
  out.captions = read_captions(options, r);
  if (!issues.empty()) throw orva_core::ValidationError(std::string(kClassName), std::move(issues));
  co_return out;
}

CaptionResult CaptionResult::model_validate(Kwargs options) {
  return orva_core::syncify(model_validate_async(std::move(options)));
}

CaptionResult CaptionResult::from_captions(Json captions) {
  std::vector<orva_core::ValidationIssue> issues;
  detail::FieldReader r(issues);
  CaptionResult out;
  Kwargs options;
  // Wrapping the value as an option lets read_captions apply the same rules and issue locations
  // here.
  options.set("captions", std::move(captions));
  out.captions = read_captions(options, r);
  if (!issues.empty()) throw orva_core::ValidationError(std::string(kClassName), std::move(issues));
  return out;
}

CaptionResult CaptionResult::model_validate(Json data) {
  // Refused before the conversion to Kwargs. The location is empty because the fault lies in the
  // whole value, not in a field.
  if (!data.is_object()) {
    throw orva_core::ValidationError(std::string(kClassName),
                                     {{.loc = Json::array(),
                                       .type = "model_type",
                                       .msg = "Input should be a valid dictionary or instance of CaptionResult",
                                       .input = data}});
  }
  // The values move (a structured caption may be a large tree).
  return model_validate(Kwargs::from_json(std::move(data)));
}

Json CaptionResult::model_dump(bool include_multimodal_context) const {
  Json j = Caption::model_dump(include_multimodal_context);
  j["captions"] = captions_to_json(captions);
  return j;
}

}  // namespace orva_multimodal::schema
