// The OpenAI-compatible chat completions invoker against a loopback server speaking its wire format.
#include <gtest/gtest.h>

#include "lm_media.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/openai_lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/lm_servers.hpp"

namespace {

using orva_core::Json;
using namespace orva_inference;
using orva_test::ChatCompletionsTestServer;

// The loopback server is built with this same key, and the tests search errors and logs for it.
constexpr const char* kOpenAiKey = "sk-test-abcdef0123456789";

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty request list. That is why tests can read their first request with at(0).
class OpenAIInvokerTest : public orva_test::AsyncTest {
 protected:
  std::string model_id(const std::string& model = "qwen-vl") const {
    return "openai-chat-completions/" + server.api_base() + ":" + model;
  }
  std::shared_ptr<BaseLMInvoker> invoker(LMInvokerConfig config = {}, const std::string& model = "qwen-vl") const {
    return build_lm_invoker(model_id(model), kOpenAiKey, std::move(config));
  }
  // With no retries the first failure reaches the test at once, and one call makes one attempt.
  static LMInvokerConfig no_retries() {
    LMInvokerConfig c;
    c.retry_config.max_retries = 0;
    return c;
  }
  // Sends a fixed prompt and waits for the result: system text "Be brief.", then a user message
  // "What is in these files?" followed by the media in the order given. Tests that count message
  // parts rely on that one leading text.
  LMOutput send(const std::shared_ptr<BaseLMInvoker>& inv, std::vector<MessageContent> media = {}) {
    const PromptBuilder pb("Be brief.", "What is in {thing}?");
    return run(inv->invoke(pb.format(Json{{"thing", "these files"}}, std::move(media))));
  }
  // Runs the check inside the handler, while the caught error is still alive. ADD_FAILURE records
  // a failure without throwing, so an unexpected success is not mistaken for an error. An
  // exception of another type is not caught here and fails the test by itself.
  template <class F>
  void expect_failure(const std::shared_ptr<BaseLMInvoker>& inv, std::vector<MessageContent> media, F check) {
    try {
      (void)send(inv, std::move(media));
      ADD_FAILURE() << "the request did not fail";
    } catch (const BaseInvokerError& e) {
      check(e);
    }
  }

  ChatCompletionsTestServer server{kOpenAiKey};
};

TEST_F(OpenAIInvokerTest, SendsTextImagesAudioAndDocumentsAsPartsAndTheSchemaAsResponseFormat) {
  LMInvokerConfig config;
  // The name holds a space and an exclamation mark on purpose: each must reach the wire as an
  // underscore, giving "Scene_description_".
  config.response_schema = ResponseSchema{"Scene description!", Json::parse(R"({"type": "object",
      "properties": {"captions": {"type": "array", "items": {"type": "string"}}}, "required": ["captions"]})"),
                                          nullptr};
  const auto image = orva_inference_test::png();
  const auto out = send(invoker(config), {image, orva_inference_test::wav(), orva_inference_test::pdf()});
  EXPECT_EQ(out.structured_output["captions"][0], "A cat on a mat.");
  EXPECT_EQ(out.finish_details["finish_reason"], "stop");

