// The audio converters built through the factory from their options (every declared option once, so no
// parameter list drifts from its constructor), by model ID, and refused under strategies they do not
// support; each is run once against its loopback service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/imports.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/openai_server.hpp"

namespace {

using namespace orva_multimodal;
using namespace orva_multimodal::builder;
using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr::
    ASRBasedOpenAIAudioToText;
namespace lm = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
using orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch::
    FetchBasedYouTubeAudioToText;

// The names a table of options covers, against the class's declared list.
std::vector<std::string> names_of(const Json& options) {
  // The results of this and of the next function are compared with ==, so position counts as well
  // as content: an option missing, added or listed in another place than the class declares it
  // fails the test. An option set to null is still a key and still counts.
  std::vector<std::string> names;
  for (const auto& [key, value] : options.items()) names.push_back(key);
  return names;
}
// Each name is copied into a string of its own, which gives both sides of the comparison the same
// type.
std::vector<std::string> declared(orva_core::ParameterList parameters) {
  std::vector<std::string> names;
  for (auto name : orva_core::accepted_names(parameters)) names.emplace_back(name);
  return names;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// an empty record of calls. The tests that expect exactly one transcription call depend on this.
class AudioConvertersThroughTheFactory : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    // The reply holds "Halo." both as the whole text and as its one segment, from 0.0 to 1.0, so
    // the tests that look for it pass whether the converter reads the text or the segments.
    api_.set_transcription({{"text", "Halo."},
                            {"language", "indonesian"},
                            {"duration", 1.0},
                            {"segments", {{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "Halo."}}}}});
  }
  // The server is a member while the converters are locals of the test bodies, so it outlives each
  // converter that talks to it.
  orva_test::OpenAITestServer api_;
  const std::vector<std::uint8_t> wav_ = media_fixtures::make_wav(16000);
};

TEST_F(AudioConvertersThroughTheFactory, WhisperFromEveryDeclaredOption) {
  // A new constructor parameter needs a new entry here, or the comparison below fails. Null stands
  // for a proxy that is not used, yet keeps the option in the table. The endpoint leads to the
  // fixture's server, so the conversion further down stays on this machine.
  const Json options = {{"api_key", orva_test::OpenAITestServer::kApiKey},
                        {"model", "whisper-large"},
                        {"language", "id"},
                        {"prompt", "Names: Orva."},
                        {"temperature", 0.2},
                        {"timestamp_granularity", "segment"},
                        {"proxy", nullptr},
                        {"skip_conversion_for_formats", {"wav"}},
                        {"base_url", api_.base_url() + "/v1"},
                        {"merge_consecutive_duplicates", true}};
  EXPECT_EQ(names_of(options), declared(ASRBasedOpenAIAudioToText::kParameters));
  // After the three fixed words and the approach come, in order, the preset name, the model ID,
  // the strategy and the options. Here "kwargs" asks for the converter's own constructor by name;
  // most other calls leave the strategy empty and let the factory settle it from what else is
  // given.
  auto converter = build_modality_converter("audio", "text", "transcript", "whisper", std::nullopt, std::nullopt,
                                            "kwargs", Kwargs::from_json(options));
  // This asserts instead of merely expecting, because the checks below are about Whisper's
  // requests and mean nothing for another class.
  ASSERT_NE(std::dynamic_pointer_cast<ASRBasedOpenAIAudioToText>(converter), nullptr);
  const auto result = run(converter->convert_to_text_result(wav_));
  EXPECT_EQ(result.tag, "transcript");
  EXPECT_NE(result.result.find("Halo."), std::string::npos);
  // The count is asserted before the first call is read, so an empty list ends the test instead of
  // being indexed. A second upload for the same audio would fail here too.
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  // These are the fields the server received, so they show that the options went through the
  // constructor and into the request.
  EXPECT_EQ(calls[0].fields.find("model")->second, "whisper-large");
  EXPECT_EQ(calls[0].fields.find("language")->second, "id");
}

