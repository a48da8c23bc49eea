// The Gemini API and Vertex AI invokers against loopback servers speaking their wire format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "lm_media.hpp"
#include "orva_clients/google.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "support/async_test.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using namespace orva_inference;
using orva_inference_test::png;
using orva_test::GeminiTestServer;

constexpr const char* kKey = "AIzaTestKey-0123456789";

const Json kCaptionSchema = Json::parse(R"({
  "title": "Captions", "type": "object", "required": ["captions"],
  "properties": {"captions": {"type": "array", "items": {"$ref": "#/$defs/Caption"}}},
  "$defs": {"Caption": {"type": "string"}}})");

std::string base64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string candidate_reply(const std::string& text, const std::string& reason) {
  return Json{{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}},
                                           {"finishReason", reason}}})}}
      .dump();
}

class GoogleInvokerTest : public orva_test::AsyncTest {
 protected:
  std::shared_ptr<BaseLMInvoker> invoker(LMInvokerConfig config = {}) {
    return build_lm_invoker("google/gemini-2.5-flash", kKey, std::move(config));
  }
  static LMInvokerConfig no_retries() {
    LMInvokerConfig c;
    c.retry_config.max_retries = 0;
    return c;
  }
  LMOutput send(const std::shared_ptr<BaseLMInvoker>& inv, std::vector<MessageContent> media = {}) {
    const PromptBuilder pb("You caption images.", "Caption this.");
    return run(inv->invoke(pb.format(Json::object(), std::move(media))));
  }
  // Runs a request that must fail and returns the error (of its own class, not sliced).
  template <class E>
  E fail(const std::shared_ptr<BaseLMInvoker>& inv, std::vector<MessageContent> media = {}) {
    try {
      (void)send(inv, std::move(media));
    } catch (const E& e) {
      return e;
    }
    throw std::runtime_error("the request did not fail as expected");
  }
  // Runs a request that must fail with an invoker error and hands the error to `check`.
  template <class F>
  void expect_failure(const std::shared_ptr<BaseLMInvoker>& inv, F check) {
    try {
      (void)send(inv);
      ADD_FAILURE() << "the request did not fail";
    } catch (const BaseInvokerError& e) {
      check(e);
    }
  }

  GeminiTestServer server{kKey};
  orva_inference::testing::ScopedGoogleGenAIEndpoints endpoints{server.base_url(), server.base_url()};
};

TEST_F(GoogleInvokerTest, SendsSystemTextAndMediaInOrderAndParsesTheStructuredReply) {
  LMInvokerConfig config;
  config.response_schema = ResponseSchema{"Captions", kCaptionSchema, nullptr};
  config.output_analytics = true;
  const auto image = png();
  const auto audio = orva_inference_test::wav();
  orva_core::testing::LogCapture logs;
  const auto logger = orva_core::LoggerManager().get_logger("GoogleLMInvoker");
  const auto level = logger->level();
  logger->set_level(orva_core::LogLevel::debug);
  const auto out = send(invoker(config), {image, audio});
  logger->set_level(level);
  // Debug logs name the model and counts; never the key or a request body.
  EXPECT_TRUE(logs.contains("gemini-2.5-flash"));
  EXPECT_FALSE(logs.contains(base64(image.data.view()).substr(0, 16)));
  EXPECT_FALSE(logs.contains("You caption images."));
  EXPECT_FALSE(logs.contains(kKey));

  EXPECT_EQ(out.structured_output, Json::parse(R"({"captions": ["A cat on a mat."]})"));
  EXPECT_EQ(out.finish_details["finish_reason"], "STOP");
  EXPECT_EQ(out.token_usage, (Json{{"input_tokens", 12}, {"output_tokens", 7}}));
  ASSERT_EQ(out.outputs.size(), 1U);
  EXPECT_EQ(out.outputs[0].type, "structured");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(r.headers.at("x-goog-api-key"), kKey);
  EXPECT_EQ(r.json["systemInstruction"]["parts"][0]["text"], "You caption images.");
  const auto& parts = r.json["contents"][0]["parts"];
  EXPECT_EQ(r.json["contents"][0]["role"], "user");
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts[0]["text"], "Caption this.");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[1]["inlineData"]["data"], base64(image.data.view()));
  EXPECT_EQ(*audio.mime_type, "audio/x-wav");                  // libmagic's name for WAV ...
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "audio/wav");  // ... sent under the documented one
  EXPECT_EQ(parts[2]["inlineData"]["data"], base64(audio.data.view()));
  const auto& gen = r.json["generationConfig"];
  EXPECT_EQ(gen["responseMimeType"], "application/json");
  // The schema reaches the API in its own form: upper-case types, references resolved, fields ordered.
  EXPECT_EQ(gen["responseSchema"]["type"], "OBJECT");
  EXPECT_EQ(gen["responseSchema"]["properties"]["captions"]["items"]["type"], "STRING");
  EXPECT_EQ(gen["responseSchema"]["propertyOrdering"], Json::array({"captions"}));
}