  const auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kOpenAiKey);
  EXPECT_EQ(r.json["model"], "qwen-vl");
  const auto& messages = r.json["messages"];
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0], (Json{{"role", "system"}, {"content", "Be brief."}}));
  const auto& parts = messages[1]["content"];
  // One prompt text plus three attachments make four parts, in the order they were passed.
  ASSERT_EQ(parts.size(), 4U);
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", "What is in these files?"}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // base64 text after the comma encodes the PNG signature, which shows that the real bytes were
  // sent.
  EXPECT_EQ(parts[1]["image_url"]["url"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0U);
  EXPECT_EQ(parts[2]["type"], "input_audio");
  EXPECT_EQ(parts[2]["input_audio"]["format"], "wav");
  EXPECT_EQ(parts[3]["type"], "file");
  // "JVBERi0x" is base64 for the six bytes "%PDF-1", the start of the sample document.
  EXPECT_EQ(parts[3]["file"]["file_data"].get<std::string>().rfind("data:application/pdf;base64,JVBERi0x", 0), 0U);
  const auto& format = r.json["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "Scene_description_");
  EXPECT_EQ(format["json_schema"]["schema"]["required"], Json::array({"captions"}));
}

// The body is encoded while it is sent, in the transfer's read sizes: media larger than one read, placed
// after texts of different lengths so that reads cut base64 groups at every phase, must arrive exactly
// as encoded whole.
TEST_F(OpenAIInvokerTest, LargeMediaArrivesExactlyAsEncodedWhole) {
  std::vector<MessageContent> media;
  std::vector<std::string> expected;
  // A fixed seed makes the filler bytes the same on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 32 bits, and the top byte of each state is used.
  std::uint32_t state = 12345;
  const std::vector<std::string> texts = {"a", "bb", "ccc", "dddd"};
  // The base image is 69 bytes, a multiple of three, so these sizes leave remainders of 0, 2, 1
  // and 1. Standard base64 then ends with no, one, two and two padding characters, covering each
  // kind of ending.
  for (const std::size_t extra : {200001U, 150002U, 70000U, 130000U}) {
    auto bytes = orva_inference_test::png().data.to_vector();
    for (std::size_t i = 0; i < extra; ++i) {
      state = state * 1664525U + 1013904223U;
      bytes.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    auto a = Attachment::from_bytes(std::move(bytes), "frame.png");
    a.mime_type = "image/png";
    // The reference encoding is made from the complete attachment, apart from the code that
    // encodes while sending.
    expected.push_back("data:image/png;base64," + a.model_dump()["data"].get<std::string>());
    // The reference was pushed just above, so size minus one is the index of this round: the first
    // image follows "a", the second "bb".
    media.emplace_back(texts[expected.size() - 1]);
    media.emplace_back(a);
  }
  EXPECT_EQ(send(invoker(), std::move(media)).text, "A cat on a mat.");
  const auto r = server.requests().at(0);
  const auto& parts = r.json["messages"][1]["content"];
  // One prompt text plus four pairs of text and image. Pair i therefore sits at 1 + 2i and 2 + 2i;
  // for i = 2, "ccc" is part 5 and its image part 6.
  ASSERT_EQ(parts.size(), 9U);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parts[1 + 2 * i]["text"], texts[i]);
    // A plain comparison keeps a mismatch from printing both strings, each of which can be over
    // 260,000 characters long; the index is enough to find the image.
    EXPECT_TRUE(parts[2 + 2 * i]["image_url"]["url"] == expected[i]) << i;
  }
}

TEST_F(OpenAIInvokerTest, EndpointAndKeyComeFromTheModelIdTheArgumentsOrTheEnvironment) {
  orva_test::ScopedEnvVars env;
  env.set("OPENAI_BASE_URL", server.api_base());
  env.set("OPENAI_API_KEY", kOpenAiKey);
  // "openai/<model>" with no address of its own goes to OPENAI_BASE_URL with OPENAI_API_KEY.
  const auto from_env = build_lm_invoker("openai/gpt-4.1-mini");
  // The endpoint is read through the concrete class, since the builder returns the base type.
  EXPECT_EQ(std::dynamic_pointer_cast<OpenAIChatCompletionsLMInvoker>(from_env)->base_url(), server.api_base());
  EXPECT_EQ(send(from_env).text, "A cat on a mat.");
  EXPECT_EQ(server.requests().back().json["model"], "gpt-4.1-mini");
  // OpenAI itself needs a key; a self-hosted endpoint may take none.
  env.unset("OPENAI_BASE_URL");
  env.unset("OPENAI_API_KEY");
  // The error comes from building the invoker, before any request is attempted.
  EXPECT_EQ(orva_test::expect_plain_value_error([] { (void)build_lm_invoker("openai/gpt-4.1-mini"); }),
            "The OpenAI invoker needs an API key: pass one or set OPENAI_API_KEY.");
  ChatCompletionsTestServer open_server("");
  const auto keyless = build_lm_invoker("openai-chat-completions/" + open_server.api_base() + ":local-model");
  EXPECT_EQ(send(keyless).text, "A cat on a mat.");
  // Without a key the header must be absent altogether, not sent with an empty value.
  EXPECT_EQ(open_server.requests().at(0).headers.count("authorization"), 0U);
}

