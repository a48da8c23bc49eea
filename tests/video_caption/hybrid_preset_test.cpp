// The hybrid captioner's presets: names, the warnings for ignored option groups, the environment read once,
// the transcriber built by the converter factory and its refusals, the customer prompt, from_preset's merge,
// and the video packages' public names.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/video_to_text.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_test::expect_throw;
using namespace orva_multimodal::exceptions;
namespace video = orva_multimodal::modality_converter::video_to_text;
namespace caption = video::video_to_caption;
namespace hybrid = caption::hybrid_video_to_caption;
namespace speech = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
namespace lm = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
using hybrid::HybridPreset;

// preset_warnings compares this against the logger name of each record in full, so it has to match
// the preset module's logger exactly. If the two drifted apart, the warning lists would come back
// empty: tests expecting a warning would fail, and those expecting none would pass without
// checking anything.
constexpr std::string_view kPresetLogger =
    "orva_multimodal.modality_converter.video_to_text.video_to_caption.hybrid_video_to_caption.preset";

// The packages name the defining types themselves, and list their public names in order, bases left out.
static_assert(std::is_same_v<video::HybridVideoToCaption, hybrid::HybridVideoToCaption>);
// std::is_same_v holds for an alias but not for a derived class or a wrapper, so a package that
// redefined the name instead of re-exporting it would stop the build here, before any test runs.
static_assert(std::is_same_v<video::LMBasedVideoToCaption, caption::LMBasedVideoToCaption>);
static_assert(std::is_same_v<caption::HybridVideoToCaption, hybrid::HybridVideoToCaption>);

// The names are copied into vectors because vector equality compares length and position as well
// as content. An added, dropped or reordered public name therefore fails. The two outer packages
// must export the same list, while the hybrid package has its own.
TEST(VideoPackages, PublicNamesInOrder) {
  using Names = std::vector<std::string_view>;
  const Names outer{"LMBasedVideoToCaption", "HybridVideoToCaption"};
  EXPECT_EQ(Names(video::PUBLIC_NAMES.begin(), video::PUBLIC_NAMES.end()), outer);
  EXPECT_EQ(Names(caption::PUBLIC_NAMES.begin(), caption::PUBLIC_NAMES.end()), outer);
  EXPECT_EQ(Names(hybrid::PUBLIC_NAMES.begin(), hybrid::PUBLIC_NAMES.end()),
            (Names{"HybridVideoToCaption", "PipelineMode", "FlowContext", "HybridPreset"}));
}

// The preset module's warnings, in order.
std::vector<std::string> preset_warnings(const orva_core::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    // Both conditions are needed: the capture can also hold records from other loggers and other
    // levels. Messages are kept in logging order, which lets the tests check the sequence as well
    // as the text.
    if (record.logger == kPresetLogger && record.level == orva_core::LogLevel::warning) out.push_back(record.message);
  }
  return out;
}

// The tests compare this vector as a whole, which makes the order of the keys in a preset's
// configuration part of what they pin down.
std::vector<std::string> keys_of(const Kwargs& kwargs) {
  return kwargs.keys();
}

// Fixture giving every test the same starting environment. Building the reload member makes the
// presets forget variables they read earlier, so a value cached by one test cannot decide the
// result of the next.
class HybridPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clearing runs before the key is set, so the key is sure to be present afterwards. The
    // captioner of the language-model preset is built for real in these tests, from a Google model
    // unless a test says otherwise.
    orva_test::clear_cloud_environment(env_);
    env_.set("GOOGLE_API_KEY", "test-key");
    // Both defaults must start out absent. With a transcriber default left over from the machine,
    // the refusal case without options would find a model ID and no longer fail as expected.
    env_.unset("DEFAULT_VIDEO_CAPTIONING_MODEL_ID").unset("DEFAULT_TRANSCRIBER_MODEL_ID");
  }
  // Entries of `extra` are merged last, so they add to the two defaults or replace them. For
  // example, whisper({{"colour", 1}}) yields model_id, api_key and colour.
  static Kwargs whisper(Json extra = Json::object()) {
    Json options = {{"model_id", "openai/whisper-1"}, {"api_key", "sk-test"}};
    options.update(extra);
    return Kwargs::from_json(options);
  }
  // Both members are built before SetUp runs. That is early enough, because the presets read the
  // variables at their first use and not when the reload object is created. Destruction goes in
  // reverse, so the reload ends before the environment object does.
  orva_test::ScopedEnvVars env_;
  hybrid::testing::ScopedPresetEnvironmentReload reload_;
};

