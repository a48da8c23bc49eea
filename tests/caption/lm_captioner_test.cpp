// The language-model captioner end to end against the loopback Gemini and chat-completions servers,
// its presets and the translation of the inference layer's failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/_caption_error_handling.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::modality_converter::image_to_text::image_to_caption;
using orva_multimodal::exceptions::MultimodalError;
using orva_multimodal::schema::CaptionResult;
using orva_multimodal::schema::MultimodalContext;
namespace inf = orva_inference;

using orva_test::Caught;

// Runs the call through the shared helper with MultimodalError as the expected type, so that tests
// can read the class name, message and debug_info of whichever subclass was raised.
template <class F>
Caught caught(F&& call) {
  return orva_test::catch_error<MultimodalError>(std::forward<F>(call));
}

// Member order matters here: endpoints_ is built from the address of gemini_, so the server has to
// be declared first. Destruction runs the other way, so the endpoint override goes away while the
// server still exists, and env_ is released last.
class LmCaptioner : public orva_test::AsyncTest {
 protected:
  // Clears the model variable so that a value from the surrounding shell cannot choose the model.
  // Tests that want the variable set it again through env_.
  void SetUp() override { env_.unset("DEFAULT_IMAGE_CAPTIONING_MODEL_ID"); }

  // A captioner on the Gemini server, quick to give up.
  std::shared_ptr<LMBasedImageToCaption> gemini_captioner(const std::string& preset = "default") {
    // The key matches the one the loopback server is built with. Zero retries means a scripted
    // failure is reported after one attempt, and the short timeout is kept in place of the
    // preset's 300.
    Kwargs invoker{{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 5}, {"max_retries", 0}}}}}};
    // The options are a local that dies on return, so the pointer is good only for the duration of
    // this call.
    return LMBasedImageToCaption::from_preset(preset, &invoker);
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  // Both endpoint arguments get the loopback address, so that either one leads to the test server.
  inf::testing::ScopedGoogleGenAIEndpoints endpoints_{gemini_.base_url(), gemini_.base_url()};
  orva_test::ChatCompletionsTestServer chat_{"sk-key"};
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(8, 8, ".png");
  const std::vector<std::uint8_t> jpeg_ = media_fixtures::make_image(8, 8, ".jpg");
};

// Captioners of this class built without a formatter share one free-text formatter of their own, which is
// not the flow base's default.
TEST(LmCaptionerDefaults, TheDefaultFormatterIsTheClassesOwnSharedInstance) {
  const auto& own = LMBasedImageToCaption::DEFAULT_FORMATTER();
  // The cast checks the concrete formatter behind the shared pointer and gives null for another
  // type.
  ASSERT_NE(dynamic_cast<output_formatter::FreeTextCaptionOutputFormatter*>(own.get()), nullptr);
  // Shared pointers compare by address, so this and the check below are about the same instance,
  // not about equal settings.
  EXPECT_NE(own, BaseImageToCaption::DEFAULT_FORMATTER());
  // A null invoker is enough because nothing is converted; only the choice of formatter is looked
  // at.
  const LMBasedImageToCaption constructed(nullptr);
  EXPECT_EQ(constructed.formatter, own);
}

// Checks the whole round trip: options go into the two prompts, images and context become parts in
// a fixed order, and the reply comes back as joined captions.
TEST_F(LmCaptioner, GeminiRequestCarriesPromptsThenImageThenContext) {
  // The JSON is wrapped in a Markdown fence, which the formatter has to see through: the two list
  // entries come out as two lines, with no trace of the fence.
  gemini_.set_reply_text("```json\n{\"captions\": [\"Kucing abu-abu.\", \"Seekor kucing.\"]}\n```");
  auto context = std::make_shared<MultimodalContext>();
  // One attachment and one plain text, in this order, so that the order of the request parts can
  // be checked against the list.
  context->items = {
      inf::Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(jpeg_.data(), jpeg_.size())),
                                  "ctx.jpg"),
      std::string("The plant's maintenance log, page 3.")};
  Kwargs kwargs{{"number_of_captions", 2}, {"text_one_liner", "Pump room"}};
  // The context is a shared object and not a JSON value, so it is set apart from the options in
  // the initializer.
  kwargs.set_object("multimodal_context", context);
  const auto result = run(gemini_captioner()->convert(png_, kwargs));
  EXPECT_EQ(result.result, "Kucing abu-abu.\nSeekor kucing.");
  EXPECT_EQ(std::get<CaptionResult>(result.metadata).text_one_liner, "Pump room");

  const auto requests = gemini_.requests();
  // A hard stop, since the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1U);
  const Json& body = requests[0].json;
  const std::string system = body["systemInstruction"]["parts"][0]["text"];
  // The 2 comes from the options; the language was not given, so it is the record's default.
  EXPECT_NE(system.find("Create 2 captions in Indonesian."), std::string::npos);
  const Json& parts = body["contents"][0]["parts"];
  // Four parts are one prompt text, the main image, the context image and the context text.
  ASSERT_EQ(parts.size(), 4U);
  const std::string user = parts[0]["text"];
  EXPECT_NE(user.find("Title: Pump room"), std::string::npos);
  // The image was passed as bytes, which carry no file name, so the prompt shows the placeholder.
  EXPECT_NE(user.find("Main Image Filename: no_image_filename"), std::string::npos);
  EXPECT_NE(user.find("Metadata: {}"), std::string::npos);
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");  // the main image first
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_EQ(parts[3]["text"], "The plant's maintenance log, page 3.");
}

