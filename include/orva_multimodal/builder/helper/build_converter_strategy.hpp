// orva_multimodal/builder/helper/build_converter_strategy.hpp: how the converter builder constructs a
// converter (from a preset, from a request-processor configuration, or from its own keyword options), the
// one configuration error every refusal of the builder is, and what a model ID says about transcription.
//   auto strategy = determine_build_strategy(preset, kwargs);                  // PRESET, LMRP or KWARGS
//   auto config = build_config_from_params(to_string(strategy), preset, kwargs, "image");
//   ConverterPtr converter = build(config, converter_class<LMBasedImageToCaption>());
//   throw build_configuration_error("preset", "Pass a `preset` name ...", "audio");
//   auto id = configuration_errors("model_id", "Use the provider/model format, ...", "audio",
//                                  [&] { return _coerce_model_id(text); });
// Nothing here keeps state; every call works on its own copies, so callers' mappings never change.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/modality_converter/converter_class.hpp"
#include "orva_multimodal/utils/error_utils.hpp"

namespace orva_multimodal::builder::helper {

using modality_converter::ConverterClass;
using modality_converter::ConverterPtr;

// A choice the builders take as text (a modality, task, approach or strategy): an enumeration member or
// any text. Unknown texts are kept as given, so they reach the refusal that lists the valid values.
class EnumText {
 public:
  EnumText(std::string value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  EnumText(std::string_view value) : value_(value) {}        // NOLINT(google-explicit-constructor)
  EnumText(const char* value) : value_(value) {}             // NOLINT(google-explicit-constructor)
  template <StrEnum E>
  EnumText(E member)  // NOLINT(google-explicit-constructor)
      : value_(std::string(orva_multimodal::to_string(member))), member_(true) {}

  [[nodiscard]] const std::string& value() const noexcept { return value_; }
  // Whether it was given as an enumeration member rather than as text (messages write the two apart).
  [[nodiscard]] bool is_member() const noexcept { return member_; }
  // By value: a member and its text are equal.
  bool operator==(const EnumText& other) const noexcept { return value_ == other.value_; }

 private:
  std::string value_;
  bool member_ = false;
};

// The option that carries a request-processor configuration, and the parameter errors about it name.
inline constexpr std::string_view LMRP_CONFIG_KEY = "lmrp_config";
// The component every builder configuration error names, and the operation of its diagnostics.
inline constexpr std::string_view BUILDER_COMPONENT = "Modality converter builder";
inline constexpr std::string_view BUILD_OPERATION = "modality_converter.build";

// {"operation": "modality_converter.build", "stage": "configure", "modality": modality, "source_kind": "unknown"}
[[nodiscard]] orva_core::Json _build_debug_info(std::string_view modality);
// Adds _build_debug_info(modality) to the diagnostics of `error`.
void _add_build_context(orva_core::BaseError& error, std::string_view modality);

// The builder's ComponentConfigError for `parameter` with `next_step`; with a cause, the diagnostics describe
// it (under the build context). Returned, not thrown: the raising site attaches the cause.
[[nodiscard]] exceptions::ComponentConfigError build_configuration_error(std::string_view parameter,
                                                                         std::string_view next_step,
                                                                         std::string_view modality = "unknown",
                                                                         const std::exception_ptr& cause = nullptr);

// The ComponentConfigError of a builder whose refusal keeps its own message word for word (the transformer,
// router, formatter and toolkit builders): `component` and `parameter` name the setting at fault in its
// diagnostics. Returned, not thrown.
[[nodiscard]] exceptions::ComponentConfigError setting_refusal(std::string_view component, std::string_view parameter,
                                                               std::string message);

// Runs `block` and returns its result. An error of the taxonomy (any orva_core::BaseError) leaves unchanged
// with the build context added to its diagnostics; a cancellation passes untouched; any other failure
// becomes build_configuration_error(parameter, next_step, modality) with the failure as its cause.
template <std::invocable Block>
decltype(auto) configuration_errors(std::string_view parameter, std::string_view next_step, std::string_view modality,
                                    Block&& block) {
  return utils::wrap_non_orva_errors(
      [&](const std::exception_ptr& caught) {
        return build_configuration_error(parameter, next_step, modality, caught);
      },
      [&]() -> decltype(auto) {
        try {
          return std::invoke(std::forward<Block>(block));
        } catch (orva_core::BaseError& e) {
          _add_build_context(e, modality);
          throw;
        }
      });
}

// The strategy for a caller who names none: LMRP for a truthy "lmrp_config", else PRESET for a preset that
// is not blank, else KWARGS. Never fails.
[[nodiscard]] ModalityConverterBuildStrategy determine_build_strategy(const std::optional<std::string>& preset,
                                                                      const orva_core::Kwargs& kwargs);

// Build through the class's from_preset: the preset first, then `extra_kwargs`.
struct PresetBuildConfig {
  std::string preset;
  orva_core::Kwargs extra_kwargs;
  std::string modality = "unknown";
  [[nodiscard]] ConverterPtr build(const ConverterClass& cls) const;
};

// Build with a request processor made by build_lm_request_processor from `lmrp_config`, passed to the
// constructor as "lm_request_processor" beside `extra_kwargs`.
struct LMRPBuildConfig {
  orva_core::KwargValue lmrp_config;
  orva_core::Kwargs extra_kwargs;
  std::string modality = "unknown";
  [[nodiscard]] ConverterPtr build(const ConverterClass& cls) const;
};

// Build with the constructor and the caller's keyword options.
struct KwargsBuildConfig {
  orva_core::Kwargs kwargs;
  [[nodiscard]] ConverterPtr build(const ConverterClass& cls) const;
};

using ConverterBuildConfig = std::variant<PresetBuildConfig, LMRPBuildConfig, KwargsBuildConfig>;

// The record for `strategy` ("preset", "lmrp", "kwargs"; letter case counts). Refuses, with the builder's
// configuration error: PRESET without a preset ("preset"); LMRP without "lmrp_config" or with a caller's own
// "lm_request_processor" ("lmrp_config"); any other strategy ("strategy").
[[nodiscard]] ConverterBuildConfig build_config_from_params(std::string_view strategy,
                                                            const std::optional<std::string>& preset,
                                                            orva_core::Kwargs kwargs,
                                                            std::string_view modality = "unknown");

// config.build(cls) for whichever record `config` holds.
[[nodiscard]] ConverterPtr build(const ConverterBuildConfig& config, const ConverterClass& cls);

// A model ID as a caller gives it: text, or a record.
using ModelIdArg = std::variant<std::string, orva_inference::ModelId>;

// The record itself, or the text parsed by ModelId::from_string; text it refuses is split by
// utils::parse_model_metadata into an unvalidated record. std::invalid_argument when neither can read it.
[[nodiscard]] orva_inference::ModelId _coerce_model_id(const ModelIdArg& model_id);

// The older, provider-named approach a model ID stands for (by provider, then by "gemini"/"whisper" in the
// name); std::invalid_argument "Could not determine transcription approach for model ID: <id>" otherwise.
[[nodiscard]] ModalityConverterApproach determine_transcriber_approach(const orva_inference::ModelId& model_id);
// Its canonical approach ("lm_based", "asr", "transcript_fetch").
[[nodiscard]] ModalityConverterApproach determine_transcript_approach(const orva_inference::ModelId& model_id);
// The provider it implies ("gemini", "whisper", ...).
[[nodiscard]] std::string determine_transcript_provider(const orva_inference::ModelId& model_id);

}  // namespace orva_multimodal::builder::helper
