/*
 * Turns audio given as raw bytes or a string into timed transcripts through a Whisper-style
 * transcription endpoint. A conversion resolves the source to bytes on the media pool, encodes
 * them as mono FLAC or passes them through unchanged, sends one request, and parses the JSON
 * answer. Audio over the upload limit goes down a ladder of lower-quality encodings until one
 * fits. The constructor checks options and builds the client, so configuration mistakes surface
 * before audio is touched. The size limit is process-wide and atomic; everything else a conversion
 * needs comes from its arguments or the object's settings.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <utility>

#include "../../../../../utils/detail/sndfile_memory.hpp"
#include "../../../../converter_support.hpp"
#include "orva_core/c_handle.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

using orva_core::Json;
using Bytes = std::vector<std::uint8_t>;
using modality_converter::detail::is_truthy;

namespace {

constexpr std::string_view kWhisperBackend = "OpenAI Whisper";

// Shared by every converter in the process. Relaxed loads are enough because the number stands
// alone: no other data is published through it.
std::atomic<std::int64_t> g_max_audio_size{MAX_AUDIO_SIZE};
std::int64_t max_audio_size() {
  return g_max_audio_size.load(std::memory_order_relaxed);
}

// Gives log lines a description of the source in place of the source itself. The variant must hold
// a string or Bytes; std::get throws on anything else.
std::string label_of(const ConverterSource& source) {
  if (const auto* text = std::get_if<std::string>(&source)) return utils::describe_source(*text);
  return utils::describe_source(std::span<const std::uint8_t>(std::get<Bytes>(source)));
}

using utils::detail::decode_mono;
using utils::detail::decode_mono_consuming;
using utils::detail::MonoAudio;

// The ladder over decoded mono samples at `rate`.
Bytes reduce_samples(std::vector<float> samples, int rate, const orva_core::LoggerPtr& logger) {
  // Read once, so every rung and the final error message compare against the same limit even if it
  // is swapped while the ladder runs.
  const std::int64_t limit = max_audio_size();
  std::int64_t size = 0;
  // Rungs are tried in table order and each starts from the samples the previous one left, not
  // from the original signal. Resampling is skipped when the rate already matches, so two
  // neighbouring rungs with the same rate cost one resample. `rate` must be updated with
  // `samples`, or the next resample and the FLAC header would use the wrong rate.
  for (const ReductionRung& rung : REDUCTION_LADDER) {
    if (rung.sample_rate != rate) {
      utils::detail::resample_rate(samples, rate, rung.sample_rate);
      rate = rung.sample_rate;
    }
    // The 16-bit samples are a separate copy made for this rung. The float samples stay as they
    // are for the next one, so rounding does not build up down the ladder.
    const std::vector<std::int16_t> pcm = utils::detail::to_pcm16(samples);
    Bytes encoded = *utils::detail::encode_mono_flac16(pcm, rate);
    size = static_cast<std::int64_t>(encoded.size());
    char megabytes[32];
    // 1048576 is 1024 * 1024, so 26214400 bytes is logged as 25.00 MB.
    std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(size) / 1048576.0);
    logger->debug("Reduced size with {'sample_rate': " + std::to_string(rung.sample_rate) + ", 'channels': " +
                  std::to_string(rung.channels) + ", 'bit_depth': " + std::to_string(rung.bit_depth) +
                  "}: " + megabytes + " MB (SR: " + std::to_string(rung.sample_rate) +
                  "Hz, Ch: " + std::to_string(rung.channels) + ", Depth: " + std::to_string(rung.bit_depth) + "-bit)");
    // The first encoding that fits ends the ladder, and a size exactly equal to the limit counts
    // as fitting.
    if (size <= limit) return encoded;
  }
  // Reached when no rung fits. `size` still holds the last rung's length, so the message reports
  // what the final reduction achieved, not the original size.
  throw operation_failed("the audio is still " + utils::format_size(size) + " after reducing its quality, over the " +
                             utils::format_size(limit) + " upload limit",
                         "Split the audio into shorter files, then try again.",
                         debug_info("process", {.source_kind = "bytes", .details = {{"size_bytes", size}}}));
}

}  // namespace

namespace testing {
// Swaps in the limit and remembers the old one in a single atomic step; the destructor puts it
// back. Nested scopes must end in reverse order of creation, or an outer limit would be restored
// too early. The override affects conversions on all threads while it lives.
ScopedMaxAudioSize::ScopedMaxAudioSize(std::int64_t limit) : previous_(g_max_audio_size.exchange(limit)) {}
ScopedMaxAudioSize::~ScopedMaxAudioSize() {
  g_max_audio_size.store(previous_);
}
}  // namespace testing

// ---- construction -------------------------------------------------------------------------------------

std::shared_ptr<ASRBasedOpenAIAudioToText> ASRBasedOpenAIAudioToText::from_kwargs(const orva_core::Kwargs& kwargs) {
  // Each read passes the WhisperOptions default as its fallback, so defaults are kept in that
  // struct and not repeated here. Value checks are left to the constructor, which makes them apply
  // equally to callers that build WhisperOptions directly.
  orva_core::KwargsReader r(kClassName, parameters(), kwargs);
  WhisperOptions o;
  o.api_key = r.get("api_key", o.api_key);  // none: the client reads OPENAI_API_KEY
  o.model = r.get("model", o.model);
  o.language = r.get("language", o.language);
  o.prompt = modality_converter::detail::read_prompt_arg(r, kwargs);
  o.temperature = r.get("temperature", o.temperature);
  o.timestamp_granularity =
      modality_converter::detail::read_choice_arg(r, "timestamp_granularity", o.timestamp_granularity);
  o.proxy = r.get("proxy", o.proxy);
  o.skip_conversion_for_formats = r.get("skip_conversion_for_formats", o.skip_conversion_for_formats);
  o.base_url = r.get("base_url", o.base_url);
  o.merge_consecutive_duplicates = r.get("merge_consecutive_duplicates", o.merge_consecutive_duplicates);
  r.finish();
  return std::make_shared<ASRBasedOpenAIAudioToText>(std::move(o));
}

ASRBasedOpenAIAudioToText::~ASRBasedOpenAIAudioToText() = default;

// Checks run first, then the client is built, and only then are the options moved into members.
// The client lambda captures `options` by reference, so nothing it reads may be moved out before
// it has run.
ASRBasedOpenAIAudioToText::ASRBasedOpenAIAudioToText(WhisperOptions options) {
  require_choice(kClassName, "timestamp_granularity", options.timestamp_granularity, VALID_TIMESTAMP_GRANULARITIES,
                 debug_info("configure"));
  // Every request names the model, and an endpoint answers a blank one with an error on every request: it is
  // refused here, once, before anything is sent.
  if (orva_core::is_blank(options.model)) {
    throw exceptions::ComponentConfigError({.component = std::string(kClassName),
                                            .parameter = "model",
                                            .next_step = "Pass the model to transcribe with, such as whisper-1.",
                                            .debug_info = debug_info("configure")});
  }
  modality_converter::detail::require_endpoint_url(kClassName, "base_url", options.base_url, debug_info("configure"));
  require_packages({std::string(OPENAI_PACKAGE)}, kWhisperBackend);
  // An OpenAIError raised while the client is built is reported as a configuration error on
  // api_key. The lambda works on a copy of the key and rewrites it only when one was passed; an
  // absent key stays absent so that the client's own lookup applies.
  client = orva_core::guard({orva_core::on<orva_clients::OpenAIError>(
                                [](const auto&, const std::exception_ptr& caught) {
                                  return exceptions::ComponentConfigError(
                                      {.component = std::string(kClassName),
                                       .parameter = "api_key",
                                       .next_step = "Pass api_key, or set the OPENAI_API_KEY environment variable.",
                                       .debug_info = debug_info("configure", {.error = caught})});
                                },
                                orva_core::CauseMode::drop_cause)},
                            [&] {
                              std::optional<std::string> key = options.api_key;
                              if (key) key = modality_converter::detail::openai_client_key(std::move(*key));
                              return std::make_unique<orva_clients::OpenAIClient>(orva_clients::OpenAIClientOptions{
                                  .api_key = std::move(key), .base_url = options.base_url});
                            });
  // True whenever a base_url was passed, whatever its value. It turns on the check for an error
  // body inside an otherwise successful answer.
  _custom_endpoint = options.base_url.has_value();
  model = std::move(options.model);
  language = std::move(options.language);
  prompt = std::move(options.prompt);
  // Tests the member, because options.prompt has already been moved from.
  if (std::holds_alternative<std::string>(prompt)) _warn_deprecated_string_prompt();
  temperature = options.temperature;
  timestamp_granularity = std::move(options.timestamp_granularity);
  proxy = std::move(options.proxy);
  // Format names are lowercased and stripped of dots at both ends, so ".MP3" and "mp3." both
  // become "mp3" and can match the detected format. With no list given, the member gains no
  // entries from here.
  if (options.skip_conversion_for_formats) {
    for (const auto& format : *options.skip_conversion_for_formats) {
      std::string_view name = format;
      std::string lower = orva_core::ascii_lower(name);
      std::string_view trimmed = lower;
      while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
      // `trimmed` is a view into `lower`, which dies at the end of this iteration, so the text has
      // to be copied into the vector here. An entry made only of dots becomes empty and matches
      // nothing, since an empty detected format is not looked up.
      skip_conversion_for_formats.emplace_back(trimmed);
    }
  }
  merge_consecutive_duplicates = options.merge_consecutive_duplicates;
}

// ---- conversion ---------------------------------------------------------------------------------------

orva_core::Task<Transcripts> ASRBasedOpenAIAudioToText::_convert(ConverterSource audio_source,
                                                                 orva_core::Kwargs /*kwargs*/) {
  _logger()->debug("Converting audio source: %s", label_of(audio_source));
  // The prompt is read here, on the caller's executor, where set_prompt_context is called; a fault in it
  // is reported where the request is made, after the audio.
  std::optional<PromptComponents> prompt_parts;
  // Holding the fault instead of throwing lets a bad audio source be reported first. If preparing
  // the audio also fails, that error leaves the coroutine and this one is dropped.
  std::exception_ptr prompt_error;
  try {
    prompt_parts = _prompt_components_for_request();
  } catch (...) {
    prompt_error = std::current_exception();
  }
  // Reading, downloading and encoding can block, so they run on the media pool. Capturing
  // audio_source by reference works because the parameter lives in this coroutine's frame, which
  // stays suspended until the work is done. The source is moved from and must not be used
  // afterwards.
  UploadAudio upload = co_await orva_core::asyncify(orva_core::media_pool(), [this, &audio_source] {
    return _prepare_upload(resolve_source(std::move(audio_source)));
  });
  // Must come before prompt_parts is dereferenced: the optional is filled exactly when no error
  // was stored.
  if (prompt_error) std::rethrow_exception(prompt_error);
  co_return co_await _create_transcription_and_convert(std::move(upload), std::move(*prompt_parts));
}

