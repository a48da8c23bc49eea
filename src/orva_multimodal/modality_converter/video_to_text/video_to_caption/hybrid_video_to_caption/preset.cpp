/*
 * Turns a preset name and five optional groups of options into one configuration that holds the
 * built components and a pipeline mode. The name selects the path: one preset builds a language
 * model captioner, the two audio presets build a transcriber, and one of those then replaces the
 * transcriber's prompt. Default model IDs come from a snapshot of the environment that is taken
 * once and shared by later calls under a mutex. Groups that the chosen preset does not use cause a
 * warning, while an unknown preset name or a missing model ID raises a config error that names the
 * parameter and the next step.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/prompt_builder.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

using orva_core::Json;
using orva_core::Kwargs;
namespace transcript = audio_to_text::audio_to_transcript;

namespace {

constinit orva_core::ModuleLogger logger(
    "orva_multimodal.modality_converter.video_to_text.video_to_caption.hybrid_video_to_caption.preset");

// The environment as the presets first read it; forgotten by the test reload.
struct PresetEnvironment {
  std::optional<std::string> video_model_id;
  std::optional<std::string> transcriber_model_id;
};

// `values` is empty until the first read and again after a reload; hold `mutex` for every access
// to it.
struct EnvironmentSlot {
  std::mutex mutex;
  std::optional<PresetEnvironment> values;
};

EnvironmentSlot& environment_slot() {
  static EnvironmentSlot slot;
  return slot;
}

// The first call reads both variables and later calls answer from the stored copy, so a change of
// the environment goes unnoticed until forget_environment() runs. The result is a copy, because a
// reference into the slot would be used after the lock is released.
PresetEnvironment environment() {
  EnvironmentSlot& slot = environment_slot();
  const std::lock_guard lock(slot.mutex);
  // The outer optional records that a read took place. A variable that is not set leaves its own
  // member empty, yet the snapshot still counts as read.
  if (!slot.values) {
    slot.values = PresetEnvironment{.video_model_id = orva_core::env_value(DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV),
                                    .transcriber_model_id = orva_core::env_value(DEFAULT_TRANSCRIBER_MODEL_ID_ENV)};
  }
  return *slot.values;
}

void forget_environment() {
  EnvironmentSlot& slot = environment_slot();
  const std::lock_guard lock(slot.mutex);
  slot.values.reset();
}

// A group as the factory reads it: the given options, or empty.
Kwargs group_or_empty(std::optional<Kwargs> group) {
  // A group that was omitted and one that was passed empty become the same here, so the builders
  // need no check for a missing group.
  return group ? std::move(*group) : Kwargs{};
}

// The options the caller gave the converter factory beyond the transcriber's own: the factory's named
// parameters are taken out ("preset", "strategy"); the five it is always given are refused as given twice.
struct TranscriberBuildArguments {
  std::optional<std::string> preset;
  std::optional<builder::EnumText> strategy;
  Kwargs options;
};

// Accepts a string or JSON null. Null gives nullopt, an empty string is kept as a value, and
// anything else, such as a number or a non-JSON object, raises TypeError with the argument's name.
std::optional<std::string> optional_text(const orva_core::KwargValue& value, std::string_view name) {
  const auto* json = std::get_if<Json>(&value);
  if (json != nullptr && json->is_null()) return std::nullopt;
  if (json == nullptr || !json->is_string()) {
    throw orva_core::TypeError("build_modality_converter() argument '" + std::string(name) + "' must be str or None");
  }
  return json->get<std::string>();
}

TranscriberBuildArguments transcriber_build_arguments(const Kwargs& options) {
  static constexpr std::string_view kFixed[] = {"source_modality", "target_modality", "task_type", "approach_type",
                                                "model_id"};
  TranscriberBuildArguments out;
  for (const auto& [key, value] : options.items()) {
    // The call to build_modality_converter fills these five itself, so a value among the options
    // would be a second one for the same parameter.
    if (std::find(std::begin(kFixed), std::end(kFixed), key) != std::end(kFixed)) {
      throw orva_core::TypeError("build_modality_converter() got multiple values for keyword argument '" + key + "'");
    }
    if (key == "preset") {
      out.preset = optional_text(value, key);
    } else if (key == "strategy") {
      // A null strategy leaves the field empty, just as if the key had not been given.
      if (auto text = optional_text(value, key)) out.strategy = builder::EnumText(std::move(*text));
    } else {
      out.options.set_value(key, value);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DEFAULT_VIDEO_CAPTIONING_MODEL_ID() {
  return environment().video_model_id;
}
std::optional<std::string> DEFAULT_TRANSCRIBER_MODEL_ID() {
  return environment().transcriber_model_id;
}

namespace detail {

// `caught` may be null, for a check that failed without an exception; error_type is then left out
// of the debug info.
exceptions::ComponentConfigError preset_config_error(std::string_view parameter, std::string_view next_step,
                                                     const std::exception_ptr& caught) {
  Json debug_info = CONFIG_DEBUG_INFO();
  if (caught) debug_info["error_type"] = orva_core::type_name(caught);
  return exceptions::ComponentConfigError({.component = std::string(PRESET_FACTORY_NAME),
                                           .parameter = std::string(parameter),
                                           .next_step = std::string(next_step),
                                           .debug_info = std::move(debug_info)});
}

// Pairs the exceptions of a transcriber build with errors the caller can act on. Wrong options and
// bad values become config errors on transcriber_kwargs; an ImportError becomes a backend error
// that names the provider. The provider is copied into its handler because the returned list is
// used after this call has ended.
std::vector<orva_core::Translation> transcriber_build_translations(const std::string& provider) {
  const auto config_error = [](std::string_view next_step) {
    // next_step is captured as a view, not as a copy of the text. That holds because the callers
    // below pass string literals; a text put together at run time would be gone when the handler
    // runs.
    return [next_step](const std::exception_ptr& caught) {
      return preset_config_error("transcriber_kwargs", next_step, caught);
    };
  };
  return {
      orva_core::on<orva_core::TypeError>(
          config_error("Pass only options the selected transcriber accepts, then try again.")),
      orva_core::on<std::invalid_argument>(
          config_error("Check the transcriber model ID and option values, then try again.")),
      orva_core::on<orva_core::ImportError>([provider](const std::exception_ptr& caught) {
        Json debug_info = CONFIG_DEBUG_INFO();
        debug_info["error_type"] = orva_core::type_name(caught);
        return exceptions::MediaBackendUnavailableError(
            {.backend = provider + " transcriber",
             .next_step = "Install the SDK extra for this provider, or select a model ID from another provider.",
             .debug_info = std::move(debug_info)});
      }),
  };
}

}  // namespace detail

void _log_ignored_kwargs(const PresetName& preset_name,
                         const std::vector<std::pair<std::string_view, const Kwargs*>>& ignored_kwargs) {
  for (const auto& [group, options] : ignored_kwargs) {
    // A null or empty group is passed over, so a warning appears only for options that were really
    // given.
    if (options == nullptr || options->empty()) continue;
    logger()->warning("Preset %r ignores `%s`.", preset_name.text(), group);
  }
}

Kwargs _build_lm_only_preset(const PresetName& /*preset_name*/, Kwargs video_captioner_kwargs) {
  // The call below fixes the preset name to "default", so a name among the options would be a
  // second value for it.
  if (video_captioner_kwargs.contains("preset_name")) {
    throw orva_core::TypeError(
        "LMBasedVideoToCaption.from_preset() got multiple values for keyword argument 'preset_name'");
  }
  // The environment's model fills in for the whole group, not for a single key: a caller who
  // passes lm_invoker_kwargs gets no model_id added here, even if that group lacks one. With no
  // group and no variable, model_id is passed on as JSON null.
  if (!video_captioner_kwargs.contains("lm_invoker_kwargs")) {
    const auto model_id = DEFAULT_VIDEO_CAPTIONING_MODEL_ID();
    video_captioner_kwargs.set("lm_invoker_kwargs", Json{{"model_id", model_id ? Json(*model_id) : Json(nullptr)}});
  }
  // from_preset takes the two inner groups through non-const pointers, so they must live in this
  // local object for as long as the call runs.
  auto arguments = modality_converter::detail::split_preset_kwargs(video_captioner_kwargs, "LMBasedVideoToCaption");
  auto captioner = LMBasedVideoToCaption::from_preset("default", &arguments.lm_invoker_kwargs,
                                                      &arguments.prompt_builder_kwargs, arguments.further);
  Kwargs configuration;
  configuration.set_object(std::string(COMPONENT_VIDEO_CAPTIONER), std::move(captioner));
  configuration.set("pipeline_mode", to_string(PipelineMode::DIRECT_LM_CAPTION));
  return configuration;
}

