/*
 * Turns a caller's settings for a modality converter into a built converter, and maps a model ID
 * to a transcription approach. determine_build_strategy picks a strategy, build_config_from_params
 * checks the arguments and packs them into the matching record, and build dispatches to that
 * record, which makes the converter through the ConverterClass it is given. The approach functions
 * stand apart from this path: they read a ModelId, which _coerce_model_id can produce from text,
 * and consult the table of legacy approaches.
 */
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"

#include <memory>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text.hpp"
#include "orva_inference/request_processor/lm_request_processor.hpp"
#include "orva_multimodal/builder/helper/resolve_transcript_approach.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/preset_utils.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::builder::helper {

using orva_core::Json;
using orva_core::Kwargs;

namespace {

// The function-local static creates the logger on first use, with thread-safe initialisation, and
// later calls share it.
const std::shared_ptr<utils::SafeLogger>& strategy_logger() {
  static const auto log = utils::get_safe_logger("orva_multimodal.builder.helper.build_converter_strategy");
  return log;
}

constexpr std::string_view kLmrpBuildNextStep =
    "Pass lmrp_config as a dict with a model_id and a prompt template, following the structure of "
    "build_lm_request_processor.";

// Joined from the enum's members, so the refusal of an unknown strategy keeps listing the right
// values when a member is added.
std::string strategy_values() {
  std::string out;
  for (const auto& entry : members<ModalityConverterBuildStrategy>()) {
    if (!out.empty()) out += ", ";
    out += entry.value;
  }
  return out;
}

// The working copy of a request-processor configuration, with a given retry mapping made a checked
// RetryConfig. The caller's value is never changed.
Kwargs prepared_lmrp_config(const orva_core::KwargValue& lmrp_config) {
  // get_if gives null when the variant holds something other than Json, so that case and a
  // non-mapping Json end in the same TypeError.
  const auto* json = std::get_if<Json>(&lmrp_config);
  if (json == nullptr || !json->is_object()) throw orva_core::TypeError("lmrp_config must be a mapping");
  Kwargs copy = Kwargs::from_json(*json);
  if (!copy.contains("config")) return copy;
  Json config = copy.json("config");
  if (!config.is_object()) throw orva_core::TypeError("lmrp_config['config'] must be a mapping");
  const auto retry = config.find("retry_config");
  // A missing or null retry_config needs no check, and the copy goes back with it as given; an
  // empty mapping still goes through RetryConfig.
  if (retry == config.end() || retry->is_null()) return copy;
  if (!retry->is_object()) throw orva_core::TypeError("lmrp_config['config']['retry_config'] must be a mapping");
  *retry = orva_core::RetryConfig::from_kwargs(Kwargs::from_json(*retry)).model_dump();
  // config is a separate value, so the checked retry mapping reaches the copy only once it is set
  // back here.
  copy.set("config", std::move(config));
  return copy;
}

}  // namespace

// The base entries shared by new configuration errors and by context added to existing ones, so
// both report the same keys.
Json _build_debug_info(std::string_view modality) {
  Json info = Json::object();
  info["operation"] = BUILD_OPERATION;
  info["stage"] = "configure";
  info["modality"] = modality;
  info["source_kind"] = "unknown";
  return info;
}

void _add_build_context(orva_core::BaseError& error, std::string_view modality) {
  exceptions::add_multimodal_debug_context(error, _build_debug_info(modality));
}

exceptions::ComponentConfigError build_configuration_error(std::string_view parameter, std::string_view next_step,
                                                           std::string_view modality, const std::exception_ptr& cause) {
  // With a cause, its details are combined with the base entries by exception_debug_info; a null
  // cause leaves the base entries alone.
  Json debug =
      cause ? exceptions::exception_debug_info(cause, _build_debug_info(modality)) : _build_debug_info(modality);
  return exceptions::ComponentConfigError({.component = std::string(BUILDER_COMPONENT),
                                           .parameter = std::string(parameter),
                                           .next_step = std::string(next_step),
                                           .debug_info = std::move(debug)});
}

