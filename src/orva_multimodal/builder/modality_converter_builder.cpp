/*
 * Turns a requested conversion (source, target, task, approach) into a built converter. A nested
 * registry is walked one level at a time, and its leaf is either a class already in the program or
 * a dotted path that a loader turns into one. Audio transcripts take a longer route, where the
 * approach, the model ID and the options together choose the path. The build strategy is then
 * settled, the model ID is folded into the options, and the options are checked against the
 * class's declared parameters. That order matters: the check has to see the final options, and the
 * class must be loaded before its parameters can be read.
 */
#include "orva_multimodal/builder/modality_converter_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/builder/helper/resolve_transcript_approach.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/lm_based_image_to_mermaid.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::builder {

using helper::build_configuration_error;
using helper::configuration_errors;
using helper::LMRP_CONFIG_KEY;
using orva_core::Json;
using orva_core::Kwargs;
using A = ModalityConverterApproach;
using S = ModalityConverterBuildStrategy;

namespace {

const std::shared_ptr<utils::SafeLogger>& logger() {
  static const auto log = utils::get_safe_logger("orva_multimodal.builder.modality_converter_builder");
  return log;
}

// The registry stores the address of this object, so it has to be a function-local static that
// outlives every lookup. Returning a fresh class by value would leave the table holding a dangling
// pointer.
const ConverterClass& image_caption_class() {
  static const ConverterClass cls =
      modality_converter::converter_class<modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption>();
  return cls;
}

const ConverterClass& image_mermaid_class() {
  static const ConverterClass cls =
      modality_converter::converter_class<modality_converter::image_to_text::image_to_mermaid::LMBasedImageToMermaid>();
  return cls;
}

std::string path_ref(std::string_view path) {
  return std::string(path);
}

// The registry keys of every provider table, for the provider a model ID names.
bool is_provider_registry_key(std::string_view provider) {
  return ASR_TRANSCRIPT_PROVIDER_REGISTRY.contains(provider) || LM_TRANSCRIPT_PROVIDER_REGISTRY.contains(provider) ||
         TRANSCRIPT_FETCH_PROVIDER_REGISTRY.contains(provider);
}

// Sorting makes the text of a refusal independent of the table's order. The key given as except is
// left out; the LM-based refusal uses this to hide the default provider's key. An empty table
// gives an empty string.
template <std::size_t N>
std::string sorted_keys(const StringMap<N>& table, std::string_view except = {}) {
  std::vector<std::string_view> keys;
  // The views point into the table's own keys, so they are valid only while the table lives; the
  // returned string is a copy.
  for (const auto& [key, value] : table) {
    if (key != except) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Builds the converter through its class: a type or value error its preset or constructor raises for the
// options it was given (an option the preset takes no value for, a setting its parts refuse) is one
// configuration error naming the class and, redacted, what it refused. Taxonomy errors and cancellations
// pass unchanged.
ConverterPtr build_through_class(const helper::ConverterBuildConfig& config, const ConverterClass& cls,
                                 std::string_view modality) {
  // Captures cls and modality by reference and by view, so it must not outlive this call; it is
  // handed straight to the guard that wraps the build. The message text is cut and redacted
  // because it may quote the values of the options.
  auto refused = [&cls, modality](const std::exception& e, const std::exception_ptr& caught) {
    return build_configuration_error(
        CONVERTER_ARGUMENTS_PARAMETER,
        "Check the options given to " + cls.name + ": " + utils::redact_text(e.what(), 500), modality, caught);
  };
  return orva_core::guard(orva_core::on_type_or_value_error(refused), [&] { return helper::build(config, cls); });
}

}  // namespace

// Built once, on first use, and constant afterwards. The levels are source, target, task and
// approach, and a missing key at any level is what the entry function reports as an unsupported
// choice.
const ConverterRegistry& MODALITY_CONVERTER_REGISTRY() {
  static const ConverterRegistry registry = [] {
    const ConverterClass* caption = &image_caption_class();
    const std::string image(to_string(Modality::IMAGE));
    const std::string audio(to_string(Modality::AUDIO));
    const std::string text(to_string(Modality::TEXT));
    // Approach keys are optional strings because an AUTO task has no approach: its single entry
    // sits under nullopt. Named approaches must be wrapped the same way or the lookup would not
    // match them.
    auto approach = [](A a) { return std::optional<std::string>(std::string(to_string(a))); };
    auto task = [](ModalityConverterTask t) { return std::string(to_string(t)); };
    TaskTable image_tasks{
        {task(ModalityConverterTask::CAPTIONING), ApproachTable{{approach(A::LM_BASED), caption}}},
        {task(ModalityConverterTask::MERMAID), ApproachTable{{approach(A::LM_BASED), &image_mermaid_class()}}},
        {task(ModalityConverterTask::AUTO), ApproachTable{{std::nullopt, caption}}},
    };
    // For the transcript task the entry function uses this table only to accept or refuse the
    // approach name and to list the choices. The path that is loaded comes from
    // _resolve_transcript_converter_class_ref, so changing a path here does not change which
    // transcript class is built. The AUTO row is different: its path is used as it stands.
    TaskTable audio_tasks{
        {task(ModalityConverterTask::TRANSCRIPT),
         ApproachTable{
             {approach(A::LM_BASED), path_ref(LM_BASED_PATH)},
             {approach(A::ASR), path_ref(QWEN_ASR_PATH)},
             {approach(A::TRANSCRIPT_FETCH), path_ref(YOUTUBE_PATH)},
             {approach(A::QWEN), path_ref(QWEN_ASR_PATH)},
             {approach(A::GEMINI), path_ref(GEMINI_CLASS_PATH)},
             {approach(A::GOOGLE_CLOUD), path_ref(GOOGLE_CLOUD_PATH)},
             {approach(A::WHISPER), path_ref(WHISPER_PATH)},
             {approach(A::PROSA), path_ref(PROSA_PATH)},
             {approach(A::YOUTUBE), path_ref(YOUTUBE_PATH)},
             {approach(A::SNOWFLAKE), path_ref(SNOWFLAKE_PATH)},
         }},
        {task(ModalityConverterTask::AUTO), ApproachTable{{std::nullopt, path_ref(QWEN_ASR_PATH)}}},
    };
    return ConverterRegistry{
        {image, TargetTable{{text, std::move(image_tasks)}}},
        {audio, TargetTable{{text, std::move(audio_tasks)}}},
    };
  }();
  return registry;
}

// ----- converter loaders

ConverterLoaders::ConverterLoaders()
    : ClassRegistry("converter loader", [](std::string_view path) {
        // Runs for a path with no loader. It splits at the last dot, so 'a.b.C' reads "cannot
        // import name 'C' from 'a.b'". The error type matters: _resolve_converter_class catches
        // ImportError and nothing else.
        const auto point = path.rfind('.');
        throw orva_core::ImportError("cannot import name '" + std::string(path.substr(point + 1)) + "' from '" +
                                     std::string(path.substr(0, point)) + "'");
      }) {}

namespace testing {

// Works on the process-wide registry from converter_loaders(), not on a private one, so the entry
// is seen by other code that loads the same path in the meantime.
ScopedConverterLoader::ScopedConverterLoader(std::string path, ConverterLoaders::Loader loader)
    : ScopedEntry(converter_loaders(), std::move(path), std::move(loader)) {}

}  // namespace testing

ConverterLoaders& converter_loaders() {
  return orva_core::process_registry<ConverterLoaders, &register_builtin_converter_loaders>();
}

// A class pointer is returned without touching the loaders, so it cannot fail here. A path is
// loaded, and an ImportError becomes a backend-unavailable error with the cause attached; other
// exceptions from a loader pass through.
const ConverterClass& _resolve_converter_class(const ConverterRef& converter_ref, ConverterLoaders& loaders) {
  if (const auto* cls = std::get_if<const ConverterClass*>(&converter_ref)) return **cls;
  const std::string& path = std::get<std::string>(converter_ref);
  try {
    return loaders.load(path);
  } catch (const orva_core::ImportError& e) {
    // The provider label comes from the path table when it lists the path. Otherwise the last
    // segment stands in, so 'a.b.C' is reported as "C transcriber".
    std::string provider;
    if (auto label = PROVIDER_BY_CONVERTER_PATH.get(path)) {
      provider = *label;
    } else {
      provider = path.substr(path.rfind('.') + 1);
    }
    // Must stay inside the catch block, since current_exception() returns null once the handler
    // has ended. The fixed "audio" in the debug information fits the registry, where audio entries
    // are the ones held as paths.
    orva_core::raise_from(
        exceptions::MediaBackendUnavailableError(
            {.backend = provider + " transcriber",
             .next_step = "Install the SDK extra for this provider, or select a model ID from another provider.",
             .debug_info = exceptions::exception_debug_info(e, helper::_build_debug_info("audio"))}),
        std::current_exception());
  }
}

// ----- the argument check

void _validate_kwargs_against_init(const ConverterClass& converter_class, const Kwargs& kwargs,
                                   std::string_view strategy, std::string_view modality) {
  // A preset supplies arguments this function cannot see, so a preset build is not checked here;
  // an unknown strategy also passes and is left to the build.
  if (!(strategy == S::KWARGS || strategy == S::LMRP)) return;
  const auto parameters = converter_class.parameters;
  // A class that takes any keyword can have no unsupported name, and this return also skips the
  // checks for the request processor and for missing arguments.
  if (orva_core::accepts_any_keyword(parameters)) return;
  auto is_accepted = [&](std::string_view name) { return orva_core::declares_keyword(parameters, name); };
  const bool lmrp = strategy == S::LMRP;
  // LMRP works by building a request processor and passing it as lm_request_processor. A class
  // that does not declare that name could not receive it, so lmrp_config is refused before names
  // are compared.
  if (lmrp && !is_accepted("lm_request_processor")) {
    throw build_configuration_error(LMRP_CONFIG_KEY,
                                    "This converter does not use an LM request processor, so pass its own "
                                    "arguments instead of lmrp_config, or choose the lm_based approach.",
                                    modality);
  }
  // The names the build passes: the caller's (without lmrp_config under LMRP) and, under LMRP, the
  // request processor it builds.
  auto is_supplied = [&](std::string_view name) {
    // Under LMRP, lmrp_config is consumed by the build and never reaches the constructor, while
    // lm_request_processor counts as supplied although the caller did not write it. Without this a
    // correct LMRP call would be reported as missing its processor.
    if (lmrp && name == LMRP_CONFIG_KEY) return false;
    return kwargs.contains(name) || (lmrp && name == "lm_request_processor");
  };
  std::vector<std::string_view> unsupported;
  for (const auto& [name, value] : kwargs.items()) {
    if (!(lmrp && name == LMRP_CONFIG_KEY) && !is_accepted(name)) unsupported.emplace_back(name);
  }
  // Unsupported names are reported before missing ones. If a class requires model and the caller
  // passes modle, the message names modle and lists the accepted names, which shows the
  // misspelling better than "missing model" would.
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    const auto accepted = orva_core::accepted_names(parameters);
    std::vector<std::string_view> all(accepted.begin(), accepted.end());
    std::sort(all.begin(), all.end());
    throw build_configuration_error(
        CONVERTER_ARGUMENTS_PARAMETER,
        "Remove the unsupported argument(s) " + joined(unsupported) + ". Accepted arguments: " + joined(all) + ".",
        modality);
  }
  std::vector<std::string_view> missing;
  for (const auto& p : parameters) {
    // Parameters that cannot be passed by keyword are skipped, as are those with a default. What
    // is left must be supplied by the caller or, under LMRP, by the build.
    if (orva_core::is_keyword_parameter(p) && !p.has_default && !is_supplied(p.name)) missing.push_back(p.name);
  }
  if (!missing.empty()) {
    // One missing argument is named as the faulty parameter itself; with two or more, no single
    // name fits and the general arguments label is used.
    throw build_configuration_error(missing.size() == 1 ? missing.front() : CONVERTER_ARGUMENTS_PARAMETER,
                                    "Pass the missing required argument(s): " + joined(missing) + ".", modality);
  }
}

// ----- transcript converter resolution

bool _uses_gemini_kwargs_contract(const Kwargs& kwargs) noexcept {
  return std::any_of(std::begin(GEMINI_KWARGS_KEYS), std::end(GEMINI_KWARGS_KEYS),
                     [&](std::string_view key) { return kwargs.contains(key); });
}

namespace {

constexpr std::string_view kAudio = "audio";
constexpr std::string_view kModelIdFormatStep = "Use the provider/model format, such as openai/whisper-1.";

// Every parse of an audio model ID goes through here, so a malformed ID gives the same
// configuration error, naming model_id, wherever it is first noticed.
orva_inference::ModelId coerce_in_scope(const ModelIdArg& model_id) {
  return configuration_errors("model_id", kModelIdFormatStep, kAudio,
                              [&] { return helper::_coerce_model_id(model_id); });
}

// A parsed ModelId counts as present, an empty string does not. An empty string therefore skips
// provider inference, and is refused later if the options are prepared from it.
bool is_truthy_model_id(const std::optional<ModelIdArg>& model_id) {
  if (!model_id) return false;
  const auto* text = std::get_if<std::string>(&*model_id);
  return text == nullptr || !text->empty();
}

constexpr std::string_view kImage = "image";

// The text of a model ID as the invoker options hold it.
std::string model_id_text(const ModelIdArg& model_id) {
  if (const auto* record = std::get_if<orva_inference::ModelId>(&model_id)) return record->to_string();
  return std::get<std::string>(model_id);
}

// The options of an image converter given a model ID. An image converter reads a model only through the
// language-model invoker of the preset it is built from, so under the preset strategy the ID becomes that
// invoker's model_id (which the preset keeps). Under the other strategies nothing would read it: the ID is
// refused rather than dropped, since the converter would otherwise send the image, with any key meant for the
// model named, to another provider. No message echoes the ID (an address in it may carry a password).
Kwargs image_kwargs_with_model_id(const ModelIdArg& model_id, std::string_view strategy, bool strategy_named,
                                  const Kwargs& kwargs) {
  (void)configuration_errors("model_id", "Use the provider/model format, such as google/gemini-2.5-flash.", kImage,
                             [&] { return helper::_coerce_model_id(model_id); });
  // The ID has already been parsed by now, so a malformed one is reported as such before the
  // strategy is considered.
  if (S::LMRP == strategy) {
    throw build_configuration_error("model_id",
                                    "The LMRP strategy builds the model that lmrp_config names: put the model in "
                                    "lmrp_config's model_id and leave model_id out, or build from a preset.",
                                    kImage);
  }
  // Both messages refuse the same case. strategy_named tells whether the caller asked for KWARGS
  // or merely ended up there by giving no preset, since advice about a strategy the caller never
  // chose would confuse.
  if (S::KWARGS == strategy) {
    throw build_configuration_error(
        "model_id",
        strategy_named ? "The KWARGS strategy uses the model of the converter's own lm_request_processor: build from "
                         "a preset, such as default, to use this model ID, or leave model_id out."
                       : "Pass a preset, such as default: the model ID is the model of the preset's language-model "
                         "invoker.",
        kImage);
  }
  if (S::PRESET != strategy) return kwargs;  // the build refuses the strategy itself
  // Absent and null lm_invoker_kwargs both leave this empty object in place, so the ID can be
  // inserted without another case. A value of any other kind than a mapping is refused, because
  // there would be nowhere to put the ID.
  Json invoker = Json::object();
  if (const auto* value = kwargs.find("lm_invoker_kwargs")) {
    const auto* json = std::get_if<Json>(value);
    if (json == nullptr || !(json->is_object() || json->is_null())) {
      throw build_configuration_error("lm_invoker_kwargs", "Pass lm_invoker_kwargs as a mapping of invoker options.",
                                      kImage);
    }
    if (json->is_object()) invoker = *json;
  }
  const std::string text = model_id_text(model_id);
  // The same text in both places is accepted. The comparison is with the exact string, so a nested
  // model_id that is null or spelled differently counts as a difference.
  if (const auto named = invoker.find("model_id"); named != invoker.end() && *named != Json(text)) {
    throw build_configuration_error("model_id",
                                    "The model ID differs from the model_id of lm_invoker_kwargs: give the model "
                                    "once, in either place.",
                                    kImage);
  }
  invoker["model_id"] = text;
  // The edit is made on a copy because kwargs is the caller's constant reference; the new mapping
  // replaces the old one under the same key and keeps its other options.
  Kwargs prepared = kwargs;
  prepared.set("lm_invoker_kwargs", std::move(invoker));
  return prepared;
}

}  // namespace

// Picks the path of the transcript class in three steps: infer a provider from the model ID, check
// it against the provider implied by the approach, then look the result up in the table of the
// resolved approach. Nothing is loaded here, so a bad combination is refused without needing the
// backend.
std::string _resolve_transcript_converter_class_ref(std::string_view approach_type, std::string_view resolved_approach,
                                                    const std::optional<std::string>& legacy_provider,
                                                    const std::optional<ModelIdArg>& model_id, const Kwargs& kwargs) {
  std::optional<std::string> inferred;
  // The provider a refusal names: the caller's own when the inferred one appears nowhere in the model ID
  // (openai-chat-completions/...:my-lm is read as a Whisper model, a name the caller never wrote).
  std::optional<std::string> named;
  if (is_truthy_model_id(model_id)) {
    const auto record = coerce_in_scope(*model_id);
    inferred = configuration_errors(
        "model_id", "Use a model ID from a supported transcription provider, such as openai/whisper-1.", kAudio, [&] {
          try {
            // The helper's reading is tried first. If it rejects the ID, the provider part is
            // tried directly as a registry key with dashes turned into underscores, as in 'a-b' to
            // 'a_b'. When that fails too, the bare throw passes the original error to
            // configuration_errors, which reports it against model_id.
            return helper::determine_transcript_provider(record);
          } catch (const std::invalid_argument&) {
            std::string normalised = record.provider;
            std::replace(normalised.begin(), normalised.end(), '-', '_');
            if (is_provider_registry_key(normalised)) return normalised;
            throw;
          }
        });
    named = inferred;
    // Lower case and underscores make the comparison lenient. With openai/whisper-1 read as
    // 'whisper', the model name contains the word, so the message may say whisper. With
    // openai-chat-completions/...:my-lm neither part contains it, so the message shows
    // openai-chat-completions instead.
    std::string provider = orva_core::ascii_lower(record.provider);
    std::replace(provider.begin(), provider.end(), '-', '_');
    if (!inferred->empty() && provider.find(*inferred) == std::string::npos &&
        orva_core::ascii_lower(record.name).find(*inferred) == std::string::npos) {
      named = record.provider;  // a known provider: no other reads as a transcription provider
    }
  }
  // A conflict needs both sides: an approach that implies no provider accepts whatever the model
  // ID gives, and an implied provider stands alone when there is no model ID. Checking before the
  // lookups keeps the model ID from silently overriding an approach that names its provider.
  if (inferred && legacy_provider && *inferred != *legacy_provider) {
    throw build_configuration_error("model_id",
                                    "The model ID provider '" + *named + "' does not match the '" +
                                        std::string(approach_type) +
                                        "' approach. Use a canonical approach (lm_based, asr, or transcript_fetch) "
                                        "with this model ID, or a model ID whose provider matches the approach.",
                                    kAudio);
  }
  // The order is model ID, then approach, then the default of the resolved approach. An empty
  // string counts as absent at each step, so the lookups below never start from an empty provider
  // unless the default itself is empty.
  auto effective = [&](std::string_view fallback) {
    if (inferred && !inferred->empty()) return *inferred;
    if (legacy_provider && !legacy_provider->empty()) return *legacy_provider;
    return std::string(fallback);
  };
  // Swaps in the caller's own wording only when the refused provider is the inferred one; a
  // provider from the approach or a default is shown unchanged.
  auto shown = [&](const std::string& provider) {
    return inferred && !inferred->empty() && provider == *inferred ? *named : provider;
  };
  if (A::ASR == resolved_approach) {
    const std::string provider = effective(helper::DEFAULT_ASR_PROVIDER);
    if (auto path = ASR_TRANSCRIPT_PROVIDER_REGISTRY.get(provider)) return std::string(*path);
    throw build_configuration_error(
        "model_id",
        "The ASR approach does not offer provider '" + shown(provider) +
            "'. Use a model ID from one of: " + sorted_keys(ASR_TRANSCRIPT_PROVIDER_REGISTRY) + ".",
        kAudio);
  }
  if (A::TRANSCRIPT_FETCH == resolved_approach) {
    const std::string provider = effective(helper::DEFAULT_TRANSCRIPT_FETCH_PROVIDER);
    if (auto path = TRANSCRIPT_FETCH_PROVIDER_REGISTRY.get(provider)) return std::string(*path);
    throw build_configuration_error(
        "model_id",
        "The transcript-fetch approach does not offer provider '" + shown(provider) +
            "'. Use a model ID from one of: " + sorted_keys(TRANSCRIPT_FETCH_PROVIDER_REGISTRY) + ".",
        kAudio);
  }
  if (A::LM_BASED == resolved_approach) {
    // Two ways lead to the Gemini class without a table lookup: the approach says so, or there is
    // no model ID and the options use Gemini keys. A truthy lmrp_config blocks the second way,
    // because such a call wants a converter that takes a request processor.
    if (A::GEMINI == approach_type ||
        (!model_id && _uses_gemini_kwargs_contract(kwargs) && !orva_core::is_truthy(kwargs, LMRP_CONFIG_KEY))) {
      return std::string(GEMINI_CLASS_PATH);
    }
    const std::string provider = effective(helper::DEFAULT_LM_PROVIDER);
    if (auto path = LM_TRANSCRIPT_PROVIDER_REGISTRY.get(provider)) return std::string(*path);
    throw build_configuration_error("model_id",
                                    "The LM-based approach does not offer provider '" + shown(provider) +
                                        "'. Use a model ID from one of: " +
                                        sorted_keys(LM_TRANSCRIPT_PROVIDER_REGISTRY, helper::DEFAULT_LM_PROVIDER) + ".",
                                    kAudio);
  }
  // Reached when the resolved approach is none of the three above. A new canonical approach needs
  // its own branch, or its calls end here.
  throw build_configuration_error("approach_type", "Use one of: lm_based, asr, transcript_fetch.", kAudio);
}

// Spreads a model ID over the options in one of two shapes. An LM-based converter gets it nested
// in lm_invoker_kwargs, together with the credentials; other converters get flat model and
// base_url options. The caller's kwargs are not modified, and the returned preset may differ from
// the one given.
std::pair<std::optional<std::string>, Kwargs> _prepare_audio_transcript_kwargs(const ModelIdArg& model_id,
                                                                               const std::optional<std::string>& preset,
                                                                               const Kwargs& kwargs,
                                                                               std::string_view resolved_approach,
                                                                               const ConverterClass* converter_class) {
  // Parsed in the same scope as the resolution: an empty model ID is a configuration error, not a raw
  // value error.
  const auto record = coerce_in_scope(model_id);
  // The invoker receives the ID as text, exactly as the caller typed it when it was a string. The
  // parsed record is then needed in the LM-based branch only to prove that the ID can be read.
  const auto* given = std::get_if<orva_inference::ModelId>(&model_id);
  const std::string raw = given != nullptr ? given->to_string() : std::get<std::string>(model_id);
  Kwargs prepared = kwargs;
  if (A::LM_BASED == resolved_approach) {
    // With no preset given, "default" is filled in so that the later strategy choice can take the
    // preset route, which is where lm_invoker_kwargs is used. A preset given as an empty string is
    // kept and later counts as none.
    std::optional<std::string> build_preset = preset ? *preset : std::string("default");
    Kwargs invoker;
    // pop takes the mapping out so that the merged one can be put back at the end. A falsy value,
    // such as null, is treated as no options rather than as a wrong type.
    if (auto nested = prepared.pop("lm_invoker_kwargs"); nested && orva_core::is_truthy(*nested)) {
      const auto* json = std::get_if<Json>(&*nested);
      if (json == nullptr || !json->is_object()) {
        throw build_configuration_error("lm_invoker_kwargs", "Pass lm_invoker_kwargs as a mapping of invoker options.",
                                        kAudio);
      }
      invoker = Kwargs::from_json(*json);
    }
    // A value given in both places is taken only when both say the same: the factory never picks one of two.
    if (const auto* named = invoker.find("model_id");
        named != nullptr && orva_core::is_truthy(*named) && *named != orva_core::KwargValue(Json(raw))) {
      throw build_configuration_error("model_id",
                                      "The model ID differs from the model_id of lm_invoker_kwargs: give the model "
                                      "once, in either place.",
                                      kAudio);
    }
    // Set after the conflict check, which would otherwise compare the ID with itself. A nested
    // model_id that is null or empty is replaced here.
    invoker.set("model_id", raw);
    for (std::string_view key : {"api_key", "credentials"}) {
      // Moves the key from the top level to the invoker. A top-level null is dropped, so a nested
      // 'k2' survives; 'k1' at the top with 'k2' nested is refused, and equal values pass. The
      // refusal names the option but not its value, which keeps secrets out of the message.
      if (auto value = prepared.pop(key)) {
        const auto* json = std::get_if<Json>(&*value);
        if (json != nullptr && json->is_null()) continue;
        if (const auto* nested = invoker.find(key);
            nested != nullptr && orva_core::is_truthy(*nested) && !(*nested == *value)) {
          throw build_configuration_error(std::string(key),
                                          "Pass the key once: " + std::string(key) + " and the " + std::string(key) +
                                              " of lm_invoker_kwargs differ.",
                                          kAudio);
        }
        invoker.set_value(std::string(key), std::move(*value));
      }
    }
    for (std::string_view key : {"credentials_path", "project_id", "location"}) {
      // These are popped as well, so they reach the invoker through the nested mapping and are not
      // left behind as top-level options of the converter.
      if (auto value = prepared.pop(key)) invoker.set_value(std::string(key), std::move(*value));
    }
    prepared.set("lm_invoker_kwargs", invoker.to_json());
    return {std::move(build_preset), std::move(prepared)};
  }
  // With no class to ask, or one that takes any keyword, every name is treated as declared.
  auto declares = [&](std::string_view name) {
    if (converter_class == nullptr || orva_core::accepts_any_keyword(converter_class->parameters)) return true;
    return orva_core::declares_keyword(converter_class->parameters, name);
  };
  // A model the caller passed explicitly wins. For openai/whisper-1 the option becomes
  // 'whisper-1', without the provider. Adding it to a class that does not declare it would make
  // the later argument check refuse an option the caller never wrote.
  if (!prepared.contains("model") && !record.name.empty() && declares("model")) prepared.set("model", record.name);
  if (!prepared.contains("base_url") && record.path && !record.path->empty() && declares("base_url")) {
    prepared.set("base_url", *record.path);
  }
  return {preset, std::move(prepared)};
}

// Chooses a strategy when the caller named none. A truthy lmrp_config comes first and discards the
// preset, then a usable preset, then plain arguments. The second value is the preset to build
// from, and is set only together with PRESET.
std::pair<std::string, std::optional<std::string>> _determine_transcript_build_strategy(
    const std::optional<std::string>& preset, std::string_view converter_class_ref, const Kwargs& kwargs) {
  if (orva_core::is_truthy(kwargs, LMRP_CONFIG_KEY)) return {std::string(to_string(S::LMRP)), std::nullopt};
  if (preset && !preset->empty() && !orva_core::is_blank(*preset)) {
    // Loading is needed to learn whether the class has presets, so this step can raise the
    // backend-unavailable error. Here a preset the class cannot use is only a warning; an
    // explicitly requested PRESET strategy is refused by the entry function instead.
    const auto& cls = _resolve_converter_class(std::string(converter_class_ref));
    if (cls.has_from_preset()) return {std::string(to_string(S::PRESET)), preset};
    logger()->warning(
        "Preset '%s' was provided for %s, but from_preset is not implemented. Falling back to kwargs construction.",
        *preset, cls.name);
  }
  return {std::string(to_string(S::KWARGS)), std::nullopt};
}

// ----- the entry

ConverterPtr build_modality_converter(const EnumText& source_modality, const EnumText& target_modality,
                                      const EnumText& task_type, const std::optional<EnumText>& approach_type,
                                      const std::optional<std::string>& preset,
                                      const std::optional<ModelIdArg>& model_id,
                                      const std::optional<EnumText>& strategy_arg, const Kwargs& caller_kwargs) {
  const std::string& source = source_modality.value();
  const std::string& target = target_modality.value();
  const std::string& task = task_type.value();
  const std::string& modality = source;
  const auto& registry = MODALITY_CONVERTER_REGISTRY();

  const TargetTable* target_map = registry.find(source);
  if (target_map == nullptr) {
    throw build_configuration_error("source_modality", "Use one of: " + _enum_values(registry) + ".", modality);
  }
  const TaskTable* task_map = target_map->find(target);
  if (task_map == nullptr) {
    throw build_configuration_error(
        "target_modality", "Converting from " + source + " supports these targets: " + _enum_values(*target_map) + ".",
        modality);
  }
  const ApproachTable* approach_map = task_map->find(task);
  if (approach_map == nullptr) {
    throw build_configuration_error(
        "task_type",
        "Converting " + source + " to " + target + " supports these tasks: " + _enum_values(*task_map) + ".", modality);
  }

  // The strategy stays empty until a branch below settles it, which lets the code tell a caller's
  // choice from a derived one. Both branches leave it set, as the dereference at the end requires.
  std::optional<std::string> strategy;
  if (strategy_arg) strategy = strategy_arg->value();
  std::optional<std::string> build_preset = preset;
  // A working copy: the branches below rewrite it, and the build finally takes it over by move.
  Kwargs kwargs = caller_kwargs;
  const bool is_audio_transcript =
      Modality::AUDIO == source && Modality::TEXT == target && ModalityConverterTask::TRANSCRIPT == task;
  ConverterRef entry;

  if (ModalityConverterTask::AUTO == task) {
    if (approach_type) {
      throw build_configuration_error(
          "approach_type", "Omit approach_type when task_type is AUTO, or choose a specific task.", modality);
    }
    // Dereferenced without a check because every AUTO table in the registry has a nullopt entry. A
    // new AUTO table without one would make this a null dereference.
    entry = *approach_map->find(std::optional<std::string>());
    if (!strategy) strategy = std::string(to_string(helper::determine_build_strategy(preset, kwargs)));
    if (model_id && Modality::IMAGE == source) {
      kwargs = image_kwargs_with_model_id(*model_id, *strategy, strategy_arg.has_value(), kwargs);
    }
    // A preset is kept only for a preset build, so the configuration does not carry one that the
    // chosen strategy ignores.
    if (S::PRESET != *strategy) build_preset.reset();
  } else {
    if (!approach_type) {
      throw build_configuration_error(
          "approach_type", "Choose an approach for the " + task + " task: " + _enum_values(*approach_map) + ".",
          modality);
    }
    const std::string& approach = approach_type->value();
    const ConverterRef* found = approach_map->find(std::optional<std::string>(approach));
    if (found == nullptr) {
      throw build_configuration_error(
          "approach_type", "The " + task + " task supports these approaches: " + _enum_values(*approach_map) + ".",
          modality);
    }
    // The strategy must be known before the model ID is placed, because image_kwargs_with_model_id
    // accepts or refuses the ID according to it.
    if (!is_audio_transcript) {
      entry = *found;
      if (!strategy) strategy = std::string(to_string(helper::determine_build_strategy(preset, kwargs)));
      if (model_id && Modality::IMAGE == source) {
        kwargs = image_kwargs_with_model_id(*model_id, *strategy, strategy_arg.has_value(), kwargs);
      }
    } else {
      // The pair is kept in a named local because the two references below point into it.
      const auto resolved = helper::resolve_transcript_approach(approach);
      const std::string& resolved_approach = resolved.first;
      const std::optional<std::string>& legacy_provider = resolved.second;
      const std::string path =
          _resolve_transcript_converter_class_ref(approach, resolved_approach, legacy_provider, model_id, kwargs);
      entry = path;
      // Cleared first and restored below for a preset build or an open strategy, so explicit
      // KWARGS and LMRP builds carry no preset.
      build_preset.reset();
      // The convenience options of a model ID go only to a class that declares them (the class is loaded
      // here, which the build does next anyway).
      auto prepare = [&] {
        (void)coerce_in_scope(*model_id);  // a model ID that cannot be read is reported before any loading
        // LM-based options are nested in the same way for any class, so none is loaded for them.
        // Otherwise the class is needed to learn whether it declares model and base_url.
        const ConverterClass* cls = A::LM_BASED == resolved_approach ? nullptr : &_resolve_converter_class(entry);
        return _prepare_audio_transcript_kwargs(*model_id, preset, kwargs, resolved_approach, cls);
      };
      // An open strategy is prepared like a preset build, since it may become one. For an LM-based
      // approach with a model ID but no preset, prepare() returns "default", and the choice below
      // then becomes PRESET if the class supports it and there is no lmrp_config.
      if (!strategy || S::PRESET == *strategy) {
        build_preset = preset;
        if (model_id) std::tie(build_preset, kwargs) = prepare();
      } else if (S::KWARGS == *strategy && A::LM_BASED != resolved_approach) {
        if (model_id) kwargs = prepare().second;
      }
      if (!strategy) {
        // Uses the prepared preset and options, not the caller's, so it has to follow the block
        // above. The function returns by value, so assigning build_preset while passing it in is
        // harmless.
        std::tie(strategy, build_preset) = _determine_transcript_build_strategy(build_preset, path, kwargs);
      } else if (S::PRESET == *strategy) {
        const auto& cls = _resolve_converter_class(entry);
        // The caller asked for a preset by name of strategy, so falling back to plain arguments
        // would build something other than what was requested.
        if (!cls.has_from_preset()) {
          const auto label = PROVIDER_BY_CONVERTER_PATH.get(path).value_or("selected");
          throw build_configuration_error("strategy",
                                          "The " + std::string(label) +
                                              " transcriber does not support presets, so use the KWARGS strategy or "
                                              "omit strategy.",
                                          modality);
        }
      }
    }
  }

  const ConverterClass& converter_class = _resolve_converter_class(entry);
  _validate_kwargs_against_init(converter_class, kwargs, *strategy, modality);
  // kwargs is moved from here, so the argument check must come before this line and nothing after
  // it may read the options.
  const auto config = helper::build_config_from_params(*strategy, build_preset, std::move(kwargs), modality);
  return build_through_class(config, converter_class, modality);
}

}  // namespace orva_multimodal::builder