TEST_F(GoogleInvokerTest, AVideoServiceLinkIsSentAsAFileReference) {
  // Never fetched: the reference goes to the API, which reads the video itself.
  const auto link = Attachment::from_url("youtu.be/dQw4w9WgXcQ");
  EXPECT_FALSE(link.data.has_value());
  EXPECT_EQ(link.url, "https://youtu.be/dQw4w9WgXcQ");
  (void)send(invoker(), {link});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].json["contents"][0]["parts"][1], (Json{{"fileData", {{"fileUri", *link.url}}}}));
}

TEST_F(GoogleInvokerTest, PlainTextReplyWithoutAnalytics) {
  const auto out = send(invoker(), {png()});
  EXPECT_EQ(out.text, "A cat on a mat.");
  EXPECT_TRUE(out.structured_output.is_null());
  EXPECT_TRUE(out.token_usage.is_null());
  EXPECT_FALSE(out.duration.has_value());
  EXPECT_FALSE(server.requests()[0].json.contains("generationConfig"));
}

TEST_F(GoogleInvokerTest, EveryErrorStatusMapsToItsClassWithoutTheProviderText) {
  struct Case {
    int status;
    const char* code;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {400, "INVALID_ARGUMENT", "Unsupported MIME type: x/y", "ProviderInvalidArgsError"},
      {400, "INVALID_ARGUMENT",
       "The input token count (2000000) exceeds the maximum number of tokens allowed (1048576).",
       "ContextOverflowError"},
      {401, "UNAUTHENTICATED", "Request had invalid authentication credentials.", "ProviderAuthError"},
      {403, "PERMISSION_DENIED", "Permission denied on resource project p.", "ProviderAuthError"},
      {404, "NOT_FOUND", "models/x is not found.", "ModelNotFoundError"},
      {409, "ABORTED", "Conflict.", "ProviderConflictError"},
      {429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota).", "ProviderRateLimitError"},
      {500, "INTERNAL", "An internal error has occurred.", "ProviderInternalError"},
      {503, "UNAVAILABLE", "The model is overloaded.", "ProviderOverloadedError"},
      {504, "DEADLINE_EXCEEDED", "Deadline expired before operation could complete.", "APITimeoutError"},
  };
  const auto inv = invoker(no_retries());
  for (const auto& c : cases) {
    server.script(c.status, GeminiTestServer::error_body(c.status, c.code, c.message));
    expect_failure(inv, [&](const BaseInvokerError& e) {
      EXPECT_EQ(e.class_name(), c.expected) << c.status << " " << c.message;
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.provider_body()["error"]["message"], c.message);  // kept as data
      EXPECT_EQ(std::string(e.what()).find(c.message), std::string::npos);
      EXPECT_EQ(std::string(e.what()).rfind("[GoogleLMInvoker] ", 0), 0U) << e.what();
      EXPECT_EQ(e.debug_info()["provider_status"], c.code);
    });
  }
  // A body that is no JSON at all is a runtime failure caused by the parse error.
  server.script(200, "<html>proxy</html>");
  const auto broken = fail<InvokerRuntimeError>(inv);
  EXPECT_THROW(std::rethrow_exception(broken.cause()), Json::parse_error);
}