TEST_F(LmCaptioner, ChatCompletionsServerThroughTheModelVariable) {
  // The value has the form provider/base-address:model, which lets one variable choose the
  // invoker, the server and the model together.
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/" + chat_.api_base() + ":vl-model");
  chat_.set_reply_text(R"({"image_type": "Diagram", "context": "Pump"})");
  Kwargs invoker{{"credentials", "sk-key"}};
  // The options name no model, so the preset has to take it from the variable; the next check
  // reads it back from the caller's mapping.
  auto captioner = LMBasedImageToCaption::from_preset("structured", &invoker);
  EXPECT_EQ(invoker.json("model_id"), "openai-chat-completions/" + chat_.api_base() + ":vl-model");
  EXPECT_EQ(invoker.json("config")["retry_config"]["timeout"], 300);  // the caller's mapping is filled in place
  // The schema text is an option of the record and is expected word for word in the system message
  // below.
  const auto result = run(captioner->convert(jpeg_, Kwargs{{"output_schema", "image_type: str"}}));
  EXPECT_EQ(result.tag, "structured_caption");
  // For the structured preset the captions field holds the parsed JSON object, not the list of
  // strings, so the variant is read as Json.
  EXPECT_EQ(std::get<Json>(std::get<CaptionResult>(result.metadata).captions)["image_type"], "Diagram");
  // The copy is kept in a named variable because messages below is a reference into it.
  const auto requests = chat_.requests();
  const Json& messages = requests.at(0).json["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_NE(messages[0]["content"].get<std::string>().find("image_type: str"), std::string::npos);
  EXPECT_EQ(messages[1]["content"][0]["type"], "text");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // address begins with this prefix.
  EXPECT_EQ(messages[1]["content"][1]["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0U);
}

// A picture whose file name is not valid UTF-8 (a Latin-1 name from an old archive) is captioned: the name
// reaches the prompt with U+FFFD for its stray byte instead of ending the writing of the request body.
TEST_F(LmCaptioner, AFileNameThatIsNotUtf8ReachesThePromptReplaced) {
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/" + chat_.api_base() + ":vl-model");
  chat_.set_reply_text(R"({"captions": ["Kafe."]})");
  const orva_test::TempDir dir;
  // The byte E9 is an accented e in Latin-1. In UTF-8 it would open a three-byte sequence, and the
  // full stop after it is no continuation byte, so the name is invalid.
  const auto path =
      dir.write("caf\xe9.jpg", std::string_view(reinterpret_cast<const char*>(jpeg_.data()), jpeg_.size()));
  Kwargs invoker{{"credentials", "sk-key"}};
  const auto captioner = LMBasedImageToCaption::from_preset("default", &invoker);
  // The picture is passed by path and not as bytes, since the file name is taken from the path.
  EXPECT_EQ(run(captioner->convert(path.string(), Kwargs{{"number_of_captions", 1}})).result, "Kafe.");
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const std::string user = requests[0].json["messages"][1]["content"][0]["text"];
  // EF BF BD is U+FFFD in UTF-8: one stray byte becomes one replacement character and the rest of
  // the name stays.
  EXPECT_NE(user.find("Main Image Filename: caf\xef\xbf\xbd.jpg"), std::string::npos) << user;
}

// Gemini reads no GIF: the main image and a context GIF go to it as PNG of their first frame, while a
// chat-completions model gets the GIF as it is.
TEST_F(LmCaptioner, GifsGoToGeminiAsPng) {
  // Width and height differ, so a swap of the two would show in the header checks below.
  const auto gif = media_fixtures::make_image(6, 4, ".gif");
  gemini_.set_reply_text(R"({"captions": ["Gambar."]})");
  auto context = std::make_shared<MultimodalContext>();
  context->items = {
      inf::Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(gif)), "ctx.gif")};
  Kwargs kwargs{{"number_of_captions", 1}};
  kwargs.set_object("multimodal_context", context);
  EXPECT_EQ(run(gemini_captioner()->convert(gif, kwargs)).result, "Gambar.");
  // Taken by value, because the vector that requests() returns is gone at the end of the
  // statement.
  const Json parts = gemini_.requests().at(0).json["contents"][0]["parts"];
  // Part 0 is the prompt text, part 1 the main image and part 2 the context image.
  for (const int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i]["inlineData"]["mimeType"], "image/png");
    const auto png = orva_multimodal::utils::decode_strict_base64(parts[i]["inlineData"]["data"].get<std::string>());
    // Stops here if the data is not strict base64, since the lines below dereference the result.
    ASSERT_TRUE(png);
    // The PNG header: signature, then the IHDR chunk's width and height (big-endian).
    ASSERT_GT(png->size(), 24U);
    EXPECT_EQ((*png)[1], 'P');
    // The signature takes bytes 0 to 7, the chunk length 8 to 11 and the type 12 to 15. Width is
    // then bytes 16 to 19 and height 20 to 23, so the low bytes at 19 and 23 hold 6 and 4.
    EXPECT_EQ((*png)[19], 6);
    EXPECT_EQ((*png)[23], 4);
  }

  // Set only now, after the Gemini half is done, so that the next preset is built for the other
  // server.
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/" + chat_.api_base() + ":vl-model");
  chat_.set_reply_text(R"({"captions": ["Gambar."]})");
  Kwargs invoker{{"credentials", "sk-key"}};
  (void)run(LMBasedImageToCaption::from_preset("default", &invoker)->convert(gif, Kwargs{{"number_of_captions", 1}}));
  const Json content = chat_.requests().at(0).json["messages"][1]["content"];
  EXPECT_EQ(content[1]["image_url"]["url"].get<std::string>().rfind("data:image/gif;base64,", 0), 0U);
}

