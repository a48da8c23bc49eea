/*
 * Turns exceptions and loosely shaped context into JSON diagnostics whose fields are checked one
 * at a time. An exception is first described by its type name, redacted text and, where it has
 * one, a rendered stack; the caller's context is then laid over that description without checks.
 * safe_debug_info is the filter behind it: it builds a new object and copies in just the fields
 * that pass a pattern, a numeric range or the shared table of permitted values. Rejected input is
 * left out or replaced by a fallback rather than reported as an error. The filter accepts its own
 * output shape as input, so stored diagnostics can be passed through it again.
 */
#include "orva_multimodal/exceptions/_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "../utils/detail/mime.hpp"
#include "../utils/detail/pcre.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::exceptions {

namespace {

using orva_core::Json;
using utils::detail::Pattern;

const Pattern& error_type_pattern() {
  static const Pattern p("[A-Za-z_][A-Za-z0-9_.]{0,127}", Pattern::kWhole);
  return p;
}
const Pattern& media_identifier_pattern() {
  static const Pattern p("[A-Za-z0-9_.,-]{1,64}", Pattern::kWhole);
  return p;
}
const Pattern& context_label_pattern() {
  static const Pattern p("[A-Za-z][A-Za-z0-9 _.-]{0,79}", Pattern::kWhole);
  return p;
}
const Pattern& location_field_pattern() {
  static const Pattern p("[A-Za-z_][A-Za-z0-9_.-]{0,63}", Pattern::kWhole);
  return p;
}
const Pattern& issue_type_pattern() {
  static const Pattern p("[a-z][a-z0-9_.-]{0,63}", Pattern::kWhole);
  return p;
}

// One shared null lets get() return a reference even when there is nothing to refer to. Null is
// neither a string, a number nor an object, so a missing field fails the later checks just as a
// malformed one does.
const Json& null_json() {
  static const Json null;
  return null;
}

// A non-boolean integer within [lo, hi]; unsigned JSON integers above INT64_MAX are compared as such.
bool int_between(const Json& v, std::int64_t lo, std::int64_t hi) noexcept {
  // The unsigned test must come first: get_ptr for the signed type also accepts unsigned values,
  // and one above INT64_MAX would then be read as negative.
  if (const auto* unsigned_value = v.get_ptr<const Json::number_unsigned_t*>()) {
    const std::uint64_t u = *unsigned_value;
    // The sign tests guard the casts, since a negative bound cast to unsigned becomes huge. With
    // lo = 0 and hi = 10, u = 7 passes and u = 11 fails; with hi = -1 nothing passes.
    return hi >= 0 && u <= static_cast<std::uint64_t>(hi) && (lo <= 0 || u >= static_cast<std::uint64_t>(lo));
  }
  if (const auto* signed_value = v.get_ptr<const Json::number_integer_t*>()) {
    const std::int64_t i = *signed_value;
    return lo <= i && i <= hi;
  }
  return false;
}

// A finite non-boolean number in (0, max].
std::optional<double> positive_number(const Json& v, double max) noexcept {
  double d = 0;
  if (const auto* f = v.get_ptr<const Json::number_float_t*>()) {
    d = *f;
  } else if (const auto* i = v.get_ptr<const Json::number_integer_t*>()) {
    d = static_cast<double>(*i);
  } else if (const auto* u = v.get_ptr<const Json::number_unsigned_t*>()) {
    d = static_cast<double>(*u);
  } else {
    return std::nullopt;
  }
  // NaN compares false with everything, so without isfinite it would slip past both range tests.
  if (!std::isfinite(d) || d <= 0 || d > max) return std::nullopt;
  return d;
}

// Exact, case-sensitive lookup of a string in the list held under key. A key without a list
// rejects every value, so a new enumerated field needs its entry in diagnostic_context_values()
// before it can pass.
bool is_allowed(std::string_view key, const Json& value) {
  if (!value.is_string()) return false;
  const auto& table = diagnostic_context_values();
  const auto it = table.find(key);
  if (it == table.end()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& allowed : *it) {
    if (allowed.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// The reference points into mapping, or to the shared null, so mapping must outlive its use.
const Json& get(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return null_json();
  const auto it = mapping.find(key);
  return it == mapping.end() ? null_json() : *it;
}

// The candidate mapping: a copy of an object, or of a list of [key, value] pairs; anything else is empty.
Json read_candidates(const Json& supplied) {
  if (!orva_core::is_truthy(supplied)) return Json::object();
  if (supplied.is_object()) return supplied;
  if (supplied.is_array()) {
    Json out = Json::object();
    for (const auto& pair : supplied) {
      // One malformed entry discards the whole list, including pairs already copied: [["stage",
      // "probe"], ["x"]] yields an empty object. With a repeated key the last pair wins.
      if (!pair.is_array() || pair.size() != 2) return Json::object();
      // Keys that are not texts can never be looked up; they are dropped like unknown keys.
      if (pair[0].is_string()) out[pair[0].get<std::string>()] = pair[1];
    }
    return out;
  }
  return Json::object();
}

// The source is recorded just when the MIME type itself was accepted, so mime_type_source never
// stands alone in the output.
void add_mime_type(Json& out, const Json& source) {
  if (auto mime = _safe_mime_type(get(source, "mime_type"))) {
    out["mime_type"] = *mime;
    const Json& origin = get(source, "mime_type_source");
    if (is_allowed("mime_type_source", origin)) out["mime_type_source"] = origin;
  }
}

// Shallow merge in which entries of more replace those of the same name in out. The order of
// successive merges therefore decides precedence.
void merge(Json& out, const Json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) out[it.key()] = it.value();
}

// Builds the text from each issue's location and type alone; the issue's message and context are
// not copied into it. A location ["items", 2, "name"] with type "missing" becomes "items[2].name:
// missing", provided 2 is within the index limit. Parts that are neither an index in range nor a
// plain field name are skipped, and a location with no usable part reads "input".
std::string describe_validation_issues(const orva_core::ValidationError& error) {
  const auto& issues = error.errors();
  std::vector<std::string> descriptions;
  const std::size_t examined = std::min(issues.size(), MAX_VALIDATION_ERRORS);
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& issue = issues[i];
    std::string path;
    bool has_part = false;
    if (issue.loc.is_array()) {
      for (const auto& part : issue.loc) {
        if (int_between(part, 0, MAX_VALIDATION_LOCATION_INDEX)) {
          path += '[';
          path += orva_core::dump_json(part);
          path += ']';
          has_part = true;
        } else if (part.is_string() && location_field_pattern().full_match(part.get_ref<const std::string&>())) {
          if (has_part) path += '.';
          path += part.get_ref<const std::string&>();
          has_part = true;
        }
      }
    }
    // An issue with an unacceptable type is dropped here, but it still counts as omitted below.
    if (issue_type_pattern().full_match(issue.type)) {
      descriptions.push_back((has_part ? path : std::string("input")) + ": " + issue.type);
    }
  }
  std::string details;
  for (const auto& d : descriptions) {
    if (!details.empty()) details += "; ";
    details += d;
  }
  if (details.empty()) details = "details unavailable";
  std::string message = "Validation issues: " + details;
  // Covers both the issues past the examination limit and those dropped for their type: three
  // issues with one rejected type give two descriptions and one omitted. It can't wrap below zero,
  // because each issue adds at most one description.
  const std::size_t omitted = issues.size() - descriptions.size();
  if (omitted > 0) message += "; " + std::to_string(omitted) + " additional issue(s) omitted";
  return message;
}

// Declared ahead because it and render_base_error call each other to walk the chain of causes.
std::string render_exception(const std::exception_ptr& error, int depth);

// The stack, the chained causes before it, and a last line with the class and its text.
std::string render_base_error(const orva_core::BaseError& error, int depth) {
  std::string out;
  // The cause is rendered first, so the deepest one shown ends up on top. Depth starts at 0 and
  // the last step down is from 7 to 8, so at most eight causes are shown; the limit also ends a
  // chain that loops back on itself.
  if (error.cause() && depth < 8) {
    out += render_exception(error.cause(), depth + 1);
    out += "\nThe above exception was the direct cause of the following exception:\n\n";
  }
  if (!error.traceback().empty()) {
    out += "Stack trace (most recent call first):\n";
    out += error.traceback();
    if (out.back() != '\n') out += '\n';
  }
  out += error.class_name();
  const std::string_view text = error.what();
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  out += '\n';
  return out;
}

// Rethrowing is how the dynamic type is recovered from the pointer. The pointer must not be null,
// which render_base_error ensures by testing the cause first. The BaseError handler comes first so
// that such an error keeps its stack and its own causes; other exceptions are reduced to one line.
std::string render_exception(const std::exception_ptr& error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const orva_core::BaseError& e) {
    return render_base_error(e, depth);
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    return orva_core::type_name(e) + (text.empty() ? "" : ": " + std::string(text)) + "\n";
  } catch (...) {
    return orva_core::type_name(std::current_exception()) + "\n";
  }
}

// An empty text falls back to the type name, so original_message has something to say even for
// exceptions without a message. Message and traceback are redacted here under separate length
// limits, and an empty traceback leaves the key out.
Json describe(const std::string& type_name, std::string_view text, const std::string& traceback) {
  Json out = Json::object();
  out["error_type"] = type_name;
  out["original_message"] =
      utils::redact_text(text.empty() ? std::string_view(type_name) : text, MAX_DIAGNOSTIC_TEXT_LENGTH);
  if (!traceback.empty()) out["traceback"] = utils::redact_text(traceback, MAX_TRACEBACK_LENGTH);
  return out;
}

// The rendered chain is attached just when this error has a stack of its own; without one, its
// causes are not rendered either.
Json describe_base_error(const orva_core::BaseError& error) {
  const std::string name(error.class_name());
  return describe(name, error.what(), error.traceback().empty() ? std::string() : render_base_error(error, 0));
}

}  // namespace