TEST_F(GoogleInvokerTest, TheServersOwnRefusalsMapToo) {
  orva_core::testing::LogCapture logs;
  const auto wrong_key = build_lm_invoker("google/gemini-2.5-flash", std::string("AIzaWrongKey-987654"), no_retries());
  const auto auth = fail<ProviderAuthError>(wrong_key);
  EXPECT_EQ(std::string(auth.what()).find("AIzaWrongKey"), std::string::npos);
  EXPECT_EQ(auth.debug_info().dump().find("AIzaWrongKey"), std::string::npos);
  const auto missing = fail<ModelNotFoundError>(build_lm_invoker("google/other-model", kKey, no_retries()));
  EXPECT_EQ(missing.status_code(), 404);
  EXPECT_FALSE(logs.contains("AIzaWrongKey"));
  EXPECT_FALSE(logs.contains(kKey));
  // The key travels in a header, never in an address.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("AIza"), std::string::npos);
}

TEST_F(GoogleInvokerTest, BlockedRepliesAreReturnedAndUnusableOnesAreTypedErrors) {
  LMInvokerConfig schema_config = no_retries();
  schema_config.response_schema = ResponseSchema{"Captions", kCaptionSchema, nullptr};
  const auto with_schema = invoker(schema_config);

  // The prompt itself was blocked: no candidate at all.
  server.script(200, R"({"promptFeedback": {"blockReason": "SAFETY", "safetyRatings": []}})");
  auto blocked = send(with_schema);
  EXPECT_EQ(blocked.text, "");
  EXPECT_TRUE(blocked.structured_output.is_null());
  EXPECT_EQ(blocked.finish_details["finish_reason"], "SAFETY");
  EXPECT_EQ(blocked.finish_details["block_reason"], "SAFETY");
  EXPECT_FALSE(blocked.finish_details.contains("blocked"));
  // The answer was blocked.
  server.script(200, R"({"candidates": [{"finishReason": "PROHIBITED_CONTENT"}]})");
  blocked = send(with_schema);
  EXPECT_EQ(blocked.finish_details["finish_reason"], "PROHIBITED_CONTENT");
  EXPECT_TRUE(blocked.outputs.empty());

  struct Case {
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {candidate_reply("{\"captions\": [\"A ca", "MAX_TOKENS"), "MissingOutputItemError"},
      {candidate_reply("  ", "STOP"), "MissingOutputItemError"},
      {R"({"candidates": []})", "MissingOutputItemError"},
      {candidate_reply("Sure! Here are captions: a cat", "STOP"), "InvokerRuntimeError"},
      {candidate_reply(R"({"title": "no captions"})", "STOP"), "InvokerRuntimeError"},
      {candidate_reply(R"({"captions": [1, 2]})", "STOP"), "InvokerRuntimeError"},
  };
  for (const auto& c : cases) {
    server.script(200, c.body);
    expect_failure(with_schema, [&](const BaseInvokerError& e) { EXPECT_EQ(e.class_name(), c.expected) << c.body; });
  }
  // The causes tell a reply that is no JSON from one that does not fit the schema.
  server.script(200, candidate_reply("no json", "STOP"));
  EXPECT_THROW(std::rethrow_exception(fail<InvokerRuntimeError>(with_schema).cause()), Json::parse_error);
  server.script(200, candidate_reply(R"({"captions": "one"})", "STOP"));
  EXPECT_THROW(std::rethrow_exception(fail<InvokerRuntimeError>(with_schema).cause()), orva_core::ValidationError);
  // A fenced JSON reply is accepted.
  server.script(200, candidate_reply("```json\n{\"captions\": [\"x\"]}\n```", "STOP"));
  EXPECT_EQ(send(with_schema).structured_output["captions"][0], "x");
}