// A preset can be chosen by enum value or by string, and both must lead to the same configuration.
// Strings are matched exactly, without trimming or case folding.
TEST_F(HybridPresets, NamesAreExactValues) {
  for (const hybrid::PresetName& name :
       {hybrid::PresetName(HybridPreset::E2E_LM_ONLY), hybrid::PresetName("e2e_lm_only")}) {
    const Kwargs configuration = hybrid::get_preset_hybrid_video_to_caption(name);
    // The language-model preset leaves the unused components out altogether: there is no
    // transcriber or image_captioner key, not even a null one. The audio-driven preset below
    // differs in this.
    EXPECT_EQ(keys_of(configuration), (std::vector<std::string>{"video_captioner", "pipeline_mode"}));
    EXPECT_NE(configuration.object<caption::LMBasedVideoToCaption>("video_captioner"), nullptr);
    EXPECT_EQ(configuration.json("pipeline_mode"), "direct_lm_caption");
  }
  const auto audio = hybrid::get_preset_hybrid_video_to_caption("e2e_audio_driven", {}, {}, {}, whisper());
  EXPECT_EQ(keys_of(audio),
            (std::vector<std::string>{"video_captioner", "image_captioner", "transcriber", "pipeline_mode"}));
  // Here the two captioner keys exist but hold null, so a check for the key alone would succeed
  // without there being a component. Code reading this configuration has to look at the value.
  EXPECT_EQ(audio.json("video_captioner"), nullptr);
  EXPECT_EQ(audio.json("image_captioner"), nullptr);
  EXPECT_NE(audio.object<speech::promptable_asr::ASRBasedOpenAIAudioToText>("transcriber"), nullptr);
  EXPECT_EQ(audio.json("pipeline_mode"), "e2e_comprehensive");

  // Wrong case, a trailing space, a capital first letter and the empty string: each is close to a
  // real name or blank, and each must be refused.
  for (const std::string name : {"E2E_LM_ONLY", "e2e_lm_only ", "E2e_audio_driven", ""}) {
    SCOPED_TRACE(name);
    orva_core::testing::LogCapture logs;
    // Both option groups are filled on purpose. Had a lenient match picked the language-model
    // preset, the transcriber group would be warned about; had it picked an audio-driven one, the
    // video group would be. The empty warning list checked below thus shows that the name is
    // checked first.
    const auto e = expect_throw<ComponentConfigError>([&] {
      (void)hybrid::get_preset_hybrid_video_to_caption(name, {}, Kwargs{{"a", 1}}, {}, whisper());
    });
    EXPECT_EQ(e.message(),
              "Hybrid video caption preset factory needs a valid preset_name. Use e2e_lm_only, e2e_audio_driven, or "
              "pelkin_e2e_audio_driven.");
    const Json expected{{"stage", "configure"},
                        {"modality", "video"},
                        {"component", hybrid::PRESET_FACTORY_NAME},
                        {"parameter", "preset_name"}};
    // Only these four entries are compared, so the error may carry further debug entries without
    // failing the test.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(e.debug_info[key], value) << key;
    EXPECT_FALSE(e.cause());
    EXPECT_TRUE(preset_warnings(logs).empty());  // refused before anything is logged
  }
}

