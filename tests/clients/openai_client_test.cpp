#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <limits>

#include "orva_clients/openai.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/openai_server.hpp"

namespace {

using orva_clients::OpenAIClient;
using orva_clients::OpenAIClientOptions;
using orva_test::OpenAITestServer;
using Json = orva_core::Json;

class OpenAIClientTest : public orva_test::AsyncTest {
 protected:
  OpenAIClientOptions options(int retries = 0) const { return options_for(api_, retries); }
  static OpenAIClientOptions options_for(const OpenAITestServer& server, int retries = 0) {
    return {.api_key = OpenAITestServer::kApiKey,
            .base_url = server.base_url() + "/v1/",
            .timeout = std::chrono::seconds(10),
            .max_retries = retries,
            .initial_retry_delay = std::chrono::milliseconds(1)};
  }

  orva_clients::TranscriptionRequest transcription() const {
    return {.model = "whisper-1",
            .file = {.filename = "audio.flac", .data = audio_, .content_type = "audio/flac"},
            .language = "id",
            .prompt = "system\n\nuser",
            .response_format = "verbose_json",
            .temperature = 0.0,
            .timestamp_granularities = {"word"}};
  }

  OpenAITestServer api_;
  // Binary audio with NUL bytes and a line that looks like a multipart boundary.
  std::string audio_ = std::string("fLaC\0\r\n--orva-boundary-x\r\n\xff\x00tail", 30);
};

TEST_F(OpenAIClientTest, TranscriptionSendsTheFieldsAndFileAsMultipart) {
  OpenAIClient client(options());
  const Json reply = client.create_transcription(transcription());
  EXPECT_EQ(reply["text"], "hello world");
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& call = calls[0];
  EXPECT_EQ(call.authorization, "Bearer sk-test");
  EXPECT_EQ(call.file, audio_);
  EXPECT_EQ(call.filename, "audio.flac");
  EXPECT_EQ(call.file_content_type, "audio/flac");
  const auto field = [&](const std::string& name) {
    const auto it = call.fields.find(name);
    return it == call.fields.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(field("model"), "whisper-1");
  EXPECT_EQ(field("language"), "id");
  EXPECT_EQ(field("prompt"), "system\n\nuser");
  EXPECT_EQ(field("response_format"), "verbose_json");
  EXPECT_EQ(std::stod(field("temperature")), 0.0);
  EXPECT_EQ(field("timestamp_granularities[]"), "word");

  // Unset fields are not sent at all.
  auto bare = transcription();
  bare.language.reset();
  bare.prompt.reset();
  (void)client.create_transcription(bare);
  const auto second = api_.transcription_calls().at(1);
  EXPECT_EQ(second.fields.count("language"), 0U);
  EXPECT_EQ(second.fields.count("prompt"), 0U);
}

TEST_F(OpenAIClientTest, KeyAndBaseAddressComeFromTheArgumentsOrTheEnvironment) {
  orva_test::ScopedEnvVars env;
  env.set("OPENAI_API_KEY", OpenAITestServer::kApiKey).set("OPENAI_BASE_URL", api_.base_url() + "/v1");
  OpenAIClient from_env({.max_retries = 0});
  EXPECT_EQ(from_env.base_url(), api_.base_url() + "/v1");
  EXPECT_EQ(from_env.create_transcription(transcription())["text"], "hello world");

  // Arguments win over the environment.
  OpenAIClient explicit_args({.api_key = "sk-other", .base_url = "http://127.0.0.1:9/v9"});
  EXPECT_EQ(explicit_args.base_url(), "http://127.0.0.1:9/v9");

  env.unset("OPENAI_BASE_URL");
  EXPECT_EQ(OpenAIClient().base_url(), orva_clients::OPENAI_DEFAULT_BASE_URL);

  // No key anywhere (a variable set but empty is none): the client's root error, not an API error, and
  // nothing is sent.
  const int before = api_.requests();
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "OPENAI_API_KEY empty" : "OPENAI_API_KEY unset");
    empty ? env.set("OPENAI_API_KEY", "") : env.unset("OPENAI_API_KEY");
    try {
      OpenAIClient none;
      FAIL() << "expected OpenAIError";
    } catch (const orva_clients::APIError&) {
      FAIL() << "a missing key is not an API error";
    } catch (const orva_clients::OpenAIError& e) {
      EXPECT_NE(std::string(e.what()).find("OPENAI_API_KEY"), std::string::npos);
    }
  }
  EXPECT_EQ(api_.requests(), before);
}