TEST_F(GoogleInvokerTest, RefusedInputFailsBeforeAnyRequest) {
  const auto archive = orva_inference_test::zip();
  const auto zip = fail<OperationUnsupportedError>(invoker(), {archive});
  EXPECT_NE(std::string(zip.what()).find(*archive.mime_type), std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  // No key anywhere: the invoker is built, and the request fails on the refused setting (a value error).
  const auto keyless = std::make_shared<GoogleLMInvoker>("gemini-2.5-flash", std::nullopt, LMInvokerConfig{});
  EXPECT_EQ(keyless->client_params(), (Json{{"api_key", nullptr}, {"vertexai", false}}));
  const auto e = fail<InvokerRuntimeError>(keyless);
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::exception& cause) {
    EXPECT_EQ(typeid(cause), typeid(orva_core::OptionValueError));
  }
  EXPECT_TRUE(server.requests().empty());
  // GOOGLE_API_KEY is the fallback; client_params still shows only the key given.
  orva_test::ScopedEnvVars env;
  env.set("GOOGLE_API_KEY", kKey);
  const auto from_env = std::make_shared<GoogleLMInvoker>("gemini-2.5-flash", std::nullopt, LMInvokerConfig{});
  EXPECT_EQ(send(from_env).text, "A cat on a mat.");
  EXPECT_TRUE(from_env->client_params()["api_key"].is_null());
}

TEST_F(GoogleInvokerTest, MediaAboveTheInlineLimitIsUploadedUsedAndDeleted) {
  orva_inference::testing::ScopedGoogleGenAIEndpoints small_limit(server.base_url(), server.base_url(), 400 * 1024);
  orva_inference::testing::ScopedFakeRetryClock clock;
  server.set_processing_polls(2);
  const auto big = png(300 * 1024, "video-frame.png");
  const auto small = png();
  const auto out = send(invoker(), {small, big});
  EXPECT_EQ(out.text, "A cat on a mat.");

  const auto requests = server.requests();
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
  const std::vector<std::string> expected = {
      "POST /upload/v1beta/files", "POST /upload/v1beta/files", "GET /v1beta/files/f2",
      "GET /v1beta/files/f2",      "GET /v1beta/files/f2",      "POST /v1beta/models/gemini-2.5-flash:generateContent",
      "DELETE /v1beta/files/f2"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(requests[0].headers.at("x-goog-upload-header-content-type"), "image/png");
  EXPECT_EQ(server.uploaded_bytes("files/f2"), big.data.size());
  const auto& parts = requests[5].json["contents"][0]["parts"];
  EXPECT_TRUE(parts[1].contains("inlineData"));  // the small image stays inline, in its place
  EXPECT_EQ(parts[2]["fileData"]["fileUri"], server.url("/v1beta/files/f2"));
  EXPECT_EQ(parts[2]["fileData"]["mimeType"], "image/png");
  EXPECT_LT(requests[5].body_size, 400U * 1024);
  EXPECT_EQ(server.deleted_files(), std::vector<std::string>{"files/f2"});
  EXPECT_EQ(clock.sleeps().size(), 3U);  // one wait before each poll while the file was processed

  // The upload is removed when the request fails too; without auto_upload the media goes inline.
  server.set_processing_polls(0);
  server.script(400, GeminiTestServer::error_body(400, "INVALID_ARGUMENT", "bad"));
  (void)fail<ProviderInvalidArgsError>(invoker(no_retries()), {big});
  EXPECT_EQ(server.deleted_files().size(), 2U);
  LMInvokerConfig inline_only;
  inline_only.auto_upload = false;
  const auto before = server.count("/upload");
  EXPECT_EQ(send(invoker(inline_only), {big}).text, "A cat on a mat.");
  EXPECT_EQ(server.count("/upload"), before);
}

TEST_F(GoogleInvokerTest, RetriesBackOffWithJitterAndHonourRetryAfter) {
  orva_inference::testing::ScopedFakeRetryClock clock;
  server.script(429, GeminiTestServer::error_body(429, "RESOURCE_EXHAUSTED", "quota"), {{"Retry-After", "7"}});
  server.script(503, GeminiTestServer::error_body(503, "UNAVAILABLE", "overloaded"));
  server.script(429, R"({"error": {"code": 429, "status": "RESOURCE_EXHAUSTED", "message": "m", "details": [
                   {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "12s"}]}})");
  EXPECT_EQ(send(invoker()).text, "A cat on a mat.");
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 3U);
  EXPECT_GE(sleeps[0].count(), 7000);  // Retry-After
  EXPECT_GE(sleeps[1].count(), 500);   // 0.5 s * 2 * [0.5, 1]
  EXPECT_LE(sleeps[1].count(), 1000);
  EXPECT_GE(sleeps[2].count(), 12000);  // the provider's RetryInfo
  EXPECT_EQ(server.count("/v1beta/models"), 4U);
}

