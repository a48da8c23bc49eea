// The image converters built through the factory with every strategy they support, then run once against
// the loopback Gemini and chat-completions servers, so what the factory returns is a working converter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/model_id.hpp"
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

// Gives each test its own pair of loopback servers, one per provider, so a request count of zero
// or two refers to that test alone. Tests script a reply on a server, build a converter through
// the factory, run it on the small PNG and then inspect what the server received.
class ImageConvertersThroughTheFactory : public orva_test::AsyncTest {
 protected:
  // A value set on the host would otherwise be visible to the tests, so the variable is removed
  // before each one builds anything.
  void SetUp() override { env_.unset("DEFAULT_IMAGE_CAPTIONING_MODEL_ID"); }

  // Invoker options for the Gemini server, quick to give up.
  static Json gemini_invoker() {
    // The credential has to equal the key that gemini_ is constructed with. With zero retries a
    // failed call is not repeated, which keeps the request counts exact.
    return {{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}};
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  // Members are initialized in declaration order, and this one reads gemini_.base_url(), so it
  // must stay below gemini_.
  orva_inference::testing::ScopedGoogleGenAIEndpoints endpoints_{gemini_.base_url(), gemini_.base_url()};
  // Tests that talk to this server pass the same key as their credentials.
  orva_test::ChatCompletionsTestServer chat_{"sk-key"};
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(8, 8, ".png");
};

// Builds the captioner twice from one options object, first by explicit task and approach, then by
// "auto" with no approach, and expects the same converter type and caption from both.
TEST_F(ImageConvertersThroughTheFactory, CaptionerByPresetCaptionsAndLeavesTheCallersOptionsAlone) {
  const Kwargs options{{"lm_invoker_kwargs", gemini_invoker()}};
  // Snapshot taken before the first build, so that the comparison after the loop covers both
  // builds.
  const Json before = options.to_json();
  // The reply holds a single caption to match number_of_captions of 1, and the result is then that
  // bare string rather than a list.
  gemini_.set_reply_text(R"({"captions": ["Seekor kucing."]})");
  for (const auto& task : {std::string("captioning"), std::string("auto")}) {
    SCOPED_TRACE(task);
    // "auto" leaves the approach out, so the factory has to choose it; the named task asks for
    // LM_BASED itself.
    const std::optional<EnumText> approach =
        task == "auto" ? std::nullopt : std::optional<EnumText>(ModalityConverterApproach::LM_BASED);
    auto captioner = build_modality_converter(Modality::IMAGE, Modality::TEXT, task, approach, "default", std::nullopt,
                                              std::nullopt, options);
    // The cast proves which class the factory chose. A null result ends the test here, before the
    // converter is run.
    ASSERT_NE(std::dynamic_pointer_cast<LMBasedImageToCaption>(captioner), nullptr);
    const auto result = run(captioner->convert_to_text_result(png_, {{"number_of_captions", 1}}));
    EXPECT_EQ(result.result, "Seekor kucing.");
    EXPECT_EQ(result.tag, "captions");
  }
  // Two passes with one conversion each make exactly two requests; a third would mean a hidden
  // extra call or a retry.
  EXPECT_EQ(gemini_.requests().size(), 2U);
  EXPECT_EQ(options.to_json(), before);  // the preset wrote its model and retry setting into a copy
}

// Covers two ways to supply the model without a preset: a configuration from which the factory
// makes the request processor, and a finished processor handed over by the caller.
TEST_F(ImageConvertersThroughTheFactory, CaptionerByRequestProcessorAndByOwnArguments) {
  // The ID joins provider, server address and model name. Only the last part, "vision-model", is
  // expected in the request body below.
  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":vision-model";
  const Kwargs lmrp{{"lmrp_config",
                     {{"model_id", model},
                      {"credentials", "sk-key"},
                      {"system_template", "You caption images."},
                      {"user_template", "Caption {filename}."},
                      {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}}}};
  const Json before = lmrp.to_json();
  chat_.set_reply_text(R"({"captions": ["A cat on a mat."]})");
  // Neither preset nor strategy is given, so lmrp_config in the options is what tells the factory
  // how to build.
  auto by_lmrp = build_modality_converter("image", "text", "captioning", "lm_based", std::nullopt, std::nullopt,
                                          std::nullopt, lmrp);
  EXPECT_EQ(run(by_lmrp->convert_to_text_result(png_, {{"number_of_captions", 1}})).result, "A cat on a mat.");
  EXPECT_EQ(lmrp.to_json(), before);
  const auto request = chat_.requests().back().json;
  EXPECT_EQ(request["model"], "vision-model");
  // The search is case-sensitive, so the capital C matches the user template and not "You caption
  // images." in the system template. It stops before the placeholder, leaving the text put in for
  // {filename} unchecked.
  EXPECT_NE(request.dump().find("Caption "), std::string::npos);

  // Under KWARGS the constructor takes the caller's own processor and a formatter from the formatter builder.
  Kwargs own;
  // The processor is a live object, not JSON data, so it goes in through set_object instead of the
  // initializer list used for the other options.
  own.set_object("lm_request_processor",
                 std::make_shared<orva_inference::LMRequestProcessor>(
                     orva_inference::PromptBuilder::create("You caption images.", "Caption it.", {}),
                     orva_inference::build_lm_invoker(model, "sk-key")));
  own.set_object("formatter", build_caption_output_formatter("structured"));
  auto by_kwargs =
      build_modality_converter("image", "text", "captioning", "lm_based", std::nullopt, std::nullopt, "kwargs", own);
  auto captioner = std::dynamic_pointer_cast<LMBasedImageToCaption>(by_kwargs);
  ASSERT_NE(captioner, nullptr);
  // Compares the pointers, so the converter must hold the very processor the caller gave; an equal
  // one built afresh would fail.
  EXPECT_EQ(captioner->lm_request_processor, own.object<orva_inference::LMRequestProcessor>("lm_request_processor"));
}

// Runs the mermaid converter from a preset against Gemini and from a request-processor
// configuration against the chat server, then checks that KWARGS refuses an argument the captioner
// accepts.
TEST_F(ImageConvertersThroughTheFactory, MermaidByPresetAndByRequestProcessor) {
  gemini_.set_reply_text("```mermaid\ngraph TD; A-->B\n```");
  auto by_preset = build_modality_converter("image", "text", "mermaid", "lm_based", "default", std::nullopt,
                                            std::nullopt, {{"lm_invoker_kwargs", gemini_invoker()}});
  EXPECT_EQ(by_preset->class_name(), "LMBasedImageToMermaid");
  const auto result = run(by_preset->convert_to_text_result(png_));
  EXPECT_EQ(result.tag, "mermaid");
  // Looks for the edge inside the result instead of comparing the whole text, so the test does not
  // fix how the code fence around the diagram is treated.
  EXPECT_NE(result.result.find("A-->B"), std::string::npos);

  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":vision-model";
  auto by_lmrp = build_modality_converter(
      "image", "text", "mermaid", "lm_based", std::nullopt, std::nullopt, std::nullopt,
      {{"lmrp_config", {{"model_id", model}, {"credentials", "sk-key"}, {"user_template", "Draw it as mermaid."}}}});
  // This graph differs from the Gemini one, so finding X-->Y shows that the answer came from the
  // chat server.
  chat_.set_reply_text("```mermaid\ngraph LR; X-->Y\n```");
  EXPECT_NE(run(by_lmrp->convert_to_text_result(png_)).result.find("X-->Y"), std::string::npos);
  // The mermaid constructor takes only the request processor.
  const auto refused = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
    (void)build_modality_converter("image", "text", "mermaid", "lm_based", std::nullopt, std::nullopt, "kwargs",
                                   {{"formatter", nullptr}});
  });
  // The refusal names the whole set of arguments, not "formatter" alone.
  EXPECT_EQ(refused.debug_info["parameter"], "set of converter arguments");
}