// An endpoint that takes no key is given the empty one: its requests carry no Authorization header at all
// (not "Bearer " with nothing after it), on both routes.
TEST_F(OpenAIClientTest, AnEmptyKeySendsNoAuthorizationHeader) {
  api_.accept_any_key();
  auto keyless = options();
  keyless.api_key = "";
  OpenAIClient client(keyless);
  EXPECT_EQ(client.create_transcription(transcription())["text"], "hello world");
  (void)run(client.create_chat_completion_async(
      {.model = "m", .messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}})}));
  (void)OpenAIClient(options()).create_transcription(transcription());
  EXPECT_EQ(api_.authorizations(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Bearer sk-test"}));
}

TEST_F(OpenAIClientTest, ErrorStatusesBecomeTheirKindsWithoutTheServersWords) {
  struct Case {
    int status;
    std::string_view kind;
  };
  OpenAIClient client(options());
  for (const auto& c :
       {Case{400, "BadRequestError"}, Case{401, "AuthenticationError"}, Case{403, "PermissionDeniedError"},
        Case{404, "NotFoundError"}, Case{409, "ConflictError"}, Case{422, "UnprocessableEntityError"},
        Case{429, "RateLimitError"}, Case{500, "InternalServerError"}, Case{503, "InternalServerError"},
        Case{418, "APIStatusError"}}) {
    SCOPED_TRACE(c.status);
    api_.script({.status = c.status});
    try {
      (void)client.create_transcription(transcription());
      FAIL() << "expected an error";
    } catch (const orva_clients::APIStatusError& e) {
      EXPECT_EQ(e.type_name(), c.kind);
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.server_message(), "Scripted failure from the provider.");
      EXPECT_EQ(std::string(e.what()).find("Scripted"), std::string::npos);
    }
  }
  // A refused key: the server's echo of the key never reaches the error text.
  OpenAIClient wrong_key({.api_key = "sk-secret-wrong", .base_url = api_.base_url() + "/v1", .max_retries = 0});
  try {
    (void)wrong_key.create_transcription(transcription());
    FAIL() << "expected AuthenticationError";
  } catch (const orva_clients::AuthenticationError& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
  }
}

TEST_F(OpenAIClientTest, RetriesRetryableFailuresOnly) {
  struct Case {
    std::vector<int> statuses;
    int retries;
    int expected_requests;
    bool succeeds;
  };
  for (const auto& c : {Case{{429, 503}, 2, 3, true}, Case{{500, 500, 500}, 2, 3, false}, Case{{408}, 0, 1, false},
                        Case{{400}, 2, 1, false}, Case{{409}, 1, 2, true}}) {
    OpenAITestServer api;
    for (int s : c.statuses) api.script({.status = s, .headers = {{"retry-after-ms", "1"}}});
    OpenAIClient client({.api_key = OpenAITestServer::kApiKey,
                         .base_url = api.base_url() + "/v1",
                         .max_retries = c.retries,
                         .initial_retry_delay = std::chrono::milliseconds(1)});
    bool ok = true;
    try {
      (void)client.create_transcription(transcription());
    } catch (const orva_clients::APIError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.succeeds) << c.statuses.front();
    EXPECT_EQ(api.requests(), c.expected_requests) << c.statuses.front();
  }
}