TEST_F(OpenAIInvokerTest, ErrorBodiesMapToTheirClassesAndTheEchoedKeyGoesNowhere) {
  orva_core::testing::LogCapture logs;
  // The log capture is already in place here, so it covers both building this invoker and its
  // failed request.
  const auto wrong = build_lm_invoker(model_id(), std::string("sk-wrong-key-zyxw9876"), no_retries());
  expect_failure(wrong, {}, [&](const BaseInvokerError& e) {
    EXPECT_EQ(e.class_name(), "ProviderAuthError");
    // The service echoed parts of the key in its message: kept as data only.
    EXPECT_NE(e.provider_body().dump().find("9876"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("9876"), std::string::npos);
    EXPECT_EQ(e.debug_info().dump().find("9876"), std::string::npos);
  });
  // The wrong key ends in these four digits, so this search would find the whole key as well as
  // the echoed fragment.
  EXPECT_FALSE(logs.contains("9876"));
  EXPECT_FALSE(logs.contains(kOpenAiKey));

  struct Case {
    int status;
    std::string body;
    const char* expected;
  };
  // Status alone does not decide the class: two entries share 400, and only the one with the
  // context length code becomes ContextOverflowError.
  const Case cases[] = {
      {400,
       ChatCompletionsTestServer::error_body("invalid_request_error", "context_length_exceeded",
                                             "This model's maximum context length is 8192 tokens."),
       "ContextOverflowError"},
      {400, ChatCompletionsTestServer::error_body("invalid_request_error", "", "Invalid value for 'content'."),
       "ProviderInvalidArgsError"},
      {429,
       ChatCompletionsTestServer::error_body("insufficient_quota", "insufficient_quota", "You exceeded your quota."),
       "ProviderRateLimitError"},
      {500, ChatCompletionsTestServer::error_body("server_error", "", "The server had an error."),
       "ProviderInternalError"},
      {529, R"({"error": {"message": "Overloaded", "type": "overloaded_error"}})", "ProviderOverloadedError"},
  };
  const auto inv = invoker(no_retries());
  for (const auto& c : cases) {
    server.script(c.status, c.body);
    expect_failure(inv, {}, [&](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), c.expected) << c.body; });
  }
  // No reply is scripted for this call; the model name alone leads to the error.
  expect_failure(invoker(no_retries(), "missing-model"), {},
                 [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "ModelNotFoundError"); });
  // An exhausted quota is not retried, whatever the retry budget.
  orva_inference::testing::ScopedFakeRetryClock clock;
  server.script(429, ChatCompletionsTestServer::error_body("insufficient_quota", "insufficient_quota", "quota"));
  // Earlier calls in this test have already reached the server, so the check below looks at the
  // increase. With the default retry settings, one more request and no recorded sleeps prove that
  // no second attempt was made or scheduled.
  const auto before = server.count("/v1/chat");
  expect_failure(invoker(), {}, [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "ProviderRateLimitError"); });
  EXPECT_EQ(server.count("/v1/chat"), before + 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A provider that echoes the key in every field of its error body: no field the error keeps holds it.
TEST_F(OpenAIInvokerTest, AKeyEchoedInTheErrorCodeOrTypeIsKeptNowhere) {
  const std::string key = kOpenAiKey;
  for (const int status : {400, 401, 500}) {
    SCOPED_TRACE(status);
    // The key is placed in the type, the code and the message at once, so cleaning just one of
    // these fields would not pass.
    server.script(status, ChatCompletionsTestServer::error_body(key, key, "Incorrect API key provided: " + key));
    expect_failure(invoker(no_retries()), {}, [&](const BaseInvokerError& e) {
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
      EXPECT_EQ(e.debug_info().dump().find(key), std::string::npos) << e.debug_info().dump();
      // Unlike the partial echo in the previous test, which stays in the provider body, a complete
      // key must be gone from there too.
      EXPECT_EQ(e.provider_body().dump().find(key), std::string::npos) << e.provider_body().dump();
      EXPECT_EQ(e.status_code(), status);
    });
  }
  // A code in its documented form is still named.
  server.script(429, ChatCompletionsTestServer::error_body("insufficient_quota", "insufficient_quota", "quota"));
  // The counterpart to the loop above: removing keys must not go so far that ordinary error codes
  // vanish from the message or the debug data.
  expect_failure(invoker(no_retries()), {}, [](const BaseInvokerError& e) {
    EXPECT_NE(std::string(e.what()).find("insufficient_quota"), std::string::npos) << e.what();
    EXPECT_EQ(e.debug_info()["provider_code"], "insufficient_quota");
  });
}

TEST_F(OpenAIInvokerTest, ARedirectToAnotherHostCarriesNeitherTheKeyNorTheRequest) {
  orva_test::CatchAllServer elsewhere;
  // The two codes differ for a client that follows them: 307 asks for the same method and body
  // again, so the prompt would be resent, while 302 is commonly followed with a GET.
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    orva_test::RedirectServer api{status, elsewhere.base_url()};
    const auto redirected =
        build_lm_invoker("openai-chat-completions/" + api.base_url() + "/v1:qwen-vl", kOpenAiKey, no_retries());
    expect_failure(redirected, {}, [&](const BaseInvokerError& e) {
      // The redirect itself is reported as the failure, with its own status, which shows that it
      // was not followed.
      EXPECT_EQ(e.status_code(), status);
      EXPECT_NE(std::string(e.what()).find("HTTP " + std::to_string(status)), std::string::npos) << e.what();
    });
    EXPECT_EQ(api.requests(), 1);
  }
  // Checked after both rounds, since the two redirect servers point at this one target.
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST_F(OpenAIInvokerTest, UnusableRepliesAndRefusedMedia) {
  const auto inv = invoker(no_retries());
  // This setting stays in force for later replies, so it is put back to "stop" before the next
  // case.
  server.set_finish_reason("length");
  expect_failure(inv, {}, [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "MissingOutputItemError"); });
  server.set_finish_reason("stop");
  server.script(200, R"({"choices": []})");
  expect_failure(inv, {}, [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "MissingOutputItemError"); });
  // A content filter answer is returned, marked, without text.
  server.script(
      200, R"({"choices": [{"message": {"role": "assistant", "content": null}, "finish_reason": "content_filter"}]})");
  // A filtered reply must come back as a normal result: null content becomes empty text, and the
  // finish reason tells the caller why.
  const auto filtered = send(inv);
  EXPECT_EQ(filtered.text, "");
  EXPECT_EQ(filtered.finish_details["finish_reason"], "content_filter");
  // A video is no input part of chat completions: refused before any request.
  const auto requests = server.count("/v1/chat");
  // The explicit length of 24 keeps the zero bytes, at the first of which a plain C string would
  // stop. The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would
  // otherwise join the escape. No filename is passed, so the name gives no hint of the type.
  const auto video = orva_inference_test::bytes_of(std::string("\x00\x00\x00\x18"
                                                               "ftypmp42\x00\x00\x00\x00mp42isom",
                                                               24) +
                                                   std::string(64, '\0'));
  expect_failure(inv, {video},
                 [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "OperationUnsupportedError"); });
  // So is a video-service link, which chat completions cannot read.
  expect_failure(inv, {Attachment::from_url("https://youtu.be/dQw4w9WgXcQ")},
                 [](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), "OperationUnsupportedError"); });
  // An unchanged count shows that both refusals happened before anything was sent.
  EXPECT_EQ(server.count("/v1/chat"), requests);
}

}  // namespace