// A model ID reaches the invoker of the preset the converter is built from: the image goes to the endpoint it
// names, with the key meant for it, and the preset's own provider is sent nothing.
TEST_F(ImageConvertersThroughTheFactory, AModelIdIsTheModelOfThePresetsInvoker) {
  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":my-vlm";
  // One conversion: the task, the model ID in either of its accepted forms, and the reply the
  // server gives for it.
  struct Row {
    std::string task;
    std::optional<ModelIdArg> model_id;
    std::string reply;
  };
  // The first two rows pass the model ID as a string and the mermaid row passes a parsed ModelId,
  // so both forms go through the factory.
  const std::vector<Row> rows{
      {"captioning", model, R"({"captions": ["A cat."]})"},
      {"auto", model, R"({"captions": ["A cat."]})"},
      {"mermaid", orva_inference::ModelId::from_string(model), "```mermaid\ngraph TD; A-->B\n```"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.task);
    // This is the chat server's key, not the "test-key" of the Gemini server, because the model ID
    // moves the call to the chat endpoint.
    const Kwargs options{{"lm_invoker_kwargs", {{"credentials", "sk-key"}}}};
    const std::optional<EnumText> approach =
        row.task == "auto" ? std::nullopt : std::optional<EnumText>(ModalityConverterApproach::LM_BASED);
    auto converter =
        build_modality_converter("image", "text", row.task, approach, "default", row.model_id, std::nullopt, options);
    chat_.set_reply_text(row.reply);
    // The server is shared by the rows and its count keeps growing: the second row starts at 1 and
    // must end at 2.
    const std::size_t before = chat_.requests().size();
    const Kwargs caption_options{{"number_of_captions", 1}};
    (void)run(converter->convert_to_text_result(png_, row.task == "mermaid" ? Kwargs{} : caption_options));
    // Stops the test if nothing arrived, since the next line reads the last request.
    ASSERT_EQ(chat_.requests().size(), before + 1);
    EXPECT_EQ(chat_.requests().back().json["model"], "my-vlm");
    // The chosen model must not be written back into the caller's options, which still hold the
    // credentials alone.
    EXPECT_EQ(options.to_json(), (Json{{"lm_invoker_kwargs", {{"credentials", "sk-key"}}}}));
  }
  EXPECT_EQ(gemini_.requests().size(), 0U);
}