TEST_F(OpenAIClientTest, TransportFailuresAreConnectionAndTimeoutKinds) {
  // A server of its own for the request that hangs: a request that times out before the server has read it
  // leaves its scripted hang unused, and it must not meet a later request.
  OpenAITestServer hanging;
  hanging.script({.hang = true});
  auto opts = options_for(hanging);
  opts.timeout = std::chrono::milliseconds(300);
  OpenAIClient slow(opts);
  // The limit as it was given, not what was left of it when the request went out.
  EXPECT_EQ(std::string(orva_test::expect_throw<orva_clients::APITimeoutError>([&] {
                          (void)slow.create_transcription(transcription());
                        }).what()),
            "The API did not answer in time: no complete answer within 0.3 s.");

  OpenAIClient dead({.api_key = "k",
                     .base_url = std::string(orva_test::kDeadLoopbackUrl),
                     .max_retries = 1,
                     .initial_retry_delay = std::chrono::milliseconds(1)});
  try {
    (void)dead.create_transcription(transcription());
    FAIL() << "expected APIConnectionError";
  } catch (const orva_clients::APITimeoutError&) {
    FAIL() << "a refused connection is not a time-out";
  } catch (const orva_clients::APIConnectionError& e) {
    EXPECT_FALSE(e.status_code().has_value());
    EXPECT_EQ(std::string(e.what()), "The API could not be reached: no connection could be made.");
  }
  // An answer that broke off halfway (the connection reset) is a connection failure that says so.
  orva_test::CutOffServer cut(100, 1000);  // its head is 73 bytes
  OpenAIClient cut_short({.api_key = "k", .base_url = cut.url("/v1"), .max_retries = 0});
  try {
    (void)cut_short.create_chat_completion({.model = "m"});
    FAIL() << "expected APIConnectionError";
  } catch (const orva_clients::APIConnectionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The answer from the API was cut off: the connection broke after 173 bytes of the answer.");
    ASSERT_TRUE(e.failure().has_value());
    EXPECT_EQ(e.failure()->kind, orva_clients::HttpFailure::Kind::cut_off);
  }

  // A successful status with a body that is not JSON.
  OpenAIClient client(options());
  api_.script({.status = 200, .body = "<html>proxy page</html>", .content_type = "text/html"});
  try {
    (void)client.create_transcription(transcription());
    FAIL() << "expected APIResponseValidationError";
  } catch (const orva_clients::APIResponseValidationError& e) {
    EXPECT_EQ(e.status_code(), 200);
  }
}