// Drives each provider status through a real request and checks which error class the caller sees,
// then does the same for a successful reply that holds no caption.
TEST_F(LmCaptioner, ProviderFailuresBecomeTaxonomyErrors) {
  struct Case {
    const char* name;
    int status;
    std::string status_text;
    std::string expected_class;
  };
  // A refused key is a fault of the component's set-up, refused arguments or model a fault of the
  // operation's settings. Quota and server errors count as failed operations, and a deadline has a
  // class of its own.
  const Case cases[] = {
      {"bad key", 401, "UNAUTHENTICATED", "ComponentConfigError"},
      {"invalid arguments", 400, "INVALID_ARGUMENT", "MediaOperationConfigError"},
      {"model not found", 404, "NOT_FOUND", "MediaOperationConfigError"},
      {"quota", 429, "RESOURCE_EXHAUSTED", "MediaOperationFailedError"},
      {"server error", 500, "INTERNAL", "MediaOperationFailedError"},
      {"deadline", 504, "DEADLINE_EXCEEDED", "MediaOperationTimeoutError"},
  };
  // One captioner serves all cases, so a failed conversion must not spoil the next one.
  auto captioner = gemini_captioner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gemini_.script(c.status, orva_test::GeminiTestServer::error_body(c.status, c.status_text, "details"));
    // The conversion is run inside the lambda, so that an error thrown from the coroutine surfaces
    // within the helper's reach.
    const Caught got = caught([&] { (void)run(captioner->convert(png_)); });
    EXPECT_EQ(got.class_name, c.expected_class);
    // Only the ComponentConfigError case pins the stage; for the other classes the value is
    // compared with itself.
    EXPECT_EQ(got.debug_info["stage"],
              c.expected_class == "ComponentConfigError" ? "provider_call" : got.debug_info["stage"]);
    // A find result of 0 means the component text starts with these words.
    EXPECT_EQ(got.debug_info["component"].get<std::string>().find("image caption"), 0U);
  }
  // A reply without caption text.
  gemini_.set_reply_text("   ");
  // The request itself succeeds, so this error comes from reading the result and has a different
  // class from the provider failures above.
  const Caught empty = caught([&] { (void)run(captioner->convert(png_)); });
  EXPECT_EQ(empty.class_name, "MediaResultOperationError");
}