TEST_F(GoogleInvokerTest, RetriesStopAtTheLimitOfAttemptsOrTime) {
  orva_inference::testing::ScopedFakeRetryClock clock;
  for (int i = 0; i < 4; ++i) server.script(503, GeminiTestServer::error_body(503, "UNAVAILABLE", "o"));
  (void)fail<ProviderOverloadedError>(invoker());  // max_retries 3 by default: 4 attempts
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const long long full = 500LL << i;
    EXPECT_GE(sleeps[i].count(), full / 2) << i;
    EXPECT_LE(sleeps[i].count(), full) << i;
  }
  EXPECT_EQ(server.count("/v1beta/models"), 4U);

  // Refusals are not retried.
  server.script(400, GeminiTestServer::error_body(400, "INVALID_ARGUMENT", "bad"));
  (void)fail<ProviderInvalidArgsError>(invoker());
  EXPECT_EQ(server.count("/v1beta/models"), 5U);
  // A Retry-After beyond the time left raises the rate limit at once instead of sleeping past it.
  LMInvokerConfig ten_seconds;
  ten_seconds.retry_config.timeout = 10;
  server.script(429, GeminiTestServer::error_body(429, "RESOURCE_EXHAUSTED", "q"), {{"Retry-After", "30"}});
  (void)fail<ProviderRateLimitError>(invoker(ten_seconds));
  EXPECT_EQ(server.count("/v1beta/models"), 6U);
  EXPECT_EQ(clock.sleeps().size(), 3U);
}

TEST_F(GoogleInvokerTest, AServerThatNeverAnswersTimesOutWithinTheBudgetRetriesIncluded) {
  for (int i = 0; i < 4; ++i) server.script(200, candidate_reply("late", "STOP"), {}, std::chrono::seconds(30));
  LMInvokerConfig config;
  config.retry_config.timeout = 3.0;  // time enough for the request to reach the server on a busy machine
  config.retry_config.max_retries = 3;
  const auto e = fail<APITimeoutError>(invoker(config));
  EXPECT_NE(e.cause(), nullptr);
  EXPECT_NE(std::string(e.what()).find("ran out of time: it did not finish within the time limit of 3.0 s, retries "
                                       "included"),
            std::string::npos)
      << e.what();
  // The attempt's own time-out states the limit as configured, not what was left of it when it went out.
  const auto failure = orva_clients::http_failure_of(e.cause());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->detail, "no complete answer within 3 s");
  // The three seconds are the whole budget: the attempt that used them up is not retried.
  EXPECT_EQ(server.count("/v1beta/models"), 1U);
}

// One rule for how long a reply may take: before its first byte only the request's deadline counts, so a
// provider at work past the progress floor's window is waited for; once the reply has begun the floor
// applies, and a reply that trickles in is cut at the floor's window, long before the deadline, saying so.
// (Every invoker, the embedding one and the routers' included, sends through the same exchange.)
TEST_F(GoogleInvokerTest, AReplyIsHeldToTheProgressFloorOnceItHasBegun) {
  const orva_clients::testing::ScopedStallWindow window(std::chrono::milliseconds(300));
  LMInvokerConfig config = no_retries();
  config.retry_config.timeout = 10;
  server.script(200, candidate_reply("late", "STOP"), {}, std::chrono::milliseconds(1500));
  EXPECT_EQ(send(invoker(config)).text, "late");

  orva_test::TrickleServer trickle;  // a byte every 100 ms, from the first moment on
  const orva_inference::testing::ScopedGoogleGenAIEndpoints trickling{trickle.base_url(), trickle.base_url()};
  const auto e = fail<APITimeoutError>(invoker(config));
  EXPECT_EQ(e.message().value_or(""),
            "The model provider was too slow: its answer stayed below 1024 bytes a second for 0.3 s.");
  EXPECT_EQ(trickle.requests(), 1);
}

