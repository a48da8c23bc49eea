/*
 * Turns audio into timed transcript segments by sending it to a language model. A conversion
 * resolves its source (raw bytes, a YouTube link or a local path) into an attachment, checks that
 * attachment against the invoker, sends it through the request processor, validates the structured
 * reply and then runs the postprocessors in order. Known failures along the way become multimodal
 * exceptions whose debug info names the stage. The stored prompt context is shared state: it is
 * replaced as a whole and not edited in place, and each request works on its own copy.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "../../../../text/path_names.hpp"
#include "../../../../utils/detail/pcre.hpp"
#include "../../../converter_support.hpp"
#include "orva_clients/errors.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/record.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/lm_invoker/openai_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/time_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based {

namespace ex = orva_multimodal::exceptions;
namespace inf = orva_inference;
using orva_core::AudioTranscript;
using orva_core::Json;

// ---- post-processors and module functions ------------------------------------------------------------

orva_core::Task<std::optional<Segments>> Postprocessor::operator()(Segments segments,
                                                                   std::optional<double> audio_duration) const {
  // The order of these tests is the priority: the async callable first, then the timed one, then
  // the sync one as the fallback. Only the timed kind receives audio_duration; the async kind
  // takes over the segments by move.
  if (async_) co_return co_await async_(std::move(segments));
  if (timed_) co_return timed_(segments, audio_duration);
  co_return sync_(segments);
}

// Built as the timed kind so that the step is given the length of the audio. When that length is
// unknown it receives nullopt and has to work from the segments alone.
Postprocessor normalize_timestamps_postprocessor() {
  return {"normalize_transcript_timestamps",
          Postprocessor::Timed([](const Segments& s, std::optional<double> audio_duration) {
            return std::optional(utils::normalize_transcript_timestamps_within(s, audio_duration));
          })};
}

// The operation follows from the stage: only "configure" reports "unknown", since no conversion is
// running at that point.
Json _debug_info(std::string_view stage, std::string_view source_kind, const Json& details) {
  Json out{{"operation", stage == "configure" ? "unknown" : "modality_converter.convert"},
           {"stage", stage},
           {"modality", "audio"},
           {"source_kind", source_kind}};
  // The details are copied last, so a new key such as size_bytes is added, while one that repeats
  // a fixed key replaces its value.
  for (const auto& [k, v] : details.items()) out[k] = v;
  return out;
}

// Decides whether a text is too unlike a path to be looked up on disk. One of three signs is
// enough: a data: prefix, a total length over MAX_PATH_LENGTH, or a single name between separators
// longer than MAX_NAME_LENGTH. The last one catches a long unbroken run of encoded text that would
// still fit the total limit.
bool _is_inline_data(std::string_view source) {
  // Only the first five bytes are lowered, so "DATA:" matches too and a large payload is not
  // copied for the test. A text shorter than five bytes is simply compared as it is.
  if (orva_core::ascii_lower(source.substr(0, 5)) == "data:") return true;
  // Code points; an ill-formed byte counts as one.
  if (orva_core::utf8::count(source) > MAX_PATH_LENGTH) return true;
  std::size_t start = 0;
  // Both slash kinds separate names on every platform: "a/b\c" is measured as "a", "b" and "c".
  // The bound includes source.size() because a trailing separator leaves start there; the last
  // part is then empty, no separator is found and the loop ends.
  while (start <= source.size()) {
    const std::size_t end = source.find_first_of("/\\", start);
    const auto part = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (orva_core::utf8::count(part) > MAX_NAME_LENGTH) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {

// Who a failed transfer was sent to, as the transcription errors name it.
constexpr std::string_view kProvider = "the model provider";

// The pattern is compiled on the first call and reused after that; initialisation of a
// function-local static is thread-safe. It needs "://" after the scheme, so a Windows path such as
// "C:\audio.wav" does not match.
const utils::detail::Pattern& url_scheme() {
  static const utils::detail::Pattern p("^[A-Za-z][A-Za-z0-9+.-]*://");
  return p;
}

}  // namespace

// ---- construction and prompt context -----------------------------------------------------------------

std::optional<std::vector<Postprocessor>> read_postprocessors(orva_core::KwargsReader& reader) {
  // An omitted list and an empty list mean different things to the constructor: nullopt selects
  // the default step, while an empty vector switches postprocessing off. The two must not be
  // folded together here.
  auto list = reader.object<Postprocessors>("postprocessors");
  if (list == nullptr) return std::nullopt;
  return list->items;
}

// The null check on the processor is left to the constructor, so a null that comes out of the
// reader ends in the same configuration error as one passed in directly.
std::shared_ptr<LMBasedAudioToTranscript> LMBasedAudioToTranscript::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  auto processor = r.object<inf::LMRequestProcessor>("lm_request_processor", "LMRequestProcessor");
  auto postprocessors = read_postprocessors(r);
  r.finish();
  return std::make_shared<LMBasedAudioToTranscript>(std::move(processor), std::move(postprocessors));
}

std::shared_ptr<inf::LMRequestProcessor> LMBasedAudioToTranscript::_request_processor(
    std::shared_ptr<const inf::PromptBuilder> prompt_builder, std::shared_ptr<inf::BaseLMInvoker> lm_invoker) {
  return std::make_shared<inf::LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker));
}

// The prompt context starts as an empty object and not as a null pointer, because the request code
// dereferences it without a check. The prompt member is taken from the processor's own builder, so
// it can only be read once the null check has passed.
LMBasedAudioToTranscript::LMBasedAudioToTranscript(std::shared_ptr<inf::LMRequestProcessor> processor,
                                                   std::optional<std::vector<Postprocessor>> given)
    : _prompt_context(std::make_shared<const Json>(Json::object())) {
  if (processor == nullptr) {
    throw ex::ComponentConfigError(
        {.component = std::string(kClassName),
         .parameter = "lm_request_processor",
         .next_step = "Pass an LMRequestProcessor, or build the converter with from_preset or from_lm_components.",
         .debug_info = _debug_info("configure")});
  }
  lm_request_processor = std::move(processor);
  prompt = lm_request_processor->prompt_builder();
  // A given vector is used as it stands, even when empty. The timestamp step is added only if no
  // vector was given, so a caller who passes a list and still wants that step has to include it.
  postprocessors = given ? std::move(*given) : std::vector<Postprocessor>{normalize_timestamps_postprocessor()};
}

// Accepts an object, or null as another way to say empty. The check comes before the assignment,
// so a refused value leaves the earlier context in place. Reserved keys are not looked for here;
// they are refused when a request is made.
void LMBasedAudioToTranscript::set_prompt_context(const Json& prompt_context) {
  if (!prompt_context.is_null() && !prompt_context.is_object()) {
    throw ex::ComponentConfigError({.component = std::string(class_name()),
                                    .parameter = "prompt_context",
                                    .next_step = "Pass a dict that maps prompt variable names to values.",
                                    .debug_info = _debug_info("configure")});
  }
  // A new object is put in place instead of changing the old one, which stays intact for as long
  // as some other holder of the pointer is reading it.
  _prompt_context = std::make_shared<const Json>(prompt_context.is_null() ? Json::object() : prompt_context);
}

void LMBasedAudioToTranscript::clear_prompt_context() {
  _prompt_context = std::make_shared<const Json>(Json::object());
}

// Lists the prompt variables for which the given context has no value. It explains a failed
// request after the fact. Without a processor or a builder the list is empty, and the caller then
// lets the original error through.
std::vector<std::string> LMBasedAudioToTranscript::_missing_prompt_values(const Json& prompt_context) const {
  const auto builder = lm_request_processor ? lm_request_processor->prompt_builder() : nullptr;
  if (builder == nullptr) return {};
  return modality_converter::detail::missing_prompt_variables(*builder, prompt_context);
}

// ---- the audio attachment ----------------------------------------------------------------------------

namespace {

// The media type a container's tracks give it: audio alone in a video container (Matroska, 3GP, MP4, ASF) is
// sent under its audio type, as the media profile names it, so the provider reads it as sound.
inf::Attachment with_profile_media_type(inf::Attachment attachment) {
  // Only a loaded attachment typed as video needs a second look. An attachment without bytes, such
  // as a link that the provider reads itself, has nothing to profile here and is returned
  // unchanged.
  if (!attachment.data.has_value() || !attachment.mime_type || !attachment.mime_type->starts_with("video/")) {
    return attachment;
  }
  try {
    const auto profile = utils::profile_media(attachment.data.span());
    // The type changes only when the profile calls the content audio. For example, a container
    // sniffed as video/mp4 and profiled as audio/mp4 is sent as audio/mp4, while one with a
    // picture track stays video.
    if (profile->mime_type().starts_with("audio/")) attachment.mime_type = profile->mime_type();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an unreadable container keeps its sniffed type
  }
  return attachment;
}

}  // namespace

// Tries the readings of a source in a fixed order: bytes, YouTube link, regular file, inline data,
// something else that exists or looks like a URL, and last a path to nothing. The YouTube test has
// to come before the URL test, which would refuse the same link. Every branch returns an
// attachment or throws, so callers never receive an empty result.
inf::Attachment LMBasedAudioToTranscript::_resolve_audio_attachment(ConverterSource audio_source) const {
  const auto log = _logger();
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
    log->debug("Audio source identified as bytes.");
    // The size is read before the vector is moved into the attachment, because the error below
    // still reports it and the moved-from vector could no longer supply it.
    const auto size = static_cast<std::int64_t>(bytes->size());
    auto attachment = inf::Attachment::from_bytes(inf::SharedBytes(std::move(*bytes)));
    // Video types pass this test as well as audio ones, since a video container may hold sound
    // alone; the profile then settles the type. The reference points into the attachment, so it
    // must not be used after the move.
    const std::string& mime = *attachment.mime_type;
    if (mime.rfind("audio/", 0) == 0 || mime.rfind("video/", 0) == 0)
      return with_profile_media_type(std::move(attachment));
    throw ex::MediaInputUnsupportedError(
        {.mime_type = mime,
         .supported_mime_types = {SUPPORTED_MIME_TYPES.begin(), SUPPORTED_MIME_TYPES.end()},
         .debug_info = _debug_info("sniff", "bytes", {{"size_bytes", size}})});
  }
  const std::string& text = std::get<std::string>(audio_source);
  if (utils::is_youtube_url(text)) {
    log->debug("Audio source identified as YouTube URL: %s", utils::describe_source(text));
    // The link's own text never travels with the error: the transport failure is dropped.
    const auto read_error = []<class Error>(std::type_identity<Error>) {
      return [](const orva_clients::HttpRequestError&) {
        return Error(
            {.source_path = std::string(YOUTUBE_SOURCE_LABEL), .debug_info = _debug_info("source_read", "string")});
      };
    };
    // The timeout stands ahead of the general request error because it is the narrower type. Both
    // handlers take the base type and report only the fixed source label, differing in the
    // exception they build.
    return orva_core::guard(
        {orva_core::on<orva_clients::HttpTimeoutError>(
             read_error(std::type_identity<ex::MediaSourceReadTimeoutError>{}), orva_core::CauseMode::drop_cause),
         orva_core::on<orva_clients::HttpRequestError>(read_error(std::type_identity<ex::MediaSourceReadError>{}),
                                                       orva_core::CauseMode::drop_cause)},
        [&] { return inf::Attachment::from_url(text); });
  }
  // A path that cannot be examined counts as absent.
  std::error_code ec;
  // Inline data gets a default status without asking the file system. A default status is neither
  // a regular file nor existing, so such text falls through to the inline branch. The error_code
  // overload reports a failed lookup through the status instead of throwing.
  const auto status =
      _is_inline_data(text) ? std::filesystem::file_status{} : std::filesystem::status(std::filesystem::path(text), ec);
  // The status call follows symbolic links, so a link to a regular file is accepted here, while a
  // directory or a device is not.
  if (std::filesystem::is_regular_file(status)) {
    log->debug("Audio source identified as local file: %s", utils::describe_source(text));
    const std::string name = utils::detail::display_name(text);
    const auto read_error = [&name]<class Error>(std::type_identity<Error>) {
      return [&name](const orva_core::OSError&) {
        return Error({.source_path = name, .debug_info = _debug_info("source_read", "string")});
      };
    };
    // The file can still vanish or prove unreadable between the status call and the read, so those
    // cases are handled again here. The narrow errors are listed before OSError, which covers the
    // remaining read failures. The result goes through the same profile step as raw bytes do.
    return with_profile_media_type(orva_core::guard(
        {orva_core::on<orva_core::PermissionError>(read_error(std::type_identity<ex::MediaSourceAccessDeniedError>{})),
         orva_core::on<orva_core::FileNotFoundError>(read_error(std::type_identity<ex::MediaSourceNotFoundError>{})),
         orva_core::on<orva_core::OSError>(read_error(std::type_identity<ex::MediaSourceReadError>{}))},
        [&] { return inf::Attachment::from_path(text); }));
  }
  // This has to come before the last two errors: the text would otherwise be reported as a missing
  // file, with part of its payload possibly standing in as the name.
  if (_is_inline_data(text)) {
    throw ex::MediaInputUnsupportedError({.input_kind = "base64",
                                          .supported_input_kinds = {INLINE_DATA_KINDS.begin(), INLINE_DATA_KINDS.end()},
                                          .debug_info = _debug_info("validate", "string")});
  }
  if (std::filesystem::exists(status) || url_scheme().search(text)) {
    throw ex::MediaInputInvalidError(
        {.valid_input = std::string(VALID_AUDIO_SOURCES), .debug_info = _debug_info("validate", "string")});
  }
  throw ex::MediaSourceNotFoundError(
      {.source_path = utils::detail::display_name(text), .debug_info = _debug_info("source_read", "string")});
}

// Refuses an attachment only when everything needed for the decision is known. Another kind of
// invoker, no invoker at all, an attachment without a type or one without loaded bytes passes
// through, and the provider call decides.
void LMBasedAudioToTranscript::_check_invoker_takes(const inf::Attachment& attachment) const {
  const auto invoker = lm_request_processor ? lm_request_processor->lm_invoker() : nullptr;
  if (dynamic_cast<const inf::OpenAIChatCompletionsLMInvoker*>(invoker.get()) == nullptr || !attachment.mime_type ||
      !attachment.data.has_value() || inf::OpenAIChatCompletionsLMInvoker::accepts_audio_type(*attachment.mime_type)) {
    return;
  }
  // The chat completions API takes WAV and MP3 alone: any other audio (or a video) is refused before sending,
  // naming the formats it takes.
  const auto& accepted = inf::OpenAIChatCompletionsLMInvoker::AUDIO_MIME_TYPES;
  throw ex::MediaInputUnsupportedError({.mime_type = *attachment.mime_type,
                                        .supported_mime_types = {accepted.begin(), accepted.end()},
                                        .debug_info = _debug_info("validate", "attachment")});
}

// ---- the request -------------------------------------------------------------------------------------

orva_core::Task<inf::LMOutput> LMBasedAudioToTranscript::_invoke_transcription(inf::Attachment attachment,
                                                                               const orva_core::Kwargs& kwargs) {
  // The name is copied into the coroutine frame because the error handlers below refer to it after
  // the request has been suspended and resumed.
  const std::string component(class_name());
  Json call_context = nullptr;
  // Three forms are accepted: no entry, a JSON null and a JSON object. An entry that holds no JSON
  // at all, or another JSON kind such as a list, is refused before the model is called.
  if (const auto* v = kwargs.find("prompt_context")) {
    const auto* j = std::get_if<Json>(v);
    if (j == nullptr || (!j->is_null() && !j->is_object())) {
      throw ex::MediaOperationConfigError({.component = component,
                                           .parameter = "a prompt_context dict",
                                           .next_step = std::string(PROMPT_CONTEXT_NEXT_STEP),
                                           .debug_info = _debug_info("validate", "attachment")});
    }
    call_context = *j;
  }
  // A non-empty per-call context replaces the stored one for this request; the two are never merged.
  const auto stored = _prompt_context;
  // An empty per-call object falls back to the stored context, so passing {} does not clear the
  // stored values for one request. The result is a copy owned by this request, so a later set or
  // clear does not alter it.
  Json context = call_context.is_object() && !call_context.empty() ? call_context : *stored;
  auto event_emitter = kwargs.object<inf::EventEmitter>("event_emitter");
  // The check runs on the chosen context, whichever source it came from. This is the first point
  // at which a stored context with a reserved key is refused.
  for (const auto& [key, value] : context.items()) {
    if (std::find(RESERVED_PROCESS_ARGS.begin(), RESERVED_PROCESS_ARGS.end(), key) != RESERVED_PROCESS_ARGS.end()) {
      throw ex::MediaOperationConfigError({.component = component,
                                           .parameter = "a prompt_context without reserved keys",
                                           .next_step = std::string(RESERVED_KEYS_NEXT_STEP),
                                           .debug_info = _debug_info("validate", "attachment")});
    }
  }
  // Only the keys are logged, since the values are the caller's content. Sorting makes the log
  // line the same for equal key sets.
  Json keys = Json::array();
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  _logger()->debug("Invoking LM for transcription via LMRequestProcessor. prompt_context_keys=%s",
                   orva_core::py_repr(keys));

  // The handlers hold references to locals of this coroutine, such as context and component. That
  // is sound because the guarded call is awaited in this same frame, which keeps them alive until
  // a handler has run.
  const orva_core::Translation failures[] = {
      // The invoker's own error is worded by this converter's table; its text does not travel along.
      orva_core::on<inf::BaseInvokerError>(
          [this](const inf::BaseInvokerError& e) { return _translate_invoker_error(e); },
          orva_core::CauseMode::drop_cause),
      orva_core::on<orva_core::TimeoutError>([](const orva_core::TimeoutError&) {
        return ex::MediaOperationTimeoutError({.task = std::string(TRANSCRIPTION_TASK),
                                               .reason = std::string(TIMEOUT_REASON),
                                               .next_step = std::string(TIMEOUT_NEXT_STEP),
                                               .debug_info = _debug_info("provider_call", "attachment")});
      }),
      // A value error is a prompt variable without a value, when one is missing; otherwise it passes.
      orva_core::on<std::invalid_argument>(
          [&](const std::invalid_argument&, const std::exception_ptr& caught) {
            // The context was passed on without being moved, so it still holds exactly what the
            // request used. An empty answer means that the value error had another source, and the
            // original exception goes on unchanged.
            const auto missing = _missing_prompt_values(context);
            if (missing.empty()) std::rethrow_exception(caught);
            // The comma is added only once a name is present. With "lang" and "topic" missing,
            // names becomes "lang, topic", the plural wording is chosen and the next step comes
            // from index 1; with "lang" alone it is the singular wording and index 0.
            std::string names;
            for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
            const bool one = missing.size() == 1;
            return ex::MediaOperationConfigError(
                {.component = component,
                 .parameter =
                     one ? "a value for the prompt variable " + names : "values for the prompt variables " + names,
                 .next_step = std::string(MISSING_PROMPT_VALUES_NEXT_STEPS[one ? 0 : 1]),
                 .debug_info = _debug_info("validate", "attachment")});
          },
          orva_core::CauseMode::drop_cause),
  };
  // The attachment is moved into the call, so this function cannot send it a second time. A retry
  // has to begin with a new attachment.
  co_return co_await orva_core::guard(
      failures, lm_request_processor->process(context, {std::move(attachment)}, std::move(event_emitter)));
}

// ---- the reply ---------------------------------------------------------------------------------------

Segments LMBasedAudioToTranscript::_extract_audio_transcripts(const inf::LMOutput& response) const {
  // Every reply of the request processor is an LMOutput: the strict path only, so a reply without
  // structured output is an error, never an empty transcript.
  std::string finish_reason;
  // The finish details may be of another kind or lack the field, so each step is tested before it
  // is read. A reply without a usable reason is not an error in itself.
  if (response.finish_details.is_object()) {
    const auto it = response.finish_details.find("finish_reason");
    if (it != response.finish_details.end() && it->is_string()) finish_reason = it->get<std::string>();
  }
  // The flag only selects the advice given when there is no result. A reply with a blocked reason
  // that still carries valid segments is returned as usual.
  const bool blocked = std::find(BLOCKED_FINISH_REASONS.begin(), BLOCKED_FINISH_REASONS.end(), finish_reason) !=
                       BLOCKED_FINISH_REASONS.end();
  return _validate_transcripts(response.structured_output, blocked);
}

// Turns the reply into segments on an all-or-nothing basis. A reply that is not an object, lacks
// audio_transcripts, or holds something other than a non-empty list there counts as no result.
Segments LMBasedAudioToTranscript::_validate_transcripts(const Json& structured_output, bool blocked) {
  const Json* segments = nullptr;
  if (structured_output.is_object()) {
    const auto it = structured_output.find("audio_transcripts");
    if (it != structured_output.end()) segments = &*it;
  }
  if (segments == nullptr || !segments->is_array() || segments->empty()) {
    throw ex::MediaResultOperationError({.task = std::string(TRANSCRIPTION_TASK),
                                         .next_step = std::string(blocked ? BLOCKED_NEXT_STEP : NO_RESULT_NEXT_STEP),
                                         .debug_info = _debug_info("result", "attachment")});
  }
  Segments out;
  out.reserve(segments->size());
  // One segment that fails validation rejects the whole reply: the segments read so far are
  // dropped, because a transcript with a silent hole would look complete. Errors other than a
  // validation error pass through.
  try {
    for (const auto& s : *segments) out.push_back(AudioTranscript::model_validate(s));
  } catch (const orva_core::ValidationError&) {
    throw ex::MediaResultOperationError({.task = std::string(TRANSCRIPTION_TASK),
                                         .next_step = std::string(BAD_SEGMENTS_NEXT_STEP),
                                         .debug_info = _debug_info("result", "attachment")});
  }
  return out;
}

// ---- invoker errors ----------------------------------------------------------------------------------

bool LMBasedAudioToTranscript::_google_invoker_without_credentials() const {
  // Tells whether a Google invoker was built with neither an API key nor Vertex AI switched on.
  // With no processor or another invoker the cast gives null and the answer is false.
  const auto invoker = lm_request_processor ? lm_request_processor->lm_invoker() : nullptr;
  const auto* google = dynamic_cast<const inf::GoogleLMInvoker*>(invoker.get());
  if (google == nullptr) return false;
  const Json params = google->client_params();
  // A boolean counts by its value, a string when it is not empty, and any other value when it is
  // not null. So {"vertexai": false, "api_key": null} counts as having no credentials. The key
  // must be known to exist before the const lookup.
  const auto set = [&](const char* key) {
    if (!params.is_object() || !params.contains(key)) return false;
    const Json& v = params[key];
    return v.is_boolean() ? v.get<bool>() : v.is_string() ? !v.get_ref<const std::string&>().empty() : !v.is_null();
  };
  return !set("api_key") && !set("vertexai");
}

// Maps an invoker error to the exception shown to the caller, and returns it without throwing. The
// first matching test wins, so a kind that derives from another has to be tested before its base.
// The wording comes from this converter, and what matches nothing ends in the unexpected-error
// case.
std::unique_ptr<ex::MultimodalError> LMBasedAudioToTranscript::_translate_invoker_error(
    const inf::BaseInvokerError& error) const {
  const Json info = _debug_info("provider_call", "attachment");
  const std::string component(class_name());
  const auto config_error = [&](std::string parameter, std::string next_step) {
    return std::make_unique<ex::ComponentConfigError>(ex::ConfigErrorOptions{.component = component,
                                                                             .parameter = std::move(parameter),
                                                                             .next_step = std::move(next_step),
                                                                             .debug_info = info});
  };
  const auto failed = [&](std::string reason, const char* next_step) {
    return std::make_unique<ex::MediaOperationFailedError>(
        ex::OperationFailedOptions{.task = std::string(TRANSCRIPTION_TASK),
                                   .reason = std::move(reason),
                                   .next_step = next_step,
                                   .debug_info = info});
  };
  // The argument is a null pointer that only carries a type: decltype turns it into the target of
  // the cast, and its value is never read.
  const auto is = [&](auto* kind) { return dynamic_cast<decltype(kind)>(&error) != nullptr; };
  if (is(static_cast<const inf::ProviderAuthError*>(nullptr))) {
    return config_error("api_key", std::string(_credentials_rejected_next_step()));
  }
  if (is(static_cast<const inf::ModelNotFoundError*>(nullptr))) {
    return config_error("model", std::string(MODEL_NOT_FOUND_NEXT_STEP));
  }
  // What happened to a failed transfer, when one failed: no answer, an answer cut off or too slow, the time out.
  using Failure = orva_clients::HttpFailure;
  const auto failure = orva_clients::http_failure_of(error.cause());
  if (is(static_cast<const inf::APITimeoutError*>(nullptr))) {
    return std::make_unique<ex::MediaOperationTimeoutError>(ex::OperationTimeoutOptions{
        .task = std::string(TRANSCRIPTION_TASK),
        .reason = orva_clients::failure_clause(failure, Failure::Kind::out_of_time, TIMEOUT_REASON, kProvider),
        .next_step = std::string(TIMEOUT_NEXT_STEP),
        .debug_info = info});
  }
  if (is(static_cast<const inf::ProviderRateLimitError*>(nullptr))) {
    return failed("the model provider is rate-limiting requests", "Wait and try again later.");
  }
  if (is(static_cast<const inf::ProviderOverloadedError*>(nullptr))) {
    return failed("the model provider is overloaded", "Wait and try again later.");
  }
  if (is(static_cast<const inf::ProviderInternalError*>(nullptr))) {
    return failed("the model provider returned an internal error", "Try again later.");
  }
  if (is(static_cast<const inf::APIConnectionError*>(nullptr))) {
    return failed(orva_clients::failure_clause(failure, Failure::Kind::not_reached,
                                               "the model provider could not be reached", kProvider),
                  "Check the network connection, then try again.");
  }
  if (is(static_cast<const inf::ContextOverflowError*>(nullptr))) {
    return failed("the audio is too long for the model", "Use shorter audio, or a model that accepts longer input.");
  }
  if (is(static_cast<const inf::ProviderInvalidArgsError*>(nullptr))) {
    return failed("the model provider rejected the request",
                  "Check the audio and the converter's model settings, then try again.");
  }
  // Both the kind and the start of the message must match. The message is optional, so it is
  // tested before it is read; another error of this kind goes on to the checks below.
  if (is(static_cast<const inf::MissingOutputItemError*>(nullptr)) && error.message() &&
      error.message()->starts_with(REPLY_CUT_OFF)) {
    // The model stopped at its token limit: said as the captioners say it, without the provider's words.
    return std::make_unique<ex::MediaResultOperationError>(ex::MediaResultOperationError::_from_message(
        std::string(REPLY_CUT_OFF) + ". " + std::string(CUT_OFF_NEXT_STEP), info));
  }
  if (is(static_cast<const inf::OperationUnsupportedError*>(nullptr))) {
    // An input the provider does not take at all (a video link to a chat endpoint), refused before sending.
    return failed("the model provider does not accept this input",
                  "Use an audio source, or a model that accepts this kind of input, then try again.");
  }
  // The null test is required, because rethrowing an empty exception_ptr is undefined behaviour.
  if (is(static_cast<const inf::InvokerRuntimeError*>(nullptr)) && error.cause() != nullptr) {
    // The model answered, but not with a usable transcript: a record that fails validation, JSON that
    // does not parse, a list read past its end.
    bool unusable = false;
    bool plain_value_error = false;
    // The cause is rethrown only to learn its type. Nothing leaves this block: a type without a
    // handler of its own reaches the last one, which leaves both flags false.
    try {
      std::rethrow_exception(error.cause());
    } catch (const orva_core::ValidationError&) {
      unusable = true;
    } catch (const Json::parse_error&) {
      unusable = true;
    } catch (const std::out_of_range&) {
      unusable = true;
    } catch (const std::invalid_argument& e) {
      // Compares the exact dynamic type, not the family. A class derived from invalid_argument may
      // stand for a more specific fault, and should not be taken for a credentials problem.
      plain_value_error =
          typeid(e) == typeid(std::invalid_argument) || typeid(e) == typeid(orva_core::OptionValueError);
    } catch (...) {
    }
    if (unusable) {
      return std::make_unique<ex::MediaResultOperationError>(ex::ResultOperationOptions{
          .task = std::string(TRANSCRIPTION_TASK), .next_step = std::string(NO_RESULT_NEXT_STEP), .debug_info = info});
    }
    // A plain value error does not say what was wrong, so it is read as missing credentials only
    // if the client settings confirm it. Otherwise it is reported as unexpected below.
    if (plain_value_error && _google_invoker_without_credentials()) {
      return config_error(std::string(CREDENTIALS_MISSING_PARAMETER), std::string(CREDENTIALS_MISSING_NEXT_STEP));
    }
  }
  // The fallback names the class of the error and adds a fixed detail, so the invoker's own
  // message stays out of the result.
  return std::make_unique<ex::MediaUnexpectedOperationError>(
      ex::UnexpectedErrorOptions{.error_type = std::string(error.class_name()),
                                 .detail = std::string(INVOKER_FAILED_DETAIL),
                                 .component = component,
                                 .next_step = std::string(INVOKER_FAILED_NEXT_STEP),
                                 .debug_info = info});
}

// ---- the conversion road -----------------------------------------------------------------------------

std::optional<double> LMBasedAudioToTranscript::_audio_duration(const inf::Attachment& attachment) noexcept {
  // The length is a help to the postprocessors and not a condition for transcribing, so a profile
  // that fails with an exception gives nullopt and the conversion goes on. Video is asked too,
  // because its sound is transcribed in the same way; other profiles give nullopt.
  try {
    const auto profile = utils::profile_media(attachment, true);
    if (const auto* audio = dynamic_cast<const utils::AudioMediaProfile*>(profile.get())) {
      return audio->duration_seconds();
    }
    if (const auto* video = dynamic_cast<const utils::VideoMediaProfile*>(profile.get())) {
      return video->duration_seconds();
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): unknown length, the general rules apply
  }
  return std::nullopt;
}

// Runs one whole conversion. Source and kwargs are taken by value, because a coroutine can outlive
// the caller's arguments once it has been suspended.
orva_core::Task<Segments> LMBasedAudioToTranscript::_convert(ConverterSource audio_source, orva_core::Kwargs kwargs) {
  const auto log = _logger();
  log->debug("Starting LM-based audio transcription. audio_source=%s",
             std::holds_alternative<std::string>(audio_source)
                 ? utils::describe_source(std::get<std::string>(audio_source))
                 : utils::describe_source(std::get<std::vector<std::uint8_t>>(audio_source)));
  // A file read or a libmagic check: off the event loop.
  auto attachment = co_await orva_core::asyncify([&] { return _resolve_audio_attachment(std::move(audio_source)); });
  // This needs the final media type, so it follows the resolving step, and it comes before the
  // profile and the model call so that refused input costs neither.
  _check_invoker_takes(attachment);
  // The steps are copied because the loop below awaits between them; a change to the member in the
  // meantime would otherwise invalidate the iteration.
  const auto steps = postprocessors;
  // The length of the audio sent, for the steps that read it (the default one): from its container's
  // metadata, off the event loop. A link the provider reads itself has none.
  std::optional<double> audio_duration;
  // The container is profiled only if some step wants the length and the bytes are at hand. It has
  // to happen before the request, which takes the attachment by move.
  if (std::any_of(steps.begin(), steps.end(), [](const Postprocessor& p) { return p.wants_audio_duration(); }) &&
      attachment.data.has_value()) {
    audio_duration = co_await orva_core::asyncify([&attachment] { return _audio_duration(attachment); });
  }
  const auto response = co_await _invoke_transcription(std::move(attachment), kwargs);
  Segments segments = _extract_audio_transcripts(response);
  // Each step receives a copy of the segments, so the previous output is still whole if the step
  // returns nothing. With steps A and B, when A returns nothing, B works on the segments that A
  // was given.
  for (const auto& step : steps) {
    auto processed = co_await step(segments, audio_duration);
    // Only a missing result is skipped. An empty list is a valid result and replaces the segments,
    // so a step may remove all of them.
    if (!processed) {
      log->warning(
          "Postprocessor %r returned None but was expected to return transcripts; keeping the previous output "
          "unchanged.",
          step.name());
      continue;
    }
    segments = std::move(*processed);
  }
  log->debug("LM-based audio transcription completed. transcripts_count=%d",
             static_cast<std::int64_t>(segments.size()));
  co_return segments;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based