// Where nothing would read the model ID, it is refused before anything is built or sent.
TEST_F(ImageConvertersThroughTheFactory, AModelIdNothingWouldReadIsRefused) {
  const std::string model = "openai-chat-completions/" + chat_.api_base() + ":my-vlm";
  // One refused combination of preset, strategy, model ID and options, with the parameter the
  // error must blame and its full message.
  struct Row {
    const char* label;
    std::optional<std::string> preset;
    std::optional<std::string> strategy;
    std::string model_id;
    Json kwargs;
    std::string parameter;
    std::string message;
  };
  // Every expected message starts with this text, followed by the name of the blamed parameter.
  const std::string head = "Modality converter builder needs a valid ";
  // The blamed parameter is model_id except where lm_invoker_kwargs is a plain string: there the
  // options themselves are at fault. The empty ID is a value that was given, so it is refused and
  // not treated as left out.
  const std::vector<Row> rows{
      {"a request-processor configuration",
       std::nullopt,
       std::nullopt,
       model,
       {{"lmrp_config", {{"model_id", model}}}},
       "model_id",
       head + "model_id. The LMRP strategy builds the model that lmrp_config names: put the model in lmrp_config's "
              "model_id and leave model_id out, or build from a preset."},
      {"the converter's own options", std::nullopt, "kwargs", model, Json::object(), "model_id",
       head + "model_id. The KWARGS strategy uses the model of the converter's own lm_request_processor: build from a "
              "preset, such as default, to use this model ID, or leave model_id out."},
      {"no preset", std::nullopt, std::nullopt, model, Json::object(), "model_id",
       head + "model_id. Pass a preset, such as default: the model ID is the model of the preset's language-model "
              "invoker."},
      {"another model in the invoker options",
       "default",
       std::nullopt,
       model,
       {{"lm_invoker_kwargs", {{"model_id", "google/gemini-2.5-flash"}}}},
       "model_id",
       head + "model_id. The model ID differs from the model_id of lm_invoker_kwargs: give the model once, in either "
              "place."},
      {"invoker options that are no mapping",
       "default",
       std::nullopt,
       model,
       {{"lm_invoker_kwargs", "sk-key"}},
       "lm_invoker_kwargs",
       head + "lm_invoker_kwargs. Pass lm_invoker_kwargs as a mapping of invoker options."},
      {"an empty model ID", "default", std::nullopt, "", Json::object(), "model_id",
       head + "model_id. Use the provider/model format, such as google/gemini-2.5-flash."},
  };
  for (const auto& row : rows) {
    // The rules do not depend on the task, so the six rows run for both, giving twelve refusals.
    for (const std::string task : {"captioning", "mermaid"}) {
      SCOPED_TRACE(std::string(row.label) + ", " + task);
      const Kwargs options = Kwargs::from_json(row.kwargs);
      const std::optional<EnumText> strategy =
          row.strategy ? std::optional<EnumText>(*row.strategy) : std::optional<EnumText>();
      const auto e = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
        (void)build_modality_converter("image", "text", task, "lm_based", row.preset, row.model_id, strategy, options);
      });
      EXPECT_EQ(e.debug_info["parameter"], row.parameter);
      EXPECT_EQ(e.debug_info["modality"], "image");
      EXPECT_EQ(e.message(), row.message);
      // The row's model ID usually contains the server's address, and an error message must not
      // repeat the endpoint a caller configured.
      EXPECT_EQ(e.message().find(chat_.api_base()), std::string::npos);
    }
  }
  // Checked once after all the rows: a single request from any of the refused builds would show
  // here.
  EXPECT_EQ(chat_.requests().size(), 0U);
  EXPECT_EQ(gemini_.requests().size(), 0U);
}

}  // namespace
