/*
 * Drives a speech-to-text converter against a test chat server and checks both directions of the
 * exchange: the request body it sends, and the transcript segments or typed errors it makes from
 * the answer. The shared fixture holds the server and a WAV clip; a test sets or scripts a reply,
 * runs a conversion to its end, then reads what the server recorded. A reply has to be in place
 * before the conversion asks for it. Reply parsing and the building of the data URI are also
 * called directly, with no request involved.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include "orva_core/base64.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/openai_server.hpp"

namespace qwen = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;
namespace ex = orva_multimodal::exceptions;
using orva_core::AudioTranscript;
using orva_core::Json;
using qwen::ASRBasedQwenAudioToText;

namespace {

// Two timed words, 0.0 to 0.5 and 0.5 to 1.0. The gap between them is zero, so segment mode joins
// them into one result from 0.0 to 1.0, while word mode yields two.
constexpr const char* kDocumented =
    "<|language|>English<|text|>Hello world.<|timestamps|><|0.0|>Hello<|0.5|> <|0.5|>world.<|1.0|>";

// GoogleTest builds a new fixture object for each test, so scripted replies, recorded requests and
// a replaced clip do not carry over to the next one.
class QwenAsr : public orva_test::AsyncTest {
 protected:
  // Uses the key the server accepts and a limit of five seconds, far below the default of 120, so
  // a stalled conversion fails early. Tests change single fields of the returned copy.
  qwen::QwenAsrOptions options() {
    return {.api_key = orva_test::OpenAITestServer::kApiKey, .base_url = api_.base_url() + "/v1", .timeout = 5};
  }
  // Needs at least one recorded request, because back() has no element to return otherwise.
  Json last_body() { return api_.chat_bodies().back(); }
  // Takes the last content part, since a prompt goes in front of the audio as a text part of its
  // own. With or without a prompt, the audio is therefore at the end.
  static std::string audio_url(const Json& body) {
    return body["messages"][0]["content"].back()["audio_url"]["url"].get<std::string>();
  }

  orva_test::OpenAITestServer api_;
  media_fixtures::Bytes wav_ = media_fixtures::make_wav(1600);
};

TEST_F(QwenAsr, DefaultsAndConstructionChecks) {
  ASRBasedQwenAudioToText defaults;
  EXPECT_EQ(defaults.model, "Qwen/Qwen3-ASR-1.7B");
  EXPECT_EQ(defaults.temperature, 0.01);
  EXPECT_EQ(defaults.max_tokens, 1024);
  EXPECT_EQ(defaults.timestamp_granularity, "segment");
  EXPECT_EQ(defaults.segment_gap_threshold, 2.0);
  // The option is given as a number of seconds and held by the client as a duration, so the
  // default compares equal to 120 seconds.
  EXPECT_EQ(defaults.client->options().timeout, std::chrono::seconds(120));
  // A time-out too large to count is a very long time, never a wrapped one.
  EXPECT_EQ(ASRBasedQwenAudioToText({.timeout = 1e300}).client->options().timeout, orva_core::LONGEST_TIME_LIMIT);
  EXPECT_EQ(defaults.client->base_url(), "http://localhost:8000/v1");
  // Passes when neither option is set; one of them being set is enough to fail it.
  EXPECT_FALSE(defaults.align_text || defaults.proxy);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults.prompt));

  // The names must match exactly: "Word" differs from the valid "word" just by its capital,
  // "segments" from "segment" by its plural.
  for (const char* bad : {"Word", "segments"}) {
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>(
        [&] { ASRBasedQwenAudioToText c({.timestamp_granularity = bad}); });
    EXPECT_EQ(std::string(e.what()),
              "ASRBasedQwenAudioToText needs a valid timestamp_granularity. Use word or segment.");
  }
  // The capture has to exist before the converters are built, as the notice is logged during
  // construction.
  orva_core::testing::LogCapture logs;
  ASRBasedQwenAudioToText with_text({.prompt = std::string("Speaker: {speaker}")});
  ASRBasedQwenAudioToText with_builder(
      {.prompt = std::make_shared<const orva_inference::PromptBuilder>(std::string("sys"), std::nullopt)});
  // Adds one for each record of the deprecation logger. A total of 1 over two constructions means
  // that the text prompt and the builder do not both cause a notice, and that it is not logged
  // twice.
  int notices = 0;
  for (const auto& r : logs.records()) notices += r.logger == "orva.deprecation";
  EXPECT_EQ(notices, 1);
}

TEST_F(QwenAsr, SendsTheAudioInlineAndParsesTheTaggedReply) {
  api_.set_chat_reply(kDocumented);
  ASRBasedQwenAudioToText converter(options());
  wav_ = media_fixtures::make_wav(48000);  // large enough to be spliced into the body whole
  // The call also passes a language, yet the segment below gets "en", which is derived from the
  // "English" tag in the reply.
  const auto segments = run(converter.convert(wav_, {{"language", "ignored"}}));
  // An assertion that ends the test here, because the next line indexes the first segment.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0], (AudioTranscript{"Hello world.", 0.0, 1.0, "en"}));

  const Json body = last_body();
  EXPECT_EQ(body["model"], "Qwen/Qwen3-ASR-1.7B");
  EXPECT_EQ(body["temperature"], 0.01);
  EXPECT_EQ(body["max_tokens"], 1024);
  // An option left unset is missing from the body altogether, not sent as null.
  EXPECT_FALSE(body.contains("align_text"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const Json& content = body["messages"][0]["content"];
  ASSERT_EQ(content.size(), 1u);  // no prompt: the audio part alone
  EXPECT_EQ(content[0]["type"], "audio_url");
  // Compares the whole payload, so a truncated or altered clip would fail even if the prefix were
  // right.
  EXPECT_EQ(audio_url(body), "data:audio/wav;base64," + orva_core::base64_encode(wav_));
}

// The default key "NOKEY" (and the empty key) stand for an endpoint that takes none: nothing is sent as a
// key, not even a placeholder; a real key is sent as a bearer token.
TEST_F(QwenAsr, AnEndpointWithoutAKeyIsSentNone) {
  // The server otherwise answers a wrong key with 401, which would stop the loop before all three
  // headers were recorded.
  api_.accept_any_key();
  api_.set_chat_reply(kDocumented);
  for (const char* key : {"NOKEY", "", "sk-test"}) {
    // Built anew on each pass because the options are moved into the converter.
    auto opts = options();
    opts.api_key = key;
    ASRBasedQwenAudioToText converter(std::move(opts));
    (void)run(converter.convert(wav_));
  }
  // One entry for each request, in the order of the keys above; nullopt means that the request
  // carried no authorization header.
  EXPECT_EQ(api_.authorizations(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Bearer sk-test"}));
}

TEST_F(QwenAsr, PromptPartAndAlignText) {
  // Both halves of the builder contain a variable, so the check below shows that one context fills
  // the two of them.
  auto builder = std::make_shared<const orva_inference::PromptBuilder>(std::string("Domain: {domain}"),
                                                                       std::string("Speaker {speaker}"));
  auto opts = options();
  opts.prompt = builder;
  opts.align_text = "hello world";
  ASRBasedQwenAudioToText converter(opts);
  // Without context the variables are missing: no request is made.
  EXPECT_THROW(run(converter.convert(wav_)), ex::MediaOperationConfigError);
  // Proves that the prompt is resolved before the network is used: a missing variable costs no
  // request.
  EXPECT_EQ(api_.requests(), 0);

  // The same converter is used again, so the failed conversion must leave it usable and a context
  // set later must take effect.
  converter.set_prompt_context(Json{{"domain", "medicine"}, {"speaker", "Ana"}});
  (void)run(converter.convert(wav_));
  Json body = last_body();
  EXPECT_EQ(body["align_text"], "hello world");
  // Two parts, the text first and the audio after it. The two prompt halves are joined by a blank
  // line into a single user part instead of becoming separate messages.
  ASSERT_EQ(body["messages"][0]["content"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"][0], (Json{{"type", "text"}, {"text", "Domain: medicine\n\nSpeaker Ana"}}));

  auto system_only = options();
  system_only.prompt = std::make_shared<const orva_inference::PromptBuilder>(std::string("Be exact."), std::nullopt);
  // An empty string counts as unset here, so the field is left out of the body just as if it had
  // never been given.
  system_only.align_text = "";
  ASRBasedQwenAudioToText second(system_only);
  (void)run(second.convert(wav_));
  body = last_body();
  EXPECT_FALSE(body.contains("align_text"));
  // With one half alone there is no blank line before or after the text.
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Be exact.");
}

// The type is read from the bytes themselves, as the call receives neither a file name nor a
// declared format.
TEST_F(QwenAsr, DataUriTypeFollowsTheContainer) {
  ASRBasedQwenAudioToText converter(options());
  const std::pair<media_fixtures::Bytes, std::string> cases[] = {
      {media_fixtures::make_audio(1600, 16000, 1, SF_FORMAT_FLAC, SF_FORMAT_PCM_16), "audio/flac"},
      {media_fixtures::make_audio(1600, 16000, 1, SF_FORMAT_OGG, SF_FORMAT_VORBIS), "audio/ogg"},
      // Not in the format table: labelled with the type libmagic finds, not as WAV.
      {media_fixtures::make_audio(1600, 16000, 1, SF_FORMAT_AIFF, SF_FORMAT_PCM_16), "audio/x-aiff"},
      // Bytes nothing identifies.
      {media_fixtures::to_bytes(std::string(64, '\x01')), "audio/wav"},
  };
  for (const auto& [bytes, mime] : cases) {
    SCOPED_TRACE(mime);
    // Cuts the URI just before its payload: 5 characters for "data:", the type, then 8 for
    // ";base64,". For "audio/flac", 10 characters long, that makes 23.
    EXPECT_EQ(converter._build_audio_data_uri(bytes).substr(0, 5 + mime.size() + 8), "data:" + mime + ";base64,");
  }
}

TEST_F(QwenAsr, RefusesNonAudioBytesAndUnresolvedTextBeforeAnyRequest) {
  ASRBasedQwenAudioToText converter(options());
  // Carries a PDF header, so the bytes are recognised as a known type that is not audio. That
  // gives the unsupported error, which names the type found.
  const auto pdf =
      media_fixtures::to_bytes("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  const auto unsupported =
      orva_test::expect_throw<ex::MediaInputUnsupportedError>([&] { (void)run(converter.convert(pdf)); });
  EXPECT_NE(std::string(unsupported.what()).find("application/pdf"), std::string::npos);
  // Passed as a string, not as bytes, and it resolves to no audio source. The error must explain
  // which inputs are accepted without echoing this text, which may be private.
  const std::string secret_text = "not audio sk-secret-words";
  const auto invalid =
      orva_test::expect_throw<ex::MediaInputInvalidError>([&] { (void)run(converter.convert(secret_text)); });
  EXPECT_EQ(std::string(invalid.what()).find("secret"), std::string::npos);
  EXPECT_NE(std::string(invalid.what()).find("YouTube URL"), std::string::npos);
  // Covers both refusals above, since the count runs over the whole test.
  EXPECT_EQ(api_.requests(), 0);
}

TEST_F(QwenAsr, RepliesThatCannotBeParsed) {
  struct Case {
    const char* name;
    std::string body;
    const char* next_step;
  };
  // Builds a completion with a single choice. The content is a Json value so that the cases can
  // pass null, a string or an array through the same helper.
  const auto reply = [](const Json& content, const char* finish) {
    return Json{
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}}}}
        .dump();
  };
  const char* kRetry = "Try again, and contact the application owner if it persists.";
  // Each case pairs a reply with the advice its error must give. A blank reply that was also cut
  // gets the retry advice, so missing content takes precedence over the token cap. The last case
  // holds a complete, parsable reply and is still refused, because the finish reason "length"
  // means the transcript may lack its end.
  const Case cases[] = {
      {"no choices", R"({"choices": []})", "Check that the endpoint serves a Qwen3-ASR model, then try again."},
      {"choices missing", R"({"id": "x"})", "Check that the endpoint serves a Qwen3-ASR model, then try again."},
      {"content null", reply(nullptr, "stop"), kRetry},
      {"content blank, cut", reply(" \n ", "length"), kRetry},
      {"content of another type", reply(Json::array({1}), "stop"), kRetry},
      {"cut at the token cap", reply(kDocumented, "length"), "Increase max_tokens, or use shorter audio."},
  };
  ASRBasedQwenAudioToText converter(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted just before the conversion that uses it, with status 200, so the failure comes from
    // reading the body and not from the HTTP status.
    api_.script({.status = 200, .body = c.body});
    const auto e = orva_test::expect_throw<ex::MediaResultOperationError>([&] { (void)run(converter.convert(wav_)); });
    EXPECT_NE(std::string(e.what()).find(c.next_step), std::string::npos) << e.what();
  }
}

TEST_F(QwenAsr, ClientFailuresBecomeTypedErrorsWithoutProviderText) {
  ASRBasedQwenAudioToText converter(options());
  {
    // The server's own key check produces this 401, so no reply is scripted.
    auto bad_key = options();
    bad_key.api_key = "sk-wrong";
    ASRBasedQwenAudioToText refused(bad_key);
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(refused.convert(wav_)); });
    EXPECT_EQ(std::string(e.what()),
              "ASRBasedQwenAudioToText needs a valid api_key. Check the API key for the transcription endpoint and try "
              "again.");
    EXPECT_EQ(e.debug_info["status_code"], 401);
    // The client's exception is not attached as the cause, since its text could bring the
    // provider's message back into logs.
    EXPECT_EQ(e.cause(), nullptr);
  }
  // A 404 is reported as a configuration error on the model parameter. The provider's sentence in
  // this body must not reach the message.
  api_.script({.status = 404, .body = R"({"error": {"message": "model Qwen/x does not exist"}})"});
  const auto missing = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(converter.convert(wav_)); });
  EXPECT_EQ(missing.debug_info["parameter"], "model");
  EXPECT_EQ(std::string(missing.what()).find("does not exist"), std::string::npos);

  // Unlike 401 and 404, a 400 points to no particular setting, so it becomes a general operation
  // failure.
  api_.script({.status = 400});
  const auto rejected =
      orva_test::expect_throw<ex::MediaOperationFailedError>([&] { (void)run(converter.convert(wav_)); });
  EXPECT_NE(std::string(rejected.what()).find("the transcription service rejected the request"), std::string::npos);

  auto quick = options();
  // Kept short because the hanging replies have to be waited out.
  quick.timeout = 0.3;
  ASRBasedQwenAudioToText impatient(quick);
  for (int i = 0; i < 3; ++i) api_.script({.hang = true});  // the first try and the client's two retries
  const auto slow =
      orva_test::expect_throw<ex::MediaOperationTimeoutError>([&] { (void)run(impatient.convert(wav_)); });
  EXPECT_NE(std::string(slow.what()).find("did not respond in time"), std::string::npos);
}

// The reply parser alone, on a converter that never sends anything.
TEST(QwenReply, SegmentsFromTaggedReplies) {
  // The granularity and threshold configure the converter; the reply is parsed by it and compared
  // with the expected segments in full, including the language.
  struct Case {
    const char* name;
    std::string granularity;
    double threshold;
    std::string reply;
    std::vector<AudioTranscript> expected;
  };
  const std::optional<std::string> en = "en";
  // In segment mode a word starts a new group when its start minus the previous end is at least
  // the threshold: 2.5 - 0.5 = 2.0 splits, 2.4 - 0.5 = 1.9 joins. A word that starts early has a
  // negative gap, 1.0 - 6.0 = -5.0, and joins. A group takes its start from its first word and its
  // end from its last, which is how 5.0 to 2.0 arises. Without usable markers, the text becomes
  // one segment from 0.0 to 0.0.
  const Case cases[] = {
      {"documented, grouped", "segment", 2.0, kDocumented, {{"Hello world.", 0.0, 1.0, en}}},
      {"documented, per word", "word", 2.0, kDocumented, {{"Hello", 0.0, 0.5, en}, {"world.", 0.5, 1.0, en}}},
      {"gap equal to the threshold splits",
       "segment",
       2.0,
       "<|timestamps|><|0.0|>a<|0.5|><|2.5|>b<|3.0|>",
       {{"a", 0.0, 0.5, {}}, {"b", 2.5, 3.0, {}}}},
      {"gap below the threshold joins",
       "segment",
       2.0,
       "<|timestamps|><|0.0|>a<|0.5|><|2.4|>b<|3.0|>",
       {{"a b", 0.0, 3.0, {}}}},
      {"threshold zero splits touching words",
       "segment",
       0.0,
       "<|timestamps|><|0|>a<|1|><|1|>b<|2|>",
       {{"a", 0.0, 1.0, {}}, {"b", 1.0, 2.0, {}}}},
      {"out of order joins the group and ends it",
       "segment",
       2.0,
       "<|timestamps|><|5.0|>late<|6.0|><|1.0|>early<|2.0|>",
       {{"late early", 5.0, 2.0, {}}}},
      {"words without spaces get one",
       "segment",
       2.0,
       "<|language|>Chinese<|text|>你好<|timestamps|><|0.0|>你<|0.2|><|0.2|>好<|0.4|>",
       {{"你 好", 0.0, 0.4, "zh"}}},
      {"trimmed words, blank ones dropped",
       "word",
       2.0,
       "<|timestamps|><|0.0|>  hi  <|0.5|><|0.5|>   <|0.7|>",
       {{"hi", 0.0, 0.5, {}}}},
      {"no timestamps: the text section",
       "segment",
       2.0,
       "<|language|>English<|text|>  Just text. ",
       {{"Just text.", 0.0, 0.0, en}}},
      {"no tags at all", "word", 2.0, "  plain words \n", {{"plain words", 0.0, 0.0, {}}}},
      {"signs, exponents and commas are no markers",
       "word",
       2.0,
       "<|text|>x<|timestamps|><|-1.0|>a<|0.5|><|1e2|>b<|3|><|0,5|>c<|1|>",
       {{"x", 0.0, 0.0, {}}}},
      {"language directly followed by the text tag", "word", 2.0, "<|language|><|text|>hi", {{"hi", 0.0, 0.0, {}}}},
      {"unknown language", "word", 2.0, "<|language|>Elvish<|text|>hi", {{"hi", 0.0, 0.0, {}}}},
      {"a number too long for a double",
       "word",
       2.0,
       "<|timestamps|><|" + std::string(400, '9') + "|>a<|0." + std::string(400, '0') + "1|>",
       {{"a", std::numeric_limits<double>::infinity(), 0.0, {}}}},
  };
  // The message about missing timestamps is logged at debug level, so the level is lowered for
  // this logger until the test ends.
  orva_core::testing::ScopedLogLevel debug("ASRBasedQwenAudioToText", orva_core::LogLevel::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture on each pass, so that a message from an earlier case cannot satisfy this
    // one.
    orva_core::testing::LogCapture logs;
    ASRBasedQwenAudioToText converter({.timestamp_granularity = c.granularity, .segment_gap_threshold = c.threshold});
    EXPECT_EQ(converter._parse_qwen_response(c.reply), c.expected);
    // The fallback is expected when the tag is absent or when both times are zero, as with the
    // malformed markers. Both times are needed: the overlong number case ends at 0.0 but starts at
    // infinity, and it did find its markers.
    const bool fallback = c.reply.find("<|timestamps|>") == std::string::npos ||
                          (c.expected[0].end_time == 0.0 && c.expected[0].start_time == 0.0);
    // Compares in both directions, so the message must also be absent when words were found.
    EXPECT_EQ(logs.contains("No word timestamps found in Qwen3-ASR response"), fallback);
  }
  orva_core::testing::LogCapture logs;
  ASRBasedQwenAudioToText converter;
  // An unknown language yields no code and a log record, not an exception, so a transcript is not
  // lost over its label.
  EXPECT_EQ(converter._to_iso("Elvish"), std::nullopt);
  EXPECT_TRUE(logs.contains("Failed to convert language 'Elvish' to ISO 639-1 code"));
}

}  // namespace