TEST_F(AudioConvertersThroughTheFactory, WhisperByModelIdTakesModelAndEndpointFromIt) {
  // The ID reads provider, slash, endpoint, colon, model. The endpoint has slashes and a colon of
  // its own, so the provider ends at the first slash and the model, "my-asr", begins after the
  // last colon.
  const std::string model_id = "openai-chat-completions/" + api_.base_url() + "/v1:my-asr";
  // The general approach "asr" does not name a converter class; the provider in the model ID does
  // that. The same approach with a "qwen/" ID builds the Qwen converter in a later test.
  auto converter = build_modality_converter("audio", "text", "transcript", "asr", std::nullopt, model_id, std::nullopt,
                                            {{"api_key", orva_test::OpenAITestServer::kApiKey}});
  ASSERT_NE(std::dynamic_pointer_cast<ASRBasedOpenAIAudioToText>(converter), nullptr);
  (void)run(converter->convert_to_text_result(wav_));
  // The options held no endpoint, so a call that arrives at this server proves that the endpoint
  // was taken from the model ID.
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("model")->second, "my-asr");
}

// A Whisper model ID with no key among the options builds the converter with the key of OPENAI_API_KEY (the
// endpoint of OPENAI_BASE_URL), as the README's transcriber line does.
TEST_F(AudioConvertersThroughTheFactory, WhisperByModelIdAloneTakesTheKeyFromTheEnvironment) {
  // The variables must be set before the build, since neither the key nor the endpoint is passed
  // to the factory in this test.
  orva_test::ScopedEnvVars env;
  env.set("OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey).set("OPENAI_BASE_URL", api_.base_url() + "/v1");
  // This ID has no endpoint part: "openai" is the provider and "whisper-1" the model. Strategy and
  // options are left to their defaults.
  auto converter = build_modality_converter("audio", "text", "transcript", "asr", std::nullopt, "openai/whisper-1");
  ASSERT_NE(std::dynamic_pointer_cast<ASRBasedOpenAIAudioToText>(converter), nullptr);
  EXPECT_NE(run(converter->convert_to_text_result(wav_)).result.find("Halo."), std::string::npos);
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("model")->second, "whisper-1");
  // The call reaching the fixture's server shows that the endpoint variable was used; this header
  // shows the same for the key.
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + orva_test::OpenAITestServer::kApiKey);
}