TEST_F(LmCaptioner, PresetNamesAndSettings) {
  // Names match by exact case, so "Default" is refused, and the message lists the names that are
  // accepted.
  EXPECT_EQ(caught([] { (void)LMBasedImageToCaption::from_preset("Default"); }).message,
            "Image caption preset needs a valid preset_name. Choose a supported preset: default, structured, "
            "pelkin-eng-svlm, keyframe_captioning.");
  // No name and an empty name both select the default preset. Its own model is used because SetUp
  // cleared the variable.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Kwargs invoker{{"credentials", "test-key"}};
    (void)LMBasedImageToCaption::from_preset(name, &invoker);
    EXPECT_EQ(invoker.json("model_id"), "google/gemini-2.5-flash");
  }
  Kwargs invoker{{"credentials", "test-key"}};
  // The formatter option is given as a text, which is no formatter object, and the resulting
  // failure is reported as a general settings error.
  EXPECT_EQ(caught([&] {
              (void)LMBasedImageToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"formatter", "text"}});
            }).message,
            "Image caption preset needs a valid LM invoker or prompt builder settings. Check the model ID and "
            "preset-specific options, then create the converter again.");
  // The transcribers' name of the key, which the invoker does not take, is named with the name it takes.
  Kwargs api_key{{"api_key", "test-key"}};
  EXPECT_EQ(caught([&] { (void)LMBasedImageToCaption::from_preset("default", &api_key); }).message,
            "Image caption preset needs a valid LM invoker or prompt builder settings. Pass the key as credentials "
            "in lm_invoker_kwargs: the language-model invoker takes no option named api_key.");
  // A model ID no invoker takes is named as the model ID, with its form or its providers, before anything is built.
  const struct {
    // Each refused model ID comes either from the options or from the variable; the advice in the
    // message differs, as only the second has to say where the value came from.
    const char* model_id;
    bool from_env;
    std::string next_step;
  } refused[] = {
      {"nonsense/model", false,
       "Use a model ID of one of these providers: google, openai, openai-chat-completions, such as "
       "google/gemini-2.5-flash."},
      {"gemini-2.5-flash", true,
       "Use the provider/model format, such as google/gemini-2.5-flash. The model ID comes from "
       "DEFAULT_IMAGE_CAPTIONING_MODEL_ID."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.model_id);
    // Declared inside the loop so that the variable set for one case is undone before the next.
    orva_test::ScopedEnvVars variables;
    Kwargs options{{"credentials", "k"}};
    if (r.from_env) {
      variables.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", r.model_id);
    } else {
      options.set("model_id", r.model_id);
    }
    const Caught got = caught([&] { (void)LMBasedImageToCaption::from_preset("default", &options); });
    EXPECT_EQ(got.class_name, "ComponentConfigError");
    EXPECT_EQ(got.message, "Image caption preset needs a valid model_id. " + r.next_step);
    EXPECT_EQ(got.debug_info["operation"], "modality_converter.from_preset");
  }

  // The lower-level function reports a bad name as a plain value error, not as a MultimodalError
  // like from_preset.
  EXPECT_EQ(orva_test::expect_plain_value_error([] { (void)get_preset_image_to_caption("DEFAULT"); }),
            "Invalid preset name: DEFAULT");
  Kwargs own{{"model_id", nullptr}};
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "google/gemini-from-env");
  Kwargs from_env{{"credentials", "k"}};
  (void)get_preset_image_to_caption("pelkin-eng-svlm", &from_env);
  EXPECT_EQ(from_env.json("model_id"), "google/gemini-from-env");  // the variable wins over the preset's router
  Kwargs builder{{"user_template", "x"}};
  Kwargs keyed{{"credentials", "k"}};
  // The preset already supplies user_template, so passing it again is a repeated argument and
  // raises a type error.
  EXPECT_THROW((void)get_preset_image_to_caption("default", &keyed, &builder), orva_core::TypeError);
  // The enum value and the name "structured" have to lead to the same preset, down to the same
  // formatter object.
  const auto a = get_preset_image_to_caption(ImageCaptionPreset::STRUCTURED);
  const auto b = get_preset_image_to_caption("structured");
  EXPECT_EQ(a.formatter, b.formatter);  // one shared instance per preset
  EXPECT_EQ(create_preset_prompt_builder("pelkin-eng-svlm")->system_template(), "You are a helpful assistant");
}

