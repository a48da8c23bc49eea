// orva_multimodal/builder/modality_converter_builder.hpp: one call builds any image or audio converter from
// declarative settings.
//   auto captioner = build_modality_converter("image", "text", "captioning", "lm_based", "default");
//   auto whisper = build_modality_converter(Modality::AUDIO, Modality::TEXT, ModalityConverterTask::TRANSCRIPT,
//                                           "asr", std::nullopt, "openai/whisper-1", std::nullopt,
//                                           {{"api_key", key}});
// Every choice is checked against the converter registry (nested, insertion-ordered tables keyed by text)
// and every option name against the chosen class's declared constructor parameters before anything is
// built; each refusal is one ComponentConfigError naming the argument at fault and the next step. Image
// converters are entered as classes; audio converters as dotted paths, resolved through the converter
// loaders only when a build selects one. Tables are built once and only read; safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"

namespace orva_multimodal::builder {

using helper::EnumText;
using helper::ModelIdArg;
using modality_converter::ConverterClass;
using modality_converter::ConverterPtr;

// Dotted paths of the audio converters.
inline constexpr std::string_view BASE_ATT_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript";
inline constexpr std::string_view QWEN_ASR_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.asr.promptable_asr.qwen_asr_audio_to_text."
    "ASRBasedQwenAudioToText";
inline constexpr std::string_view WHISPER_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.asr.promptable_asr."
    "openai_whisper_audio_to_text.ASRBasedOpenAIAudioToText";
inline constexpr std::string_view PROSA_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.asr.prosa_audio_to_text."
    "ASRBasedProsaAudioToText";
inline constexpr std::string_view GOOGLE_CLOUD_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.asr.google_cloud_audio_to_text."
    "ASRBasedGoogleCloudAudioToText";
inline constexpr std::string_view SNOWFLAKE_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.asr.snowflake_audio_to_text."
    "ASRBasedSnowflakeAudioToText";
inline constexpr std::string_view LM_BASED_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.lm_based.lm_based_audio_to_transcript."
    "LMBasedAudioToTranscript";
inline constexpr std::string_view GEMINI_CLASS_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.lm_based.gemini_audio_to_text."
    "LMBasedGeminiAudioToText";
inline constexpr std::string_view YOUTUBE_PATH =
    "orva_multimodal.modality_converter.audio_to_text.audio_to_transcript.transcript_fetch."
    "youtube_transcript_audio_to_text.FetchBasedYouTubeAudioToText";

// Provider text -> converter path, one table per canonical approach, in order.
inline constexpr StringMap<5> ASR_TRANSCRIPT_PROVIDER_REGISTRY{{{{"whisper", WHISPER_PATH},
                                                                 {"prosa", PROSA_PATH},
                                                                 {"qwen", QWEN_ASR_PATH},
                                                                 {"google_cloud", GOOGLE_CLOUD_PATH},
                                                                 {"snowflake", SNOWFLAKE_PATH}}}};
inline constexpr StringMap<2> LM_TRANSCRIPT_PROVIDER_REGISTRY{
    {{{"default", LM_BASED_PATH}, {"gemini", LM_BASED_PATH}}}};
inline constexpr StringMap<1> TRANSCRIPT_FETCH_PROVIDER_REGISTRY{{{{"youtube", YOUTUBE_PATH}}}};

// Converter path -> the provider label messages name.
inline constexpr StringMap<8> PROVIDER_BY_CONVERTER_PATH{{{{QWEN_ASR_PATH, "qwen"},
                                                           {WHISPER_PATH, "whisper"},
                                                           {PROSA_PATH, "prosa"},
                                                           {GOOGLE_CLOUD_PATH, "google_cloud"},
                                                           {SNOWFLAKE_PATH, "snowflake"},
                                                           {LM_BASED_PATH, "LM-based"},
                                                           {GEMINI_CLASS_PATH, "gemini"},
                                                           {YOUTUBE_PATH, "youtube"}}}};

// The constructor option names of the older Gemini transcriber; any of them selects it (see below).
inline constexpr std::string_view GEMINI_KWARGS_KEYS[] = {
    "api_key",    "credentials_info", "credentials_path", "location", "max_retries", "model",
    "project_id", "prompt",           "system_prompt",    "timeout",  "user_prompt"};

// The parameter an error names when it concerns several converter arguments or the set as a whole.
inline constexpr std::string_view CONVERTER_ARGUMENTS_PARAMETER = "set of converter arguments";

// A registry entry: a converter class, or the dotted path of one (loaded when selected).
using ConverterRef = std::variant<const ConverterClass*, std::string>;

// A mapping that keeps its insertion order; looked up by exact key.
template <class Key, class Value>
class OrderedTable {
 public:
  OrderedTable() = default;
  OrderedTable(std::initializer_list<std::pair<Key, Value>> rows) : rows_(rows) {}
  template <class K>
  [[nodiscard]] const Value* find(const K& key) const noexcept {
    for (const auto& [k, v] : rows_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  [[nodiscard]] auto begin() const noexcept { return rows_.begin(); }
  [[nodiscard]] auto end() const noexcept { return rows_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }

 private:
  std::vector<std::pair<Key, Value>> rows_;
};

using ApproachTable = OrderedTable<std::optional<std::string>, ConverterRef>;  // none: the AUTO task's entry
using TaskTable = OrderedTable<std::string, ApproachTable>;
using TargetTable = OrderedTable<std::string, TaskTable>;
using ConverterRegistry = OrderedTable<std::string, TargetTable>;

// source modality -> target modality -> task -> approach (or none) -> entry. Built on first use; using it
// enters the image converter classes and loads no audio converter.
const ConverterRegistry& MODALITY_CONVERTER_REGISTRY();

// The keys of a table level as text, in order, none left out, joined with ", ".
template <class Key, class Value>
std::string _enum_values(const OrderedTable<Key, Value>& level) {
  std::string out;
  for (const auto& [key, value] : level) {
    std::string_view text;
    if constexpr (std::is_same_v<Key, std::optional<std::string>>) {
      if (!key) continue;
      text = *key;
    } else {
      text = key;
    }
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// The table of converter loaders: the class registry of converter classes keyed by dotted path, each
// entered as a loader giving the class descriptor. A loader runs once (later calls get the same
// descriptor); one that throws runs again on the next call. Filled by registration functions (the built-in
// one: register_builtin_converter_loaders), then only read. A path without a loader is an
// orva_core::ImportError ("cannot import name ..."); a loader's own errors pass unchanged.
class ConverterLoaders : public orva_core::ClassRegistry<ConverterClass> {
 public:
  ConverterLoaders();
};

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// Tests: while alive, `path` of the process-wide table has `loader` (a fresh, not yet loaded entry); then
// the entry it replaced (or none) is put back. Not for concurrent use with builds.
class ScopedConverterLoader : public ConverterLoaders::ScopedEntry {
 public:
  ScopedConverterLoader(std::string path, ConverterLoaders::Loader loader);
};
}  // namespace testing

// Enters the loader of every audio converter this build contains. Each checks its provider's optional
// package first (orva_core::check_optional_packages), so a host that declares it absent gets an ImportError.
void register_builtin_converter_loaders(ConverterLoaders& loaders);
// The process-wide table, filled by register_builtin_converter_loaders on first use.
ConverterLoaders& converter_loaders();

// The class of a registry entry: a class as it is; a path through `loaders`. A path that cannot be loaded is
// MediaBackendUnavailableError naming "<provider label> transcriber" (the class name for a path outside
// PROVIDER_BY_CONVERTER_PATH), with the ImportError as its cause.
const ConverterClass& _resolve_converter_class(const ConverterRef& converter_ref,
                                               ConverterLoaders& loaders = converter_loaders());

// Refuses option names the class's constructor does not take under `strategy` ("kwargs" or "lmrp"; other
// strategies are not checked): unsupported names ("set of converter arguments"), a request processor for a
// class that takes none ("lmrp_config"), missing required names (the name, or "set of converter arguments").
void _validate_kwargs_against_init(const ConverterClass& converter_class, const orva_core::Kwargs& kwargs,
                                   std::string_view strategy, std::string_view modality = "unknown");

// The transcript steps of the builder (audio to text, task "transcript").
// The path of the converter for the approach, the model ID and the options.
[[nodiscard]] std::string _resolve_transcript_converter_class_ref(std::string_view approach_type,
                                                                  std::string_view resolved_approach,
                                                                  const std::optional<std::string>& legacy_provider,
                                                                  const std::optional<ModelIdArg>& model_id,
                                                                  const orva_core::Kwargs& kwargs);
// Whether the options name any constructor argument of the older Gemini transcriber.
[[nodiscard]] bool _uses_gemini_kwargs_contract(const orva_core::Kwargs& kwargs) noexcept;
// (preset to build with, new options) with the defaults the model ID gives; `kwargs` is not changed. For
// approaches other than "lm_based", "model" and "base_url" are added only when `converter_class` (when
// given) declares them, so a caller is never refused an argument the caller did not pass. A model ID that
// cannot be read is the configuration error for "model_id".
[[nodiscard]] std::pair<std::optional<std::string>, orva_core::Kwargs> _prepare_audio_transcript_kwargs(
    const ModelIdArg& model_id, const std::optional<std::string>& preset, const orva_core::Kwargs& kwargs,
    std::string_view resolved_approach, const ConverterClass* converter_class = nullptr);
// (strategy, preset to build with) for a transcript converter whose caller named no strategy.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> _determine_transcript_build_strategy(
    const std::optional<std::string>& preset, std::string_view converter_class_ref, const orva_core::Kwargs& kwargs);

// Builds the converter for the request. `kwargs` are the converter's own options (and "lmrp_config"); the
// caller's mapping is never changed. An image converter takes `model_id` as the model of its preset's
// language-model invoker (the "model_id" of "lm_invoker_kwargs"); with another strategy, or beside a different
// model_id in "lm_invoker_kwargs", the ID is refused ("model_id"), never dropped. A transcriber reads it as
// described above. ComponentConfigError for every fault of the arguments,
// MediaBackendUnavailableError for an audio converter that cannot be loaded; the converter's own
// construction errors pass unchanged.
ConverterPtr build_modality_converter(const EnumText& source_modality, const EnumText& target_modality,
                                      const EnumText& task_type = ModalityConverterTask::AUTO,
                                      const std::optional<EnumText>& approach_type = std::nullopt,
                                      const std::optional<std::string>& preset = std::nullopt,
                                      const std::optional<ModelIdArg>& model_id = std::nullopt,
                                      const std::optional<EnumText>& strategy = std::nullopt,
                                      const orva_core::Kwargs& kwargs = {});

}  // namespace orva_multimodal::builder
