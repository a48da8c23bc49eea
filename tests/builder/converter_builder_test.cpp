// The converter factory: the registry, every refusal of a request (before anything is built), the routing of
// transcript requests, the preparation of their options, the build strategies and the argument check, over
// the real image captioner and small converter classes registered under the audio paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_converters.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/builder/helper/resolve_transcript_approach.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "support/expect_throw.hpp"

namespace {

using namespace orva_multimodal;
using namespace orva_multimodal::builder;
using namespace builder_test;
using exceptions::ComponentConfigError;
using exceptions::MediaBackendUnavailableError;
using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::builder::testing::ScopedConverterLoader;

struct Refusal {
  std::string parameter;
  std::string next_step;
  Json debug_info;
};

// The parameter and next step of the builder's configuration error, or a failure when another error came.
template <class F>
Refusal refusal(F&& call) {
  const auto e = orva_test::expect_throw<ComponentConfigError>(call);
  const std::string parameter = e.debug_info.value("parameter", std::string());
  const std::string prefix = "Modality converter builder needs a valid " + parameter + ". ";
  EXPECT_EQ(e.message().rfind(prefix, 0), 0U) << e.message();
  EXPECT_EQ(e.debug_info.value("component", std::string()), "Modality converter builder");
  EXPECT_EQ(e.debug_info.value("operation", std::string()), "modality_converter.build");
  EXPECT_EQ(e.debug_info.value("stage", std::string()), "configure");
  return {parameter, e.message().substr(std::min(prefix.size(), e.message().size())), e.debug_info};
}

// A request of the factory, as a row of a table.
struct Request {
  std::string source = "audio";
  std::string target = "text";
  std::string task = "transcript";
  std::optional<std::string> approach;
  std::optional<std::string> preset;
  std::optional<std::string> model_id;
  std::optional<std::string> strategy;
  Json kwargs = Json::object();
};

ConverterPtr build(const Request& r, const Kwargs& kwargs) {
  std::optional<EnumText> approach, strategy;
  if (r.approach) approach = *r.approach;
  if (r.strategy) strategy = *r.strategy;
  std::optional<ModelIdArg> model_id;
  if (r.model_id) model_id = *r.model_id;
  return build_modality_converter(r.source, r.target, r.task, approach, r.preset, model_id, strategy, kwargs);
}

// Every audio path served by a small class shaped like its converter, for the length of a test.
class WithFakeAudio : public ::testing::Test {
 protected:
  ScopedConverterLoader qwen_{std::string(QWEN_ASR_PATH), [] { return fake_class("FakeQwen", kAsrParameters); }};
  ScopedConverterLoader whisper_{std::string(WHISPER_PATH), [] { return fake_class("FakeWhisper", kAsrParameters); }};
  ScopedConverterLoader prosa_{std::string(PROSA_PATH), [] { return fake_class("FakeProsa", kAsrParameters); }};
  ScopedConverterLoader google_{std::string(GOOGLE_CLOUD_PATH),
                                [] { return fake_class("FakeGoogleCloud", kFetchParameters); }};
  ScopedConverterLoader snowflake_{std::string(SNOWFLAKE_PATH),
                                   [] { return fake_class("FakeSnowflake", kFetchParameters); }};
  ScopedConverterLoader lm_{std::string(LM_BASED_PATH), [] { return fake_class("FakeLm", kLmParameters, true); }};
  ScopedConverterLoader gemini_{std::string(GEMINI_CLASS_PATH),
                                [] { return fake_class("FakeGemini", kOpenParameters, true); }};
  ScopedConverterLoader youtube_{std::string(YOUTUBE_PATH), [] { return fake_class("FakeYouTube", kFetchParameters); }};
};

TEST(ConverterRegistry, LevelsListTheirKeysInOrder) {
  const auto& registry = MODALITY_CONVERTER_REGISTRY();
  EXPECT_EQ(_enum_values(registry), "image, audio");
  EXPECT_EQ(registry.find("video"), nullptr);
  const auto& image_tasks = *registry.find("image")->find("text");
  EXPECT_EQ(_enum_values(image_tasks), "captioning, mermaid, auto");
  const auto& audio_tasks = *registry.find(std::string(to_string(Modality::AUDIO)))->find("text");
  EXPECT_EQ(_enum_values(audio_tasks), "transcript, auto");
  EXPECT_EQ(_enum_values(*audio_tasks.find("transcript")),
            "lm_based, asr, transcript_fetch, qwen, gemini, google_cloud, whisper, prosa, youtube, snowflake");
  EXPECT_EQ(_enum_values(*audio_tasks.find("auto")), "");
  // The image entries are the classes themselves: resolving one loads nothing.
  const auto& caption =
      _resolve_converter_class(*image_tasks.find("captioning")->find(std::optional<std::string>("lm_based")));
  EXPECT_EQ(caption.name, "LMBasedImageToCaption");
  EXPECT_TRUE(caption.has_from_preset());
}

// Each malformed request is refused with the parameter at fault and its next step, before anything is built,
// and the caller's options are left as they were.
TEST_F(WithFakeAudio, EveryFaultOfARequestIsOneConfigurationError) {
  const std::string approaches =
      "lm_based, asr, transcript_fetch, qwen, gemini, google_cloud, whisper, prosa, youtube, snowflake";
  const std::string sources = "Use one of: image, audio.";
  struct Row {
    Request request;
    std::string parameter;
    std::string next_step;
  };
  const std::vector<Row> rows = {
      {{.source = "video"}, "source_modality", sources},
      {{.source = "Image"}, "source_modality", sources},
      {{.source = " audio "}, "source_modality", sources},
      {{.source = ""}, "source_modality", sources},
      {{.source = "\xc3\xa1udio"}, "source_modality", sources},
      {{.source = "image", .target = "audio"},
       "target_modality",
       "Converting from image supports these targets: text."},
      {{.source = "image", .task = "transcript"},
       "task_type",
       "Converting image to text supports these tasks: captioning, mermaid, auto."},
      {{.task = "Transcript"}, "task_type", "Converting audio to text supports these tasks: transcript, auto."},
      {{.task = "auto", .approach = "asr"},
       "approach_type",
       "Omit approach_type when task_type is AUTO, or choose a specific task."},
      {{.source = "image", .task = "captioning"},
       "approach_type",
       "Choose an approach for the captioning task: lm_based."},
      {{.source = "image", .task = "captioning", .approach = "asr"},
       "approach_type",
       "The captioning task supports these approaches: lm_based."},
      {{.approach = "ASR"}, "approach_type", "The transcript task supports these approaches: " + approaches + "."},
      {{.approach = ""}, "approach_type", "The transcript task supports these approaches: " + approaches + "."},
      {{.source = "image", .task = "captioning", .approach = "lm_based", .strategy = "PRESET"},
       "strategy",
       "Use one of: preset, lmrp, kwargs."},
      {{.source = "image", .task = "captioning", .approach = "lm_based", .strategy = "preset"},
       "preset",
       "Pass a `preset` name when using the PRESET strategy, or choose another strategy."},
      {{.source = "image", .task = "captioning", .approach = "lm_based", .strategy = "lmrp"},
       "lmrp_config",
       "Pass `lmrp_config` when using the LMRP strategy, or choose another strategy."},
      {{.source = "image", .task = "captioning", .approach = "lm_based"},
       "lm_request_processor",
       "Pass the missing required argument(s): lm_request_processor."},
      {{.source = "image", .task = "captioning", .approach = "lm_based", .kwargs = {{"zeta", 1}, {"alpha", 2}}},
       "set of converter arguments",
       "Remove the unsupported argument(s) alpha, zeta. Accepted arguments: formatter, lm_request_processor."},
      // Transcripts: model IDs that cannot be read or do not fit the approach.
      {{.approach = "whisper", .model_id = "google/gemini-2.5-flash"},
       "model_id",
       "The model ID provider 'gemini' does not match the 'whisper' approach. Use a canonical approach (lm_based, asr, "
       "or transcript_fetch) with this model ID, or a model ID whose provider matches the approach."},
      {{.approach = "gemini", .model_id = "openai/whisper-1"},
       "model_id",
       "The model ID provider 'whisper' does not match the 'gemini' approach. Use a canonical approach (lm_based, asr, "
       "or transcript_fetch) with this model ID, or a model ID whose provider matches the approach."},
      {{.approach = "asr", .model_id = "google/gemini-2.5-flash"},
       "model_id",
       "The ASR approach does not offer provider 'gemini'. Use a model ID from one of: google_cloud, prosa, qwen, "
       "snowflake, whisper."},
      {{.approach = "lm_based", .model_id = "openai/whisper-1"},
       "model_id",
       "The LM-based approach does not offer provider 'whisper'. Use a model ID from one of: gemini."},
      // Read as a Whisper model, but the refusal names the provider the caller wrote (and no address).
      {{.approach = "lm_based", .model_id = "openai-chat-completions/http://127.0.0.1:9/v1:my-lm"},
       "model_id",
       "The LM-based approach does not offer provider 'openai-chat-completions'. Use a model ID from one of: gemini."},
      {{.approach = "gemini", .model_id = "openai-chat-completions/http://127.0.0.1:9/v1:my-lm"},
       "model_id",
       "The model ID provider 'openai-chat-completions' does not match the 'gemini' approach. Use a canonical approach "
       "(lm_based, asr, or transcript_fetch) with this model ID, or a model ID whose provider matches the approach."},
      {{.approach = "transcript_fetch", .model_id = "qwen/qwen3-asr-flash"},
       "model_id",
       "The transcript-fetch approach does not offer provider 'qwen'. Use a model ID from one of: youtube."},
      {{.approach = "asr", .model_id = "acme/speech-2"},
       "model_id",
       "Use a model ID from a supported transcription provider, such as openai/whisper-1."},
      {{.approach = "asr", .model_id = "/"},
       "model_id",
       "Use a model ID from a supported transcription provider, such as openai/whisper-1."},
      {{.approach = "asr", .model_id = "acme/" + std::string(20000, 'x')},
       "model_id",
       "Use a model ID from a supported transcription provider, such as openai/whisper-1."},
      {{.approach = "asr", .model_id = "whisper-1"},
       "model_id",
       "Use the provider/model format, such as openai/whisper-1."},
      {{.approach = "asr", .model_id = ":"}, "model_id", "Use the provider/model format, such as openai/whisper-1."},
      {{.approach = "asr", .model_id = "\x01\x02"},
       "model_id",
       "Use the provider/model format, such as openai/whisper-1."},
      // An empty model ID is refused like any other unreadable one (not a raw value error).
      {{.approach = "asr", .model_id = ""}, "model_id", "Use the provider/model format, such as openai/whisper-1."},
      {{.approach = "lm_based", .model_id = ""},
       "model_id",
       "Use the provider/model format, such as openai/whisper-1."},
      // Strategies a transcriber cannot be built with.
      {{.approach = "qwen", .preset = "default", .strategy = "preset"},
       "strategy",
       "The qwen transcriber does not support presets, so use the KWARGS strategy or omit strategy."},
      {{.approach = "transcript_fetch", .preset = "default", .strategy = "preset"},
       "strategy",
       "The youtube transcriber does not support presets, so use the KWARGS strategy or omit strategy."},
      {{.approach = "whisper", .kwargs = {{"lmrp_config", {{"model_id", "openai/gpt-4o"}}}}},
       "lmrp_config",
       "This converter does not use an LM request processor, so pass its own arguments instead of lmrp_config, or "
       "choose the lm_based approach."},
      {{.approach = "lm_based"},
       "lm_request_processor",
       "Pass the missing required argument(s): lm_request_processor."},
      {{.approach = "lm_based",
        .model_id = "google/gemini-2.5-flash",
        .kwargs = {{"lmrp_config", {{"model_id", "m"}}}}},
       "set of converter arguments",
       "Remove the unsupported argument(s) lm_invoker_kwargs. Accepted arguments: lm_request_processor, "
       "postprocessors."},
      {{.approach = "asr", .strategy = "kwargs", .kwargs = {{"lmrp_config", {{"model_id", "m"}}}}},
       "set of converter arguments",
       "Remove the unsupported argument(s) lmrp_config. Accepted arguments: api_key, base_url, model, prompt."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.source + "/" + row.request.task + "/" + row.request.approach.value_or("-") + "/" +
                 row.request.model_id.value_or("-").substr(0, 40));
    const Kwargs kwargs = Kwargs::from_json(row.request.kwargs);
    const int before = constructed;
    const auto r = refusal([&] { (void)build(row.request, kwargs); });
    EXPECT_EQ(r.parameter, row.parameter);
    EXPECT_EQ(r.next_step, row.next_step);
    EXPECT_EQ(constructed, before);
    EXPECT_EQ(kwargs.to_json(), row.request.kwargs);
  }
}

TEST(ConverterFactory, EnumerationMembersAndTheirTextsGiveTheSameRefusal) {
  const auto by_member = refusal([] {
    (void)build_modality_converter(Modality::IMAGE, Modality::TEXT, ModalityConverterTask::CAPTIONING,
                                   ModalityConverterApproach::ASR);
  });
  const auto by_text = refusal([] { (void)build_modality_converter("image", "text", "captioning", "asr"); });
  EXPECT_EQ(by_member.next_step, by_text.next_step);
  EXPECT_EQ(by_member.debug_info["modality"], "image");
}

TEST(ConverterFactory, ModelIdsWithCredentialsNeverReachMessagesOrLogs) {
  orva_core::testing::LogCapture logs;
  const auto r = refusal([] {
    (void)build_modality_converter("audio", "text", "transcript", "asr", std::nullopt,
                                   "acme/https://user:hunter2@asr.example/v1:model");
  });
  EXPECT_EQ(r.parameter, "model_id");
  EXPECT_EQ(r.debug_info.dump().find("hunter2"), std::string::npos) << r.debug_info.dump();
  EXPECT_EQ(logs.text().find("hunter2"), std::string::npos);
  // A password pasted where the model id goes: no form of its text reaches the error.
  for (const std::string approach : {"asr", "lm_based"}) {
    SCOPED_TRACE(approach);
    const auto malformed = orva_test::expect_throw<ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", approach, std::nullopt, "alice:S3cretPassw0rd");
    });
    EXPECT_EQ(malformed.verbose().find("S3cret"), std::string::npos) << malformed.verbose();
    EXPECT_EQ(malformed.debug_info.dump().find("S3cret"), std::string::npos);
  }
  EXPECT_EQ(logs.text().find("S3cret"), std::string::npos);
}

