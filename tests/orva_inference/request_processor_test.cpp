// Prompt rendering, the request processor and the builders, end to end against a loopback server.
#include <gtest/gtest.h>

#include "lm_media.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/lm_servers.hpp"

namespace {

using orva_core::Json;
using namespace orva_inference;

// Exercises UsesLM: from_lm_components is given a prompt builder, an invoker and "mine", and this
// constructor receives the finished request processor first and the extra argument after it. Keep
// the processor as the first parameter, or the mixin's call no longer fits the constructor.
class Captioner : public UsesLM<Captioner> {
 public:
  Captioner(std::shared_ptr<LMRequestProcessor> lmrp, std::string label)
      : lm_request_processor(std::move(lmrp)), label(std::move(label)) {}
  std::shared_ptr<LMRequestProcessor> lm_request_processor;
  std::string label;
};

// Keeps a copy of each event in arrival order. The test holds it through a shared_ptr and passes
// the same pointer to process(), so the events can still be read after the call has ended.
class Recorder : public EventEmitter {
 public:
  void emit(const Json& event) override { events.push_back(event); }
  std::vector<Json> events;
};

class RequestProcessorTest : public orva_test::AsyncTest {
 protected:
  // GoogleTest builds a new fixture for each test, so requests() starts empty and index 0 is the
  // first request of the test at hand.
  orva_test::ChatCompletionsTestServer server{"sk-key"};
  // Joins provider, endpoint and model as provider/endpoint:model. The endpoint holds colons of
  // its own, in the scheme and before the port, so the model name is what follows the last colon.
  std::string model_id() const { return "openai-chat-completions/" + server.api_base() + ":vl-model"; }
};

TEST_F(RequestProcessorTest, ProcessRendersSendsInOrderAndEmits) {
  // The builder's third argument supplies language=en as a default, so process() below needs to
  // pass filename alone and both templates still render in full.
  auto captioner = Captioner::from_lm_components(
      std::make_shared<const PromptBuilder>("sys {language}", "Caption {filename}.", Json{{"language", "en"}}),
      build_lm_invoker(model_id(), std::string("sk-key")), "mine");
  EXPECT_EQ(captioner->label, "mine");
  auto recorder = std::make_shared<Recorder>();
  const auto first = orva_inference_test::png(0, "a.png");
  const auto second = orva_inference_test::png(10, "b.png");
  const auto out = run(captioner->lm_request_processor->process({{"filename", "a.png"}}, {first, second}, recorder));
  EXPECT_EQ(out.text, "A cat on a mat.");
  // Asserted rather than expected, because the next line indexes the vector and would read past
  // its end if no event had come.
  ASSERT_EQ(recorder->events.size(), 1U);
  EXPECT_EQ(recorder->events[0]["value"], "A cat on a mat.");
  const auto requests = server.requests();
  // The list is kept in a named variable so that the reference to its messages stays valid for the
  // checks that follow.
  const auto& messages = requests.at(0).json["messages"];
  EXPECT_EQ(messages[0]["content"], "sys en");
  // The user content is an array: the rendered text comes first, at index 0, and the attachments
  // follow at 1 and 2 in the order they were passed.
  EXPECT_EQ(messages[1]["content"][0]["text"], "Caption a.png.");
  // The two images in their order: the second is the longer one.
  EXPECT_LT(messages[1]["content"][1]["image_url"]["url"].get<std::string>().size(),
            messages[1]["content"][2]["image_url"]["url"].get<std::string>().size());
}

TEST_F(RequestProcessorTest, AMissingVariableFailsBeforeAnyRequest) {
  // There is no system template here, and the user template needs both a and b. The call supplies
  // a alone, so rendering must stop with b named as missing.
  LMRequestProcessor lmrp(std::make_shared<const PromptBuilder>(std::nullopt, "{a} {b}"),
                          build_lm_invoker(model_id(), std::string("sk-key")));
  try {
    (void)run(lmrp.process({{"a", 1}}));
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(orva_core::type_name(e), "invalid_argument");  // a plain value error
    EXPECT_NE(std::string(e.what()).find("Missing required keys: b"), std::string::npos);
  }
  // The order inside process() is what this checks: the template is rendered before the invoker is
  // called, so a missing variable costs no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestProcessorTest, BuildersRefuseBadInputBeforeAnyRequest) {
  struct Case {
    orva_core::Kwargs kwargs;
    std::string_view error;  // the class: a plain value error, or the record validation's
  };
  // Each row pairs builder options with the class name expected. Compare the two retry rows: the
  // unknown config key "retries" gives a plain invalid_argument, while a known field with a bad
  // value, timeout -1, gives ValidationError.
  const Case bad[] = {
      {{{"model_id", "gemini-2.5-flash"}}, "invalid_argument"},                    // no provider
      {{{"model_id", "anthropic/claude"}}, "invalid_argument"},                    // no invoker for the provider
      {{{"model_id", "nonsense/model"}}, "invalid_argument"},                      // unknown provider
      {{{"model_id", "google/https://example.test:gemini"}}, "invalid_argument"},  // Google takes no endpoint
      {{{"model_id", "google/gemini-2.5-flash"}, {"config", {{"retries", 3}}}}, "invalid_argument"},
      {{{"model_id", "google/gemini-2.5-flash"}, {"config", {{"retry_config", {{"timeout", -1}}}}}}, "ValidationError"},
      {{{"model_id", "google/gemini-2.5-flash"}, {"config", {{"output_transformer", "yaml"}}}}, "invalid_argument"},
      {{{"model_id", "google/gemini-2.5-flash"}, {"credentials", 42}}, "invalid_argument"},
      {{{"model_id", "openai-chat-completions/ftp://host/v1:m"}}, "invalid_argument"},
  };
  for (const auto& c : bad) {
    // Puts the row's options as JSON into a failure message, since the rows have no label of their
    // own.
    SCOPED_TRACE(c.kwargs.to_json().dump());
    try {
      (void)build_lm_invoker(c.kwargs);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // The handler also catches classes derived from std::invalid_argument, ValidationError among
      // them, so the dynamic class name has to be compared to tell the two kinds apart.
      EXPECT_EQ(orva_core::type_name(e), c.error) << e.what();
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestProcessorTest, NamedOptionFormsBuildTheSameThings) {
  // Settings beside "config" win over the same settings inside it.
  auto inv = build_lm_invoker(orva_core::Kwargs{
      {"model_id", "google/gemini-2.5-flash"},
      {"credentials", "AIzaKey"},
      {"config", {{"retry_config", {{"timeout", 300}, {"max_retries", 3}}}, {"output_analytics", false}}},
      {"output_analytics", true}});
  // The timeout is given inside "config" alone and must survive the merge. output_analytics is
  // false inside and true beside it, and the outer true wins.
  EXPECT_EQ(inv->config().retry_config.timeout, 300);
  EXPECT_TRUE(inv->config().output_analytics);
  EXPECT_EQ(std::string(inv->class_name()), "GoogleLMInvoker");
  // The api_key parameter shows that the "credentials" option reached the Google client unchanged.
  EXPECT_EQ(std::dynamic_pointer_cast<GoogleLMInvoker>(inv)->client_params()["api_key"], "AIzaKey");

  // A processor from one mapping, with the "json" output parser.
  server.set_json_reply("```json\n{\"answer\": 42}\n```");
  auto lmrp = build_lm_request_processor(orva_core::Kwargs{{"model_id", model_id()},
                                                           {"credentials", "sk-key"},
                                                           {"user_template", "Q: {q}"},
                                                           {"output_parser_type", "json"}});
  // The keys are derived from the template text: "Q: {q}" yields the set holding just q.
  EXPECT_EQ(lmrp->prompt_builder()->prompt_key_set(), PromptBuilder::KeySet{"q"});
  const auto out = run(lmrp->process({{"q", "?"}}));
  // The reply is wrapped in a Markdown code fence, so this passes only if the parser removes the
  // fence before it reads the JSON.
  EXPECT_EQ(out.structured_output["answer"], 42);
  // Choosing the "json" parser changes the request too: the provider is asked for a JSON object,
  // beyond parsing what comes back.
  EXPECT_EQ(server.requests().at(0).json["response_format"]["type"], "json_object");
  EXPECT_EQ(orva_test::expect_plain_value_error([&] {
              (void)build_lm_request_processor(
                  orva_core::Kwargs{{"model_id", model_id()}, {"user_template", "x"}, {"temperature", 1}});
            }),
            "build_lm_request_processor got an unknown option 'temperature'.");
}

TEST(InvokerErrors, NamesMessagesAndCauses) {
  const ContextOverflowError plain;
  EXPECT_EQ(plain.class_name(), "ContextOverflowError");
  // The names run from the most derived class to the base; has_class() below finds
  // BaseInvokerError for an object of a derived class.
  EXPECT_EQ(plain.class_names(), (std::vector<std::string_view>{"ContextOverflowError", "BaseInvokerError"}));
  EXPECT_EQ(plain.message(), "The input exceeds the model's context limit.");
  EXPECT_STREQ(plain.what(), "The input exceeds the model's context limit.");
  const InvokerRuntimeError wrapped(BaseInvokerError::Details{
      .message = "boom", .invoker = "GoogleLMInvoker", .cause = std::make_exception_ptr(std::invalid_argument("x"))});
  // An invoker name in the details becomes a bracketed prefix: "boom" from GoogleLMInvoker reads
  // "[GoogleLMInvoker] boom".
  EXPECT_STREQ(wrapped.what(), "[GoogleLMInvoker] boom");
  EXPECT_TRUE(wrapped.has_class("BaseInvokerError"));
  EXPECT_FALSE(wrapped.has_class("APITimeoutError"));
  EXPECT_THROW(std::rethrow_exception(wrapped.cause()), std::invalid_argument);
  // raise() keeps the dynamic class behind a base reference.
  const BaseInvokerError& base = wrapped;
  // A plain throw of this reference would copy the static type, BaseInvokerError, and a handler
  // for InvokerRuntimeError would miss it.
  EXPECT_THROW(base.raise(), InvokerRuntimeError);
}

}  // namespace

namespace {

TEST_F(RequestProcessorTest, FallbacksAnswerWhenTheMainInvokerFails) {
  orva_test::ChatCompletionsTestServer backup("sk-key");
  backup.set_reply_text("from the backup");
  LMInvokerConfig once;
  // With no retries, the one scripted 503 ends the main invoker's work. A second attempt could
  // meet the server's ordinary reply, and the fallback would never be asked.
  once.retry_config.max_retries = 0;
  auto builder = std::make_shared<const PromptBuilder>(std::nullopt, "hi");
  auto backup_lmrp = std::make_shared<LMRequestProcessor>(
      builder, build_lm_invoker("openai-chat-completions/" + backup.api_base() + ":m", std::string("sk-key")));
  FallbackLMRequestProcessor lmrp(builder, build_lm_invoker(model_id(), std::string("sk-key"), once), {backup_lmrp});
  server.script(503, orva_test::ChatCompletionsTestServer::error_body("server_error", "", "down"));
  EXPECT_EQ(run(lmrp.process()).text, "from the backup");
  // When every one fails, the last failure is raised.
  server.script(503, orva_test::ChatCompletionsTestServer::error_body("server_error", "", "down"));
  backup.script(400, orva_test::ChatCompletionsTestServer::error_body("invalid_request_error", "", "bad"));
  // The main server fails with 503 and the backup with 400. The error expected is the one a 400
  // maps to, which shows that the backup's failure is raised and not the first one.
  EXPECT_THROW((void)run(lmrp.process()), ProviderInvalidArgsError);
}

TEST(AttachmentSources, PathAndUrl) {
  orva_test::MediaHttpServer media;
  media.add_file("cat.png", std::string(orva_inference_test::png().data.view()), "image/png");
  const auto from_url = Attachment::from_url(media.url("/files/cat.png?x=1"));
  EXPECT_EQ(from_url.mime_type, "image/png");
  // The file name comes from the URL's path without its query: "/files/cat.png?x=1" gives
  // "cat.png", while the url field keeps the query.
  EXPECT_EQ(from_url.filename, "cat.png");
  EXPECT_EQ(from_url.url, media.url("/files/cat.png?x=1"));
  EXPECT_THROW((void)Attachment::from_url(media.url("/status/404")), std::runtime_error);
  EXPECT_EQ(orva_test::expect_plain_value_error([] { (void)Attachment::from_url("file:///etc/passwd"); }),
            "An attachment URL must be an http or https address.");
  EXPECT_THROW((void)Attachment::from_path("/nonexistent/orva/cat.png"), orva_core::FileNotFoundError);
  // The device exists, so this is not the not-found case of the line above: it is refused with
  // OSError.
  EXPECT_THROW((void)Attachment::from_path("/dev/null"), orva_core::OSError);
}

}  // namespace