// The language-model transcriber by model ID (its preset "default" with the model in the invoker options),
// by request processor and by its own arguments.
TEST_F(AudioConvertersThroughTheFactory, LanguageModelTranscriberWithEachStrategy) {
  // The server is declared before the endpoint override that takes its URL. Locals are destroyed
  // in reverse order, so the override goes first and does not outlast the server it points to.
  orva_test::GeminiTestServer gemini("test-key");
  orva_inference::testing::ScopedGoogleGenAIEndpoints endpoints{gemini.base_url(), gemini.base_url()};
  auto by_preset = build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt,
                                            "google/gemini-2.5-flash", std::nullopt, {{"api_key", "test-key"}});
  // The class name is compared because "lm_based" can also lead to the older Gemini class, as a
  // later test shows; which of the two is built depends on the options.
  EXPECT_EQ(by_preset->class_name(), "LMBasedAudioToTranscript");
  // The server answers with the model's text, which is itself JSON, hence the dump to a string.
  // The converter has to parse it and find the transcript list before "halo" can appear in the
  // result.
  gemini.set_json_reply(Json{{"audio_transcripts", {{{"text", "halo"}, {"start_time", 0}, {"end_time", 1}}}}}.dump());
  EXPECT_NE(run(by_preset->convert_to_text_result(wav_)).result.find("halo"), std::string::npos);
  // Gemini requests carry the model name in the URL path, whereas the chat request at the end of
  // this test carries it in the JSON body.
  EXPECT_NE(gemini.requests().back().path.find("gemini-2.5-flash"), std::string::npos);

  orva_test::ChatCompletionsTestServer chat("sk-chat");
  const std::string model_id = "openai-chat-completions/" + chat.api_base() + ":qwen-omni";
  // The presence of "lmrp_config" selects the request processor strategy, with no strategy named.
  // The key goes inside that config as "credentials", not beside it as "api_key". This converter
  // is built but not run.
  auto by_lmrp = build_modality_converter(
      "audio", "text", "transcript", "lm_based", std::nullopt, std::nullopt, std::nullopt,
      {{"lmrp_config", {{"model_id", model_id}, {"credentials", "sk-chat"}, {"user_template", "Transcribe."}}}});
  EXPECT_EQ(by_lmrp->class_name(), "LMBasedAudioToTranscript");

  // These two options are live C++ objects that JSON cannot hold, so they are set one by one as
  // objects instead of being read from a table.
  Kwargs own;
  own.set_object("lm_request_processor", std::make_shared<orva_inference::LMRequestProcessor>(
                                             orva_inference::PromptBuilder::create(std::nullopt, "Transcribe.", {}),
                                             orva_inference::build_lm_invoker(model_id, "sk-chat")));
  own.set_object("postprocessors", std::make_shared<lm::Postprocessors>());
  // The conversion to JSON has to yield a key for object options as well, otherwise the names
  // would fall short of the declared list. They are also set above in the declared order, since
  // the comparison is sensitive to it.
  EXPECT_EQ(names_of(own.to_json()), declared(lm::LMBasedAudioToTranscript::kParameters));
  auto by_kwargs =
      build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt, std::nullopt, "kwargs", own);
  EXPECT_EQ(by_kwargs->class_name(), "LMBasedAudioToTranscript");

  // A chat model is refused as the factory's model ID (its provider, named as written, has no language-model
  // transcriber); given as the model_id of lm_invoker_kwargs it transcribes.
  const auto refused = orva_test::expect_throw<exceptions::ComponentConfigError>(
      [&] { (void)build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt, model_id); });
  // The message has to name the provider as it was written in the ID, but the next check requires
  // that the endpoint from that same ID does not appear in it.
  EXPECT_NE(refused.message().find("provider 'openai-chat-completions'"), std::string::npos) << refused.message();
  EXPECT_EQ(refused.message().find(chat.api_base()), std::string::npos) << refused.message();
  // The same ID that was refused just above is accepted here, because it now configures the
  // invoker inside the "default" preset and no longer chooses the converter.
  auto by_invoker =
      build_modality_converter("audio", "text", "transcript", "lm_based", "default", std::nullopt, std::nullopt,
                               {{"lm_invoker_kwargs", {{"model_id", model_id}, {"credentials", "sk-chat"}}}});
  EXPECT_EQ(by_invoker->class_name(), "LMBasedAudioToTranscript");
  chat.set_json_reply(Json{{"audio_transcripts", {{{"text", "halo"}, {"start_time", 0}, {"end_time", 1}}}}}.dump());
  EXPECT_NE(run(by_invoker->convert_to_text_result(wav_)).result.find("halo"), std::string::npos);
  // The model sent is just "qwen-omni", the part after the last colon; provider and endpoint have
  // been split off.
  EXPECT_EQ(chat.requests().back().json["model"], "qwen-omni");
}

TEST(AudioConvertersByOptions, OlderGeminiTranscriberAndTranscriptFetcherFromEveryDeclaredOption) {
  // The null entries are there to complete the list of names. Nothing is converted in this test,
  // so the key "k" is not sent anywhere.
  const Json gemini = {{"api_key", "k"},
                       {"model", "gemini-2.5-flash"},
                       {"prompt", nullptr},
                       {"system_prompt", std::string(lm::DEFAULT_SYSTEM_PROMPT)},
                       {"user_prompt", std::string(lm::DEFAULT_USER_PROMPT)},
                       {"max_retries", 1},
                       {"timeout", 30},
                       {"postprocessors", nullptr},
                       {"credentials_path", nullptr},
                       {"credentials_info", nullptr},
                       {"project_id", nullptr},
                       {"location", "global"},
                       {"lm_request_processor", nullptr}};
  // This has to hold for the build below to mean what it says: it then passes each declared option
  // of the older class by name.
  EXPECT_EQ(names_of(gemini), declared(lm::LMBasedGeminiAudioToText::kParameters));
  // The older Gemini options select the older transcriber under "lm_based" and reach it unchanged.
  auto older = build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt, std::nullopt,
                                        std::nullopt, Kwargs::from_json(gemini));
  EXPECT_EQ(older->class_name(), "LMBasedGeminiAudioToText");
  // Its inherited preset constructor, by the older approach and a model ID.
  auto by_preset = build_modality_converter("audio", "text", "transcript", "gemini", std::nullopt,
                                            "google/gemini-2.5-flash", std::nullopt, {{"api_key", "k"}});
  // The approach decides here: the same model ID with just a key under "lm_based" gives
  // LMBasedAudioToTranscript in the test above, while "gemini" gives the older class.
  EXPECT_EQ(by_preset->class_name(), "LMBasedGeminiAudioToText");

  const Json fetch = {{"preferred_lang_ids", {"id", "en"}},
                      {"allow_non_preferred_lang_ids", true},
                      {"allow_auto_generated_transcripts", true},
                      {"proxy", nullptr},
                      {"timeout", 10}};
  // The model ID in the build below could tempt the factory to add a "model" option; this list,
  // which has none, shows that the constructor would not know it.
  EXPECT_EQ(names_of(fetch), declared(FetchBasedYouTubeAudioToText::kParameters));
  // A valid YouTube model ID adds no "model" option the fetcher does not take.
  auto fetcher = build_modality_converter("audio", "text", "transcript", "transcript_fetch", std::nullopt,
                                          "youtube/captions", std::nullopt, Kwargs::from_json(fetch));
  EXPECT_EQ(fetcher->class_name(), "FetchBasedYouTubeAudioToText");
}

