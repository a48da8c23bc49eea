/*
 * Drives the Gemini-backed transcriber against loopback servers, from its construction to the
 * transcripts it returns. A shared fixture owns the servers, a temporary directory for key files
 * and the override that points the Google client library at the loopback address. The first two
 * tests mostly build converters: they check which prompt option wins, which bad setting is named
 * first, and that a refusal is a ComponentConfigError naming its parameter. The last one scripts a
 * server reply, converts a WAV, and then inspects both the transcript and the request that was
 * received. Log captures and the token cache carry state from one step to the next, so the places
 * where they are cleared matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orva_clients/google.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/capabilities.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_media.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/google_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ex = orva_multimodal::exceptions;
namespace inf = orva_inference;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
using orva_core::Json;

// The loopback Gemini server is constructed with this same value, and the header check in the last
// test compares against it.
constexpr const char* kKey = "test-gemini-key";

// Counts by logger name, so ordinary log lines do not disturb the totals. The count covers
// everything since the capture began or was last cleared, not just the latest construction.
std::size_t deprecations(const orva_core::testing::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.logger == orva_core::kDeprecationLogger ? 1 : 0;
  return n;
}

class GeminiTranscriberTest : public orva_test::AsyncTest {
 protected:
  // A key in the developer's environment would otherwise satisfy the keyless cases, which expect a
  // null api_key in the client parameters and a failure at the first request.
  GeminiTranscriberTest() { ::unsetenv("GOOGLE_API_KEY"); }
  // Goes through a file because the helper only writes key files; the parsed contents then serve
  // as credentials_info. The separate name info.json keeps it apart from the key files the tests
  // write themselves.
  Json key_info() const {
    std::ifstream in(google.write_key_file(dir.path(), "info.json"));
    return Json::parse(in);
  }
  // The parameter a refused construction names (or "" when it is not a ComponentConfigError).
  static std::string refused_parameter(const GeminiAudioToTextOptions& options, std::string* next_step = nullptr) {
    // A construction that succeeds falls through to the empty string. An exception of an unrelated
    // type is not caught here and fails the calling test.
    try {
      LMBasedGeminiAudioToText t(options);
    } catch (const ex::ComponentConfigError& e) {
      EXPECT_EQ(e.debug_info["component"], "LMBasedGeminiAudioToText");
      EXPECT_EQ(e.debug_info["stage"], "configure");
      // Holds for unreadable and malformed key files too: the refusal carries no nested exception.
      EXPECT_EQ(e.cause(), nullptr);
      // Receives the whole message, not the next step alone, so callers search it for a fragment.
      // It is left untouched when nothing is refused.
      if (next_step != nullptr) *next_step = e.message();
      return e.debug_info["parameter"].get<std::string>();
    }
    return "";
  }

  orva_test::GeminiTestServer server{kKey};
  orva_test::GoogleTestServer google;
  orva_test::TempDir dir;
  // Must stay below server: members are initialised in declaration order and this one calls
  // server.base_url(). Destruction runs in reverse, so the override goes before the server does.
  // Both arguments are the same address, so key-based and Vertex AI requests arrive in one request
  // log.
  inf::testing::ScopedGoogleGenAIEndpoints endpoints{server.base_url(), server.base_url()};
};

TEST_F(GeminiTranscriberTest, DefaultsPromptsAndDeprecationNotices) {
  orva_core::testing::LogCapture logs;
  LMBasedGeminiAudioToText plain;
  EXPECT_EQ(plain.model, "gemini-3.1-flash-lite");
  EXPECT_EQ(plain.system_prompt, DEFAULT_SYSTEM_PROMPT);
  EXPECT_EQ(plain.user_prompt, DEFAULT_USER_PROMPT);
  EXPECT_EQ(plain.client->model_id().name, "gemini-3.1-flash-lite");
  EXPECT_EQ(plain.client->config().retry_config.max_retries, 3);
  EXPECT_EQ(plain.client->config().retry_config.timeout, 300);
  EXPECT_FALSE(plain.client->config().auto_upload);
  EXPECT_TRUE(plain.client->config().output_analytics);
  EXPECT_EQ(plain.client->config().location, "global");
  // The cast reaches client_params on the concrete Google invoker. Building without any
  // credentials is allowed; the gap shows only as a null api_key here.
  EXPECT_EQ(std::dynamic_pointer_cast<inf::GoogleLMInvoker>(plain.client)->client_params(),
            (Json{{"api_key", nullptr}, {"vertexai", false}}));
  EXPECT_EQ(deprecations(logs), 0U);

  // A plain string becomes the user prompt alone, and the system prompt turns empty instead of
  // falling back to the default.
  LMBasedGeminiAudioToText text({.prompt = std::string("Transcribe this.")});
  EXPECT_EQ(deprecations(logs), 1U);
  EXPECT_TRUE(logs.contains("Passing prompt as str is deprecated. Use PromptBuilder instead."));
  EXPECT_EQ(text.system_prompt, "");
  EXPECT_EQ(text.user_prompt, "Transcribe this.");

  logs.clear();
  const auto builder = std::make_shared<const inf::PromptBuilder>(std::string("S"), std::string("U"));
  // The builder takes precedence over system_prompt, which is dropped without a notice, and the
  // converter keeps the very same builder object.
  LMBasedGeminiAudioToText built({.prompt = builder, .system_prompt = "ignored"});
  EXPECT_EQ(deprecations(logs), 0U);
  EXPECT_EQ(built.system_prompt, "S");
  EXPECT_EQ(built.prompt, builder);

  // Unlike a string prompt, a lone user_prompt leaves the default system prompt in place.
  LMBasedGeminiAudioToText legacy({.user_prompt = "Only this."});
  EXPECT_EQ(deprecations(logs), 1U);
  EXPECT_TRUE(
      logs.contains("Passing system_prompt/user_prompt directly is deprecated. Use prompt=PromptBuilder instead."));
  EXPECT_EQ(legacy.system_prompt, DEFAULT_SYSTEM_PROMPT);
  EXPECT_EQ(legacy.user_prompt, "Only this.");

  // The retry setting is checked first: "timeout" wins, and no notice is emitted before it.
  logs.clear();
  std::string timeout_step;
  EXPECT_EQ(refused_parameter({.prompt = std::string("x"), .max_retries = -1, .timeout = 0}, &timeout_step), "timeout");
  // None is the invoker's default limit, not "no limit": the step says so, and how to allow longer.
  EXPECT_NE(
      timeout_step.find("Set timeout to a finite number of seconds greater than 0, or to None for the default limit "
                        "of 600 s; to allow longer, give a larger number."),
      std::string::npos)
      << timeout_step;
  EXPECT_EQ(refused_parameter({.max_retries = -1}), "max_retries");
  // The option's type admits a string, so a wrong type is refused at construction, not by the
  // compiler.
  EXPECT_EQ(refused_parameter({.max_retries = "many"}), "max_retries");
  EXPECT_EQ(deprecations(logs), 0U);
  EXPECT_NO_THROW(LMBasedGeminiAudioToText({.timeout = nullptr}));

  // A ready request processor: nothing else is read, checked or announced.
  const auto processor = std::make_shared<inf::LMRequestProcessor>(builder, plain.client);
  // The timeout of 0 and the string prompt would each have an effect without the processor: a
  // refusal and a deprecation notice.
  LMBasedGeminiAudioToText ready({.model = "other-model",
                                  .prompt = std::string("x"),
                                  .timeout = 0,
                                  .credentials_info = Json::object(),
                                  .lm_request_processor = processor});
  EXPECT_EQ(deprecations(logs), 0U);
  EXPECT_EQ(ready.client, plain.client);
  // The model name is still taken from the options, although the client comes from the processor
  // and was built for gemini-3.1-flash-lite. The two can therefore differ.
  EXPECT_EQ(ready.model, "other-model");

  // The older name is the same class.
  static_assert(std::is_same_v<GeminiAudioToText, LMBasedGeminiAudioToText>);
  EXPECT_EQ(GeminiAudioToText({.api_key = kKey}).class_name(), "LMBasedGeminiAudioToText");
}

TEST_F(GeminiTranscriberTest, CredentialFailuresNameTheirParameter) {
  const auto key_path = google.write_key_file(dir.path()).string();
  const auto not_json = dir.write("bad.json", "{not json").string();
  const auto fifo = dir.path() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a read would wait for ever
  Json escaped = key_info();
  std::string pem = escaped["private_key"].get<std::string>();
  // Turns each line break into the two characters backslash and n. The search resumes two places
  // on, past the inserted pair: a break at index 1 becomes characters 1 and 2, and the next search
  // starts at 3.
  for (std::size_t at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 2)) pem.replace(at, 1, "\\n");
  escaped["private_key"] = pem;
  const Json incomplete{{"type", "service_account"}};

  // Each row gives the options, the parameter the refusal must name and a fragment its message
  // must contain; a null fragment leaves the wording unchecked.
  const struct {
    const char* name;
    GeminiAudioToTextOptions options;
    const char* parameter;  // "" : not a configuration error of this module
    const char* next_step;
  } cases[] = {
      {"key and key file",
       {.api_key = kKey, .credentials_path = key_path},
       "api_key",
       "Pass either api_key for Google Gen AI, or credentials_path or credentials_info for Vertex AI, not both."},
      // What the path is comes first, in the key file reader's words (no path).
      {"missing key file",
       {.credentials_path = (dir.path() / "absent.json").string()},
       "credentials_path",
       "needs a valid credentials_path. The service-account key file does not exist. Provide the path to a "
       "readable Google service account JSON file."},
      {"key file not JSON",
       {.credentials_path = not_json},
       "credentials_path",
       "needs a valid credentials_path. The service-account key file is not valid JSON. Provide the path to a "
       "readable Google service account JSON file."},
      {"key file that is a FIFO",
       {.credentials_path = fifo.string()},
       "credentials_path",
       "needs a valid credentials_path. The service-account key file is a FIFO, not a regular file. Provide the "
       "path to a readable Google service account JSON file."},
      {"escaped private key",
       {.credentials_info = escaped},
       "credentials_info",
       "Provide a Google service account JSON whose private_key keeps its line breaks (\\n), not escaped ones."},
      {"incomplete contents",
       {.credentials_info = incomplete},
       "credentials_info",
       "Provide the complete contents of a Google service account JSON file."},
      {"contents beside a key skip the check", {.api_key = kKey, .credentials_info = escaped}, "api_key", nullptr},
      {"empty key counts as given", {.api_key = "", .credentials_path = key_path}, "api_key", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without cached tokens, so its outcome does not hang on an earlier row.
    orva_clients::clear_google_token_cache();
    std::string message;
    EXPECT_EQ(refused_parameter(c.options, &message), c.parameter);
    if (c.next_step != nullptr) EXPECT_NE(message.find(c.next_step), std::string::npos) << message;
  }
  // Neither key nor credentials: built, with "location" alone.
  EXPECT_NO_THROW(LMBasedGeminiAudioToText({.project_id = "p"}));

  // An inference library without credentials_info or fallback processors.
  inf::testing::ScopedOlderInferenceLibrary older(false, false);
  std::string message;
  // Both a key and credentials are given, yet credentials_info is named and not api_key: whether
  // the library supports the option is decided before the conflict between the two.
  EXPECT_EQ(refused_parameter({.api_key = kKey, .credentials_info = key_info()}, &message), "credentials_info");
  EXPECT_NE(message.find("does not support credentials_info"), std::string::npos);
  // The conflict is still reported here, but the advice no longer offers credentials_info, which
  // this library lacks.
  EXPECT_EQ(refused_parameter({.api_key = kKey, .credentials_path = key_path}, &message), "api_key");
  EXPECT_NE(message.find("Pass either api_key for Google Gen AI, or credentials_path for Vertex AI, not both."),
            std::string::npos);
  const auto builder = std::make_shared<const inf::PromptBuilder>(std::string("S"), std::string("U"));
  // The converter is a temporary; the shared pointer keeps its invoker alive for the calls below.
  const auto invoker = LMBasedGeminiAudioToText({.api_key = kKey}).client;
  // An empty fallback list counts as no fallback, so it works even without fallback support and
  // yields the plain processor. One entry is enough for the refusal that follows.
  const auto plain = LMBasedGeminiAudioToText::from_lm_components(
      builder, invoker, std::vector<std::shared_ptr<inf::LMRequestProcessor>>{});
  EXPECT_EQ(plain->lm_request_processor->class_name(), "LMRequestProcessor");
  const auto fallback = orva_test::expect_throw<ex::ComponentConfigError>([&] {
    (void)LMBasedGeminiAudioToText::from_lm_components(builder, invoker, std::vector{plain->lm_request_processor});
  });
  EXPECT_EQ(fallback.debug_info["parameter"], "fallback_lmrp");
}

TEST_F(GeminiTranscriberTest, TranscribesWithAnApiKeyAndWithAServiceAccountKeyFile) {
  // Builds JSON within JSON: the transcript object is dumped to a string and placed as the text
  // part of a candidate, the way a model's answer arrives. The converter has to parse that inner
  // string to find the segment running from 0 to 1.5.
  const auto reply = [](const char* text) {
    return Json{
        {"candidates",
         Json::array(
             {{{"content",
                {{"parts",
                  Json::array({{{"text", Json{{"audio_transcripts",
                                               Json::array({{{"text", text}, {"start_time", 0}, {"end_time", 1.5}}})}}
                                             .dump()}}})}}},
               {"finishReason", "STOP"}}})}}
        .dump();
  };
  const auto audio = orva_inference_test::wav().data.to_vector();
  GeminiAudioToText with_key({.api_key = kKey, .model = "gemini-2.5-flash"});
  server.script(200, reply("halo"));
  EXPECT_EQ(run(with_key.convert(audio)).at(0).text, "halo");
  EXPECT_EQ(server.requests().back().headers.at("x-goog-api-key"), kKey);

  // Keeps a token cached by earlier work from standing in for the one this key file should lead
  // to.
  orva_clients::clear_google_token_cache();
  LMBasedGeminiAudioToText vertex({.model = "gemini-2.5-flash",
                                   .credentials_path = google.write_key_file(dir.path()).string(),
                                   .location = "europe-west4"});
  server.script(200, reply("dunia"));
  EXPECT_EQ(run(vertex.convert(audio)).at(0).text, "dunia");
  // No project_id is passed, so the project in this path does not come from the options, while the
  // location does.
  EXPECT_EQ(server.requests().back().path,
            "/v1/projects/orva-test/locations/europe-west4/publishers/google/models/gemini-2.5-flash:generateContent");

  // The provider refusing the key names this class and its own next step.
  server.script(400, orva_test::GeminiTestServer::error_body(400, "INVALID_ARGUMENT", "API key not valid."));
  // With retries off, the single scripted refusal settles the call.
  LMBasedGeminiAudioToText wrong({.api_key = "wrong", .max_retries = 0});
  const auto refused = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(wrong.convert(audio)); });
  EXPECT_EQ(refused.message(),
            "LMBasedGeminiAudioToText needs a valid api_key. Check the API key or Google service account credentials "
            "and try again.");
  // No key anywhere: the request's failure names the missing credentials.
  LMBasedGeminiAudioToText keyless;
  // Construction succeeded; the missing credentials surface only on conversion, and the parameter
  // is then a descriptive phrase, not an option name.
  const auto missing = orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)run(keyless.convert(audio)); });
  EXPECT_EQ(missing.debug_info["parameter"], "API key or Google service account credentials");

  // From a preset: a fallback request processor over the preset's parts.
  orva_core::Kwargs inv{{"api_key", kKey}};
  // The key reaches the invoker through its keyword arguments. The processor is the fallback kind
  // although no fallback is passed here.
  const auto preset = LMBasedGeminiAudioToText::from_preset("default", &inv);
  EXPECT_EQ(preset->lm_request_processor->class_name(), "FallbackLMRequestProcessor");
  EXPECT_EQ(preset->class_name(), "LMBasedGeminiAudioToText");
}

}  // namespace
