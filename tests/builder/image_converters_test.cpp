// The image converters built through the factory with every strategy they support, then run once against
// the loopback Gemini and chat-completions servers, so what the factory returns is a working converter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"

namespace {

using namespace orva_multimodal;
using namespace orva_multimodal::builder;
using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption;

class ImageConvertersThroughTheFactory : public orva_test::AsyncTest {
 protected:
  void SetUp() override { env_.unset("DEFAULT_IMAGE_CAPTIONING_MODEL_ID"); }

  // Invoker options for the Gemini server, quick to give up.
  static Json gemini_invoker() {
    return {{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}};
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  orva_inference::testing::ScopedGoogleGenAIEndpoints endpoints_{gemini_.base_url(), gemini_.base_url()};
  orva_test::ChatCompletionsTestServer chat_{"sk-key"};
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(8, 8, ".png");
};

TEST_F(ImageConvertersThroughTheFactory, CaptionerByPresetCaptionsAndLeavesTheCallersOptionsAlone) {
  const Kwargs options{{"lm_invoker_kwargs", gemini_invoker()}};
  const Json before = options.to_json();
  gemini_.set_reply_text(R"({"captions": ["Seekor kucing."]})");
  for (const auto& task : {std::string("captioning"), std::string("auto")}) {
    SCOPED_TRACE(task);
    const std::optional<EnumText> approach =
        task == "auto" ? std::nullopt : std::optional<EnumText>(ModalityConverterApproach::LM_BASED);
    auto captioner = build_modality_converter(Modality::IMAGE, Modality::TEXT, task, approach, "default", std::nullopt,
                                              std::nullopt, options);
    ASSERT_NE(std::dynamic_pointer_cast<LMBasedImageToCaption>(captioner), nullptr);
    const auto result = run(captioner->convert_to_text_result(png_, {{"number_of_captions", 1}}));
    EXPECT_EQ(result.result, "Seekor kucing.");
    EXPECT_EQ(result.tag, "captions");
  }
  EXPECT_EQ(gemini_.requests().size(), 2U);
  EXPECT_EQ(options.to_json(), before);  // the preset wrote its model and retry setting into a copy
}

TEST_F(ImageConvertersThroughTheFactory, CaptionerByRequestProcessorAndByOwnArguments) {
  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":vision-model";
  const Kwargs lmrp{{"lmrp_config",
                     {{"model_id", model},
                      {"credentials", "sk-key"},
                      {"system_template", "You caption images."},
                      {"user_template", "Caption {filename}."},
                      {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}}}};
  const Json before = lmrp.to_json();
  chat_.set_reply_text(R"({"captions": ["A cat on a mat."]})");
  auto by_lmrp = build_modality_converter("image", "text", "captioning", "lm_based", std::nullopt, std::nullopt,
                                          std::nullopt, lmrp);
  EXPECT_EQ(run(by_lmrp->convert_to_text_result(png_, {{"number_of_captions", 1}})).result, "A cat on a mat.");
  EXPECT_EQ(lmrp.to_json(), before);
  const auto request = chat_.requests().back().json;
  EXPECT_EQ(request["model"], "vision-model");
  EXPECT_NE(request.dump().find("Caption "), std::string::npos);

  // Under KWARGS the constructor takes the caller's own processor and a formatter from the formatter builder.
  Kwargs own;
  own.set_object("lm_request_processor",
                 std::make_shared<orva_inference::LMRequestProcessor>(
                     orva_inference::PromptBuilder::create("You caption images.", "Caption it.", {}),
                     orva_inference::build_lm_invoker(model, "sk-key")));
  own.set_object("formatter", build_caption_output_formatter("structured"));
  auto by_kwargs =
      build_modality_converter("image", "text", "captioning", "lm_based", std::nullopt, std::nullopt, "kwargs", own);
  auto captioner = std::dynamic_pointer_cast<LMBasedImageToCaption>(by_kwargs);
  ASSERT_NE(captioner, nullptr);
  EXPECT_EQ(captioner->lm_request_processor, own.object<orva_inference::LMRequestProcessor>("lm_request_processor"));
}

TEST_F(ImageConvertersThroughTheFactory, MermaidByPresetAndByRequestProcessor) {
  gemini_.set_reply_text("```mermaid\ngraph TD; A-->B\n```");
  auto by_preset = build_modality_converter("image", "text", "mermaid", "lm_based", "default", std::nullopt,
                                            std::nullopt, {{"lm_invoker_kwargs", gemini_invoker()}});
  EXPECT_EQ(by_preset->class_name(), "LMBasedImageToMermaid");
  const auto result = run(by_preset->convert_to_text_result(png_));
  EXPECT_EQ(result.tag, "mermaid");
  EXPECT_NE(result.result.find("A-->B"), std::string::npos);

  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":vision-model";
  auto by_lmrp = build_modality_converter(
      "image", "text", "mermaid", "lm_based", std::nullopt, std::nullopt, std::nullopt,
      {{"lmrp_config", {{"model_id", model}, {"credentials", "sk-key"}, {"user_template", "Draw it as mermaid."}}}});
  chat_.set_reply_text("```mermaid\ngraph LR; X-->Y\n```");
  EXPECT_NE(run(by_lmrp->convert_to_text_result(png_)).result.find("X-->Y"), std::string::npos);
  // The mermaid constructor takes only the request processor.
  const auto refused = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
    (void)build_modality_converter("image", "text", "mermaid", "lm_based", std::nullopt, std::nullopt, "kwargs",
                                   {{"formatter", nullptr}});
  });
  EXPECT_EQ(refused.debug_info["parameter"], "set of converter arguments");
}

}  // namespace