// The speech-recognition providers by their options, by approach and by model ID (no request is made).
TEST(AudioConvertersByOptions, SpeechRecognitionProvidersFromTheirOptions) {
  // An empty model ID means that the provider is chosen by the approach alone. The class name can
  // be a view because it refers to string literals, which last for the whole program.
  struct Case {
    std::string approach;
    std::optional<std::string> model_id;
    Json options;
    std::string_view class_name;
  };
  // Each element spells out its type because a loop over a braced list has to deduce one. The two
  // Qwen cases give the endpoint in different ways: the first as an option, the second inside the
  // model ID.
  for (const Case& c :
       {Case{
            "qwen", std::nullopt, {{"api_key", "k"}, {"base_url", "http://127.0.0.1:9/v1"}}, "ASRBasedQwenAudioToText"},
        Case{"asr", "qwen/http://127.0.0.1:9/v1:qwen3-asr-flash", {{"api_key", "k"}}, "ASRBasedQwenAudioToText"},
        Case{"prosa", std::nullopt, {{"api_key", "k"}, {"max_wait_time", 5}}, "ASRBasedProsaAudioToText"}}) {
    SCOPED_TRACE(c.approach);
    auto converter = build_modality_converter("audio", "text", "transcript", c.approach, std::nullopt, c.model_id,
                                              std::nullopt, Kwargs::from_json(c.options));
    EXPECT_EQ(converter->class_name(), c.class_name);
  }
  // Snowflake's options reach its constructor, which needs a session provider this machine does not have.
  const auto snowflake = orva_test::expect_throw<exceptions::MediaBackendUnavailableError>([] {
    (void)build_modality_converter("audio", "text", "transcript", "snowflake", std::nullopt, std::nullopt, std::nullopt,
                                   {{"auto_cleanup_stage_file", false}});
  });
  // The type of the exception matters as much as its text: an unavailable backend, not a
  // configuration error, means that the option itself was accepted.
  EXPECT_NE(snowflake.message().find("Snowflake"), std::string::npos);
  // A required option left out is named before anything is built.
  const auto e = orva_test::expect_throw<exceptions::ComponentConfigError>(
      [] { (void)build_modality_converter("audio", "text", "transcript", "prosa"); });
  // No options are passed at all, so the message must come from the declared parameters and not
  // from anything the caller wrote.
  EXPECT_NE(e.message().find("api_key"), std::string::npos) << e.message();
}