// Which converter each transcript request routes to.
TEST(TranscriptRouting, ApproachModelIdAndOptionsChooseTheConverter) {
  struct Row {
    std::string approach;
    std::optional<std::string> model_id;
    Json kwargs;
    std::string_view path;
  };
  const Json api_key = {{"api_key", "k"}};
  const std::vector<Row> rows = {
      {"asr", std::nullopt, {}, QWEN_ASR_PATH},
      {"asr", "", {}, QWEN_ASR_PATH},
      {"asr", "openai/whisper-1", {}, WHISPER_PATH},
      {"asr", "openai-chat-completions/https://asr.example/v1:any", {}, WHISPER_PATH},
      {"asr", "prosa/stt-general", {}, PROSA_PATH},
      {"asr", "google/chirp_2", {}, GOOGLE_CLOUD_PATH},
      {"asr", "google/whisper-large", {}, GOOGLE_CLOUD_PATH},
      {"asr", "google-cloud/chirp_2", {}, GOOGLE_CLOUD_PATH},
      {"asr", "snowflake/ai-transcribe", {}, SNOWFLAKE_PATH},
      {"asr", "qwen/whisper-ish", {}, QWEN_ASR_PATH},
      {"asr", "acme/Distil-WHISPER", {}, WHISPER_PATH},
      {"whisper", std::nullopt, {}, WHISPER_PATH},
      {"whisper", "openai/whisper-1", {}, WHISPER_PATH},
      {"prosa", std::nullopt, {}, PROSA_PATH},
      {"qwen", "", {}, QWEN_ASR_PATH},
      {"google_cloud", std::nullopt, {}, GOOGLE_CLOUD_PATH},
      {"snowflake", std::nullopt, {}, SNOWFLAKE_PATH},
      {"transcript_fetch", std::nullopt, {}, YOUTUBE_PATH},
      {"transcript_fetch", "youtube/captions", {}, YOUTUBE_PATH},
      {"youtube", "youtube/captions", {}, YOUTUBE_PATH},
      {"lm_based", std::nullopt, api_key, GEMINI_CLASS_PATH},
      {"lm_based", std::nullopt, {{"location", nullptr}}, GEMINI_CLASS_PATH},
      {"lm_based", std::nullopt, {{"api_key", "k"}, {"lmrp_config", {{"model_id", "m"}}}}, LM_BASED_PATH},
      {"lm_based", std::nullopt, {{"api_key", "k"}, {"lmrp_config", Json::object()}}, GEMINI_CLASS_PATH},
      {"lm_based", "", api_key, LM_BASED_PATH},
      {"lm_based", std::nullopt, {{"postprocessors", nullptr}}, LM_BASED_PATH},
      {"lm_based", "google/gemini-2.5-flash", api_key, LM_BASED_PATH},
      {"gemini", std::nullopt, {}, GEMINI_CLASS_PATH},
      {"gemini", "google/Gemini-2.5-Pro", {}, GEMINI_CLASS_PATH},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.approach + " " + row.model_id.value_or("(none)") + " " + row.kwargs.dump());
    const auto [resolved, legacy] = helper::resolve_transcript_approach(row.approach);
    std::optional<ModelIdArg> model_id;
    if (row.model_id) model_id = *row.model_id;
    EXPECT_EQ(
        _resolve_transcript_converter_class_ref(row.approach, resolved, legacy, model_id,
                                                Kwargs::from_json(row.kwargs.is_null() ? Json::object() : row.kwargs)),
        row.path);
  }
}