// A time-out too large to count is a very long time, never a deadline wrapped into the past.
TEST_F(GoogleInvokerTest, ATimeOutTooLargeToCountIsAVeryLongTime) {
  LMInvokerConfig config = no_retries();
  config.retry_config.timeout = 1e300;
  EXPECT_EQ(send(invoker(config)).text, "A cat on a mat.");
}

// Without a configured time-out a request still has one deadline, retries and their waits included: a
// provider that keeps asking for 100 s more is given up on within DEFAULT_REQUEST_DEADLINE.
TEST_F(GoogleInvokerTest, WithoutATimeOutRetriesEndAtTheDefaultDeadline) {
  orva_inference::testing::ScopedFakeRetryClock clock;
  for (int i = 0; i < 21; ++i) {
    server.script(503, GeminiTestServer::error_body(503, "UNAVAILABLE", "o"), {{"Retry-After", "100"}});
  }
  LMInvokerConfig patient;
  patient.retry_config.max_retries = 20;
  (void)fail<ProviderOverloadedError>(invoker(patient));
  // Attempts at 0, 100, ..., 500 s; the next wait would end at the deadline.
  EXPECT_EQ(server.count("/v1beta/models"), 6U);
  EXPECT_EQ(clock.sleeps().size(), 5U);
}

// A 200 MB answer is refused at the model-reply bound, naming it, and is not asked for again.
TEST_F(GoogleInvokerTest, AnAnswerBeyondTheReplyBoundIsRefusedNamingIt) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "chunked");
    orva_test::FloodServer flood(200'000'000, announced);
    const orva_inference::testing::ScopedGoogleGenAIEndpoints flooded{flood.base_url(), flood.base_url()};
    const auto e = fail<InvokerRuntimeError>(invoker());
    EXPECT_EQ(e.message().value_or(""), "The provider's reply was larger than the limit of 8 MiB.");
    EXPECT_EQ(flood.requests(), 1);
  }
}

// In a fresh process, taking in and refusing a 200 MB answer costs at most twice the bound (and some slack
// for the sanitizers' bookkeeping), not the answer's size.
TEST(GoogleInvokerMemory, ARefusedAnswerCostsAtMostTwiceTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same refused request, against an answer of `bytes`.
  const auto refuse = [](std::size_t bytes) {
    orva_test::FloodServer flood(bytes, /*announce_length=*/false);
    const orva_inference::testing::ScopedGoogleGenAIEndpoints flooded{flood.base_url(), flood.base_url()};
    LMInvokerConfig config;
    config.retry_config.max_retries = 0;
    const auto inv = build_lm_invoker("google/gemini-2.5-flash", kKey, std::move(config));
    const PromptBuilder pb("You caption images.", "Caption this.");
    try {
      (void)orva_core::syncify(inv->invoke(pb.format(Json::object(), {})));
    } catch (const InvokerRuntimeError&) {
      return;
    }
    throw std::runtime_error("the answer was taken");
  };
  // The sanitizer keeps freed blocks resident in its quarantine (the loopback server's chunks among them),
  // which would count as the client's growth: the measuring child runs without it.
  const char* const inherited = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = inherited == nullptr ? std::string() : inherited;
  ::setenv("ASAN_OPTIONS", (asan_options + ":quarantine_size_mb=0").c_str(), 1);
  EXPECT_EXIT(orva_test::exit_with_peak_growth([&] { refuse(200'000'000); },
                                               2 * orva_clients::MAX_MODEL_REPLY_BYTES + (std::size_t{16} << 20),
                                               [&] { refuse(4096); }),
              ::testing::ExitedWithCode(0), "peak resident growth");
  ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
}