// Options of the wrong type are the converter's configuration errors, naming it and the option, before
// anything is built; so are the Prosa timings its constructor refuses (text, booleans, a fractional interval)
// and a Whisper key left out with none in the environment.
TEST(AudioConvertersByOptions, WrongOptionsAreConfigurationErrorsNamingTheOption) {
  // The label is used just for the failure trace, as several rows share an approach and an option.
  // Component and parameter are what the error has to report.
  struct Case {
    const char* label;
    std::string approach;
    Json options;
    std::string component;
    std::string parameter;
  };
  // A well-formed endpoint for the Qwen rows, so that the other option is the one at fault.
  // Nothing has to listen there, because the refusal comes before any request.
  const Json local = "http://127.0.0.1:9/v1";
  // A row expects one named option, so a new row should contain a single mistake. The Google row
  // also names a key file that does not exist, and expecting "bucket_name" shows that types are
  // checked before the file matters. Prosa numbers are not coerced: the text "10" is refused as a
  // wait although the number 10 is taken below, and an interval of 5.0 is refused although a wait
  // may be fractional.
  const Case cases[] = {
      {"whisper temperature",
       "whisper",
       {{"api_key", "k"}, {"temperature", "hot"}},
       "ASRBasedOpenAIAudioToText",
       "temperature"},
      {"whisper granularity",
       "whisper",
       {{"api_key", "k"}, {"timestamp_granularity", 5}},
       "ASRBasedOpenAIAudioToText",
       "timestamp_granularity"},
      // Neither given nor in the environment: the converter's own error, which names the variable.
      {"whisper without a key", "whisper", Json::object(), "ASRBasedOpenAIAudioToText", "api_key"},
      {"qwen max_tokens",
       "qwen",
       {{"api_key", "k"}, {"base_url", local}, {"max_tokens", "many"}},
       "ASRBasedQwenAudioToText",
       "max_tokens"},
      {"qwen granularity",
       "qwen",
       {{"api_key", "k"}, {"base_url", local}, {"timestamp_granularity", 5}},
       "ASRBasedQwenAudioToText",
       "timestamp_granularity"},
      {"google bucket",
       "google_cloud",
       {{"credentials_json", "/nonexistent/key.json"}, {"bucket_name", 7}},
       "ASRBasedGoogleCloudAudioToText",
       "bucket_name"},
      {"prosa wait as words",
       "prosa",
       {{"api_key", "k"}, {"max_wait_time", "abc"}},
       "ASRBasedProsaAudioToText",
       "max_wait_time"},
      {"prosa wait as numeric text",
       "prosa",
       {{"api_key", "k"}, {"max_wait_time", "10"}},
       "ASRBasedProsaAudioToText",
       "max_wait_time"},
      {"prosa wait as a boolean",
       "prosa",
       {{"api_key", "k"}, {"max_wait_time", true}},
       "ASRBasedProsaAudioToText",
       "max_wait_time"},
      {"prosa interval with a fraction",
       "prosa",
       {{"api_key", "k"}, {"polling_interval", 5.0}},
       "ASRBasedProsaAudioToText",
       "polling_interval"},
      {"prosa interval as a boolean",
       "prosa",
       {{"api_key", "k"}, {"polling_interval", true}},
       "ASRBasedProsaAudioToText",
       "polling_interval"},
      // An endpoint that is no http or https address is refused when built, not at the first request.
      {"whisper endpoint, no address",
       "whisper",
       {{"api_key", "k"}, {"base_url", "not a url"}},
       "ASRBasedOpenAIAudioToText",
       "base_url"},
      {"whisper endpoint, no host",
       "whisper",
       {{"api_key", "k"}, {"base_url", "http://"}},
       "ASRBasedOpenAIAudioToText",
       "base_url"},
      {"whisper endpoint, empty",
       "whisper",
       {{"api_key", "k"}, {"base_url", ""}},
       "ASRBasedOpenAIAudioToText",
       "base_url"},
      {"qwen endpoint, another scheme",
       "qwen",
       {{"api_key", "k"}, {"base_url", "ftp://127.0.0.1/v1"}},
       "ASRBasedQwenAudioToText",
       "base_url"},
      {"prosa endpoint, no address",
       "prosa",
       {{"api_key", "k"}, {"base_url", "not a url"}},
       "ASRBasedProsaAudioToText",
       "base_url"},
      {"prosa endpoint by its older name",
       "prosa",
       {{"api_key", "k"}, {"url", "127.0.0.1/v2"}},
       "ASRBasedProsaAudioToText",
       "url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", c.approach, std::nullopt, std::nullopt,
                                     std::nullopt, Kwargs::from_json(c.options));
    });
    // The structured fields are compared, so the wording of a message can change freely; the text
    // is printed when a check fails. The parameter is the name the caller used: the row with "url"
    // expects "url", not "base_url".
    EXPECT_EQ(e.debug_info["component"], c.component) << e.message();
    EXPECT_EQ(e.debug_info["parameter"], c.parameter) << e.message();
  }
  // Numbers stay numbers: an integral wait and a NaN-free fractional one are taken.
  for (const Json& wait : {Json(10), Json(2.5), Json(nullptr)}) {
    // The loop runs three builds, with waits of 10, 2.5 and null. Null is accepted as well, unlike
    // the texts and the boolean refused above.
    auto prosa = build_modality_converter("audio", "text", "transcript", "prosa", std::nullopt, std::nullopt,
                                          std::nullopt, Kwargs::from_json({{"api_key", "k"}, {"max_wait_time", wait}}));
    EXPECT_EQ(prosa->class_name(), "ASRBasedProsaAudioToText");
  }
}