TEST(TranscriptRouting, OlderApproachesResolveToTheirCanonicalApproachAndProvider) {
  using helper::resolve_transcript_approach;
  EXPECT_EQ(resolve_transcript_approach("youtube"),
            std::make_pair(std::string("transcript_fetch"), std::optional<std::string>("youtube")));
  EXPECT_EQ(resolve_transcript_approach(to_string(ModalityConverterApproach::GEMINI), "default").second, "default");
  EXPECT_EQ(resolve_transcript_approach("whisper", "").second, "");
  EXPECT_EQ(resolve_transcript_approach("whisper").first, "asr");
  EXPECT_EQ(resolve_transcript_approach("lm_based").second, std::nullopt);
  EXPECT_EQ(resolve_transcript_approach("asr", "x").second, "x");
  EXPECT_EQ(resolve_transcript_approach("nonsense").first, "nonsense");
}

TEST(TranscriptRouting, ModelIdsGiveTheirApproachAndProvider) {
  using namespace helper;
  struct Row {
    std::string model_id;
    ModalityConverterApproach older;
    ModalityConverterApproach canonical;
  };
  using A = ModalityConverterApproach;
  const std::vector<Row> rows = {
      {"google/gemini-2.5-flash", A::GEMINI, A::LM_BASED},
      {"google/GEMINI-2.5-PRO", A::GEMINI, A::LM_BASED},
      {"google/chirp_2", A::GOOGLE_CLOUD, A::ASR},
      {"openai/gpt-4o-transcribe", A::WHISPER, A::ASR},
      {"prosa/x", A::PROSA, A::ASR},
      {"youtube/x", A::YOUTUBE, A::TRANSCRIPT_FETCH},
      {"snowflake/x", A::SNOWFLAKE, A::ASR},
      {"google_cloud/x", A::GOOGLE_CLOUD, A::ASR},
      {"acme/WhisperX", A::WHISPER, A::ASR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model_id);
    const auto record = _coerce_model_id(row.model_id);
    EXPECT_EQ(determine_transcriber_approach(record), row.older);
    EXPECT_EQ(determine_transcript_approach(record), row.canonical);
  }
  // A record without a name is matched by its provider alone.
  EXPECT_EQ(determine_transcriber_approach({"google", std::nullopt, ""}), A::GOOGLE_CLOUD);
  const auto unknown = orva_test::expect_throw<std::invalid_argument>(
      [] { (void)determine_transcript_provider(_coerce_model_id("acme/speech")); });
  EXPECT_STREQ(unknown.what(), "Could not determine transcription approach for model ID: acme/speech");
  // Coercion: a record is kept; a URL-style ID the inference library refuses is split at its last ":".
  const orva_inference::ModelId record{"qwen", std::nullopt, "x"};
  EXPECT_EQ(_coerce_model_id(record), record);
  const auto split = _coerce_model_id("qwen/https://asr.example/v1/:Qwen/Qwen3-ASR");
  EXPECT_EQ(split.provider, "qwen");
  EXPECT_EQ(split.path, "https://asr.example/v1");
  EXPECT_EQ(split.name, "Qwen/Qwen3-ASR");
  EXPECT_THROW((void)_coerce_model_id("no-slash"), std::invalid_argument);
}

