// orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp: the
// named compositions of the hybrid video captioner (its constructor arguments by preset name).
//   Kwargs args = get_preset_hybrid_video_to_caption(HybridPreset::E2E_AUDIO_DRIVEN, std::nullopt, std::nullopt,
//                                                    std::nullopt, Kwargs{{"model_id", "openai/whisper-1"}});
//   args.object<audio_to_text::BaseAudioToText>("transcriber");   // built by build_modality_converter
//   args.json("pipeline_mode");                                     // "e2e_comprehensive"
// "e2e_lm_only" gives {"video_captioner", "pipeline_mode"} (a language-model video captioner, direct mode);
// "e2e_audio_driven" gives {"video_captioner": none, "image_captioner": none, "transcriber", "pipeline_mode"}
// (the comprehensive mode); "pelkin_e2e_audio_driven" the same with the customer prompt on the transcriber.
// Option groups a preset does not read are warned about (one warning each, in a fixed order) and dropped.
// The environment (DEFAULT_VIDEO_CAPTIONING_MODEL_ID, DEFAULT_TRANSCRIBER_MODEL_ID) is read once, at the
// first call. Synchronous; every call builds new components and a new mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/error_guard.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

// The component every configuration error of the presets names.
inline constexpr std::string_view PRESET_FACTORY_NAME = "Hybrid video caption preset factory";
inline constexpr const char* DEFAULT_TRANSCRIBER_MODEL_ID_ENV = "DEFAULT_TRANSCRIBER_MODEL_ID";

// The user template of the customer preset's transcriber prompt; its one variable is {clean_filename}.
inline constexpr std::string_view PELKIN_TRANSCRIBER_PROMPT_TEMPLATE =
    "Context: The following audio is from the file '{clean_filename}'. It contains domain-specific terminology "
    "related to Pelkin Tobacco and the Protos 1-8 machine. Ensure accurate transcription of terms like 'Pelkin "
    "Tobacco', 'Protos 1-8', and any machine parts mentioned.keywords: support rail, kontaminan debu, upper tobacco "
    "reservoir guard, tombol S12S scanner ORIS, tombol S1S, cigarette, tobacco rod, tombol S11S, switch S13V, "
    "demineral, secondary drives SE, guard, Focke 550, compacting disc, garniture tongue, feed air";
static_assert(PELKIN_TRANSCRIBER_PROMPT_TEMPLATE.size() == 521);

// The two environment values as the presets first read them (none when unset; read at the first call of
// either or of the factory, then kept).
std::optional<std::string> DEFAULT_VIDEO_CAPTIONING_MODEL_ID();
std::optional<std::string> DEFAULT_TRANSCRIBER_MODEL_ID();

// The constructor arguments of the preset `preset_name` (a HybridPreset member or its exact value text).
// The groups are the options of each component (none or empty: not given); they are not changed.
// ComponentConfigError (parameter "preset_name") for another name, before anything is logged or built.
// "e2e_lm_only": errors of the video captioner's preset pass unchanged; "preset_name" among its options is
// orva_core::TypeError. The audio-driven presets: see _build_audio_driven_preset.
orva_core::Kwargs get_preset_hybrid_video_to_caption(
    const PresetName& preset_name, std::optional<orva_core::Kwargs> video_captioner_kwargs = std::nullopt,
    std::optional<orva_core::Kwargs> image_captioner_kwargs = std::nullopt,
    std::optional<orva_core::Kwargs> segmenter_kwargs = std::nullopt,
    std::optional<orva_core::Kwargs> transcriber_kwargs = std::nullopt,
    std::optional<orva_core::Kwargs> keyframe_extractor_kwargs = std::nullopt);

// One warning "Preset %r ignores `%s`." per non-empty group, in the order given.
void _log_ignored_kwargs(const PresetName& preset_name,
                         const std::vector<std::pair<std::string_view, const orva_core::Kwargs*>>& ignored_kwargs);

// {"video_captioner": LMBasedVideoToCaption from its "default" preset, "pipeline_mode": "direct_lm_caption"};
// "lm_invoker_kwargs" defaults to {"model_id": DEFAULT_VIDEO_CAPTIONING_MODEL_ID()}.
orva_core::Kwargs _build_lm_only_preset(const PresetName& preset_name, orva_core::Kwargs video_captioner_kwargs);

// The transcriber of `transcriber_kwargs` ("model_id", else DEFAULT_TRANSCRIBER_MODEL_ID(); the other entries
// are the transcriber's options) built by build_modality_converter, in the four-key audio-driven mapping.
// ComponentConfigError "transcriber_kwargs.model_id": no model id; one that cannot be parsed; one without a
// transcription approach. Build failures: see _transcriber_build_errors.
orva_core::Kwargs _build_audio_driven_preset(const PresetName& preset_name,
                                             const orva_core::Kwargs& transcriber_kwargs);

// The customer preset's change: a transcriber with a prompt gets PELKIN_TRANSCRIBER_PROMPT_TEMPLATE as its
// user template (one warning when its requests do not read that prompt); one without is left as it is
// (one warning, since the template cannot reach it).
void _apply_customer_prompt(const orva_core::Kwargs& configuration);

namespace detail {
// The ComponentConfigError of this module: PRESET_FACTORY_NAME, `parameter`, `next_step`, and as debug info
// {"stage", "modality"} plus "error_type" (the class name of `caught`) when there is a caught error.
exceptions::ComponentConfigError preset_config_error(std::string_view parameter, std::string_view next_step,
                                                     const std::exception_ptr& caught = nullptr);
// The translation table of _transcriber_build_errors for `provider`.
std::vector<orva_core::Translation> transcriber_build_translations(const std::string& provider);
}  // namespace detail

// Runs `block`: a taxonomy error or a cancellation passes unchanged, any other error becomes
// detail::preset_config_error(parameter, next_step) with it as the cause.
template <std::invocable Block>
decltype(auto) _preset_config_errors(std::string_view parameter, std::string_view next_step, Block&& block) {
  const orva_core::Translation rows[] = {orva_core::on_any(
      [&](const std::exception_ptr& caught) { return detail::preset_config_error(parameter, next_step, caught); })};
  return orva_core::guard(rows, std::forward<Block>(block));
}

// Runs the transcriber build `block`: a taxonomy error or a cancellation passes unchanged;
// orva_core::TypeError and std::invalid_argument become ComponentConfigError (parameter "transcriber_kwargs"),
// orva_core::ImportError MediaBackendUnavailableError ("<provider> transcriber"), each with the caught error
// as its cause; anything else passes unchanged.
template <std::invocable Block>
decltype(auto) _transcriber_build_errors(const std::string& provider, Block&& block) {
  const auto rows = detail::transcriber_build_translations(provider);
  return orva_core::guard(rows, std::forward<Block>(block));
}

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// Tests: the environment is read again at the next call, and again after the scope ends.
class ScopedPresetEnvironmentReload {
 public:
  ScopedPresetEnvironmentReload();
  ~ScopedPresetEnvironmentReload();
  ScopedPresetEnvironmentReload(const ScopedPresetEnvironmentReload&) = delete;
  ScopedPresetEnvironmentReload& operator=(const ScopedPresetEnvironmentReload&) = delete;
};
}  // namespace testing

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