// Maps each enumerated field to the values is_allowed accepts for it, built once on first use. The
// entries must be strings, because is_allowed reads them by string reference. "unknown" is listed
// for the four fields that safe_debug_info fills in when their value is rejected; the remaining
// fields are left out instead.
const Json& diagnostic_context_values() {
  static const Json table = [] {
    Json t = Json::object();
    t["operation"] = {"modality_converter.build",
                      "modality_converter.from_preset",
                      "modality_converter.convert",
                      "media_toolkit.build",
                      "media_toolkit.process",
                      "media_toolkit.process_batch",
                      "modality_transformer.transform",
                      "resolve_media_input",
                      "unknown"};
    // A GStreamer processor's own temporary files are stages of their own: the input file it wrote for the
    // pipeline, and the output file the pipeline writes (TMPDIR's next step, not the media's).
    t["stage"] = {"source_read",
                  "sniff",
                  "validate",
                  "probe",
                  "decode",
                  "process",
                  "temporary_input_read",
                  "temporary_output_write",
                  "provider_call",
                  "configure",
                  "route",
                  "result",
                  "unknown"};
    t["modality"] = {"image", "audio", "video", "mixed", "unknown"};
    t["source_kind"] = {"bytes", "string", "attachment", "attachment_batch", "other", "unknown"};
    // A list of two strings stays a JSON array here; it would become an object only if every
    // element were itself a [string, value] pair.
    t["backend"] = {"gstreamer", "ffmpeg"};
    t["mime_type_source"] = {"declared", "detected"};
    t["input_kind"] = {"bytes", "base64", "path", "url", "http_url", "s3_uri", "google_drive_url"};
    return t;
  }();
  return table;
}