// For callers that word the whole message themselves and name their own component, as the router
// and media toolkit builders do; build_configuration_error instead fixes the component and takes a
// next step.
exceptions::ComponentConfigError setting_refusal(std::string_view component, std::string_view parameter,
                                                 std::string message) {
  return exceptions::ComponentConfigError::_from_message(
      std::move(message), Json{{"stage", "configure"}, {"component", component}, {"parameter", parameter}});
}

// Order decides: a truthy lmrp_config wins even when a preset is named, and a blank preset counts
// as none. With preset "  " and no lmrp_config the result is KWARGS.
ModalityConverterBuildStrategy determine_build_strategy(const std::optional<std::string>& preset,
                                                        const Kwargs& kwargs) {
  if (orva_core::is_truthy(kwargs, LMRP_CONFIG_KEY)) return ModalityConverterBuildStrategy::LMRP;
  if (preset && !orva_core::is_blank(*preset)) return ModalityConverterBuildStrategy::PRESET;
  return ModalityConverterBuildStrategy::KWARGS;
}

ConverterBuildConfig build_config_from_params(std::string_view strategy, const std::optional<std::string>& preset,
                                              Kwargs kwargs, std::string_view modality) {
  if (strategy == ModalityConverterBuildStrategy::PRESET) {
    if (!preset) {
      throw build_configuration_error(
          "preset", "Pass a `preset` name when using the PRESET strategy, or choose another strategy.", modality);
    }
    return PresetBuildConfig{*preset, std::move(kwargs), std::string(modality)};
  }
  if (strategy == ModalityConverterBuildStrategy::LMRP) {
    Kwargs extra = std::move(kwargs);
    // Popped rather than read, because what stays in extra is later passed to the converter's
    // constructor.
    const auto lmrp_config = extra.pop(LMRP_CONFIG_KEY);
    const auto* json = lmrp_config ? std::get_if<Json>(&*lmrp_config) : nullptr;
    // Missing and null are refused alike. A value of the wrong type passes here and is refused by
    // prepared_lmrp_config when the record is built.
    if (!lmrp_config || (json != nullptr && json->is_null())) {
      throw build_configuration_error(
          LMRP_CONFIG_KEY, "Pass `lmrp_config` when using the LMRP strategy, or choose another strategy.", modality);
    }
    // The build hands over its own request processor; a second one from the caller would be silently lost.
    if (extra.contains("lm_request_processor")) {
      throw build_configuration_error(LMRP_CONFIG_KEY,
                                      "Pass either lmrp_config or your own lm_request_processor (with the KWARGS "
                                      "strategy), not both.",
                                      modality);
    }
    return LMRPBuildConfig{*lmrp_config, std::move(extra), std::string(modality)};
  }
  // This record takes no modality: its build raises no configuration error that would have to name
  // one.
  if (strategy == ModalityConverterBuildStrategy::KWARGS) return KwargsBuildConfig{std::move(kwargs)};
  throw build_configuration_error("strategy", "Use one of: " + strategy_values() + ".", modality);
}

ConverterPtr PresetBuildConfig::build(const ConverterClass& cls) const {
  if (!cls.has_from_preset()) {
    throw build_configuration_error(
        "strategy", cls.name + " does not support presets, so use the KWARGS or LMRP strategy instead.", modality);
  }
  strategy_logger()->info("Building converter with preset '%s'", preset);
  return cls.from_preset(preset, extra_kwargs);
}

ConverterPtr KwargsBuildConfig::build(const ConverterClass& cls) const {
  // The mapping is written out only when the line is logged.
  if (strategy_logger()->is_enabled_for(orva_core::LogLevel::info)) {
    strategy_logger()->info("Building converter with kwargs '%s'", kwargs.to_json());
  }
  return cls.construct(kwargs);
}