TEST(TranscriptPreparation, LanguageModelOptionsMoveIntoTheInvokerOptions) {
  const Json given = {
      {"api_key", "top"},
      {"credentials", nullptr},
      {"location", nullptr},
      {"project_id", "p"},
      {"prompt", "keep me"},
      {"lm_invoker_kwargs", {{"model_id", "google/gemini-2.5-flash"}, {"api_key", "top"}, {"temperature", 0.2}}}};
  const Kwargs kwargs = Kwargs::from_json(given);
  const auto [preset, prepared] =
      _prepare_audio_transcript_kwargs("google/gemini-2.5-flash", std::nullopt, kwargs, "lm_based");
  EXPECT_EQ(preset, "default");
  EXPECT_EQ(prepared.to_json(), Json({{"prompt", "keep me"},
                                      {"lm_invoker_kwargs",
                                       {{"model_id", "google/gemini-2.5-flash"},
                                        {"api_key", "top"},
                                        {"temperature", 0.2},
                                        {"project_id", "p"},
                                        {"location", nullptr}}}}));
  EXPECT_EQ(kwargs.to_json(), given);  // the caller's mapping and its nested mapping are untouched

  // A key that is none keeps the nested one; an empty preset stays empty; a record is written as its text.
  const auto [empty_preset, second] = _prepare_audio_transcript_kwargs(
      orva_inference::ModelId{"google", std::nullopt, "gemini-2.5-flash"}, "",
      Kwargs::from_json({{"api_key", nullptr}, {"lm_invoker_kwargs", {{"api_key", "nested"}}}}), "lm_based");
  EXPECT_EQ(empty_preset, "");
  EXPECT_EQ(second.to_json()["lm_invoker_kwargs"],
            Json({{"api_key", "nested"}, {"model_id", "google/gemini-2.5-flash"}}));
}

TEST(TranscriptPreparation, AModelOrKeyGivenTwiceWithTwoValuesIsRefused) {
  struct Case {
    const char* name;
    Json kwargs;
    std::string parameter;
  };
  const std::vector<Case> cases{
      {"another model in the invoker options",
       {{"lm_invoker_kwargs", {{"model_id", "google/gemini-2.0-flash"}}}},
       "model_id"},
      {"another api_key in the invoker options",
       {{"api_key", "sk-top"}, {"lm_invoker_kwargs", {{"api_key", "sk-in"}}}},
       "api_key"},
      {"other credentials in the invoker options",
       {{"credentials", "sk-top"}, {"lm_invoker_kwargs", {{"credentials", "sk-in"}}}},
       "credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)_prepare_audio_transcript_kwargs("google/gemini-2.5-flash", std::nullopt, Kwargs::from_json(c.kwargs),
                                             "lm_based");
      ADD_FAILURE() << "accepted";
    } catch (const orva_multimodal::exceptions::ComponentConfigError& e) {
      EXPECT_NE(e.message().find(c.parameter), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("sk-"), std::string::npos) << e.message();
    }
  }
}