// A candidate text is kept whole or not at all: if redaction would alter it, safe_message takes
// its place rather than a partly masked version. Without a candidate, safe_message serves when the
// error describes itself, while a differing error_type yields the fixed omission text, so this
// error's message is not passed off as that of the underlying one.
std::string _safe_original_message(const Json& candidate, std::string_view error_type,
                                   std::string_view error_class_name, std::string_view safe_message) {
  if (candidate.is_string()) {
    const auto& text = candidate.get_ref<const std::string&>();
    // Kept only when redaction (masking or the length limit) would not change it.
    if (utils::redact_text(text, MAX_DIAGNOSTIC_TEXT_LENGTH) != text) return std::string(safe_message);
    return text;
  }
  if (error_type == error_class_name) return std::string(safe_message);
  return std::string(LOWER_LEVEL_MESSAGE_OMITTED);
}

// The length and pattern checks apply to the normalised form, which is also what is returned, so
// callers must store the result and not their input.
std::optional<std::string> _safe_mime_type(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string normalised = utils::detail::mime_base(value.get_ref<const std::string&>());
  // The pattern admits ASCII only, so bytes and characters count alike here.
  if (normalised.size() > MAX_MIME_TYPE_LENGTH || !utils::detail::is_mime_type(normalised)) return std::nullopt;
  return normalised;
}

