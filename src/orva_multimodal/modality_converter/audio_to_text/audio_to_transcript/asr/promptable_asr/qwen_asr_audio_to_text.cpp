/*
 * Transcribes audio by sending it as a data URI to a chat completion endpoint and cutting the
 * tagged reply into language, text and timed words. _convert turns the source into bytes,
 * _transcribe encodes them, adds the prompt parts, sends the request and checks the reply, and
 * _parse_qwen_response builds the transcripts. Words are returned one by one or merged into
 * segments by the silence between them; a reply without timed words becomes a single transcript.
 * Work that would block is handed to asyncify and awaited, so references to the coroutine's own
 * variables stay valid meanwhile.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"

#include <charconv>
#include <limits>

#include "../../../../../utils/detail/pcre.hpp"
#include "../../../../converter_support.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

using orva_core::Json;
using namespace exceptions;

namespace {

// Times are ASCII digits; the word runs to the next "<" byte, so the pattern works on bytes (a reply with
// ill-formed UTF-8 is read like any other).
const utils::detail::Pattern& word_pattern() {
  // Built on the first call and shared by all later ones, so the pattern is not compiled again for
  // each reply.
  static const utils::detail::Pattern pattern(WORD_TIMESTAMP_PATTERN);
  return pattern;
}

// A marker's seconds; a number too long for a double reads as infinity.
double seconds(std::string_view digits) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars gives the same code for a number too large and one too small and leaves value
  // untouched, so the digits have to decide. A "1" followed by 400 zeros gives infinity; "0."
  // followed by 400 zeros and a 1 gives 0.0.
  if (ec == std::errc::result_out_of_range) {
    // Too large when the whole part has a non-zero digit; otherwise too small (underflow).
    const std::string_view whole = digits.substr(0, digits.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : std::numeric_limits<double>::infinity();
  }
  (void)end;
  return value;
}

// The section ends at the text tag, else at the timestamps tag, else at the end of the reply. No
// language tag gives nullopt, while a tag with nothing behind it gives an empty view. The view
// points into raw_text, which must outlive it.
std::optional<std::string_view> language_section(std::string_view raw_text) {
  const std::size_t tag = raw_text.find(TAG_LANGUAGE);
  if (tag == std::string_view::npos) return std::nullopt;
  std::string_view after = raw_text.substr(tag + TAG_LANGUAGE.size());
  std::size_t end = after.find(TAG_TEXT);
  if (end == std::string_view::npos) end = after.find(TAG_TIMESTAMPS);
  return orva_core::strip(after.substr(0, end));
}

// Without a text tag the whole reply is the text. With one, the timestamps tag is searched for
// behind it, and a reply that lacks that tag is taken to its end.
std::string extract_text(std::string_view raw_text) {
  const std::size_t tag = raw_text.find(TAG_TEXT);
  if (tag == std::string_view::npos) return std::string(orva_core::strip(raw_text));
  std::string_view after = raw_text.substr(tag + TAG_TEXT.size());
  return std::string(orva_core::strip(after.substr(0, after.find(TAG_TIMESTAMPS))));
}

// Reads the markers behind the timestamps tag, with group 1 as the start, group 2 as the word and
// group 3 as the end. No tag or no marker gives an empty list, which the parser takes as the sign
// to fall back to the full text.
std::vector<orva_core::AudioTranscript> extract_word_timestamps(std::string_view raw_text,
                                                                const std::optional<std::string>& lang_id) {
  std::vector<orva_core::AudioTranscript> words;
  const std::size_t tag = raw_text.find(TAG_TIMESTAMPS);
  if (tag == std::string_view::npos) return words;
  const std::string_view section = raw_text.substr(tag + TAG_TIMESTAMPS.size());
  const auto& pattern = word_pattern();
  // Sized for this pattern and used again for each match. The offsets read from it hold until the
  // next call of pcre2_match, so the groups are copied into words within the same pass.
  orva_core::Pcre2MatchData md(pcre2_match_data_create_from_pattern(pattern.code(), nullptr));
  if (!md) throw std::bad_alloc();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(section.data());
  PCRE2_SIZE offset = 0;
  // A negative result means no match or a matching error. Both end the loop, and the words found
  // so far are kept.
  while (offset < section.size() &&
         pcre2_match(pattern.code(), subject, section.size(), offset, 0, md.get(), nullptr) >= 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const auto group = [&](int g) { return section.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]); };
    // Moved past the marker before the blank test below, so that skipping a blank word cannot
    // match the same marker again.
    offset = ov[1];
    const std::string_view word = orva_core::strip(group(2));
    if (word.empty()) continue;
    words.push_back({std::string(word), seconds(group(1)), seconds(group(3)), lang_id});
  }
  return words;
}

// Merges neighbouring words until the silence between them reaches the threshold. With a threshold
// of 0.5, words at 0.0-1.0, 1.3-1.4 and 2.0-2.5 have gaps of 0.3 and 0.6, which gives two
// segments, 0.0-1.4 and 2.0-2.5. A gap equal to the threshold splits.
std::vector<orva_core::AudioTranscript> group_words_by_gap(std::vector<orva_core::AudioTranscript> words,
                                                           const std::optional<std::string>& lang_id,
                                                           double segment_gap_threshold,
                                                           const orva_core::LoggerPtr& logger) {
  // The first group is built from words.front(), which needs at least one word.
  if (words.empty()) return words;
  std::vector<orva_core::AudioTranscript> segments;
  orva_core::AudioTranscript group{words.front().text, words.front().start_time, words.front().end_time, lang_id};
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto& word = words[i];
    // group.end_time is the end of the word added last. A word that starts before that end gives a
    // negative gap and joins the group under a threshold of zero or more.
    const double gap = word.start_time - group.end_time;
    if (gap >= segment_gap_threshold) {
      segments.push_back(std::move(group));
      group = {std::move(word.text), word.start_time, word.end_time, lang_id};
      continue;
    }
    group.text += ' ';
    group.text += word.text;
    group.end_time = word.end_time;
  }
  // The loop stores a group when the next one begins, so the last group is still open here and has
  // to be added.
  segments.push_back(std::move(group));
  logger->debug("Grouped %d words into %d segment(s) with gap threshold %.2fs", words.size(), segments.size(),
                segment_gap_threshold);
  return segments;
}

// Characters of UTF-8 text (code points; a stray byte counts as one).
std::size_t char_count(std::string_view text) {
  return orva_core::utf8::count(text);
}

}  // namespace

// Each option is read with its current value in o as the default, so a parameter left out keeps
// the default of QwenAsrOptions. Checks of the values are left to the constructor, which direct
// callers go through as well.
std::shared_ptr<ASRBasedQwenAudioToText> ASRBasedQwenAudioToText::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  QwenAsrOptions o;
  o.api_key = r.get("api_key", o.api_key);
  o.model = r.get("model", o.model);
  o.base_url = r.get("base_url", o.base_url);
  // The prompt may come as an object, read as a PromptBuilder, or as text. When neither is given,
  // o.prompt is left as it is.
  if (kwargs.is_object("prompt")) {
    o.prompt = std::shared_ptr<const orva_inference::PromptBuilder>(
        r.object<orva_inference::PromptBuilder>("prompt", "PromptBuilder"));
  } else if (auto text = r.get<std::optional<std::string>>("prompt", std::nullopt)) {
    o.prompt = std::move(*text);
  }
  o.align_text = r.get("align_text", o.align_text);
  o.temperature = r.get("temperature", o.temperature);
  o.max_tokens = r.get("max_tokens", o.max_tokens);
  o.timestamp_granularity =
      modality_converter::detail::read_choice_arg(r, "timestamp_granularity", o.timestamp_granularity);
  o.segment_gap_threshold = r.get("segment_gap_threshold", o.segment_gap_threshold);
  o.proxy = r.get("proxy", o.proxy);
  o.timeout = r.get("timeout", o.timeout);
  r.finish();
  return std::make_shared<ASRBasedQwenAudioToText>(std::move(o));
}

ASRBasedQwenAudioToText::~ASRBasedQwenAudioToText() = default;

// The options are checked before the client is built, so a bad value throws without one. Building
// the client moves the key and the URL out of options, so neither may be read from it afterwards.
ASRBasedQwenAudioToText::ASRBasedQwenAudioToText(QwenAsrOptions options) {
  require_choice(class_name(), "timestamp_granularity", options.timestamp_granularity, VALID_TIMESTAMP_GRANULARITIES,
                 debug_info("configure"));
  // NaN, 0 or less would otherwise reach the client as no limit of its own; infinity is no limit either.
  const double timeout = modality_converter::detail::require_time_limit(
      class_name(), "timeout", options.timeout,
      "Pass " + std::string(orva_core::TIME_LIMIT_RULE) + ", for example " +
          orva_core::format_g(DEFAULT_REQUEST_TIMEOUT) + ".",
      debug_info("configure"));
  modality_converter::detail::require_endpoint_url(class_name(), "base_url", options.base_url, debug_info("configure"));
  require_packages({std::string(OPENAI_PACKAGE)}, "Qwen ASR");
  client = std::make_unique<orva_clients::OpenAIClient>(orva_clients::OpenAIClientOptions{
      .api_key = modality_converter::detail::openai_client_key(std::move(options.api_key)),
      .base_url = std::move(options.base_url),
      .timeout = orva_core::limit_from_seconds(timeout)});  // 1e300 s: a very long time, never wrapped
  model = std::move(options.model);
  prompt = std::move(options.prompt);
  // Asks for the type and not the content, so an empty string brings the warning too.
  if (std::holds_alternative<std::string>(prompt)) _warn_deprecated_string_prompt();
  align_text = std::move(options.align_text);
  temperature = options.temperature;
  max_tokens = options.max_tokens;
  timestamp_granularity = std::move(options.timestamp_granularity);
  segment_gap_threshold = options.segment_gap_threshold;
  proxy = std::move(options.proxy);
  logger = orva_core::LoggerManager().get_logger(class_name());
}

orva_core::Task<Transcripts> ASRBasedQwenAudioToText::_convert(ConverterSource audio_source, orva_core::Kwargs) {
  logger->debug("Converting audio source: %s",
                std::visit([](const auto& s) { return utils::describe_source(s); }, audio_source));
  std::vector<std::uint8_t> audio_bytes;
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
    const std::string mime = co_await orva_core::asyncify([bytes] { return orva_inference::sniff_mime_type(*bytes); });
    // Bytes of an unknown type are let through, since the sniffer not knowing them does not show
    // that they are no audio. A type that is known and is neither audio nor video is refused
    // before anything is sent.
    if (mime != UNKNOWN_MIME_TYPE && !mime.starts_with("audio/") && !mime.starts_with("video/")) {
      throw MediaInputUnsupportedError(
          {.mime_type = mime,
           .supported_mime_types = {"audio/*"},
           .debug_info = debug_info("sniff", {.source_kind = "bytes", .details = {{"size_bytes", bytes->size()}}})});
    }
    audio_bytes = std::move(*bytes);
  } else {
    // Reading a file, decoding base64 and downloading are blocking: off the event loop.
    const utils::ParsedSource source(std::get<std::string>(std::move(audio_source)));
    audio_bytes = co_await orva_core::asyncify([this, &source] {
      try {
        return utils::resolve_audio_source(source, proxy);  // the text shared, not copied
      } catch (const std::invalid_argument&) {
        // Only std::invalid_argument is turned into the error about an unusable source. Other
        // exceptions, for instance from a download, leave the lambda unchanged.
        raise_unresolved_source(source.text(), VALID_SOURCE_WITH_URLS);
      }
    });
  }
  co_return co_await _transcribe(std::move(audio_bytes));
}

// The MIME type comes from the detected format if the table lists it, else from sniffing, else it
// is DEFAULT_MIME_TYPE.
std::string ASRBasedQwenAudioToText::_build_audio_data_uri(std::span<const std::uint8_t> audio_bytes) const {
  std::string mime(DEFAULT_MIME_TYPE);
  const auto format = utils::detect_audio_format(audio_bytes);
  const auto listed =
      format && !format->empty() ? AudioFormatConstants::FORMAT_TO_MIME_TYPE.get(*format) : std::nullopt;
  if (listed) {
    mime = *listed;
  } else {
    // A container the table does not list (AIFF, a video, ...) keeps the type libmagic finds, when that is
    // an audio or video type: labelling it WAV would misdescribe it to the server.
    std::string sniffed = orva_inference::sniff_mime_type(audio_bytes);
    if (sniffed.starts_with("audio/") || sniffed.starts_with("video/")) mime = std::move(sniffed);
  }
  const std::string prefix = "data:" + mime + ";base64,";
  // The string gets its full size at once and the base64 is written straight behind the prefix,
  // which avoids a second copy of the audio. For audio/mpeg the prefix has 23 characters, so 3
  // bytes of audio give a URI of 27.
  std::string uri(prefix.size() + orva_core::base64_length(audio_bytes.size()), '\0');
  std::copy(prefix.begin(), prefix.end(), uri.begin());
  orva_core::base64_encode_into(audio_bytes, uri.data() + prefix.size());
  return uri;
}

orva_core::Task<Transcripts> ASRBasedQwenAudioToText::_transcribe(std::vector<std::uint8_t> audio_bytes) {
  std::string data_uri =
      co_await orva_core::asyncify([this, &audio_bytes] { return _build_audio_data_uri(audio_bytes); });
  audio_bytes = {};  // the data URI holds the audio from here on
  logger->debug("Sending audio to Qwen3-ASR endpoint (model=%s)", model);
  // Throws when a prompt variable still has no value, which stops the request before it is sent.
  const auto [system_text, user_text] = _prompt_components_for_request();
  std::string resolved;
  // The system part comes first, and the blank line is added only between two parts that both have
  // text. "A" and "B" give "A\n\nB"; an empty system part and "B" give "B".
  for (const std::string* part : {&system_text, &user_text}) {
    if (part->empty()) continue;
    if (!resolved.empty()) resolved += "\n\n";
    resolved += *part;
  }
  Json content = Json::array();
  if (!resolved.empty()) content.push_back({{"type", "text"}, {"text", std::move(resolved)}});
  content.push_back({{"type", "audio_url"}, {"audio_url", {{"url", std::move(data_uri)}}}});
  Json extra_body = Json::object();
  // The prompt and the audio travel in extra_body. The messages field of the request below holds
  // just a fixed sentence, so a change to what the model receives belongs here.
  extra_body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  if (align_text && !align_text->empty()) extra_body["align_text"] = *align_text;

  orva_clients::ChatCompletionRequest request;
  request.model = model;
  request.messages = Json::array({Json{{"role", "user"}, {"content", "audio transcription request"}}});
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  request.extra_body = std::move(extra_body);
  Json reply;
  // The exception is kept and dealt with once the handler has ended. One that
  // translate_openai_error recognises is raised in its translated form; any other is rethrown as
  // it came.
  std::exception_ptr failure;
  try {
    reply = co_await client->create_chat_completion_async(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (auto translated = translate_openai_error(failure, class_name())) translated->raise();
    std::rethrow_exception(failure);
  }

  // A reply that is not an object gets end() here, so the test below covers it together with a
  // missing, empty or wrongly typed list.
  const auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw invalid_result("Check that the endpoint serves a Qwen3-ASR model, then try again.");
  }
  const Json& choice = choices->front();
  // Stays null unless the first choice has a message object with text content. Further choices are
  // not read.
  const Json* text = nullptr;
  if (choice.is_object()) {
    const auto message = choice.find("message");
    if (message != choice.end() && message->is_object()) {
      const auto content_it = message->find("content");
      if (content_it != message->end() && content_it->is_string()) text = &*content_it;
    }
  }
  // This test also ensures that choice is an object, which the search for finish_reason relies on.
  // A blank reply gets the general error even if it was cut off by length.
  if (text == nullptr || orva_core::is_blank(text->get_ref<const std::string&>())) throw invalid_result();
  // A reply cut off at the token limit is refused although it holds text, since its transcript
  // would be incomplete.
  if (const auto reason = choice.find("finish_reason"); reason != choice.end() && *reason == "length") {
    throw invalid_result("Increase max_tokens, or use shorter audio.");
  }
  // Refers into reply, which lives until the coroutine has parsed the text.
  const std::string& raw_text = text->get_ref<const std::string&>();
  logger->debug("Raw response received (%d chars)", char_count(raw_text));
  co_return _parse_qwen_response(raw_text);
}

// The language is read first because each word carries it.
Transcripts ASRBasedQwenAudioToText::_parse_qwen_response(std::string_view raw_text) const {
  const auto lang_id = _extract_language(raw_text);
  std::string text = _extract_text(raw_text);
  Transcripts words = _extract_word_timestamps(raw_text, lang_id);
  if (words.empty()) {
    logger->warning(
        "No word timestamps found in Qwen3-ASR response; falling back to full text. The model may have returned an "
        "unexpected format.");
    // Without timed words the start and end are both 0.0, so these times say nothing about the
    // audio. This return comes before the granularity test, so it holds for segments as well.
    return {orva_core::AudioTranscript{std::move(text), 0.0, 0.0, lang_id}};
  }
  if (timestamp_granularity == "segment") return _group_words_by_gap(std::move(words), lang_id);
  return words;
}

// nullopt stands for a missing tag, an empty name and a name without a known code alike.
std::optional<std::string> ASRBasedQwenAudioToText::_extract_language(std::string_view raw_text) const {
  const auto name = language_section(raw_text);
  if (!name) return std::nullopt;
  return _to_iso(*name);
}

std::string ASRBasedQwenAudioToText::_extract_text(std::string_view raw_text) {
  return extract_text(raw_text);
}

Transcripts ASRBasedQwenAudioToText::_extract_word_timestamps(std::string_view raw_text,
                                                              const std::optional<std::string>& lang_id) {
  return extract_word_timestamps(raw_text, lang_id);
}

Transcripts ASRBasedQwenAudioToText::_group_words_by_gap(Transcripts words,
                                                         const std::optional<std::string>& lang_id) const {
  return group_words_by_gap(std::move(words), lang_id, segment_gap_threshold, logger);
}

// The language package is asked for only once there is a name to convert, so a reply without a
// language works without it. An unknown name is logged and leaves the transcripts without a
// language; it does not fail the conversion.
std::optional<std::string> ASRBasedQwenAudioToText::_to_iso(std::optional<std::string_view> lang) const {
  if (!lang || lang->empty()) return std::nullopt;
  require_packages({std::string(LANGUAGE_TAGS_PACKAGE)}, "audio language detection");
  auto code = utils::detail::language_name_to_code(*lang);
  if (!code) logger->debug("Failed to convert language '%s' to ISO 639-1 code", std::string(*lang));
  return code;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