TEST(TranscriptPreparation, ModelAndEndpointGoOnlyToAClassThatDeclaresThem) {
  const auto asr = fake_class("Asr", kAsrParameters);
  const auto fetch = fake_class("Fetch", kFetchParameters);
  const auto open = fake_class("Open", kOpenParameters);
  const std::string routed = "qwen/https://asr.example/v1:Qwen3-ASR";
  EXPECT_EQ(_prepare_audio_transcript_kwargs(routed, "p", {}, "asr", &asr).second.to_json(),
            Json({{"model", "Qwen3-ASR"}, {"base_url", "https://asr.example/v1"}}));
  EXPECT_EQ(_prepare_audio_transcript_kwargs(routed, "p", {}, "asr", &asr).first, "p");
  EXPECT_EQ(_prepare_audio_transcript_kwargs(routed, std::nullopt, {{"model", "mine"}}, "asr", &open).second.to_json(),
            Json({{"model", "mine"}, {"base_url", "https://asr.example/v1"}}));
  EXPECT_TRUE(_prepare_audio_transcript_kwargs("youtube/captions", std::nullopt, {}, "transcript_fetch", &fetch)
                  .second.empty());
}

// The sound behaviour of the model-ID defaults end to end: a valid fetcher, Snowflake or Google Cloud model ID
// builds the converter instead of being refused for an argument the caller never passed.
TEST_F(WithFakeAudio, ModelIdDefaultsNeverMakeAValidRequestFail) {
  for (const auto& [approach, model_id] :
       std::vector<std::pair<std::string, std::string>>{{"transcript_fetch", "youtube/captions"},
                                                        {"asr", "snowflake/ai-transcribe"},
                                                        {"google_cloud", "google/https://speech.example/v1:chirp_2"}}) {
    SCOPED_TRACE(model_id);
    auto converter =
        recorded(build_modality_converter("audio", "text", "transcript", approach, std::nullopt, model_id));
    ASSERT_NE(converter, nullptr);
    EXPECT_TRUE(converter->kwargs.empty()) << converter->kwargs.to_json().dump();
  }
  auto whisper = recorded(build_modality_converter("audio", "text", "transcript", "whisper", std::nullopt,
                                                   "openai/whisper-1", "kwargs", {{"api_key", "k"}}));
  EXPECT_EQ(whisper->class_name(), "FakeWhisper");
  EXPECT_EQ(whisper->kwargs.to_json(), Json({{"api_key", "k"}, {"model", "whisper-1"}}));
}

TEST_F(WithFakeAudio, StrategiesSettleAsTheRequestSays) {
  // A language-model transcriber with a model ID is built from the preset "default" with the model in the
  // invoker options.
  auto lm = recorded(build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt,
                                              "google/gemini-2.5-flash", std::nullopt, {{"api_key", "k"}}));
  EXPECT_EQ(lm->class_name(), "FakeLm");
  EXPECT_EQ(lm->preset, "default");
  EXPECT_EQ(lm->kwargs.to_json(),
            Json({{"lm_invoker_kwargs", {{"model_id", "google/gemini-2.5-flash"}, {"api_key", "k"}}}}));
  // The older Gemini approach with a model ID goes through the inherited preset constructor too.
  auto gemini = recorded(
      build_modality_converter("audio", "text", "transcript", "gemini", std::nullopt, "google/gemini-2.5-flash"));
  EXPECT_EQ(gemini->class_name(), "FakeGemini");
  EXPECT_EQ(gemini->preset, "default");
  // Options of the older Gemini constructor select it and reach it unchanged.
  auto older = recorded(build_modality_converter("audio", "text", "transcript", "lm_based", std::nullopt, std::nullopt,
                                                 std::nullopt, {{"api_key", "k"}, {"location", "us"}}));
  EXPECT_EQ(older->class_name(), "FakeGemini");
  EXPECT_EQ(older->preset, std::nullopt);
  EXPECT_EQ(older->kwargs.to_json(), Json({{"api_key", "k"}, {"location", "us"}}));
  // A preset for a transcriber without presets is dropped with a warning; a blank one without loading.
  orva_core::testing::LogCapture logs;
  auto qwen = recorded(build_modality_converter("audio", "text", "transcript", "qwen", "fast"));
  EXPECT_EQ(qwen->preset, std::nullopt);
  EXPECT_TRUE(logs.contains("Preset 'fast' was provided for FakeQwen, but from_preset is not implemented."));
  EXPECT_EQ(_determine_transcript_build_strategy("  ", "tests.never.Loaded", {}),
            std::make_pair(std::string("kwargs"), std::optional<std::string>()));
  EXPECT_EQ(_determine_transcript_build_strategy("x", "tests.never.Loaded", {{"lmrp_config", {{"a", 1}}}}),
            std::make_pair(std::string("lmrp"), std::optional<std::string>()));
  // AUTO ignores the model ID and builds the default speech-recognition converter.
  auto automatic = recorded(
      build_modality_converter("audio", "text", "auto", std::nullopt, std::nullopt, "google/gemini-2.5-flash"));
  EXPECT_EQ(automatic->class_name(), "FakeQwen");
  EXPECT_TRUE(automatic->kwargs.empty());
  // LMRP never applies the model ID; the constructor gets the built request processor.
  auto lmrp = recorded(build_modality_converter(
      "audio", "text", "transcript", "lm_based", std::nullopt, "google/gemini-2.5-flash", "lmrp",
      {{"lmrp_config", {{"model_id", "google/gemini-2.5-flash"}, {"credentials", "k"}, {"user_template", "Hi"}}}}));
  EXPECT_EQ(lmrp->kwargs.keys(), std::vector<std::string>{"lm_request_processor"});
  EXPECT_NE(lmrp->kwargs.object<orva_inference::LMRequestProcessor>("lm_request_processor"), nullptr);
}