// Checks that unfilled template variables are found and listed before a request is sent.
TEST_F(LmCaptioner, MissingPromptVariablesAreNamed) {
  // The captioner supplies filename itself, so only the other two are missing. The template has
  // zeta first, while the message lists them alphabetically.
  auto builder = std::make_shared<const inf::PromptBuilder>("Caption {filename} for {zeta} and {alpha}.", std::nullopt);
  auto captioner = LMBasedImageToCaption::from_lm_components(
      builder, inf::build_lm_invoker(Kwargs{{"model_id", "google/gemini-2.5-flash"}, {"credentials", "test-key"}}));
  EXPECT_EQ(captioner->formatter, LMBasedImageToCaption::DEFAULT_FORMATTER());
  EXPECT_EQ(caught([&] { (void)run(captioner->convert(png_)); }).message,
            "Image caption generation requires required prompt variables: alpha, zeta. Provide values for the listed "
            "variables in Caption or the prompt builder's defaults, then retry.");
  // Nothing reached the server, so the check comes before the provider call.
  EXPECT_TRUE(gemini_.requests().empty());
}

// Covers the wording of translated errors first, then the classes chosen for failures during a
// request and during set-up.
TEST(CaptionErrorTranslation, MessagesKeepTheProvidersWordsWithOneRecoveryStep) {
  struct Case {
    const char* name;
    std::string message;
    bool force;
    std::string expected;
  };
  const std::string step = "Retry the request.";
  // The step is left out only when a sentence of the message already opens with an instruction, as
  // in "Check the model id.", and force is off. A bracketed tag is cut only at the very start.
  const Case cases[] = {
      {"tag removed, step appended", "[GoogleLMInvoker] The request timed out", false,
       "The request timed out Retry the request."},
      {"instruction after a full stop", "Model gone. Check the model id.", false, "Model gone. Check the model id."},
      {"instruction after a comma does not count", "Failed, check later", false,
       "Failed, check later Retry the request."},
      {"inflected verb does not count", "Settings were used wrongly.", false,
       "Settings were used wrongly. Retry the request."},
      {"forced", "Check your key.", true, "Check your key. Retry the request."},
      {"tag elsewhere stays", "Bad [OpenAIInvoker] thing", false, "Bad [OpenAIInvoker] thing Retry the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const inf::InvokerRuntimeError error(inf::BaseInvokerError::Details{.message = c.message});
    EXPECT_EQ(caption_error_detail::_append_next_step(error, step, c.force), c.expected);
  }
  const inf::ProviderAuthError secret(
      inf::BaseInvokerError::Details{.message = "Authorization: Bearer sk-abcdef0123456789 refused"});
  // The token in the provider's message must not survive into the text shown to the caller.
  EXPECT_EQ(caption_error_detail::_append_next_step(secret, step).find("abcdef0123456789"), std::string::npos);
  const inf::ModelNotFoundError missing(inf::BaseInvokerError::Details{.message = "Gone. Check the model id."});
  try {
    raise_legacy_request_error(std::make_exception_ptr(missing));
  } catch (const orva_multimodal::exceptions::MediaOperationConfigError& e) {
    // The message already ends in an instruction, so it comes through without an added step.
    EXPECT_EQ(e.message(), "Gone. Check the model id.");
    EXPECT_EQ(e.debug_info["parameter"], "a model ID available to the configured provider");
  }
  // At set-up a time-out is a configuration fault.
  try {
    // The same kind of failure during a request gives MediaOperationTimeoutError, so the two
    // translation functions are not interchangeable.
    raise_legacy_preset_error(std::make_exception_ptr(inf::APITimeoutError()));
  } catch (const orva_multimodal::exceptions::ComponentConfigError& e) {
    EXPECT_EQ(e.debug_info["parameter"], "LM request timeout setting");
  }
  // An error raised from a standard time-out is a time-out, whatever its own class.
  const inf::InvokerRuntimeError wrapped(
      inf::BaseInvokerError::Details{.message = "x", .cause = std::make_exception_ptr(orva_core::TimeoutError())});
  // The outer class alone would say a general runtime failure; the cause stored in its details
  // decides the result.
  EXPECT_THROW(raise_legacy_request_error(std::make_exception_ptr(wrapped)),
               orva_multimodal::exceptions::MediaOperationTimeoutError);
}

}  // namespace