ConverterPtr LMRPBuildConfig::build(const ConverterClass& cls) const {
  // Preparing the configuration and building the processor both run inside configuration_errors;
  // cls.construct stays outside, so a failure of the converter itself is not handled as a fault of
  // lmrp_config.
  auto processor = configuration_errors(LMRP_CONFIG_KEY, kLmrpBuildNextStep, modality, [&] {
    const Kwargs config = prepared_lmrp_config(lmrp_config);
    strategy_logger()->info(
        "Building converter with an LM request processor for model '%s'",
        config.contains("model_id") && !config.is_object("model_id") ? config.json("model_id") : Json());
    return orva_inference::build_lm_request_processor(config);
  });
  // Works on a copy because build is const: the record keeps its own arguments and can be built
  // from again.
  Kwargs arguments = extra_kwargs;
  arguments.set_object("lm_request_processor", std::move(processor));
  return cls.construct(arguments);
}

ConverterPtr build(const ConverterBuildConfig& config, const ConverterClass& cls) {
  // Every alternative of ConverterBuildConfig must offer build(cls) with the same return type, or
  // this line does not compile.
  return std::visit([&](const auto& record) { return record.build(cls); }, config);
}

// A ModelId is returned as a copy. Text is parsed strictly first, and only an invalid_argument
// leads to the looser split; other exceptions reach the caller.
orva_inference::ModelId _coerce_model_id(const ModelIdArg& model_id) {
  if (const auto* record = std::get_if<orva_inference::ModelId>(&model_id)) return *record;
  const auto& text = std::get<std::string>(model_id);
  try {
    return orva_inference::ModelId::from_string(text);
  } catch (const std::invalid_argument&) {
    // Below: text the inference library refuses (an unknown provider, a URL-style ID), split unvalidated.
  }
  auto parts = utils::parse_model_metadata(text);
  return orva_inference::ModelId{std::move(parts.provider), std::move(parts.path), std::move(parts.name)};
}

// The provider decides first and the name is a last resort: an unlisted provider with the name
// "Whisper-Large" gives WHISPER through the lowercased name, while the QWEN provider gives QWEN
// whatever the name. If neither matches, OptionValueError is thrown.
ModalityConverterApproach determine_transcriber_approach(const orva_inference::ModelId& model_id) {
  using A = ModalityConverterApproach;
  const std::string& provider = model_id.provider;
  const std::string name = orva_core::ascii_lower(model_id.name);
  if (ModelProvider::GOOGLE == provider) {
    // Google serves two approaches, so the name splits them: "Gemini-Pro" gives GEMINI, a name
    // without "gemini" gives GOOGLE_CLOUD.
    return name.find("gemini") != std::string::npos ? A::GEMINI : A::GOOGLE_CLOUD;
  }
  if (ModelProvider::OPENAI == provider || ModelProvider::OPENAI_CHAT_COMPLETIONS == provider) return A::WHISPER;
  if (ModelProvider::PROSA == provider) return A::PROSA;
  if (ModelProvider::QWEN == provider) return A::QWEN;
  if (ModelProvider::YOUTUBE == provider) return A::YOUTUBE;
  if (ModelProvider::SNOWFLAKE == provider) return A::SNOWFLAKE;
  if (ModelProvider::GOOGLE_CLOUD == provider) return A::GOOGLE_CLOUD;
  if (name.find("whisper") != std::string::npos) return A::WHISPER;
  throw orva_core::OptionValueError("Could not determine transcription approach for model ID: " + model_id.to_string());
}

ModalityConverterApproach determine_transcript_approach(const orva_inference::ModelId& model_id) {
  const auto approach = determine_transcriber_approach(model_id);
  const auto* row = find_legacy_transcript_approach(to_string(approach));
  // An approach without a legacy row is already the one to use and is returned unchanged.
  return row != nullptr ? row->canonical : approach;
}

// The provider comes from the legacy row, not from model_id.provider; an empty string means the
// approach has no row.
std::string determine_transcript_provider(const orva_inference::ModelId& model_id) {
  const auto approach = determine_transcriber_approach(model_id);
  const auto* row = find_legacy_transcript_approach(to_string(approach));
  return row != nullptr ? std::string(row->provider) : std::string();
}

}  // namespace orva_multimodal::builder::helper