TEST(BuildStrategies, ChoiceAndRecords) {
  using helper::build_config_from_params;
  using helper::determine_build_strategy;
  using S = ModalityConverterBuildStrategy;
  const Kwargs with_config{{"lmrp_config", {{"model_id", "m"}}}, {"x", 1}};
  EXPECT_EQ(determine_build_strategy("default", with_config), S::LMRP);
  EXPECT_EQ(determine_build_strategy("default", {{"lmrp_config", Json::object()}}), S::PRESET);
  EXPECT_EQ(determine_build_strategy(std::nullopt, {{"lmrp_config", Json::object()}}), S::KWARGS);
  EXPECT_EQ(determine_build_strategy("   ", {}), S::KWARGS);
  EXPECT_EQ(determine_build_strategy("\xe3\x80\x80", {}), S::KWARGS);  // an ideographic space is blank too
  EXPECT_EQ(determine_build_strategy("p", {{"lmrp_config", nullptr}}), S::PRESET);

  const auto preset =
      std::get<helper::PresetBuildConfig>(build_config_from_params("preset", "  ", with_config, "audio"));
  EXPECT_EQ(preset.preset, "  ");
  EXPECT_TRUE(preset.extra_kwargs.contains("lmrp_config"));
  const auto lmrp = std::get<helper::LMRPBuildConfig>(build_config_from_params("lmrp", std::nullopt, with_config));
  EXPECT_EQ(lmrp.extra_kwargs.keys(), std::vector<std::string>{"x"});
  EXPECT_TRUE(with_config.contains("lmrp_config"));
  const auto kwargs = std::get<helper::KwargsBuildConfig>(build_config_from_params("kwargs", "p", with_config));
  EXPECT_TRUE(kwargs.kwargs.contains("lmrp_config"));

  // A caller's own request processor beside lmrp_config is refused, never silently replaced.
  Kwargs both{{"lmrp_config", {{"model_id", "m"}}}};
  both.set_object("lm_request_processor", std::make_shared<orva_inference::LMRequestProcessor>(
                                              orva_inference::PromptBuilder::create("", "Hi", {}),
                                              orva_inference::build_lm_invoker("google/gemini-2.5-flash", "k")));
  EXPECT_EQ(refusal([&] { (void)build_config_from_params("lmrp", std::nullopt, both); }).parameter, "lmrp_config");

  const auto no_presets = fake_class("NoPresets", kAsrParameters);
  const auto r = refusal([&] { (void)helper::build(helper::PresetBuildConfig{"default", {}, "image"}, no_presets); });
  EXPECT_EQ(r.parameter, "strategy");
  EXPECT_EQ(r.next_step, "NoPresets does not support presets, so use the KWARGS or LMRP strategy instead.");
  EXPECT_EQ(r.debug_info["modality"], "image");
}

TEST(BuildStrategies, KeywordBuildLogsNoSecret) {
  orva_core::testing::LogCapture logs;
  const auto cls = fake_class("Open", kOpenParameters);
  (void)helper::build(helper::KwargsBuildConfig{{{"api_key", "sk-live-0123456789abcdef0123"}, {"model", "m"}}}, cls);
  EXPECT_TRUE(logs.contains("Building converter with kwargs"));
  EXPECT_EQ(logs.text().find("0123456789abcdef"), std::string::npos) << logs.text();
  // The request-processor build names its model; credentials in an endpoint address stay out.
  const Json config = {{"model_id", "openai-chat-completions/https://user:hunter2@127.0.0.1:9/v1:m"},
                       {"credentials", "k"},
                       {"user_template", "Hi"}};
  (void)helper::build(helper::LMRPBuildConfig{config, {}, "audio"}, fake_class("Lm", kLmParameters));
  EXPECT_TRUE(logs.contains("Building converter with an LM request processor"));
  EXPECT_EQ(logs.text().find("hunter2"), std::string::npos) << logs.text();
}

TEST(BuildStrategies, RequestProcessorConfigurationIsCheckedAndNeverChanged) {
  const auto lm = fake_class("Lm", kLmParameters);
  const Json config = {{"model_id", "google/gemini-2.5-flash"},
                       {"credentials", "k"},
                       {"user_template", "Hi"},
                       {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 1}}}}}};
  for (int i = 0; i < 2; ++i) {
    auto built = recorded(helper::build(helper::LMRPBuildConfig{config, {{"postprocessors", nullptr}}, "audio"}, lm));
    const auto processor = built->kwargs.object<orva_inference::LMRequestProcessor>("lm_request_processor");
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->lm_invoker()->config().retry_config.timeout, 30.0);
    EXPECT_EQ(processor->lm_invoker()->config().retry_config.max_retries, 1);
  }
  EXPECT_EQ(config["config"]["retry_config"], Json({{"timeout", 30}, {"max_retries", 1}}));

  const std::string step =
      "Pass lmrp_config as a dict with a model_id and a prompt template, following the structure of "
      "build_lm_request_processor.";
  for (const Json& bad :
       {Json("google/gemini-2.5-flash"), Json::object(), Json({{"model_id", "m"}, {"config", nullptr}}),
        Json({{"model_id", "m"}, {"config", {{"retry_config", "fast"}}}}),
        Json({{"model_id", "m"}, {"config", {{"retry_config", {{"timeout", -1}}}}}}),
        Json({{"model_id", "m"}, {"config", {{"retry_config", {{"retries", 2}}}}}})}) {
    SCOPED_TRACE(bad.dump());
    const auto e = orva_test::expect_throw<ComponentConfigError>([&] {
      (void)helper::build(helper::LMRPBuildConfig{bad, {}, "audio"}, lm);
    });
    EXPECT_EQ(e.message(), "Modality converter builder needs a valid lmrp_config. " + step);
    EXPECT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.debug_info["modality"], "audio");
  }
}