// Works in stages that depend on each other: find the model ID, parse it, derive the approach from
// it, then build the transcriber. Each stage has its own error text, so the caller learns whether
// the ID is missing, malformed, from an unsupported provider, or combined with wrong options.
Kwargs _build_audio_driven_preset(const PresetName& /*preset_name*/, const Kwargs& transcriber_kwargs) {
  orva_core::KwargValue raw_model_id = Json(nullptr);
  // The caller's model ID wins over the environment. Truthiness decides, not presence, so a
  // model_id of null counts as not given. The raw value is kept as it came; its type is checked
  // later, in model_text.
  if (orva_core::is_truthy(transcriber_kwargs, "model_id")) {
    raw_model_id = *transcriber_kwargs.find("model_id");
  } else if (auto from_environment = DEFAULT_TRANSCRIBER_MODEL_ID()) {
    raw_model_id = Json(std::move(*from_environment));
  }
  // Catches both the case where neither source gave a value and the case where the one found is
  // not truthy.
  if (!orva_core::is_truthy(raw_model_id)) {
    throw detail::preset_config_error(
        "transcriber_kwargs.model_id",
        "Pass transcriber_kwargs={\"model_id\": ...} or set DEFAULT_TRANSCRIBER_MODEL_ID.");
  }
  // model_id goes to the factory as an argument of its own. Left among the options, it would make
  // transcriber_build_arguments refuse the call as given twice.
  Kwargs options;
  for (const auto& [key, value] : transcriber_kwargs.items()) {
    if (key != "model_id") options.set_value(key, value);
  }

  // The type check sits in a lambda so that it first runs inside the wrapped call below. A
  // model_id of 5, which is truthy, gets this far and raises its TypeError there instead of
  // outside the error handling.
  const auto model_text = [&]() -> std::string {
    const auto* json = std::get_if<Json>(&raw_model_id);
    if (json == nullptr || !json->is_string()) {
      throw orva_core::TypeError("model_id must be str or ModelId, not " +
                                 std::string(json == nullptr ? std::string_view("object") : json->type_name()));
    }
    return json->get<std::string>();
  };
  const orva_inference::ModelId model_id = _preset_config_errors(
      "transcriber_kwargs.model_id", "Use the provider/model format, such as google/gemini-2.5-flash.",
      [&] { return builder::helper::_coerce_model_id(model_text()); });
  // Kept apart from the parsing above, so that a well-formed ID whose provider offers no
  // transcription gets advice about the provider and not about the format.
  const ModalityConverterApproach approach =
      _preset_config_errors("transcriber_kwargs.model_id", "Use a model ID from a supported transcription provider.",
                            [&] { return builder::helper::determine_transcript_approach(model_id); });
  const std::string provider = model_id.provider;

  // The options are sorted inside the wrapped call, so a TypeError from
  // transcriber_build_arguments is handled in the same way as one from the factory.
  auto transcriber = _transcriber_build_errors(provider, [&] {
    auto arguments = transcriber_build_arguments(options);
    return builder::build_modality_converter(Modality::AUDIO, Modality::TEXT, ModalityConverterTask::TRANSCRIPT,
                                             builder::EnumText(approach), arguments.preset, model_text(),
                                             arguments.strategy, arguments.options);
  });

  Kwargs configuration;
  // The two captioner keys are stored with null instead of being left out, so the configuration
  // states that this preset has no captioner.
  configuration.set(std::string(COMPONENT_VIDEO_CAPTIONER), nullptr);
  configuration.set(std::string(COMPONENT_IMAGE_CAPTIONER), nullptr);
  configuration.set_object(std::string(COMPONENT_TRANSCRIBER), std::move(transcriber));
  configuration.set("pipeline_mode", to_string(PipelineMode::E2E_COMPREHENSIVE));
  return configuration;
}