Json _safe_rich_media_fields(const Json& values) {
  Json out = Json::object();
  if (!values.is_object()) return out;
  static constexpr std::pair<std::string_view, std::int64_t> kIntegers[] = {
      {"width", MAX_MEDIA_DIMENSION},
      {"height", MAX_MEDIA_DIMENSION},
      {"sample_rate_hz", MAX_MEDIA_SAMPLE_RATE_HZ},
      {"channels", MAX_MEDIA_CHANNELS}};
  for (const auto& [key, max] : kIntegers) {
    const Json& v = get(values, key);
    // Only JSON integers pass, so a width of 640.0 is dropped although its value is whole. Zero is
    // refused too.
    if (int_between(v, 1, max)) out[std::string(key)] = v;
  }
  static constexpr std::pair<std::string_view, double> kNumbers[] = {{"duration_seconds", MAX_MEDIA_DURATION_SECONDS},
                                                                     {"fps", MAX_MEDIA_FRAME_RATE_FPS}};
  for (const auto& [key, max] : kNumbers) {
    // Stored as a double whatever the input type was, so an fps of 30 comes out as 30.0.
    if (auto d = positive_number(get(values, key), max)) out[std::string(key)] = *d;
  }
  for (std::string_view key : {"video_codec", "audio_codec", "container_format"}) {
    const Json& v = get(values, key);
    if (v.is_string() && media_identifier_pattern().full_match(v.get_ref<const std::string&>()))
      out[std::string(key)] = v;
  }
  return out;
}

// Returns either an empty object or both keys together, so that merging the result never adds a
// truncation flag without its list.
Json _safe_media_profiles(const Json& value, const Json& truncated) {
  Json out = Json::object();
  if (!value.is_array()) return out;
  Json kept = Json::array();
  // The limit counts input positions, not kept entries: an invalid item among the first ones uses
  // up a place and is not made up for by a later item.
  const std::size_t examined = std::min(value.size(), MAX_MEDIA_PROFILES);
  for (std::size_t i = 0; i < examined; ++i) {
    const Json& item = value[i];
    if (!item.is_object()) continue;
    Json entry = Json::object();
    const Json& index = get(item, "item_index");
    if (int_between(index, 0, MAX_MEDIA_PROFILE_INDEX)) entry["item_index"] = index;
    add_mime_type(entry, item);
    const Json& modality = get(item, "modality");
    if (is_allowed("modality", modality)) entry["modality"] = modality;
    const Json& size = get(item, "size_bytes");
    if (int_between(size, 0, MAX_PROFILE_SIZE_BYTES)) entry["size_bytes"] = size;
    merge(entry, _safe_rich_media_fields(item));
    // An item with no acceptable field is dropped, so positions in the output can differ from
    // those in the input; item_index, when supplied, is what still identifies the item.
    if (!entry.empty()) kept.push_back(std::move(entry));
  }
  if (kept.empty()) return out;
  out["media_profiles"] = std::move(kept);
  // The supplied flag matters when an already shortened list is filtered again. Its length is then
  // within the limit, and without the flag it would be reported as complete.
  out["media_profiles_truncated"] =
      value.size() > MAX_MEDIA_PROFILES || (truncated.is_boolean() && truncated.get<bool>());
  return out;
}

bool is_http_status(const Json& value) noexcept {
  return int_between(value, HTTP_STATUS_MIN, HTTP_STATUS_MAX);
}