TEST(ArgumentCheck, NamesAreCheckedAgainstTheDeclaredParameters) {
  static constexpr std::array<Parameter, 4> kMixed{{{"self", ParameterKind::positional_or_keyword, false},
                                                    {"b", ParameterKind::positional_only, false},
                                                    {"args", ParameterKind::var_positional, false},
                                                    {"a", ParameterKind::keyword_only, false}}};
  const auto mixed = fake_class("Mixed", kMixed);
  const auto lm = fake_class("Lm", kLmParameters);
  const auto asr = fake_class("Asr", kAsrParameters);
  const auto open = fake_class("Open", kOpenParameters);
  struct Row {
    const ConverterClass* cls;
    Json kwargs;
    std::string strategy;
    std::string parameter;  // empty: accepted
    std::string next_step;
  };
  const std::vector<Row> rows = {
      {&asr, {{"whatever", 1}}, "preset", "", ""},
      {&open, {{"whatever", 1}}, "lmrp", "", ""},
      {&lm, {{"lmrp_config", {{"m", 1}}}}, "lmrp", "", ""},
      {&asr,
       {{"lmrp_config", {{"m", 1}}}, {"zzz", 1}},
       "lmrp",
       "lmrp_config",
       "This converter does not use an LM request processor, so pass its own arguments instead of lmrp_config, or "
       "choose the lm_based approach."},
      {&lm, Json::object(), "kwargs", "lm_request_processor",
       "Pass the missing required argument(s): lm_request_processor."},
      {&lm,
       {{"lm_invoker_kwargs", {}}},
       "kwargs",
       "set of converter arguments",
       "Remove the unsupported argument(s) lm_invoker_kwargs. Accepted arguments: lm_request_processor, "
       "postprocessors."},
      {&mixed,
       {{"self", 1}, {"args", 2}},
       "kwargs",
       "set of converter arguments",
       "Remove the unsupported argument(s) args, self. Accepted arguments: a, b."},
      {&mixed, Json::object(), "kwargs", "set of converter arguments", "Pass the missing required argument(s): b, a."},
      {&mixed, {{"a", 1}}, "kwargs", "b", "Pass the missing required argument(s): b."},
      {&mixed, {{"a", 1}, {"b", 2}}, "kwargs", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cls->name + " " + row.kwargs.dump() + " " + row.strategy);
    auto check = [&] { _validate_kwargs_against_init(*row.cls, Kwargs::from_json(row.kwargs), row.strategy); };
    if (row.parameter.empty()) {
      EXPECT_NO_THROW(check());
      continue;
    }
    const auto r = refusal(check);
    EXPECT_EQ(r.parameter, row.parameter);
    EXPECT_EQ(r.next_step, row.next_step);
    EXPECT_EQ(r.debug_info["modality"], "unknown");
  }
}

TEST(ConfigurationErrors, ErrorsAndTheGuard) {
  using helper::build_configuration_error;
  using helper::configuration_errors;
  const auto plain = build_configuration_error("preset", "Pass one.");
  EXPECT_EQ(plain.message(), "Modality converter builder needs a valid preset. Pass one.");
  EXPECT_EQ(plain.debug_info["modality"], "unknown");
  EXPECT_EQ(plain.debug_info["source_kind"], "unknown");
  EXPECT_EQ(build_configuration_error("preset", "Pass one.", "audio").debug_info["modality"], "audio");
  EXPECT_EQ(build_configuration_error("preset", "Pass one.", "text").debug_info["modality"], "unknown");

  // A foreign failure becomes the error with the failure as its cause; its text stays out of the message.
  const auto converted = orva_test::expect_throw<ComponentConfigError>([] {
    (void)configuration_errors("model_id", "Use another.", "audio",
                               []() -> int { throw std::out_of_range("sk-secret-key-name"); });
  });
  EXPECT_EQ(converted.message().find("sk-secret"), std::string::npos);
  EXPECT_EQ(converted.debug_info["error_type"], "out_of_range");
  EXPECT_NE(converted.cause(), nullptr);
  // Taxonomy errors pass with the build context (nested guards: the innermost conversion wins).
  const auto inner = orva_test::expect_throw<ComponentConfigError>([] {
    configuration_errors("outer", "Outer step.", "image", [] {
      configuration_errors("model_id", "Inner step.", "audio", [] { throw std::invalid_argument("x"); });
    });
  });
  EXPECT_EQ(inner.message(), "Modality converter builder needs a valid model_id. Inner step.");
  EXPECT_EQ(inner.debug_info["modality"], "image");
  // A cancellation is not a configuration fault.
  EXPECT_THROW(configuration_errors("p", "s.", "audio", [] { throw orva_core::CancelledError(); }),
               orva_core::CancelledError);
  EXPECT_EQ(configuration_errors("p", "s.", "audio", [] { return 7; }), 7);
}