// Bytes are returned as they are, even when empty. A string is tried as a file path, then base64,
// then a downloadable URL, then a YouTube URL, and the first non-empty result wins. The order
// decides ambiguous input: "abcd" is valid base64, but if a readable audio file has that name, the
// file is used. An empty result counts as no match and falls through to the next kind.
Bytes ASRBasedOpenAIAudioToText::resolve_source(ConverterSource audio_source) const {
  auto logger = _logger();
  if (auto* bytes = std::get_if<Bytes>(&audio_source)) {
    logger->debug("Audio source is bytes data.");
    return std::move(*bytes);
  }
  const std::string& text = std::get<std::string>(audio_source);
  const std::string label = utils::describe_source(text);
  if (auto audio = utils::get_audio_from_file_path(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid audio file path: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_base64(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid base64 encoded audio string: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_downloadable_url(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid downloadable audio URL: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_youtube_url(text, proxy); audio && !audio->empty()) {
    logger->debug("Audio source is a valid YouTube URL: %s", label);
    return std::move(*audio);
  }
  // This call has to throw, since the function has no value to return past this point.
  raise_unresolved_source(text, VALID_SOURCE_WITH_URLS);
}

UploadAudio ASRBasedOpenAIAudioToText::_prepare_upload(Bytes audio) const {
  auto logger = _logger();
  const std::int64_t limit = max_audio_size();
  // The format comes from the bytes, not from a file name, so the skip list is matched against
  // what the detector reports. Undetected formats always take the conversion path.
  const std::optional<std::string> format = utils::detect_audio_format(audio);
  const bool skip = format && !format->empty() &&
                    std::find(skip_conversion_for_formats.begin(), skip_conversion_for_formats.end(), *format) !=
                        skip_conversion_for_formats.end();
  if (skip) {
    logger->debug("Skipping audio conversion for format: %s", *format);
    const auto size = static_cast<std::int64_t>(audio.size());
    // Skipped formats are sent untouched, so oversized audio is refused here and not reduced. A
    // size equal to the limit passes.
    if (size > limit) {
      logger->debug("Audio file size %d bytes exceeds the maximum allowed size: %d bytes", size, limit);
      throw operation_failed(
          "the audio is " + utils::format_size(size) + ", over the " + utils::format_size(limit) + " upload limit",
          "Use a smaller file, or remove its format from skip_conversion_for_formats so the audio can be reduced.",
          debug_info("validate", {.source_kind = "bytes", .details = {{"size_bytes", size}}}));
    }
    // A format missing from the table gets a type built from its name: "xyz" would be sent as
    // audio.xyz with type audio/xyz.
    const auto mime = AUDIO_FORMAT_TO_MIME_TYPE.get(*format);
    UploadAudio upload{"audio." + *format, std::move(audio), mime ? std::string(*mime) : "audio/" + *format};
    logger->debug("Transcribing audio file: %s", upload.filename);
    return upload;
  }

  logger->debug("Converting audio to mono FLAC format");
  utils::detail::MeasuredFlac flac;
  try {
    // The 24-bit FLAC is kept only while it fits the limit; past it, its length is only counted.
    flac = utils::detail::convert_audio_to_mono_flac_up_to(audio, limit);
  } catch (const utils::AudioCodecError&) {
    // Only codec errors are translated, with the original attached as the cause; anything else
    // passes through unchanged. `audio` is still intact here because the conversion has not
    // consumed it.
    auto error = flac_conversion_error(audio, std::current_exception());
    orva_core::raise_from(*error, std::current_exception());
  }
  // Missing bytes mean the FLAC went over the limit; flac.size still carries its full length for
  // the log.
  if (!flac.bytes) {
    logger->debug("Audio file size %d bytes exceeds the maximum allowed size: %d bytes", flac.size, limit);
    // Checked on this branch only, so audio that already fits can be sent without these packages.
    require_packages({std::string(SOUNDFILE_PACKAGE), std::string(RESAMPLER_PACKAGE)}, kWhisperBackend);
    // The ladder resamples the whole signal: the source is decoded once more, its pages given back as its
    // samples are read, and freed before the ladder.
    MonoAudio mono = decode_mono_consuming(audio);
    // Swapping with an empty temporary releases the buffer at once, whereas clear() would keep its
    // capacity. It must follow the decode, which reads from `audio`, and precede the ladder, which
    // holds the samples and their encodings in memory.
    Bytes().swap(audio);
    flac.bytes = reduce_samples(std::move(mono.samples), mono.sample_rate, logger);
  }
  UploadAudio upload{"audio.flac", std::move(*flac.bytes), "audio/flac"};
  logger->debug("Transcribing audio file: %s", upload.filename);
  return upload;
}

// Runs the same ladder on bytes the caller still owns, hence the non-consuming decode. It does not
// test whether the input already fits: the audio is re-encoded at the first rung at least.
Bytes ASRBasedOpenAIAudioToText::_reduce_file_size(std::span<const std::uint8_t> audio_bytes) const {
  require_packages({std::string(SOUNDFILE_PACKAGE), std::string(RESAMPLER_PACKAGE)}, kWhisperBackend);
  MonoAudio mono = decode_mono(audio_bytes);
  return reduce_samples(std::move(mono.samples), mono.sample_rate, _logger());
}

orva_core::Task<Transcripts> ASRBasedOpenAIAudioToText::_create_transcription_and_convert(
    UploadAudio audio_file, PromptComponents prompt_parts) {
  // Joins the non-empty prompt parts with a blank line: "A" and "B" give "A\n\nB", while "" and
  // "B" give "B". With both empty it stays unset, so the request carries no prompt instead of an
  // empty one.
  std::optional<std::string> joined;
  for (const std::string* part : {&prompt_parts.first, &prompt_parts.second}) {
    if (part->empty()) continue;
    joined = joined ? *joined + "\n\n" + *part : *part;
  }
  // The GPT-4o transcription models answer in "json" only (text without segments or timestamps); the
  // verbose form with its granularities is what every other model is asked for.
  const bool plain_json = _answers_plain_json(model);
  // The file content is a view into audio_file.bytes, not a copy. audio_file is a by-value
  // parameter kept in the coroutine frame, so the view stays valid across the co_await below; it
  // must not be moved or resized before then.
  const orva_clients::TranscriptionRequest request{
      .model = model,
      .file = {audio_file.filename,
               std::string_view(reinterpret_cast<const char*>(audio_file.bytes.data()), audio_file.bytes.size()),
               audio_file.mime_type},
      .language = language,
      .prompt = joined,
      .response_format = plain_json ? "json" : "verbose_json",
      .temperature = temperature,
      .timestamp_granularities =
          plain_json ? std::vector<std::string>{} : std::vector<std::string>{timestamp_granularity}};
  Json response;
  std::exception_ptr failure;
  try {
    response = co_await client->create_transcription_async(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // Failures are sorted by rethrowing the stored exception. The catch-all swallows other types so
  // they reach translate_openai_error, and it does not intercept invalid_result, because sibling
  // handlers do not catch each other's throws. A failure without a translation is rethrown as it
  // came.
  if (failure) {
    // A body that is no JSON at all is no verbose_json answer.
    try {
      std::rethrow_exception(failure);
    } catch (const orva_clients::APIResponseValidationError&) {
      throw invalid_result(BAD_RESPONSE_NEXT_STEP, failure);
    } catch (...) {
    }
    if (auto error = translate_openai_error(failure, class_name())) error->raise();
    std::rethrow_exception(failure);
  }
  // A custom endpoint can answer successfully with an error object in the body. This has to run
  // before the transcript check, which would otherwise report such a body as an invalid result. An
  // "error" of null is treated as absent.
  if (_custom_endpoint && is_truthy(_get_val(response, "error"))) {
    throw operation_failed("the transcription endpoint returned an error",
                           "Check the custom Whisper endpoint, then try again.",
                           debug_info("provider_call", {.source_kind = "bytes"}));
  }
  // Used for the log line alone: 3 segments and 20 words are reported as 23.
  std::size_t count = 0;
  for (const char* key : {"segments", "words"}) {
    const Json v = _get_val(response, key);
    if (v.is_array()) count += v.size();
  }
  _logger()->debug("Received transcription response with %d segments/words", count);
  // Asks whether a field is present, not whether it has content. {"text": ""} passes and yields an
  // empty transcript, while {} is rejected.
  if (!_has_transcript_field(response)) throw invalid_result();
  Transcripts parsed;
  try {
    parsed = _parse_openai_whisper_response(response);
  } catch (const orva_core::ValidationError&) {
    throw invalid_result(BAD_RESPONSE_NEXT_STEP, std::current_exception());
  }
  co_return parsed;
}

// Matches a family name exactly or followed by a hyphen, ignoring case. "GPT-4o-Transcribe" and
// "gpt-4o-transcribe-x" match; "gpt-4o-transcriber" does not, so it is asked for verbose_json.
bool ASRBasedOpenAIAudioToText::_answers_plain_json(std::string_view model) {
  const std::string name = orva_core::ascii_lower(model);
  for (const std::string_view family : {"gpt-4o-transcribe", "gpt-4o-mini-transcribe"}) {
    if (name == family || (name.starts_with(family) && name[family.size()] == '-')) return true;
  }
  return false;
}

// ---- response parsing ---------------------------------------------------------------------------------

Json ASRBasedOpenAIAudioToText::_get_val(const Json& obj, std::string_view key, Json fallback) {
  // A missing key, a null value and a non-object `obj` all give the fallback, so callers need not
  // tell them apart. The result is a copy, independent of `obj`.
  if (obj.is_object()) {
    const auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) return *it;
  }
  return fallback;
}

bool ASRBasedOpenAIAudioToText::_has_transcript_field(const Json& response) const {
  for (const char* key : {"text", "segments", "words", "audio_transcripts"}) {
    if (!_get_val(response, key).is_null()) return true;
  }
  return false;
}

bool ASRBasedOpenAIAudioToText::_has_transcript_field(const orva_inference::LMOutput& /*response*/) const {
  // A language-model output always has its text field (perhaps empty), which is a transcript field.
  return true;
}

// The response serves as both the structured data and the outer source of fallback text.
Transcripts ASRBasedOpenAIAudioToText::_parse_openai_whisper_response(const Json& response) const {
  return parse_structured(response, response);
}

// Without structured output, the whole text becomes one transcript with zero times and no
// language. Otherwise the plain text is passed along as a fallback for structured data that has no
// usable text of its own.
Transcripts ASRBasedOpenAIAudioToText::_parse_openai_whisper_response(const orva_inference::LMOutput& response) const {
  if (!is_truthy(response.structured_output)) {
    return {AudioTranscript{.text = response.text, .start_time = 0.0, .end_time = 0.0}};
  }
  return parse_structured(response.structured_output, Json{{"text", response.text}});
}

// Tries four shapes in order: ready-made audio_transcripts, segments, words, then plain text.
Transcripts ASRBasedOpenAIAudioToText::parse_structured(const Json& structured, const Json& outer) const {
  const Json ready = _get_val(structured, "audio_transcripts");
  // Any array is final here, even an empty one, which returns no transcripts without trying the
  // other fields. Its items are validated as they stand, so the response-level language is not
  // applied to them.
  if (ready.is_array()) {
    Transcripts result;
    result.reserve(ready.size());
    for (const auto& item : ready) result.push_back(AudioTranscript::model_validate(item));
    return merge_consecutive_duplicates ? _merge_duplicate_transcripts(std::move(result)) : result;
  }
  const std::optional<std::string> lang_id = _to_iso(_get_val(structured, "language"));
  const Json segments = _get_val(structured, "segments");
  const Json words = _get_val(structured, "words");
  Transcripts transcripts = _parse_items(segments, lang_id, "text");
  // Words are a substitute for segments, not an addition; using both would repeat the same speech.
  if (transcripts.empty() && is_truthy(words)) transcripts = _parse_items(words, lang_id, "word");
  if (!transcripts.empty()) {
    return merge_consecutive_duplicates ? _merge_duplicate_transcripts(std::move(transcripts)) : transcripts;
  }
  // Falls back from the structured text to the outer text and then to "", so this path returns
  // exactly one transcript. Its times are 0.0 because plain text carries no timing.
  Json text = _get_val(structured, "text");
  if (!is_truthy(text)) text = _get_val(outer, "text");
  if (!is_truthy(text)) text = "";
  Json fallback{{"text", text}, {"start_time", 0.0}, {"end_time", 0.0}};
  if (lang_id) fallback["lang_id"] = *lang_id;
  return {AudioTranscript::model_validate(fallback)};
}

// Segments and words differ only in the key that holds their text. A word item {"word": "hi",
// "start": 1.2, "end": 1.5} becomes text "hi" from 1.2 to 1.5, tagged with the response's
// language. Absent or null fields take "" or 0.0; a value that fails validation throws and ends
// the whole parse.
Transcripts ASRBasedOpenAIAudioToText::_parse_items(const Json& items, const std::optional<std::string>& lang_id,
                                                    std::string_view text_key) const {
  Transcripts out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const auto& item : items) {
    Json fields{{"text", _get_val(item, text_key, "")},
                {"start_time", _get_val(item, "start", 0.0)},
                {"end_time", _get_val(item, "end", 0.0)}};
    fields["lang_id"] = lang_id ? Json(*lang_id) : Json(nullptr);
    out.push_back(AudioTranscript::model_validate(fields));
  }
  return out;
}

// The package is required only once a language has been reported, so answers without one do not
// need it. An unrecognised name is logged and gives no code, which leaves the transcript without a
// language instead of failing the conversion.
std::optional<std::string> ASRBasedOpenAIAudioToText::_to_iso(const Json& lang) const {
  if (!is_truthy(lang)) return std::nullopt;
  require_packages({std::string(LANGUAGE_TAGS_PACKAGE)}, "audio language detection");
  const std::string name = lang.is_string() ? lang.get<std::string>() : orva_core::py_str(lang);
  auto code = utils::detail::language_name_to_code(name);
  if (!code) _logger()->debug("Failed to convert language '%s' to ISO 639-1 code", name);
  return code;
}

// Folds runs of neighbours whose text is equal after stripping whitespace. "Hi" 0-1, " Hi " 1-2,
// "Bye" 2-3 becomes "Hi" 0-2, "Bye" 2-3, keeping the first item's text and start. Repeats that are
// not adjacent stay, so A, B, A remains three items.
Transcripts ASRBasedOpenAIAudioToText::_merge_duplicate_transcripts(Transcripts transcripts) {
  // front() below is undefined on an empty vector.
  if (transcripts.empty()) return transcripts;
  Transcripts merged;
  AudioTranscript current = std::move(transcripts.front());
  for (std::size_t i = 1; i < transcripts.size(); ++i) {
    AudioTranscript& next = transcripts[i];
    if (orva_core::strip(current.text) == orva_core::strip(next.text)) {
      // Taking the maximum keeps an overlapping item from shortening the run: 0-5 followed by 1-3
      // still ends at 5.
      current.end_time = std::max(current.end_time, next.end_time);
      // The first non-empty language in a run is kept; later ones do not replace it.
      if (!current.lang_id || current.lang_id->empty()) current.lang_id = next.lang_id;
    } else {
      merged.push_back(std::move(current));
      current = std::move(next);
    }
  }
  // The loop stores a run only when a different text follows, so the last run has to be added
  // here.
  merged.push_back(std::move(current));
  return merged;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