// A 200 MB answer ends at the bound of its operation, naming it, and is not asked for again: a transcript's
// for a transcription, a model answer's for a chat completion; an answer that trickles in is ended by the
// progress floor, attempt after attempt, long before each attempt's limit.
TEST_F(OpenAIClientTest, OversizedAndTricklingAnswersEndTyped) {
  orva_test::FloodServer flood(200'000'000, /*announce_length=*/false);
  OpenAIClient flooded({.api_key = "k",
                        .base_url = flood.base_url() + "/v1",
                        .max_retries = 2,
                        .initial_retry_delay = std::chrono::milliseconds(1)});
  struct Case {
    const char* operation;
    std::function<void()> call;
    std::size_t bound;
    const char* named;
  };
  const Case cases[] = {
      {"transcription", [&] { (void)flooded.create_transcription(transcription()); },
       orva_clients::MAX_TRANSCRIPT_REPLY_BYTES, "12 MiB"},
      {"chat completion", [&] { (void)flooded.create_chat_completion({.model = "m"}); },
       orva_clients::MAX_MODEL_REPLY_BYTES, "8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto requests = flood.requests();
    const auto e = orva_test::expect_throw<orva_clients::APIResponseTooLargeError>(c.call);
    EXPECT_EQ(e.limit(), c.bound);
    EXPECT_EQ(std::string(e.what()), std::string("The API response was larger than the limit of ") + c.named + ".");
    EXPECT_EQ(flood.requests(), requests + 1);
  }

  orva_test::TrickleServer trickle;  // a byte every 100 ms
  OpenAIClient slow({.api_key = "k",
                     .base_url = trickle.base_url() + "/v1",
                     .timeout = std::chrono::seconds(30),
                     .stall_timeout = std::chrono::seconds(1),
                     .max_retries = 1,
                     .initial_retry_delay = std::chrono::milliseconds(1)});
  EXPECT_THROW((void)slow.create_chat_completion({.model = "m"}), orva_clients::APITimeoutError);
  EXPECT_EQ(trickle.requests(), 2);
  // Two attempts of a second or two each at ten bytes a second; each attempt's 30 s would have let 300 through.
  EXPECT_LT(trickle.bytes_sent(), 150U);
}

// A transcription server at work on a long file sends nothing for longer than the stall window: before its
// first byte only the attempt's time-out counts, so it is waited for, once.
TEST_F(OpenAIClientTest, AServerAtWorkBeforeItsFirstByteIsWaitedFor) {
  api_.script({.delay = std::chrono::milliseconds(1500)});
  auto slow_start = options(/*retries=*/2);
  slow_start.stall_timeout = std::chrono::milliseconds(300);
  OpenAIClient client(slow_start);
  EXPECT_EQ(client.create_transcription(transcription())["text"], "hello world");
  EXPECT_EQ(api_.requests(), 1);
}

// A time-out or a retry count too large to count is a very long time, never a deadline wrapped into the past.
TEST_F(OpenAIClientTest, LimitsTooLargeToCountAreAVeryLongTime) {
  auto forever = options();
  forever.timeout = std::chrono::milliseconds::max();
  forever.max_retries = std::numeric_limits<int>::max();
  OpenAIClient client(forever);
  EXPECT_EQ(client.create_transcription(transcription())["text"], "hello world");

  // A first back-off too long to double is the longest back-off, never a wrapped one: the second failure's
  // wait (6 s at least) would outlast the request's limit (3 attempts of 1.5 s), so that failure is the answer
  // at once.
  OpenAITestServer failing;
  failing.script({.status = 500, .headers = {{"retry-after-ms", "1"}}});
  failing.script({.status = 500});
  auto patient = options_for(failing, /*retries=*/2);
  patient.timeout = std::chrono::milliseconds(1500);
  patient.initial_retry_delay = std::chrono::milliseconds::max();
  OpenAIClient backing_off(patient);
  EXPECT_THROW((void)backing_off.create_transcription(transcription()), orva_clients::InternalServerError);
  EXPECT_EQ(failing.requests(), 2);
}

TEST_F(OpenAIClientTest, ChatCompletionLaysExtraBodyOverTheTypedFields) {
  OpenAIClient client(options());
  const Json real_messages = {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "prompt"}}}}}};
  orva_clients::ChatCompletionRequest req{
      .model = "Qwen/Qwen3-ASR-1.7B",
      .messages = {{{"role", "user"}, {"content", "audio transcription request"}}},
      .temperature = 0.01,
      .max_tokens = 1024,
      .extra_body = {{"messages", real_messages}, {"align_text", "hello"}},
  };
  const Json reply = run(client.create_chat_completion_async(req));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "language English<asr_text>hello world");
  const auto bodies = api_.chat_bodies();
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0], (Json{{"model", "Qwen/Qwen3-ASR-1.7B"},
                             {"messages", real_messages},
                             {"temperature", 0.01},
                             {"max_tokens", 1024},
                             {"align_text", "hello"}}));

  // The request's own time-out wins over the client's, and failures come back as the same kinds (the hang
  // on a server of its own, as above).
  OpenAITestServer hanging;
  hanging.script({.hang = true});
  OpenAIClient to_hanging(options_for(hanging));
  req.timeout = std::chrono::milliseconds(300);
  EXPECT_THROW((void)run(to_hanging.create_chat_completion_async(req)), orva_clients::APITimeoutError);
  api_.script({.status = 404});
  EXPECT_THROW((void)run(client.create_chat_completion_async(req)), orva_clients::NotFoundError);
}

TEST_F(OpenAIClientTest, LongTextsReachTheServerExactly) {
  // Long texts that JSON writes verbatim are spliced into the body in one piece; the others, and short
  // texts that look like the splice marker, go through the serializer. The server must see the same JSON.
  OpenAIClient client(options());
  const std::string data_uri = "data:audio/wav;base64," + std::string(300000, 'A') + "==";
  const std::string needs_escaping = std::string(100000, 'x') + "\"quoted\"\n\u00e9";
  const Json messages = {{{"role", "user"},
                          {"content",
                           {{{"type", "text"}, {"text", "\\orva-splice-0"}},
                            {{"type", "audio_url"}, {"audio_url", {{"url", data_uri}}}},
                            {{"type", "text"}, {"text", needs_escaping}},
                            {{"type", "audio_url"}, {"audio_url", {{"url", data_uri + "B"}}}}}}}};
  (void)run(client.create_chat_completion_async({.model = "m", .extra_body = {{"messages", messages}}}));
  EXPECT_EQ(api_.chat_bodies().back(), (Json{{"model", "m"}, {"messages", messages}}));
}

}  // namespace