// A value error of the library's own (a parse inside it, a fault of ours) derived from the standard class.
struct InnerValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Only what an option's own check refuses (and a type error, and a record that fails validation) becomes the
// refusal of a setting; any other value error passes as what it is, so a fault inside the library is never
// reported as the caller's option.
TEST(ConfigurationErrors, OnlyAnOptionsOwnCheckIsARefusalOfTheSetting) {
  auto guarded = [](std::function<void()> block) {
    return [block = std::move(block)] {
      auto refused = [](const std::exception& e) {
        return helper::setting_refusal("Test builder", "options", e.what());
      };
      orva_core::guard(orva_core::on_type_or_value_error(refused), block);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string passes_as;   // empty: refused as ComponentConfigError
    std::string in_message;  // what the refusal says
  };
  const std::vector<Case> cases = {
      {"an option check", guarded([] { throw orva_core::OptionValueError("start_time must be 0 or greater"); }), "",
       "start_time must be 0 or greater"},
      {"an option not taken", guarded([] { throw orva_core::TypeError("got an unexpected keyword argument 'x'"); }), "",
       "unexpected keyword argument 'x'"},
      {"options that fail their record", guarded([] {
         throw orva_core::ValidationError("Options", {{.loc = {"batch_size"}, .type = "int_parsing", .msg = "no"}});
       }),
       "", "batch_size"},
      {"a number parse inside the library", guarded([] { (void)std::stoi("x"); }), "invalid_argument", ""},
      {"a value error of the library's own kind", guarded([] { throw InnerValueError("a fault of ours"); }),
       "InnerValueError", ""},
      {"a real builder, a value the option's check refuses",
       [] {
         (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt, std::nullopt,
                                   Kwargs{{"segment_durations", {-1}}});
       },
       "", "All segment durations must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ComponentConfigError& e) {
      EXPECT_TRUE(c.passes_as.empty()) << "refused: " << e.message();
      EXPECT_NE(e.message().find(c.in_message), std::string::npos) << e.message();
      EXPECT_EQ(e.debug_info["parameter"], "options");
    } catch (const std::exception& e) {
      EXPECT_EQ(orva_core::type_name(e), c.passes_as) << e.what();
    }
  }
}

TEST(ConverterLoadersTable, ALoaderRunsOnceAndAMissingSdkIsAnUnavailableBackend) {
  ConverterLoaders loaders;
  loaders.add(std::string(WHISPER_PATH), [] {
    orva_core::check_optional_packages({"test-speech-sdk"}, "audio");
    return fake_class("W", kAsrParameters);
  });
  loaders.add("tests.fake.module.SomeTranscriber", [] { return fake_class("S", kAsrParameters); });
  {
    orva_core::testing::ScopedOptionalPackage absent("test-speech-sdk", false);
    for (int i = 1; i <= 2; ++i) {
      const auto e = orva_test::expect_throw<MediaBackendUnavailableError>(
          [&] { (void)_resolve_converter_class(std::string(WHISPER_PATH), loaders); });
      EXPECT_EQ(e.message(),
                "The selected whisper transcriber backend is unavailable. Install the SDK extra for this provider, or "
                "select a model ID from another provider.");
      EXPECT_THROW(std::rethrow_exception(e.cause()), orva_core::ImportError);
      EXPECT_EQ(loaders.load_count(WHISPER_PATH), i);  // a failed load is tried again
    }
    EXPECT_FALSE(loaders.loaded(WHISPER_PATH));
  }
  orva_core::testing::ScopedOptionalPackage present("test-speech-sdk", true);
  const ConverterClass* first = &_resolve_converter_class(std::string(WHISPER_PATH), loaders);
  EXPECT_EQ(first, &_resolve_converter_class(std::string(WHISPER_PATH), loaders));
  EXPECT_EQ(loaders.load_count(WHISPER_PATH), 3);
  EXPECT_TRUE(loaders.loaded(WHISPER_PATH));
  // Paths without a loader are unavailable backends named by their label, or by the class name.
  for (const auto& row : std::vector<std::pair<std::string, std::string>>{
           {std::string(LM_BASED_PATH), "LM-based transcriber"},
           {std::string(GEMINI_CLASS_PATH), "gemini transcriber"},
           {"tests.fake.other.OtherTranscriber", "OtherTranscriber transcriber"}}) {
    const std::string& path = row.first;
    const std::string& backend = row.second;
    const auto e =
        orva_test::expect_throw<MediaBackendUnavailableError>([&] { (void)_resolve_converter_class(path, loaders); });
    EXPECT_EQ(e.message().rfind("The selected " + backend + " backend is unavailable.", 0), 0U) << e.message();
    EXPECT_EQ(e.debug_info["modality"], "audio");
  }
  EXPECT_THROW(loaders.add("tests.fake.module.SomeTranscriber", [] { return fake_class("S", kAsrParameters); }),
               std::logic_error);
}

TEST(CaptionFormatterBuilder, StrategiesGiveNewFormatters) {
  using CS = CaptionOutputFormattingStrategy;
  for (const EnumText& text : {EnumText(CS::TEXT), EnumText("text")}) {
    auto a = build_caption_output_formatter(text);
    EXPECT_EQ(a->class_name(), "FreeTextCaptionOutputFormatter");
    EXPECT_NE(a, build_caption_output_formatter(text));
  }
  EXPECT_EQ(build_caption_output_formatter(CS::STRUCTURED)->class_name(), "StructuredCaptionOutputFormatter");
  EXPECT_EQ(build_caption_output_formatter("structured")->class_name(), "StructuredCaptionOutputFormatter");
  for (const std::string bad : {"STRUCTURED", ""}) {
    const auto e = orva_test::expect_throw<std::invalid_argument>([&] { (void)build_caption_output_formatter(bad); });
    EXPECT_EQ(std::string(e.what()), "Invalid formatting strategy: " + bad);
  }
}

TEST(PackageSurfaces, BuildingAnImageConverterLoadsNoAudioConverter) {
  EXPECT_EQ(
      std::vector<std::string_view>(std::begin(orva_multimodal::PUBLIC_NAMES), std::end(orva_multimodal::PUBLIC_NAMES)),
      (std::vector<std::string_view>{"builder", "constants", "media_toolkit", "modality_converter",
                                     "modality_transformer", "schema", "utils"}));
  std::vector<int> before;
  for (const auto& [path, label] : PROVIDER_BY_CONVERTER_PATH) before.push_back(converter_loaders().load_count(path));
  (void)refusal([] { (void)build_modality_converter("image", "text"); });  // the captioner needs its processor
  (void)refusal([] { (void)build_modality_converter("image", "text", "mermaid", "lm_based"); });
  std::size_t i = 0;
  for (const auto& [path, label] : PROVIDER_BY_CONVERTER_PATH) {
    EXPECT_EQ(converter_loaders().load_count(path), before[i++]) << label;
  }
}

}  // namespace
