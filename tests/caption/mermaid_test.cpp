// The image-to-mermaid preset and converter end to end against the loopback Gemini server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text.hpp"
#include "support/async_test.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid;
namespace mermaid = orva_multimodal::modality_converter::image_to_text::image_to_mermaid;
using orva_multimodal::exceptions::MultimodalError;
using orva_multimodal::modality_converter::image_to_text::LMBasedImageToMermaid;
namespace inf = orva_inference;

// The server is declared before the endpoint override that reads its address, and so outlives it
// on destruction.
class MermaidTest : public orva_test::AsyncTest {
 protected:
  std::shared_ptr<LMBasedImageToMermaid> converter() {
    // Without retries each scripted failure ends the conversion at once, and the key is the one
    // the loopback server expects.
    Kwargs invoker{{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}};
    return LMBasedImageToMermaid::from_preset("default", &invoker);
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  inf::testing::ScopedGoogleGenAIEndpoints endpoints_{gemini_.base_url(), gemini_.base_url()};
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(8, 8, ".png");
};

// Goes through what the preset writes into the caller's options, what it leaves alone, and how the
// template reads once rendered.
TEST_F(MermaidTest, PresetFillsTheCallersOptionsAndChecksTheName) {
  // Names another provider and model, so that any use of this variable would show in the model ID
  // checked below.
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/http://127.0.0.1:1/v1:other");
  // The unrelated key shows that the preset merges into an existing config and does not replace
  // it.
  Kwargs invoker{{"credentials", "k"}, {"config", {{"other", 1}}}};
  // A refused name still leaves the caller's mapping filled; the captioning variable has no effect.
  for (const auto& name : {std::optional<std::string>(""), std::optional<std::string>("Default")}) {
    try {
      (void)get_preset_image_to_mermaid(name, &invoker);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      // Here an empty name is refused like an unknown one and leaves nothing after the colon; only
      // an absent name, used further down, selects the default.
      EXPECT_EQ(std::string(e.what()), "Invalid preset name: " + *name);
    }
  }
  EXPECT_EQ(invoker.json("model_id"), "google/gemini-2.5-flash");
  // The key "other" is kept and the whole retry_config is added beside it.
  EXPECT_EQ(invoker.json("config"), (Json{{"other", 1}, {"retry_config", {{"timeout", 300.0}, {"max_retries", 3}}}}));

  // Each value the preset would fill is given here, and the caller's own values have to win: the
  // timeout stays 7, not 300.
  Kwargs given{{"model_id", "google/gemini-2.5-pro"},
               {"credentials", "k"},
               {"config", {{"retry_config", {{"timeout", 7}, {"max_retries", 1}}}}}};
  auto [lm_invoker, builder] = get_preset_image_to_mermaid(std::nullopt, &given);
  EXPECT_EQ(given.json("model_id"), "google/gemini-2.5-pro");
  EXPECT_EQ(given.json("config")["retry_config"]["timeout"], 7);
  // No variables are left to fill, which is why rendering with an empty object works on the next
  // lines.
  EXPECT_TRUE(builder->prompt_key_set().empty());
  // The template's doubled braces are single braces to the model.
  const auto [system, user] = builder->render(Json::object());
  EXPECT_EQ(user, "image(s) attached.");
  EXPECT_NE(system.find("`A@{ shape: terminal, label: \"Start\" }`"), std::string::npos);
  EXPECT_NE(system.find("return the exact string:  `\"Unsupported\"`"), std::string::npos);
  // The first and last characters are pinned because surrounding line breaks are part of the text
  // sent to the model.
  EXPECT_EQ(mermaid::DEFAULT_SYSTEM_PROMPT.front(), '\n');
  EXPECT_TRUE(mermaid::DEFAULT_SYSTEM_PROMPT.ends_with("identifier.\n</OUTPUT_FORMAT>\n"));

  Kwargs repeated{{"user_template", "x"}};
  // The preset sets user_template itself, so a second value is a repeated argument and not an
  // override.
  EXPECT_THROW((void)get_preset_image_to_mermaid("default", nullptr, &repeated), orva_core::TypeError);
}

// Follows one successful conversion from options to result, then checks what the request carried.
TEST_F(MermaidTest, ReturnsTheRepliesTextWithTheOptionsRecord) {
  // The fence belongs to the expected result: unlike the caption formatter, this converter hands
  // the reply's text back as it is.
  const std::string block = "```mermaid\ngraph TD\nA@{ shape: terminal, label: \"START\"} --> B\n```";
  gemini_.set_reply_text(block);
  auto mermaid = converter();
  const auto result = run(mermaid->convert(png_, {{"diagram_type", "flowchart"}, {"language", "en"}}));
  EXPECT_EQ(result.result, block);
  EXPECT_EQ(result.tag, "mermaid");
  // The option language is no field of the record, so it is dropped without an error; the context
  // was not given and stays empty.
  EXPECT_EQ(std::get<Mermaid>(result.metadata), (Mermaid{.diagram_type = "flowchart", .context = std::nullopt}));

  const Json body = gemini_.requests().at(0).json;
  EXPECT_NE(body["systemInstruction"]["parts"][0]["text"].get<std::string>().find("visual structure parser"),
            std::string::npos);
  const Json& parts = body["contents"][0]["parts"];
  EXPECT_EQ(parts[0]["text"], "image(s) attached.");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");

  // The model's own refusal is a result, not an error.
  orva_core::testing::LogCapture logs;
  gemini_.set_reply_text("Unsupported");
  // "Unsupported" is the exact text the system prompt asks for when an image cannot be drawn, so
  // it passes through like other reply text.
  EXPECT_EQ(run(mermaid->convert(png_)).result, "Unsupported");
  EXPECT_FALSE(logs.contains("Failed to generate mermaid"));
}

TEST_F(MermaidTest, OptionsThatAreNoTextFailBeforeAnyRequest) {
  // The record is validated first, so a number for diagram_type fails without using up a request.
  EXPECT_THROW((void)run(converter()->convert(png_, {{"diagram_type", 3}})), orva_core::ValidationError);
  EXPECT_TRUE(gemini_.requests().empty());
}

// Checks both sides of a failure: the caller gets the translated class, and the log gets the error
// type without the provider's words.
TEST_F(MermaidTest, FailedGenerationRaisesTheTranslatedErrorAndLogsNoProviderText) {
  auto mermaid = converter();
  struct Case {
    int status;
    const char* status_text;
    const char* expected;
  };
  for (const auto& c :
       {Case{401, "UNAUTHENTICATED", "ComponentConfigError"}, Case{500, "INTERNAL", "MediaOperationFailedError"},
        Case{504, "DEADLINE_EXCEEDED", "MediaOperationTimeoutError"}}) {
    SCOPED_TRACE(c.status);
    // A fresh capture for each case, so that a line logged by an earlier one cannot satisfy the
    // check.
    orva_core::testing::LogCapture logs;
    // The scripted error text contains something shaped like a key, which makes a leak into the
    // log easy to find.
    gemini_.script(c.status, orva_test::GeminiTestServer::error_body(
                                 c.status, c.status_text, "key AIzaSyA-secret-secret-secret-secret12 refused"));
    try {
      (void)run(mermaid->convert(png_));
      // Reached only if convert returns normally, which would hide the failure from the caller.
      ADD_FAILURE() << "a failed request must not look like a result";
    } catch (const MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.expected);
    }
    EXPECT_TRUE(logs.contains("Failed to generate mermaid syntax. error_type="));
    EXPECT_FALSE(logs.contains("AIzaSyA-secret"));
  }
  // A reply without text is no mermaid either.
  gemini_.set_reply_text("  ");
  try {
    (void)run(mermaid->convert(png_));
    ADD_FAILURE();
  } catch (const MultimodalError& e) {
    EXPECT_EQ(e.class_name(), "MediaResultOperationError");
  }
}

TEST_F(MermaidTest, RecordFieldsTheTemplatesNameBecomePromptVariables) {
  // The placeholders carry the names of the record's fields, and that is what links an option to
  // its place in the template.
  auto builder = std::make_shared<const inf::PromptBuilder>(std::string("Kind: {diagram_type}; notes: {context}"),
                                                            std::string("see image"));
  // Built from parts and not from a preset, so the model and retry settings have to be given here
  // in full.
  auto mermaid = LMBasedImageToMermaid::from_lm_components(
      builder, inf::build_lm_invoker(Kwargs{{"model_id", "google/gemini-2.5-flash"},
                                            {"credentials", "test-key"},
                                            {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}}));
  gemini_.set_reply_text("```mermaid\ngraph TD\n```");
  (void)run(mermaid->convert(png_, {{"diagram_type", "sequence"}}));
  const std::string system = gemini_.requests().at(0).json["systemInstruction"]["parts"][0]["text"];
  // The given diagram_type fills its place. The context was left out, and an absent optional field
  // must not stop the rendering.
  EXPECT_NE(system.find("Kind: sequence; notes: "), std::string::npos);
}

}  // namespace
