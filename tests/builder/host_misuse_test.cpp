// What a host passes into a public constructor, preset or builder and gets refused: every such misuse ends
// as one error of the library's taxonomy, never a bare standard exception, and the refusal names what to do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/builder/helper/build_router.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/preset_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"
#include "support/expect_throw.hpp"

namespace {

using namespace orva_multimodal;
using namespace orva_multimodal::builder;
using media_toolkit::segmenter::FixedDurationSegmenter;
using modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr::ASRBasedOpenAIAudioToText;
using modality_converter::audio_to_text::audio_to_transcript::lm_based::LMBasedAudioToTranscript;
using modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption;
using modality_converter::image_to_text::image_to_mermaid::LMBasedImageToMermaid;
using modality_converter::video_to_text::video_to_caption::LMBasedVideoToCaption;
using modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::HybridVideoToCaption;
using modality_transformer::schema::ConverterConfig;
using modality_transformer::schema::ConverterConfigMapping;
using modality_transformer::schema::RouterConfig;
using orva_core::Json;
using orva_core::Kwargs;
namespace standard = modality_transformer::image_modality_transformer::standard_image_modality_transformer;

// Names a model in provider/model form. Where a case sets it beside one bad option, the refusal is
// meant to come from that option, not from the model; unknown_provider turns this round with a
// provider of its own.
constexpr const char* kGemini = "google/gemini-2.5-flash";

// One row of a case table. Rows are braced lists matched by position, so a new field belongs at
// the end, with a default, or the existing rows shift. The last three fields default to empty, and
// empty means unchecked: a row that pins only the whole message writes "" for in_message first,
// and one that pins only the read-out writes "" twice.
struct Misuse {
  std::string name;
  // Held as a closure so that nothing is built until expect_each_refused runs it inside its try. A
  // call made while the table is being filled would throw out of the test before a single row was
  // checked.
  std::function<void()> call;
  // Also holds the platform's class in the tables run with of_taxonomy false. It is then compared
  // with orva_core::type_name, which gives the name without its namespace: "invalid_argument", not
  // "std::invalid_argument".
  std::string expected;         // the class of the taxonomy error
  // Compared only when a MultimodalError arrives, as is in_verbose. A row that expects a platform
  // error has to pin its text through message.
  std::string in_message = {};  // a text the message holds, when given
  std::string message = {};     // the whole message, when given
  std::string in_verbose = {};  // a text the developer's read-out holds (the option refused), when given
};

// Runs each misuse and checks its one error: of the taxonomy (`of_taxonomy`) or else the platform's, its
// class and message, and no key in what it tells.
void expect_each_refused(const std::vector<Misuse>& cases, bool of_taxonomy) {
  // The checks inside are the kind that record a failure and go on, so one bad row does not hide
  // the results of the rows after it.
  for (const auto& c : cases) {
    // Each row fails on the same source lines, so the row's name has to be attached to the failure
    // to tell which misuse it was.
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returned, meaning the misuse was accepted. Neither handler runs
      // then, so without this line the row would pass with nothing checked.
      ADD_FAILURE() << "no error";
    } catch (const exceptions::MultimodalError& e) {
      // Handlers are tried in order, so this one has to stay ahead of the std::exception handler,
      // which would otherwise take any taxonomy error derived from std::exception. Landing here
      // with of_taxonomy false fails the row, though the checks below still run and show what
      // came.
      EXPECT_TRUE(of_taxonomy) << "an error of the taxonomy: " << e.class_name();
      // Compares the reported name exactly. The handler catches by base class, so an error of
      // another taxonomy class also gets here and is told apart only by this line.
      EXPECT_EQ(e.class_name(), c.expected) << e.message();
      if (!c.in_message.empty()) EXPECT_NE(e.message().find(c.in_message), std::string::npos) << e.message();
      // The guard is needed here: without it, a row that leaves message empty would demand an
      // empty message. For the two searches around it an empty text would pass anyway, since
      // find("") returns 0.
      if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
      if (!c.in_verbose.empty()) EXPECT_NE(e.verbose().find(c.in_verbose), std::string::npos) << e.verbose();
      // Runs for each taxonomy error, whether or not its row passes a key. The search text is the
      // start of both fake keys, so "sk-host-other" is caught by it too. A new row that passes a
      // key should begin it with sk-host, or these two checks cannot see it.
      EXPECT_EQ(e.message().find("sk-host"), std::string::npos) << e.message();
      EXPECT_EQ(e.verbose().find("sk-host"), std::string::npos) << e.verbose();
    } catch (const std::exception& e) {
      // With of_taxonomy true, arriving here is the failure the first two tests look for: an
      // exception that got out without being turned into a taxonomy error. The type and text are
      // printed because they point to where it was thrown.
      EXPECT_FALSE(of_taxonomy) << "a bare " << orva_core::type_name(e) << ": " << e.what();
      EXPECT_EQ(orva_core::type_name(e), c.expected);
      // One side is a C string and the other a std::string, so this compares the characters, not
      // the pointers.
      if (!c.message.empty()) EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Turns JSON fields into a router record. The record does its own validation first and throws the
// platform's ValidationError, as batch_size "many" does in the last test. Rows that expect a
// taxonomy error from build_router therefore need fields the record itself accepts.
RouterConfig router(const Json& fields) {
  return RouterConfig::model_validate(fields);
}

// Fixes image, text and "standard" so that a row varies only the configuration and the converters.
// Passing ConverterConfigMapping{} hands over a mapping that is present but empty, which is a
// different argument from the default nullopt.
std::shared_ptr<modality_transformer::BaseModalityTransformer> transformer(
    RouterConfig config, std::optional<ConverterConfigMapping> converters = std::nullopt) {
  return build_modality_transformer("image", "text", "standard", std::move(config), std::move(converters));
}

// The shared option sets come first, then the adapters that turn a preset or factory call into a
// closure, then the table. The rows for one subject often differ in a single option, so a failure
// points at the handling of that option.
TEST(HostMisuse, EachMisuseIsOneErrorOfTheTaxonomy) {
  // Clears the default-model variables so that the outcome does not depend on what the machine
  // running the test has set. It is declared at the top of the test so that it stays in scope
  // until the last row has run.
  orva_test::ScopedEnvVars env;
  env.unset("DEFAULT_IMAGE_CAPTIONING_MODEL_ID").unset("DEFAULT_ROUTER_MODEL_ID");
  // Carries the key under the name api_key, not credentials, which is what the image presets have
  // to refuse. Its value starts with the text expect_each_refused searches for, so these rows also
  // check that the refusal does not repeat the key.
  const Json api_key{{"model_id", kGemini}, {"api_key", "sk-host"}};
  // Used as a part of the message, not the whole, so one text serves both the direct presets and
  // the factory, whatever each puts around it.
  const std::string key_step = "Pass the key as credentials in lm_invoker_kwargs";
  // The bad value sits two levels down, in retry_config within config, so the row shows that a
  // nested setting's refusal also comes out as the taxonomy's error and not as the inner
  // validation's own.
  const Json bad_retry{{"model_id", kGemini}, {"config", {{"retry_config", {{"max_retries", -1}}}}}};
  const Json unknown_setting{{"model_id", kGemini}, {"config", {{"temperature", 2}}}};
  const Json unknown_provider{{"model_id", "nowhere/model"}};
  const Json unknown_prompt_option{{"tone", "dry"}};
  // Makes a row's closure from one of the adapters below. The JSON given for the invoker and the
  // prompt builder is kept as it is and becomes Kwargs only when the row runs, so an error in that
  // conversion would count against the row as well.
  auto preset = [](auto from_preset, Json invoker, Json prompt = Json::object(), Kwargs further = {}) {
    // Must capture by copy: from_preset, invoker, prompt and further are parameters of the outer
    // lambda and are gone by the time expect_each_refused runs the closure.
    return [=] {
      // The presets take a pointer to Kwargs they may change, while copies captured by a lambda
      // that is not mutable are const. Locals built for each call give them something writable,
      // and leave the captured JSON as it was.
      Kwargs i = Kwargs::from_json(invoker);
      Kwargs p = Kwargs::from_json(prompt);
      (void)from_preset(&i, &p, further);
    };
  };
  // This and the adapters after it fix the preset name to "default" and give the presets one
  // three-argument shape, so that preset() can call them alike.
  auto mermaid = [](Kwargs* i, Kwargs* p, const Kwargs& f) {
    return LMBasedImageToMermaid::from_preset("default", i, p, f);
  };
  auto caption = [](Kwargs* i, Kwargs* p, const Kwargs& f) {
    return LMBasedImageToCaption::from_preset("default", i, p, f);
  };
  auto video = [](Kwargs* i, Kwargs* p, const Kwargs& f) {
    return LMBasedVideoToCaption::from_preset("default", i, p, f);
  };
  // This preset is called without further options, so the third argument is dropped here: a row
  // that passed one through preset(transcriber, ...) would test nothing. The refusal of an extra
  // option, "tone", is tested through the factory instead.
  auto transcriber = [](Kwargs* i, Kwargs* p, const Kwargs&) {
    return LMBasedAudioToTranscript::from_preset("default", i, p);
  };
  // Goes through the public builder, with the option groups as keys of one mapping:
  // lm_invoker_kwargs and prompt_builder_kwargs. The defaults suit the image tasks. A transcript
  // row has to name "audio" as its source, and since that is the last argument it must spell out
  // "lm_based" too.
  auto factory = [](std::string task, Json options, std::optional<std::string> approach = "lm_based",
                    std::string source = "image") {
    return [=] {
      (void)build_modality_converter(source, "text", task, approach, "default", std::nullopt, std::nullopt,
                                     Kwargs::from_json(options));
    };
  };
  // Fields read in order: name, call, class, part of the message, whole message. "formatter,
  // unknown strategy" ends in "fancy", so the message has to contain the refused name. A row that
  // stops at the class pins only the class. Rows with "" and then a text pin the message to the
  // letter, so rewording it in the library means changing the row as well.
  const std::vector<Misuse> cases = {
      // The image presets refuse a key under the transcribers' name, naming the invoker's own.
      {"mermaid preset, api_key", preset(mermaid, api_key), "ComponentConfigError", key_step},
      {"caption preset, api_key", preset(caption, api_key), "ComponentConfigError", key_step},
      {"factory mermaid, api_key", factory("mermaid", {{"lm_invoker_kwargs", api_key}}), "ComponentConfigError",
       key_step},
      {"factory captioning, api_key", factory("captioning", {{"lm_invoker_kwargs", api_key}}), "ComponentConfigError",
       key_step},
      {"mermaid preset, unknown name", [] { (void)LMBasedImageToMermaid::from_preset("fancy"); },
       "ComponentConfigError", "preset"},
      {"mermaid preset, unknown invoker setting", preset(mermaid, unknown_setting), "ComponentConfigError"},
      {"mermaid preset, negative retry count", preset(mermaid, bad_retry), "ComponentConfigError"},
      {"mermaid preset, unknown provider", preset(mermaid, unknown_provider), "ComponentConfigError"},
      {"mermaid preset, unknown prompt option", preset(mermaid, {{"model_id", kGemini}}, unknown_prompt_option),
       "ComponentConfigError"},
      {"mermaid preset, a further option", preset(mermaid, {{"model_id", kGemini}}, {}, {{"formatter", "x"}}),
       "ComponentConfigError"},
      {"caption preset, negative retry count", preset(caption, bad_retry), "ComponentConfigError"},
      {"caption preset, unknown prompt option", preset(caption, {{"model_id", kGemini}}, unknown_prompt_option),
       "ComponentConfigError"},
      {"video preset, unknown invoker setting", preset(video, unknown_setting), "ComponentConfigError"},
      {"video preset, unknown prompt option", preset(video, {{"model_id", kGemini}}, unknown_prompt_option),
       "ComponentConfigError"},
      {"hybrid preset, an option group that is no mapping",
       [] {
         (void)modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::HybridVideoToCaption::
             from_preset(std::nullopt, {{"segmenter_kwargs", "fixed"}});
       },
       "ComponentConfigError", "segmenter_kwargs"},
      {"transcriber preset, unknown invoker setting", preset(transcriber, unknown_setting), "ComponentConfigError"},
      {"transcriber preset, negative retry count", preset(transcriber, bad_retry), "ComponentConfigError"},
      {"transcriber preset, unknown prompt option", preset(transcriber, {{"model_id", kGemini}}, unknown_prompt_option),
       "ComponentConfigError"},
      {"factory transcript, unknown prompt option",
       factory("transcript",
               {{"lm_invoker_kwargs", {{"model_id", kGemini}}}, {"prompt_builder_kwargs", unknown_prompt_option}},
               "lm_based", "audio"),
       "ComponentConfigError"},
      {"factory transcript, an option the preset does not take",
       factory("transcript", {{"lm_invoker_kwargs", {{"model_id", kGemini}}}, {"tone", "dry"}}, "lm_based", "audio"),
       "ComponentConfigError", "tone"},
      {"factory mermaid, unknown prompt option",
       factory("mermaid",
               {{"lm_invoker_kwargs", {{"model_id", kGemini}}}, {"prompt_builder_kwargs", unknown_prompt_option}}),
       "ComponentConfigError"},
      // The transformer's and the router's configurations.
      {"transformer, unknown source",
       [] { (void)build_modality_transformer("audio", "text", "standard", std::nullopt, std::nullopt); },
       "ComponentConfigError", "Unsupported source modality"},
      {"transformer, unknown target",
       [] { (void)build_modality_transformer("image", "audio", "standard", std::nullopt, std::nullopt); },
       "ComponentConfigError"},
      {"transformer, unknown type",
       [] { (void)build_modality_transformer("image", "text", "fancy", std::nullopt, std::nullopt); },
       "ComponentConfigError", "Unsupported strategy"},
      {"transformer, a route with no converter",
       [] {
         // The route sends "diagram" to a converter named "nobody", and the mapping passed along
         // is empty, so the name has nothing to resolve to.
         RouterConfig config;
         config.route_mapping = {{"diagram", "nobody"}};
         (void)transformer(config, ConverterConfigMapping{});
       },
       "ComponentConfigError", "Missing converters"},
      {"router, unknown preset",
       [] {
         // Sets the member directly instead of going through router(), so model_validate is not
         // called on the unknown name and build_router is what has to refuse it.
         RouterConfig config;
         config.preset_text = "fancy";
         (void)builder::helper::build_router(config);
       },
       "ComponentConfigError", "Unsupported router preset"},
      {"semantic router, config not a mapping",
       [] {
         (void)builder::helper::build_router(router({{"model_params", {{"config", 5}}}}));
       },
       "ComponentConfigError", "'config' must be a mapping"},
      {"semantic router, unknown embedding setting",
       [] {
         (void)builder::helper::build_router(router({{"model_params", {{"config", {{"temperature", 1}}}}}}));
       },
       "ComponentConfigError", "model_params"},
      {"language-model router, a store",
       [] {
         (void)builder::helper::build_router(
             router({{"preset", "domain_specific"}, {"es_url", "http://127.0.0.1:9"}, {"es_index_name", "i"}}));
       },
       "ComponentConfigError", "es_url"},
      {"language-model router, a batch size",
       [] {
         (void)builder::helper::build_router(router({{"preset", "domain_specific"}, {"batch_size", 3}}));
       },
       "ComponentConfigError", "batch_size"},
      {"language-model router, its own response schema",
       [] {
         (void)builder::helper::build_router(router(
             {{"preset", "domain_specific"}, {"model_params", {{"config", {{"response_schema", Json::object()}}}}}}));
       },
       "ComponentConfigError", "response_schema"},
      {"language-model router, unknown invoker setting",
       [] {
         (void)builder::helper::build_router(
             router({{"preset", "domain_specific"}, {"model_params", {{"config", {{"temperature", 1}}}}}}));
       },
       "ComponentConfigError", "model_params"},
      {"language-model router, a modality it has no labels for",
       [] {
         (void)builder::helper::build_router(router({{"preset", "domain_specific"}, {"modality", "audio"}}));
       },
       "ComponentConfigError", "modality"},
      {"language-model router, a model of no language-model provider",
       [] {
         (void)builder::helper::build_router(router({{"preset", "domain_specific"}, {"model_id", "nowhere/model"}}));
       },
       "ComponentConfigError", "model_id"},
      // The toolkit's builders.
      {"formatter, unknown strategy", [] { (void)build_caption_output_formatter("fancy"); }, "ComponentConfigError",
       "fancy"},
      {"toolkit, a backend the part does not have",
       [] {
         (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt,
                                   ProcessorBackends{{"VideoClipProcessor", BackendKey("zzz")}},
                                   Kwargs{{"segment_durations", {1}}});
       },
       "ComponentConfigError", "zzz"},
      {"toolkit specs, not a list", [] { (void)build_media_toolkit_bulk(Json::object()); }, "ComponentConfigError",
       "Invalid specs"},
      // A part's own refusal of an option keeps its text.
      {"toolkit, an option the class does not take",
       [] {
         (void)build_media_toolkit("VideoClipProcessor", std::nullopt, std::nullopt, Kwargs{{"bogus_option", 1}});
       },
       "ComponentConfigError", "", "GstVideoClipProcessor() got an unexpected keyword argument 'bogus_option'"},
      {"toolkit, durations of the wrong type",
       [] {
         (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt, std::nullopt,
                                   Kwargs{{"segment_durations", "ten"}});
       },
       "ComponentConfigError", "",
       "1 validation error for FixedDurationSegmenter\nsegment_durations\n  Input should be a valid list "
       "[type=list_type]"},
      {"toolkit, a negative duration",
       [] {
         (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt, std::nullopt,
                                   Kwargs{{"segment_durations", {-1}}});
       },
       "ComponentConfigError", "", "All segment durations must be greater than 0"},
      {"toolkit specs, an option the class does not take",
       [] {
         (void)build_media_toolkit_bulk(
             Json::array({{{"name", "VideoClipProcessor"}, {"kwargs", {{"bogus_option", 1}}}}}));
       },
       "ComponentConfigError", "", "GstVideoClipProcessor() got an unexpected keyword argument 'bogus_option'"},
      // Two keys, or no model: nothing is dropped or sent without a word.
      {"transcriber preset, api_key and credentials differ",
       preset(transcriber, {{"model_id", kGemini}, {"api_key", "sk-host"}, {"credentials", "sk-host-other"}}),
       "ComponentConfigError", "",
       "Audio transcription preset needs a valid lm_invoker_kwargs. Pass the key once, as credentials in "
       "lm_invoker_kwargs: api_key and credentials differ."},
      {"factory transcript, api_key and credentials differ",
       factory(
           "transcript",
           {{"lm_invoker_kwargs", {{"model_id", kGemini}, {"api_key", "sk-host"}, {"credentials", "sk-host-other"}}}},
           "lm_based", "audio"),
       "ComponentConfigError", "",
       "Audio transcription preset needs a valid lm_invoker_kwargs. Pass the key once, as credentials in "
       "lm_invoker_kwargs: api_key and credentials differ."},
      {"whisper, an empty model",
       [] {
         // The key and the endpoint are filled in so that the empty model is the only thing left
         // to refuse. Nothing is called on the object, so the error has to come from construction.
         // An empty model is not the same as one left out: the endpoint row in the next test omits
         // it and expects a complaint about base_url.
         ASRBasedOpenAIAudioToText whisper({.api_key = "sk-host", .model = "", .base_url = "http://127.0.0.1:9/v1"});
       },
       "ComponentConfigError", "",
       "ASRBasedOpenAIAudioToText needs a valid model. Pass the model to transcribe with, such as whisper-1."},
      // The router's model is given once and its key as credentials, whichever preset.
      {"semantic router, a model among model_params",
       [] {
         (void)builder::helper::build_router(
             router({{"model_params", {{"model_id", "openai/text-embedding-3-small"}}}}));
       },
       "ComponentConfigError", "", "Give the router's model once, in model_id, not among model_params."},
      {"language-model router, a model among model_params",
       [] {
         (void)builder::helper::build_router(
             router({{"preset", "domain_specific"}, {"model_params", {{"model_id", kGemini}}}}));
       },
       "ComponentConfigError", "", "Give the router's model once, in model_id, not among model_params."},
      {"semantic router, api_key among model_params",
       [] {
         (void)builder::helper::build_router(router({{"model_params", {{"api_key", "sk-host"}}}}));
       },
       "ComponentConfigError", "",
       "Pass the key as credentials in model_params: the router's invoker takes no option named api_key."},
      {"language-model router, api_key among model_params",
       [] {
         (void)builder::helper::build_router(
             router({{"preset", "domain_specific"}, {"model_params", {{"api_key", "sk-host"}}}}));
       },
       "ComponentConfigError", "",
       "Pass the key as credentials in model_params: the router's invoker takes no option named api_key."},
  };
  expect_each_refused(cases, true);
}

// A refusal of a setting names the setting: in the message where the component words its own, else in
// verbose(), which a host logs, while the message stays the component's. No value the caller gave is shown.
TEST(HostMisuse, EachRefusalNamesTheOptionRefused) {
  // Clears the variables for transcription and video captioning, the two tasks whose presets this
  // test builds.
  orva_test::ScopedEnvVars env;
  env.unset("DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID").unset("DEFAULT_VIDEO_CAPTIONING_MODEL_ID");
  // Takes its second half from the component's own constant, so a change to that advice does not
  // break the rows, while the first sentence is pinned here. The std::string around the constant
  // is what lets + join it to the literal before it.
  const std::string transcriber_message =
      "Audio transcription preset needs a valid lm_invoker_kwargs. " +
      std::string(modality_converter::audio_to_text::audio_to_transcript::lm_based::LM_INVOKER_KWARGS_NEXT_STEP);
  // The read-out has to say "timeout: greater_than": the limit must be above 0, so 0 itself is
  // refused. That names the setting and the rule it broke without the value given.
  const Json zero_timeout{
      {"model_id", kGemini}, {"credentials", "sk-host"}, {"config", {{"retry_config", {{"timeout", 0}}}}}};
  // The stray name sits beside model_id, not within config, so it reaches the invoker as an option
  // of its own. Its name is the text looked for in verbose().
  const Json unknown_option{{"model_id", kGemini}, {"credentials", "sk-host"}, {"bogus_option", 1}};
  // Gives text where a mapping is expected, so there is no setting inside to name; the read-out
  // has to say what config must be instead.
  const Json config_text{{"model_id", kGemini}, {"credentials", "sk-host"}, {"config", "fast"}};
  // Passes nullptr for the prompt builder's options, unlike preset() in the first test, which
  // hands over a mapping that may be empty. The Kwargs are again a local of the closure, because
  // the preset takes a pointer to them.
  auto transcriber = [](Json invoker) {
    return [=] {
      Kwargs i = Kwargs::from_json(invoker);
      (void)LMBasedAudioToTranscript::from_preset("default", &i, nullptr);
    };
  };
  // Nests the same JSON under lm_invoker_kwargs and goes through the builder. Its rows expect the
  // very message and read-out of the direct calls, which shows that the extra layer neither
  // rewords the refusal nor loses the detail.
  auto factory_transcriber = [](Json invoker) {
    return [=] {
      (void)build_modality_converter("audio", "text", "transcript", "lm_based", "default", std::nullopt, std::nullopt,
                                     Kwargs{{"lm_invoker_kwargs", invoker}});
    };
  };
  // The rows for this preset leave message empty, so only the class and the read-out are held to a
  // value.
  auto video = [](Json invoker) {
    return [=] {
      Kwargs i = Kwargs::from_json(invoker);
      (void)LMBasedVideoToCaption::from_preset("default", &i, nullptr, {});
    };
  };
  // The part before the first slash is the provider, and the refusal has to quote exactly that:
  // 'openai-chat-completions'. The endpoint follows, and the model's name comes after the last
  // colon.
  const std::string chat_model = "openai-chat-completions/http://127.0.0.1:9/v1:my-lm";
  // Most rows here use the last two fields together. For a time limit of 0, message must equal
  // transcriber_message to the letter, while verbose() must contain "Validation issues: timeout:
  // greater_than". Detail that moved from one to the other would fail the row.
  const std::vector<Misuse> cases = {
      // The transcriber preset keeps its message; verbose() names the option.
      {"transcriber preset, a time limit of 0", transcriber(zero_timeout), "ComponentConfigError", "",
       transcriber_message, "Validation issues: timeout: greater_than"},
      {"transcriber preset, an option the invoker does not take", transcriber(unknown_option), "ComponentConfigError",
       "", transcriber_message, "bogus_option"},
      {"transcriber preset, config as text", transcriber(config_text), "ComponentConfigError", "", transcriber_message,
       "The invoker config must be a mapping."},
      {"factory transcriber, a time limit of 0", factory_transcriber(zero_timeout), "ComponentConfigError", "",
       transcriber_message, "Validation issues: timeout: greater_than"},
      {"factory transcriber, an option the invoker does not take", factory_transcriber(unknown_option),
       "ComponentConfigError", "", transcriber_message, "bogus_option"},
      // The video caption preset likewise.
      {"video preset, a time limit of 0", video(zero_timeout), "ComponentConfigError", "", "",
       "Validation issues: timeout: greater_than"},
      {"video preset, an option the invoker does not take", video(unknown_option), "ComponentConfigError", "", "",
       "bogus_option"},
      // Refused when built, naming the option, not at the first use.
      {"segmenter, a start before the media's",
       [] {
         (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt, std::nullopt,
                                   Kwargs{{"segment_durations", {1}}, {"start_time", -1}});
       },
       "ComponentConfigError", "", "start_time must be 0 or greater"},
      {"whisper, an endpoint that is no address",
       [] { ASRBasedOpenAIAudioToText whisper({.api_key = "sk-host", .base_url = "not a url"}); },
       "ComponentConfigError", "",
       "ASRBasedOpenAIAudioToText needs a valid base_url. Pass the endpoint's http or https address, such as "
       "http://127.0.0.1:8000/v1."},
      // The factory's transcriber names the provider the caller wrote, not the one it was read as.
      {"factory transcriber, a chat model by model ID",
       [=] { (void)build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt, chat_model); },
       "ComponentConfigError", "",
       "Modality converter builder needs a valid model_id. The LM-based approach does not offer provider "
       "'openai-chat-completions'. Use a model ID from one of: gemini."},
  };
  expect_each_refused(cases, true);
}

// The records and the keyword constructors speak the platform's errors, as the README says: each of them
// is no error of the taxonomy, and the README's last clause, std::exception, catches it.
TEST(HostMisuse, RecordsAndKeywordConstructorsThrowThePlatformsErrors) {
  // Some of these misuses also appear in the first test, where the same text arrives in another
  // class. A duration of -1 given to from_kwargs is an invalid_argument, but through
  // build_media_toolkit it is a ComponentConfigError, both saying "All segment durations must be
  // greater than 0". The builder does the translating, so moving it down into the class would
  // break these rows.
  const std::vector<Misuse> cases = {
      {"router record, a field of the wrong type",
       [] {
         (void)RouterConfig::model_validate({{"batch_size", "many"}});
       },
       "ValidationError", "",
       "1 validation error for RouterConfig\nbatch_size\n  Input should be a valid integer, unable to parse string as "
       "an "
       "integer [type=int_parsing]"},
      {"converter record, a task it does not know",
       [] {
         (void)ConverterConfig::model_validate(Kwargs{{"task_type", "dancing"}});
       },
       "ValidationError", "",
       "1 validation error for ConverterConfig\ntask_type\n  Input should be 'captioning', 'mermaid', 'transcript' or "
       "'auto' [type=enum]"},
      {"hybrid captioner, a component of the wrong class",
       [] {
         // The value is a live object, not JSON, so it goes in through set_object. A callable
         // stands in for any object that is no BaseSegmenter, and the message has to name both the
         // class wanted and the kind received, "function".
         Kwargs options;
         options.set_object("segmenter", orva_core::make_callable<void()>([] {}));
         (void)HybridVideoToCaption::from_kwargs(options);
       },
       "TypeError", "", "HybridVideoToCaption() argument 'segmenter' must be BaseSegmenter, not function"},
      {"segmenter, an option it does not take",
       [] {
         (void)FixedDurationSegmenter::from_kwargs({{"segment_durations", {1}}, {"bogus_option", 1}});
       },
       "TypeError", "", "FixedDurationSegmenter() got an unexpected keyword argument 'bogus_option'"},
      {"segmenter, durations of the wrong type",
       [] {
         (void)FixedDurationSegmenter::from_kwargs({{"segment_durations", "ten"}});
       },
       "ValidationError", "",
       "1 validation error for FixedDurationSegmenter\nsegment_durations\n  Input should be a valid list "
       "[type=list_type]"},
      {"segmenter, a negative duration",
       [] {
         (void)FixedDurationSegmenter::from_kwargs({{"segment_durations", {-1}}});
       },
       "invalid_argument", "", "All segment durations must be greater than 0"},
  };
  // Passing false turns the check round: a taxonomy error now fails the row, even if its text is
  // the one expected.
  expect_each_refused(cases, false);
}

}  // namespace