TEST_F(HybridPresets, IgnoredGroupsAreWarnedAboutInOrder) {
  const Kwargs some{{"x", 1}};
  struct Case {
    const char* name;
    std::string preset;
    // Optional groups distinguish "not given" from "given but empty". The last case passes both
    // forms and expects silence for both, so only a group with content counts as ignored.
    std::optional<Kwargs> video, image, segmenter, transcriber, keyframes;
    std::vector<std::string> warnings;
  };
  // Expected warnings follow the order video, image, segmenter, transcriber, keyframes, whichever
  // groups are present. In the second case image and keyframes are filled, giving exactly two
  // messages with the image one first. The content of an ignored group is never looked at, which
  // is why {"x": 1} will do.
  const std::vector<Case> cases = {
      {"transcriber options of the language-model preset",
       "e2e_lm_only",
       {},
       {},
       {},
       Kwargs{{"model_id", "prosa/v2"}},
       {},
       {"Preset 'e2e_lm_only' ignores `transcriber_kwargs`."}},
      {"image captioner first",
       "e2e_lm_only",
       {},
       some,
       {},
       {},
       some,
       {"Preset 'e2e_lm_only' ignores `image_captioner_kwargs`.",
        "Preset 'e2e_lm_only' ignores `keyframe_extractor_kwargs`."}},
      {"four groups of the audio-driven preset",
       "e2e_audio_driven",
       some,
       some,
       some,
       whisper(),
       some,
       {"Preset 'e2e_audio_driven' ignores `video_captioner_kwargs`.",
        "Preset 'e2e_audio_driven' ignores `image_captioner_kwargs`.",
        "Preset 'e2e_audio_driven' ignores `segmenter_kwargs`.",
        "Preset 'e2e_audio_driven' ignores `keyframe_extractor_kwargs`."}},
      {"none and empty groups", "e2e_audio_driven", Kwargs{}, std::nullopt, Kwargs{}, whisper(), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the warnings of earlier cases out of the comparison.
    orva_core::testing::LogCapture logs;
    const Kwargs configuration =
        hybrid::get_preset_hybrid_video_to_caption(c.preset, c.video, c.image, c.segmenter, c.transcriber, c.keyframes);
    EXPECT_EQ(preset_warnings(logs), c.warnings);
    EXPECT_EQ(configuration.contains("transcriber"), c.preset != "e2e_lm_only");
  }
  // The warnings come before the build, so they stay when it fails.
  orva_core::testing::LogCapture logs;
  // This call gives no transcriber options and the fixture has unset the default, so the build
  // fails for want of a model ID. The ignored video group has been reported by then.
  EXPECT_THROW((void)hybrid::get_preset_hybrid_video_to_caption(HybridPreset::PELKIN_E2E_AUDIO_DRIVEN, some),
               ComponentConfigError);
  EXPECT_EQ(preset_warnings(logs),
            std::vector<std::string>{"Preset 'pelkin_e2e_audio_driven' ignores `video_captioner_kwargs`."});
}

TEST_F(HybridPresets, EnvironmentIsReadOnceAtTheFirstUse) {
  env_.set("DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "google/gemini-2.0-flash");
  env_.set("DEFAULT_TRANSCRIBER_MODEL_ID", "openai/whisper-1");
  // Returns the model name without its provider: "google/gemini-2.0-flash" comes back as
  // "gemini-2.0-flash". DEFAULT_VIDEO_CAPTIONING_MODEL_ID() returns the full string, hence the
  // different expectations below.
  const auto video_model = [](const Kwargs& configuration) {
    return configuration.object<caption::LMBasedVideoToCaption>("video_captioner")
        ->lm_request_processor->lm_invoker()
        ->model_id()
        .name;
  };
  const auto transcriber_model = [](const Kwargs& configuration) {
    return configuration.object<speech::promptable_asr::ASRBasedOpenAIAudioToText>("transcriber")->model;
  };
  // This first use captures both variables, although the language-model preset needs only the
  // video one. The proof follows: the transcriber variable is changed to "prosa/v2" before an
  // audio-driven preset is ever requested, and that preset still gets "whisper-1".
  EXPECT_EQ(video_model(hybrid::get_preset_hybrid_video_to_caption("e2e_lm_only")), "gemini-2.0-flash");
  // Read at the first use and kept: later changes do not reach the presets.
  env_.set("DEFAULT_TRANSCRIBER_MODEL_ID", "prosa/v2");
  env_.set("DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "google/gemini-1.5-pro");
  const Kwargs key{{"api_key", "sk-test"}, {"model_id", ""}};  // an empty model id falls back too
  EXPECT_EQ(transcriber_model(hybrid::get_preset_hybrid_video_to_caption("e2e_audio_driven", {}, {}, {}, key)),
            "whisper-1");
  EXPECT_EQ(hybrid::DEFAULT_VIDEO_CAPTIONING_MODEL_ID(), "google/gemini-2.0-flash");
  // The caller's own invoker options are used as given: without a model the video preset reads the
  // environment at its own call.
  EXPECT_EQ(video_model(hybrid::get_preset_hybrid_video_to_caption("e2e_lm_only",
                                                                   Kwargs{{"lm_invoker_kwargs", Json::object()}})),
            "gemini-1.5-pro");

  // Unset, or set but empty, when first read: none, and the video preset's own choice applies (an empty
  // model id is no configuration error).
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "set but empty" : "unset");
    // Declared inside the loop so that each pass reads the variables again. With one object for
    // both passes, the second would only see the values kept from the first, and the empty-string
    // case would go untested.
    const hybrid::testing::ScopedPresetEnvironmentReload again;
    for (const char* name : {"DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "DEFAULT_TRANSCRIBER_MODEL_ID"}) {
      empty ? env_.set(name, "") : env_.unset(name);
    }
    EXPECT_EQ(video_model(hybrid::get_preset_hybrid_video_to_caption("e2e_lm_only")), "gemini-2.5-flash");
    // A variable set to the empty string is reported as no value, just like an unset one, so
    // callers need only test for nullopt.
    EXPECT_EQ(hybrid::DEFAULT_VIDEO_CAPTIONING_MODEL_ID(), std::nullopt);
    EXPECT_EQ(hybrid::DEFAULT_TRANSCRIBER_MODEL_ID(), std::nullopt);
  }
  const hybrid::testing::ScopedPresetEnvironmentReload again;
  // The factory passes a preset_name of its own to the video preset, and a second one among the
  // caller's options collides with it. The TypeError leaves this function as it is, whereas
  // from_preset turns a refused option into a ComponentConfigError.
  EXPECT_THROW((void)hybrid::get_preset_hybrid_video_to_caption("e2e_lm_only", Kwargs{{"preset_name", "default"}}),
               orva_core::TypeError);
}

TEST_F(HybridPresets, AudioDrivenRefusals) {
  struct Case {
    const char* name;
    Kwargs transcriber;
    std::string parameter;
    std::string next_step;
    const char* cause;  // the class name of the cause, or none
  };
  const std::string model_id = "transcriber_kwargs.model_id";
  // The cases follow the stages of the build. A missing or empty ID is refused directly and has no
  // cause. "whisper-1" lacks the provider part and 42 is no string, so parsing fails. The
  // anthropic ID parses but leads to no transcriber. In the last case the ID is fine, so the blame
  // moves from transcriber_kwargs.model_id to the whole group.
  const std::vector<Case> cases = {
      {"no options",
       {},
       model_id,
       "Pass transcriber_kwargs={\"model_id\": ...} or set DEFAULT_TRANSCRIBER_MODEL_ID.",
       nullptr},
      {"empty model id",
       {{"model_id", ""}},
       model_id,
       "Pass transcriber_kwargs={\"model_id\": ...} or set DEFAULT_TRANSCRIBER_MODEL_ID.",
       nullptr},
      {"unparsable",
       {{"model_id", "whisper-1"}},
       model_id,
       "Use the provider/model format, such as google/gemini-2.5-flash.",
       "invalid_argument"},
      {"no text",
       {{"model_id", 42}},
       model_id,
       "Use the provider/model format, such as google/gemini-2.5-flash.",
       "TypeError"},
      {"no transcription approach",
       {{"model_id", "anthropic/claude-3-haiku"}},
       model_id,
       "Use a model ID from a supported transcription provider.",
       "invalid_argument"},
      {"a fixed argument among the options",
       {{"model_id", "openai/whisper-1"}, {"task_type", "captioning"}},
       "transcriber_kwargs",
       "Pass only options the selected transcriber accepts, then try again.",
       "TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = expect_throw<ComponentConfigError>(
        [&] { (void)hybrid::get_preset_hybrid_video_to_caption("e2e_audio_driven", {}, {}, {}, c.transcriber); });
    EXPECT_EQ(e.message(), "Hybrid video caption preset factory needs a valid " + c.parameter + ". " + c.next_step);
    EXPECT_EQ(e.debug_info["stage"], "configure");
    EXPECT_EQ(e.debug_info["modality"], "video");
    if (c.cause == nullptr) {
      EXPECT_FALSE(e.cause());
      EXPECT_EQ(e.debug_info["error_type"], "ComponentConfigError");  // its own class: nothing was caught
    } else {
      // type_name gives the class name without its namespace, so std::invalid_argument is compared
      // as "invalid_argument". The same text must appear as error_type, which names the caught
      // error and not the one thrown in its place.
      EXPECT_EQ(orva_core::type_name(e.cause()), c.cause);
      EXPECT_EQ(e.debug_info["error_type"], c.cause);
    }
  }

  // The converter factory's own refusals reach the caller unchanged.
  const auto option = expect_throw<ComponentConfigError>([&] {
    (void)hybrid::get_preset_hybrid_video_to_caption("e2e_audio_driven", {}, {}, {}, whisper({{"colour", 1}}));
  });
  // The component entry still names the converter builder. Had the preset wrapped this error in
  // its own, the entry would be the preset factory's name.
  EXPECT_EQ(option.debug_info["component"], "Modality converter builder");
  {
    // Makes the package count as not installed until the enclosing brace closes, so the import
    // refusal can be tested on any machine.
    orva_core::testing::ScopedOptionalPackage absent("snowflake", false);
    const auto missing = expect_throw<MediaBackendUnavailableError>([&] {
      (void)hybrid::get_preset_hybrid_video_to_caption("e2e_audio_driven", {}, {}, {},
                                                       Kwargs{{"model_id", "snowflake/ai-transcribe"}});
    });
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // advice after the first sentence is left open.
    EXPECT_EQ(missing.message().rfind("The selected snowflake transcriber backend is unavailable.", 0), 0U);
  }
}

TEST(HybridPresetScopes, TranslateByKind) {
  const orva_core::ValidationError invalid("Whisper", {});
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;  // the message of the translated error; empty: the error passes unchanged
  };
  const std::string config = "Hybrid video caption preset factory needs a valid transcriber_kwargs. ";
  // Type errors, value errors and validation errors become configuration errors, with separate
  // advice for the first kind. An import error becomes a backend error naming the provider. A
  // connection failure or a cancellation says nothing about the configuration and has to pass
  // through, so its expected message is empty.
  const std::vector<Case> cases = {
      {"type error", [] { throw orva_core::TypeError("x() got an unexpected keyword argument 'y'"); },
       config + "Pass only options the selected transcriber accepts, then try again."},
      {"value error", [] { throw std::invalid_argument("bad value"); },
       config + "Check the transcriber model ID and option values, then try again."},
      {"validation error", [&] { throw invalid; },
       config + "Check the transcriber model ID and option values, then try again."},
      {"import error", [] { throw orva_core::ImportError("No module named 'dashscope'"); },
       "The selected qwen transcriber backend is unavailable. Install the SDK extra for this provider, or select a "
       "model ID from another provider."},
      {"connection error", [] { throw std::runtime_error("connection refused"); }, ""},
      {"cancellation", [] { throw orva_core::CancelledError(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr caught;
    try {
      hybrid::_transcriber_build_errors("qwen", c.raise);
    } catch (...) {
      caught = std::current_exception();
    }
    // The scope must not swallow an error: a normal return would leave the pointer null and stop
    // the test here.
    ASSERT_TRUE(caught);
    try {
      std::rethrow_exception(caught);
    } catch (const MultimodalError& e) {
      // Both directions are covered. An error that should have passed unchanged but was translated
      // fails this comparison with the empty string, and one that should have been translated but
      // was not ends in the catch-all branch, where the expected message is not empty.
      EXPECT_EQ(e.message(), c.expected);
      EXPECT_TRUE(e.cause());
      EXPECT_EQ(e.debug_info["error_type"], orva_core::type_name(e.cause()));
      // The missing module's name stays out of the message and is available only through the
      // cause.
      EXPECT_EQ(e.message().find("dashscope"), std::string::npos);
    } catch (...) {
      EXPECT_TRUE(c.expected.empty()) << "passed unchanged: " << orva_core::type_name(caught);
    }
  }
  // A taxonomy error leaves either scope as the same object.
  const auto original = std::make_shared<ComponentConfigError>(
      ConfigErrorOptions{.component = "Modality converter builder", .parameter = "model_id", .next_step = "x"});
  for (int scope = 0; scope < 2; ++scope) {
    try {
      if (scope == 0) {
        hybrid::_transcriber_build_errors("qwen", [&] { original->raise(); });
      } else {
        hybrid::_preset_config_errors("transcriber_kwargs.model_id", "y", [&] { original->raise(); });
      }
    } catch (const ComponentConfigError& e) {
      // The reference ID identifies the error object. The message would give a wrapper away too:
      // the original's next step is "x", while the second scope would have written "y" and another
      // parameter.
      EXPECT_EQ(e.reference_id(), original->reference_id());
      EXPECT_EQ(e.message(), original->message());
    }
  }
  const auto generic = expect_throw<ComponentConfigError>([] {
    hybrid::_preset_config_errors("transcriber_kwargs.model_id", "Fix it.", [] { throw std::out_of_range("k"); });
  });
  EXPECT_EQ(generic.debug_info["parameter"], "transcriber_kwargs.model_id");
  EXPECT_EQ(generic.debug_info["error_type"], "out_of_range");
  EXPECT_EQ(hybrid::CONFIG_DEBUG_INFO(), (Json{{"stage", "configure"}, {"modality", "video"}}));
}

TEST_F(HybridPresets, CustomerPromptReachesOnlyPromptableTranscribers) {
  // Length, beginning and ending together pin the template without repeating its text here. An
  // intended change of wording has to update the size as well.
  EXPECT_EQ(hybrid::PELKIN_TRANSCRIBER_PROMPT_TEMPLATE.size(), 521U);
  EXPECT_EQ(hybrid::PELKIN_TRANSCRIBER_PROMPT_TEMPLATE.rfind("Context: The following audio is from the file '", 0), 0U);
  EXPECT_TRUE(hybrid::PELKIN_TRANSCRIBER_PROMPT_TEMPLATE.ends_with("feed air"));
  {
    orva_core::testing::LogCapture logs;
    const auto configuration =
        hybrid::get_preset_hybrid_video_to_caption(HybridPreset::PELKIN_E2E_AUDIO_DRIVEN, {}, {}, {}, whisper());
    const auto whisper_transcriber =
        configuration.object<speech::promptable_asr::ASRBasedOpenAIAudioToText>("transcriber");
    // The transcriber's prompt is a variant, and get_if returns null when it holds another
    // alternative. The assertion below therefore has to come before the pointer is used.
    const auto* prompt =
        std::get_if<std::shared_ptr<const orva_inference::PromptBuilder>>(&whisper_transcriber->prompt);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ((*prompt)->user_template(), std::string(hybrid::PELKIN_TRANSCRIBER_PROMPT_TEMPLATE));
    EXPECT_EQ((*prompt)->system_template(), std::nullopt);
    EXPECT_TRUE(preset_warnings(logs).empty());
    // The template's variable comes from the flow's prompt context.
    whisper_transcriber->set_prompt_context(Json{{"filename", "line 3.mp4"}, {"clean_filename", "line 3"}});
  }
  struct Case {
    const char* name;
    Kwargs transcriber;
    std::string warning;
  };
  // Two ways for the prompt to miss its target: the language-model transcriber stores it but sends
  // requests with its processor's prompt, and the Prosa transcriber has no place for it. Neither
  // stops the build. Each gives one warning, and the configuration keeps its usual four keys.
  const std::vector<Case> cases = {
      {"language-model transcriber",
       {{"model_id", "google/gemini-2.5-flash"}, {"api_key", "test-key"}},
       "The customer prompt was set on LMBasedAudioToTranscript, but its requests use the prompt of its request "
       "processor: the customer prompt does not reach them."},
      {"no prompt",
       {{"model_id", "prosa/v2"}, {"api_key", "k"}},
       "ASRBasedProsaAudioToText takes no prompt: the customer prompt does not reach it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_core::testing::LogCapture logs;
    const auto configuration =
        hybrid::get_preset_hybrid_video_to_caption("pelkin_e2e_audio_driven", {}, {}, {}, c.transcriber);
    EXPECT_EQ(preset_warnings(logs), std::vector<std::string>{c.warning});
    EXPECT_EQ(keys_of(configuration).size(), 4U);
    // Only the first case enters this branch, as the lookup gives null for a transcriber of
    // another class. It shows that the prompt is set on the component even though the requests do
    // not use it.
    if (auto lm_transcriber = configuration.object<lm::LMBasedAudioToTranscript>("transcriber")) {
      EXPECT_EQ(lm_transcriber->prompt->user_template(), std::string(hybrid::PELKIN_TRANSCRIBER_PROMPT_TEMPLATE));
    }
  }
}

TEST_F(HybridPresets, FromPresetMergesTheCallersOptions) {
  // None and no name: the language-model preset in direct mode.
  for (const auto& captioner :
       {hybrid::HybridVideoToCaption::from_preset(), hybrid::HybridVideoToCaption::from_preset(std::nullopt)}) {
    EXPECT_EQ(captioner->pipeline_mode(), "direct_lm_caption");
    // The captioner is held through a base pointer, so the cast checks the concrete class as well
    // as its presence.
    EXPECT_NE(std::dynamic_pointer_cast<caption::LMBasedVideoToCaption>(captioner->components.video_captioner),
              nullptr);
    EXPECT_FALSE(captioner->denormalize_time());
  }
  // A ready captioner replaces the preset's (which is still built); an unknown option reaches the base.
  auto own = caption::LMBasedVideoToCaption::from_preset("default");
  // Capturing starts after the caller's captioner is built, so the log holds only what from_preset
  // itself causes.
  orva_core::testing::LogCapture logs;
  Kwargs options{{"lm_invoker_kwargs", {{"model_id", "google/gemini-2.0-flash"}}}, {"denormalize_time", true}};
  // A ready component is a shared pointer and cannot be written as a JSON value like the other
  // options, so it is added separately. The check below compares pointers: the captioner must hold
  // this very object and not an equal one.
  options.set_object("video_captioner", own);
  const auto replaced = hybrid::HybridVideoToCaption::from_preset("e2e_lm_only", options);
  EXPECT_EQ(replaced->components.video_captioner, own);
  EXPECT_TRUE(replaced->denormalize_time());
  EXPECT_TRUE(logs.contains("Ignoring unknown keyword arguments: lm_invoker_kwargs."));

  // The audio-driven preset's transcriber stays when the caller selects the direct mode, which then lacks a
  // captioner.
  const auto direct = expect_throw<ComponentConfigError>([&] {
    (void)hybrid::HybridVideoToCaption::from_preset(
        "e2e_audio_driven", {{"transcriber_kwargs", whisper().to_json()}, {"pipeline_mode", "direct_lm_caption"}});
  });
  // The caller's pipeline_mode wins over the preset's "e2e_comprehensive", while both captioner
  // entries stay null as the audio-driven preset left them. Direct mode needs at least one of
  // them, so construction is refused although a transcriber exists.
  EXPECT_EQ(direct.message(),
            "Hybrid video captioner needs a valid video_captioner or image_captioner. Pass at least one when "
            "pipeline_mode is direct_lm_caption.");
  // Option groups are mappings; a component of the wrong class is refused by name.
  // Each is the preset's configuration error, naming what was refused, the type error kept as its cause.
  EXPECT_THROW((void)hybrid::HybridVideoToCaption::from_preset("e2e_lm_only", {{"segmenter_kwargs", "fixed"}}),
               ComponentConfigError);
  EXPECT_THROW((void)hybrid::HybridVideoToCaption::from_preset("e2e_lm_only", {{"preset_name", "e2e_lm_only"}}),
               ComponentConfigError);
  // A video captioner is stored under the transcriber key. The key itself is known, so the refusal
  // can only come from the component's class. The message names the key, while the debug entry
  // gives the broader "preset options".
  Kwargs wrong;
  wrong.set_object("transcriber", own);
  const auto typed =
      expect_throw<ComponentConfigError>([&] { (void)hybrid::HybridVideoToCaption::from_preset(std::nullopt, wrong); });
  EXPECT_NE(typed.message().find("'transcriber'"), std::string::npos) << typed.message();
  EXPECT_EQ(typed.debug_info["parameter"], "preset options");
  EXPECT_EQ(orva_core::type_name(typed.cause()), "TypeError");
}

}  // namespace