DebugInfo safe_debug_info(std::string_view error_class_name, const Json& supplied, std::string_view safe_message) {
  // A local copy that must live to the end of the function, since candidate() hands out references
  // into it.
  const Json candidates = read_candidates(supplied);
  const auto candidate = [&](std::string_view key) -> const Json& { return get(candidates, key); };

  const Json& supplied_type = candidate("error_type");
  const std::string error_type =
      supplied_type.is_string() && error_type_pattern().full_match(supplied_type.get_ref<const std::string&>())
          ? supplied_type.get<std::string>()
          : std::string(error_class_name);

  DebugInfo out = DebugInfo::object();
  out["class_name"] = std::string(error_class_name);
  // Only the stored value is shortened; the comparison with the class name below uses the full
  // error_type.
  out["error_type"] = std::string(orva_core::utf8::prefix(error_type, MAX_ERROR_TYPE_LENGTH));
  out["original_message"] =
      _safe_original_message(candidate("original_message"), error_type, error_class_name, safe_message);

  const Json& traceback = candidate("traceback");
  if (traceback.is_string() && !orva_core::is_blank(traceback.get_ref<const std::string&>())) {
    out["traceback"] = utils::redact_text(traceback.get_ref<const std::string&>(), MAX_TRACEBACK_LENGTH);
  }

  // These four keys are present in every result, with "unknown" standing in for a missing or
  // rejected value.
  for (std::string_view key : {"operation", "stage", "modality", "source_kind"}) {
    const Json& v = candidate(key);
    out[std::string(key)] = is_allowed(key, v) ? v : Json("unknown");
  }
  // Optional fields: a rejected value leaves the key out, so readers must not expect it.
  for (std::string_view key : {"backend", "input_kind"}) {
    const Json& v = candidate(key);
    if (is_allowed(key, v)) out[std::string(key)] = v;
  }
  for (std::string_view key : {"component", "parameter"}) {
    const Json& v = candidate(key);
    if (v.is_string() && context_label_pattern().full_match(v.get_ref<const std::string&>())) out[std::string(key)] = v;
  }
  add_mime_type(out, candidates);
  const Json& size = candidate("size_bytes");
  if (int_between(size, 0, MAX_PROFILE_SIZE_BYTES)) out["size_bytes"] = size;
  const Json& status = candidate("status_code");
  if (is_http_status(status)) out["status_code"] = status;
  merge(out, _safe_rich_media_fields(candidates));
  merge(out, _safe_media_profiles(candidate("media_profiles"), candidate("media_profiles_truncated")));
  return out;
}

Json safe_exception_diagnostics(const std::exception& error) {
  // Tested before the other cases so that the text comes from describe_validation_issues instead
  // of what().
  if (const auto* invalid = dynamic_cast<const orva_core::ValidationError*>(&error)) {
    return describe(orva_core::type_name(error), describe_validation_issues(*invalid), {});
  }
  if (const auto* base = dynamic_cast<const orva_core::BaseError*>(&error)) return describe_base_error(*base);
  return describe(orva_core::type_name(error), error.what(), {});
}

Json safe_exception_diagnostics(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is refused up front.
  if (!error) throw std::invalid_argument("error must hold an exception.");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return safe_exception_diagnostics(e);
  } catch (const orva_core::BaseError& e) {
    return describe_base_error(e);
  } catch (...) {
    // Nothing can be read from an exception of unknown type, so describe() uses the type name as
    // the message as well.
    return describe(orva_core::type_name(std::current_exception()), {}, {});
  }
}

namespace {

// Context entries win over the described ones and are merged unchecked; a context that is not an
// object is ignored. The result still has to go through safe_debug_info to be filtered.
DebugInfo with_context(Json diagnostics, const Json& context) {
  if (context.is_object()) merge(diagnostics, context);
  return diagnostics;
}

}  // namespace

DebugInfo exception_debug_info(const std::exception& error, const Json& context) {
  return with_context(safe_exception_diagnostics(error), context);
}

DebugInfo exception_debug_info(const std::exception_ptr& error, const Json& context) {
  return with_context(safe_exception_diagnostics(error), context);
}

void add_multimodal_debug_context(orva_core::BaseError& error, const Json& context) {
  Json candidates = error.debug_info.is_object() ? error.debug_info : Json::object();
  // Precedence rises from the debug info already stored, through the description of the error
  // itself, to the context. An earlier stage thus survives unless the context names a new one,
  // while error_type and original_message are replaced by the error's own. The combined object is
  // filtered before it is stored.
  merge(candidates, with_context(describe_base_error(error), context));
  error.debug_info = safe_debug_info(error.class_name(), candidates, error.what());
}

}  // namespace orva_multimodal::exceptions