TEST(AudioConverterStrategies, SpeechRecognitionConvertersTakeNeitherPresetNorRequestProcessor) {
  // One converter that uploads audio and one that fetches transcripts stand for the group; both
  // must refuse in the same way.
  for (const auto& approach : {std::string("whisper"), std::string("transcript_fetch")}) {
    SCOPED_TRACE(approach);
    // The preset name and the strategy are both given, so the refusal cannot be blamed on an
    // incomplete request.
    const auto preset = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", approach, "default", std::nullopt, "preset");
    });
    EXPECT_NE(preset.message().find("transcriber does not support presets"), std::string::npos) << preset.message();
    // As with the language-model transcriber, the config alone selects the strategy. Its model ID
    // is a usable one, so what is refused is the option itself, which the error must name.
    const auto lmrp = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", approach, std::nullopt, std::nullopt, std::nullopt,
                                     {{"lmrp_config", {{"model_id", "google/gemini-2.5-flash"}}}});
    });
    EXPECT_EQ(lmrp.debug_info["parameter"], "lmrp_config");
  }
}

// A provider whose SDK the host declares absent is an unavailable backend naming it; the loader runs again
// once the SDK is there, and then only once.
TEST(AudioConverterLoaders, AnAbsentSdkIsAnUnavailableBackend) {
  // A registry local to this test keeps the load counts below free of converters that other tests
  // have built.
  ConverterLoaders loaders;
  register_builtin_converter_loaders(loaders);
  // Whisper and Qwen depend on the same package, but loads are counted by converter path, so each
  // goes through the full sequence on its own.
  const std::vector<std::pair<std::string_view, std::string>> providers = {{WHISPER_PATH, "openai"},
                                                                           {YOUTUBE_PATH, "youtube-transcript"},
                                                                           {QWEN_ASR_PATH, "openai"},
                                                                           {GOOGLE_CLOUD_PATH, "google-cloud"},
                                                                           {SNOWFLAKE_PATH, "snowflake"}};
  for (const auto& [path, package] : providers) {
    SCOPED_TRACE(path);
    {
      // The inner block limits how long the package counts as absent: it ends before the path is
      // resolved again below.
      orva_core::testing::ScopedOptionalPackage absent(package, false);
      // The path is copied into the lambda under a new name because C++17 does not let a lambda
      // capture a structured binding directly.
      const auto e = orva_test::expect_throw<exceptions::MediaBackendUnavailableError>(
          [&, p = path] { (void)_resolve_converter_class(std::string(p), loaders); });
      EXPECT_NE(e.message().find(std::string(*PROVIDER_BY_CONVERTER_PATH.get(path)) + " transcriber"),
                std::string::npos);
      // The original import error has to survive as the cause. It is held as an exception pointer,
      // so rethrowing it is the way to check its type.
      EXPECT_THROW(std::rethrow_exception(e.cause()), orva_core::ImportError);
    }
    // This succeeds only if the failed attempt was not remembered. Equal addresses in the next
    // check mean that the second lookup returns the same class object and not a fresh one.
    const auto& cls = _resolve_converter_class(std::string(path), loaders);
    EXPECT_EQ(&cls, &_resolve_converter_class(std::string(path), loaders));
    // The failed load counts one, the first successful one makes two, and the repeated lookup adds
    // nothing. A result of 3 would mean that a loaded class is not kept.
    EXPECT_EQ(loaders.load_count(path), 2);
  }
}

}  // namespace
