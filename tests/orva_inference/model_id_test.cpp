/*
 * Checks how model id text splits into a provider, an optional endpoint address and a model name,
 * and how the three parts are joined back into text. One table holds accepted forms, which must
 * also survive being printed and parsed again; another holds texts that must throw. The last test
 * builds ids directly from their parts, so parsing and its checks play no role there.
 */
#include "orva_inference/model_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orva_inference::ModelId;
using orva_inference::ModelProvider;

TEST(ModelId, ParsesStandardAndEndpointForms) {
  struct Case {
    const char* text;
    ModelId expected;
  };
  const Case cases[] = {
      {"google/gemini-2.5-flash", {"google", std::nullopt, "gemini-2.5-flash"}},
      {"openai/whisper-1", {"openai", std::nullopt, "whisper-1"}},
      {"twelvelabs/marengo3.0", {"twelvelabs", std::nullopt, "marengo3.0"}},
      {"google/tuned:v2", {"google", std::nullopt, "tuned:v2"}},
      {"openai-chat-completions/gpt-4o", {"openai-chat-completions", std::nullopt, "gpt-4o"}},
      {"openai-chat-completions/https://router.example/api/v1:qwen/qwen-2.5-vl-7b-instruct",
       {"openai-chat-completions", "https://router.example/api/v1", "qwen/qwen-2.5-vl-7b-instruct"}},
      {"openai-compatible/http://127.0.0.1:8000/v1/:Qwen/Qwen3-ASR-1.7B",
       {"openai-compatible", "http://127.0.0.1:8000/v1", "Qwen/Qwen3-ASR-1.7B"}},
      {"azure-openai/HTTPS://res.example:443:gpt-4o", {"azure-openai", "HTTPS://res.example:443", "gpt-4o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModelId id = ModelId::from_string(c.text);
    EXPECT_EQ(id, c.expected);
    // The round trip compares parsed ids, not texts, because the entry with "/v1/:" prints without
    // that last slash.
    EXPECT_EQ(ModelId::from_string(id.to_string()), id);
  }
  EXPECT_EQ(ModelId::from_string("openai-chat-completions/https://r.example/v1:m").to_string(),
            "openai-chat-completions/https://r.example/v1:m");
  EXPECT_EQ(ModelId::from_string("google/gemini-2.5-flash").known_provider(), ModelProvider::GOOGLE);
}

TEST(ModelId, RefusesWhatItCannotRead) {
  const char* refused[] = {
      "gemini-2.5-flash",                             // no provider
      "prosa/v2",                                     // not a provider the invokers speak to
      "Google/gemini",                                // providers are lower-case
      "/model-x",                                     // empty provider
      "google/",                                      // empty name
      "openai-compatible/https://host.example:8080",  // the last ":" is the port's
      "openai-compatible/https://host.example/v1:",   // no model name after the address
      "openai-compatible/https://:m",                 // no host
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)ModelId::from_string(text), std::invalid_argument);
  }
}

TEST(ModelId, DirectConstructionValidatesNothing) {
  // Braces fill the parts directly, so a provider that has no ModelProvider value is stored and
  // printed as given.
  const ModelId id{"qwen", "https://asr.example/v1", "Qwen/Qwen3-ASR-1.7B"};
  EXPECT_EQ(id.to_string(), "qwen/https://asr.example/v1:Qwen/Qwen3-ASR-1.7B");
  EXPECT_EQ(id.known_provider(), std::nullopt);
  EXPECT_EQ((ModelId{"", std::nullopt, ""}).to_string(), "/");
}

}  // namespace