// Changes the transcriber that the configuration refers to, in place, which is why a const
// configuration is enough. A transcriber that cannot use the prompt leads to a warning and not to
// an error, so the preset stays usable.
void _apply_customer_prompt(const Kwargs& configuration) {
  const auto transcriber = configuration.object(COMPONENT_TRANSCRIBER);
  if (transcriber == nullptr) return;
  // Replacing a prompt is an interface that a transcriber may or may not implement, so it is asked
  // for at run time. The raw pointer is good only while `transcriber` holds the object.
  auto* replaceable = dynamic_cast<transcript::PromptReplaceable*>(transcriber.get());
  if (replaceable == nullptr) {
    logger()->warning("%s takes no prompt: the customer prompt does not reach it.",
                      std::string(transcriber->class_name()));
    return;
  }
  replaceable->replace_prompt(
      orva_inference::PromptBuilder::create(std::nullopt, std::string(PELKIN_TRANSCRIBER_PROMPT_TEMPLATE), {}));
  if (!replaceable->prompt_reaches_requests()) {
    logger()->warning(
        "The customer prompt was set on %s, but its requests use the prompt of its request processor: the "
        "customer prompt does not reach them.",
        std::string(transcriber->class_name()));
  }
}

// Chooses the builder by comparing the text of the name. An unknown name matches no branch and is
// refused at the end, before anything has been built.
Kwargs get_preset_hybrid_video_to_caption(const PresetName& preset_name, std::optional<Kwargs> video_captioner_kwargs,
                                          std::optional<Kwargs> image_captioner_kwargs,
                                          std::optional<Kwargs> segmenter_kwargs,
                                          std::optional<Kwargs> transcriber_kwargs,
                                          std::optional<Kwargs> keyframe_extractor_kwargs) {
  (void)environment();  // the presets read the environment once, at their first use
  const Kwargs video = group_or_empty(std::move(video_captioner_kwargs));
  const Kwargs image = group_or_empty(std::move(image_captioner_kwargs));
  const Kwargs segmenter = group_or_empty(std::move(segmenter_kwargs));
  const Kwargs transcriber = group_or_empty(std::move(transcriber_kwargs));
  const Kwargs keyframes = group_or_empty(std::move(keyframe_extractor_kwargs));

  const std::string& name = preset_name.text();
  if (name == HybridPreset::E2E_LM_ONLY) {
    _log_ignored_kwargs(preset_name, {{"image_captioner_kwargs", &image},
                                      {"segmenter_kwargs", &segmenter},
                                      {"transcriber_kwargs", &transcriber},
                                      {"keyframe_extractor_kwargs", &keyframes}});
    return _build_lm_only_preset(preset_name, video);
  }
  if (name == HybridPreset::E2E_AUDIO_DRIVEN || name == HybridPreset::PELKIN_E2E_AUDIO_DRIVEN) {
    _log_ignored_kwargs(preset_name, {{"video_captioner_kwargs", &video},
                                      {"image_captioner_kwargs", &image},
                                      {"segmenter_kwargs", &segmenter},
                                      {"keyframe_extractor_kwargs", &keyframes}});
    Kwargs configuration = _build_audio_driven_preset(preset_name, transcriber);
    // Both audio presets share one build and differ only in this step, which needs the finished
    // transcriber.
    if (name == HybridPreset::PELKIN_E2E_AUDIO_DRIVEN) _apply_customer_prompt(configuration);
    return configuration;
  }
  // The names in the message come from the members of HybridPreset, so a new member is listed
  // without a change here. It still needs its own branch above, or it ends in this error.
  std::vector<std::string> presets;
  for (const auto& entry : members<HybridPreset>()) presets.emplace_back(entry.value);
  throw detail::preset_config_error("preset_name", "Use " + utils::join_with_or(presets) + ".");
}

namespace testing {
// Clears the snapshot at both ends of the scope: values read earlier do not reach into it, and
// values read inside do not outlive it.
ScopedPresetEnvironmentReload::ScopedPresetEnvironmentReload() {
  forget_environment();
}
ScopedPresetEnvironmentReload::~ScopedPresetEnvironmentReload() {
  forget_environment();
}
}  // namespace testing

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
