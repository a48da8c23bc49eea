#include "orva_multimodal/utils/preset_utils.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using orva_multimodal::utils::ModelMetadata;
using orva_multimodal::utils::parse_model_metadata;

TEST(ParseModelMetadata, Forms) {
  struct Case {
    const char* name;
    const char* text;
    ModelMetadata expected;
  };
  const Case cases[] = {
      // Accepted by ModelId::from_string: its parts, without the extended split of the name.
      {"standard", "google/gemini-2.5-flash", {"google", std::nullopt, "gemini-2.5-flash"}},
      {"standard name with a colon", "google/tuned:v2", {"google", std::nullopt, "tuned:v2"}},
      {"standard endpoint form",
       "openai-chat-completions/https://router.example/api/v1:qwen/qwen-2.5-vl-7b-instruct",
       {"openai-chat-completions", "https://router.example/api/v1", "qwen/qwen-2.5-vl-7b-instruct"}},
      // Refused by it: split here.
      {"extended",
       "qwen/https://asr.example:8000/v1:Qwen/Qwen3-ASR-1.7B",
       {"qwen", "https://asr.example:8000/v1", "Qwen/Qwen3-ASR-1.7B"}},
      {"trailing slashes dropped",
       "qwen/https://asr.example/v1//:Qwen/Qwen3-ASR-1.7B",
       {"qwen", "https://asr.example/v1", "Qwen/Qwen3-ASR-1.7B"}},
      {"unknown provider", "vendor/model-x", {"vendor", std::nullopt, "model-x"}},
      {"name keeps further slashes", "vendor/a/b", {"vendor", std::nullopt, "a/b"}},
      {"empty provider", "/model-x", {"", std::nullopt, "model-x"}},
      {"empty path", "vendor/:model-x", {"vendor", "", "model-x"}},
      {"port taken as the separator", "vendor/https://host.example:8080", {"vendor", "https://host.example", "8080"}},
      {"provider the inference library does not know", "prosa/v2", {"prosa", std::nullopt, "v2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_model_metadata(c.text), c.expected);
  }
}

TEST(ParseModelMetadata, MappingFormAndFailure) {
  EXPECT_EQ(parse_model_metadata("vendor/model-x").to_json().dump(),
            R"({"provider":"vendor","path":null,"name":"model-x"})");
  EXPECT_EQ(parse_model_metadata("vendor/:m").to_json().dump(), R"({"provider":"vendor","path":"","name":"m"})");
  EXPECT_THROW((void)parse_model_metadata("model-without-provider"), std::invalid_argument);
}

}  // namespace
