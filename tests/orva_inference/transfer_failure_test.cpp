// How every invoker words a transfer that failed on the way: a provider that was not reached is told from
// one whose answer was cut off halfway.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orva_core/json.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "support/async_test.hpp"
#include "support/http_servers.hpp"
#include "support/socket_servers.hpp"

namespace {

using namespace orva_inference;

class InvokerTransferFailureTest : public orva_test::AsyncTest {
 protected:
  // One request of each invoker to `base` (an http://127.0.0.1:<port> address), without retries.
  std::function<void()> gemini(const std::string& base) {
    // The closure runs later, from the table of cases, so it takes the address by value; a
    // reference could outlive the string it was made from.
    return [this, base] {
      // Gemini's model ID carries no endpoint here, so the address is replaced for the scope of
      // this call. The object must live until ask() has returned.
      const orva_inference::testing::ScopedGoogleGenAIEndpoints endpoints(base, base);
      LMInvokerConfig config;
      config.retry_config.max_retries = 0;
      ask(build_lm_invoker("google/gemini-2.5-flash", std::string("AIzaTestKey-0123456789"), config));
    };
  }
  std::function<void()> chat_completions(const std::string& base) {
    return [this, base] {
      LMInvokerConfig config;
      config.retry_config.max_retries = 0;
      // This invoker takes its address from the model ID, between the provider and the last colon.
      ask(build_lm_invoker("openai-chat-completions/" + base + "/v1:qwen-vl", std::string("sk-test-0123"), config));
    };
  }
  std::function<void()> twelvelabs(const std::string& base) {
    return [this, base] {
      EMInvokerConfig config;
      config.retry_config.max_retries = 0;
      config.base_url = base;
      (void)run(build_em_invoker("twelvelabs/marengo3.0", std::string("tl-key"), config)->invoke(EMInput("a chart")));
    };
  }

 private:
  // Blocks until the invoker has finished, so a failure leaves as an exception in the calling
  // test. The prompt has no variables, hence the empty object.
  void ask(const std::shared_ptr<BaseLMInvoker>& invoker) {
    const PromptBuilder prompt("Be brief.", "Caption this.");
    (void)run(invoker->invoke(prompt.format(orva_core::Json::object())));
  }
};

TEST_F(InvokerTransferFailureTest, EachInvokerTellsAProviderNotReachedFromAnAnswerCutOff) {
  // The message counts head and body together: 73 bytes of head and 100 of body make the 173
  // expected below. A change to either changes the text.
  orva_test::CutOffServer cut(100, 1000);  // its head is 73 bytes
  const std::string closed = orva_test::kDeadLoopbackUrl;
  const std::string not_reached = "The model provider could not be reached: no connection could be made.";
  const std::string cut_off =
      "The answer from the model provider was cut off: the connection broke after 173 bytes of the answer.";
  struct Case {
    const char* name;
    std::function<void()> request;
    std::string message;
  };
  // The helpers only build closures, so no request is sent while the table is set up; each is sent
  // in the loop, under its own trace.
  const Case cases[] = {
      {"Gemini, refused", gemini(closed), not_reached},
      {"Gemini, cut off", gemini(cut.url("")), cut_off},
      {"chat completions, refused", chat_completions(closed), not_reached},
      {"chat completions, cut off", chat_completions(cut.url("")), cut_off},
      {"TwelveLabs, refused", twelvelabs(closed), not_reached},
      {"TwelveLabs, cut off", twelvelabs(cut.url("")), cut_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.request();
      ADD_FAILURE() << "the request did not fail";
    } catch (const APIConnectionError& e) {
      // message() is optional. Falling back to an empty string turns a missing message into a
      // failed comparison, not a second exception.
      EXPECT_EQ(e.message().value_or(""), c.message);
      // The underlying transfer error must stay attached, since the message is reworded for the
      // caller.
      EXPECT_NE(e.cause(), nullptr);
    }
  }
}

}  // namespace