// An endpoint that redirects to another host: the key and the request stay; the error names the status.
TEST_F(GoogleInvokerTest, ARedirectToAnotherHostCarriesNeitherTheKeyNorTheRequest) {
  orva_test::CatchAllServer elsewhere;
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    orva_test::RedirectServer api{status, elsewhere.base_url()};
    const orva_inference::testing::ScopedGoogleGenAIEndpoints redirected{api.base_url(), api.base_url()};
    expect_failure(invoker(no_retries()), [&](const BaseInvokerError& e) {
      EXPECT_EQ(e.status_code(), status);
      EXPECT_EQ(e.message().value_or(""), "The model provider answered with a redirect (HTTP " +
                                              std::to_string(status) +
                                              "), which is not followed; check the provider's endpoint address.");
    });
    EXPECT_EQ(api.requests(), 1);
  }
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST_F(GoogleInvokerTest, VertexAIUsesTheServiceAccountToken) {
  orva_test::GoogleTestServer google;
  orva_test::TempDir dir;
  orva_clients::clear_google_token_cache();
  LMInvokerConfig config;
  config.credentials_path = google.write_key_file(dir.path());
  config.location = "europe-west4";
  const auto vertex = std::make_shared<GoogleLMInvoker>("gemini-2.5-flash", std::nullopt, config);
  EXPECT_EQ(vertex->client_params(), (Json{{"api_key", nullptr}, {"vertexai", true}}));
  EXPECT_EQ(send(vertex, {png()}).text, "A cat on a mat.");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.path,
            "/v1/projects/orva-test/locations/europe-west4/publishers/google/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(r.headers.at("authorization").rfind("Bearer ya29.test-token-", 0), 0U);
  EXPECT_EQ(r.headers.count("x-goog-api-key"), 0U);
  EXPECT_EQ(google.token_requests(), 1);

  // The parsed key given as the credentials of build_lm_invoker; the location defaults to "global".
  std::ifstream key_file(*config.credentials_path);
  const Json info = Json::parse(key_file);
  const auto from_info =
      build_lm_invoker(orva_core::Kwargs{{"model_id", "google/gemini-2.5-flash"}, {"credentials", info}});
  EXPECT_EQ(send(from_info).text, "A cat on a mat.");
  EXPECT_EQ(server.requests().back().path,
            "/v1/projects/orva-test/locations/global/publishers/google/models/gemini-2.5-flash:generateContent");

  // A refused key is the provider's authentication error.
  orva_clients::clear_google_token_cache();
  LMInvokerConfig foreign;
  foreign.credentials_path = google.write_foreign_key_file(dir.path());
  const auto refused =
      fail<ProviderAuthError>(std::make_shared<GoogleLMInvoker>("gemini-2.5-flash", std::nullopt, foreign));
  EXPECT_EQ(std::string(refused.what()).find("PRIVATE KEY"), std::string::npos);

  // Construction refuses a key beside the service account, and a key file that is not there.
  EXPECT_THROW(GoogleLMInvoker("gemini-2.5-flash", std::string(kKey), config), std::invalid_argument);
  LMInvokerConfig missing;
  missing.credentials_path = dir.path() / "absent.json";
  EXPECT_THROW(GoogleLMInvoker("gemini-2.5-flash", std::nullopt, missing), orva_core::FileNotFoundError);
}

// A Vertex AI key path that is no regular file, or far larger than any key, is refused from what the path is:
// a FIFO without a writer does not hold the constructor, and a 200 MB file is not read.
TEST_F(GoogleInvokerTest, VertexAIKeyFilesAreRefusedFromWhatThePathIs) {
  orva_test::TempDir dir;
  const auto fifo = dir.path() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir.path() / "huge.json";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 200'000'000);  // a hole: no disk, and nothing to read in time
  const std::tuple<std::filesystem::path, std::errc, std::string> cases[] = {
      {fifo, std::errc::invalid_argument, "The service-account key file is a FIFO, not a regular file."},
      {huge, std::errc::file_too_large, "The service-account key file is larger than 64 KiB."},
  };
  for (const auto& [path, code, sentence] : cases) {
    SCOPED_TRACE(sentence);
    LMInvokerConfig config;
    config.credentials_path = path;
    try {
      GoogleLMInvoker refused("gemini-2.5-flash", std::nullopt, config);
      ADD_FAILURE() << "no error";
    } catch (const orva_core::OSError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(std::string(e.what()).rfind(sentence, 0), 0U) << e.what();
    }
  }
}

}  // namespace
