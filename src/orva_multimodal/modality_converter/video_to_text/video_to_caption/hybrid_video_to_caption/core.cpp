/*
 * Captions a video by handing it to a flow, a coroutine handler looked up by mode name in a
 * lock-protected registry. Construction, whether direct, from keyword arguments or from a preset
 * that ends in the keyword path, checks the audio options and that the components required by the
 * mode are present. Each caption call then fetches the mode's entry again, resolves the video
 * duration into the options and runs the handler inside an error wrapper. Flows reach media
 * processors through one shared context, whose factories build a processor on request and keep it
 * in a common processor store.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "orva_core/class_registry.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

using exceptions::ComponentConfigError;
using media_toolkit::ToolkitPtr;
using orva_core::Json;
using orva_core::Kwargs;
namespace audio = media_toolkit::processor::audio_extraction_processor;

namespace {

// constinit requires constant initialization, so the logger is usable even by code that runs while
// other static objects are still being set up.
constinit orva_core::ModuleLogger module_logger(
    "orva_multimodal.modality_converter.video_to_text.video_to_caption.hybrid_video_to_caption.core");

// Never returns, which is why its callers need no return or else after it.
[[noreturn]] void refuse_requirement(std::string next_step) {
  throw ComponentConfigError({.component = std::string(REGISTRY_NAME),
                              .parameter = "required_components",
                              .next_step = std::move(next_step),
                              .debug_info = CONFIG_DEBUG_INFO()});
}

// The string test comes first because get<std::string>() throws on other JSON types. A non-string
// name therefore ends in the same configuration error as an unknown one, printed through py_str.
void check_requirement_name(const Json& name) {
  if (name.is_string() && ALL_COMPONENTS().contains(name.get<std::string>())) return;
  refuse_requirement("Unknown component " + orva_core::py_str(name) + "; use " + utils::join_with_or(ALL_COMPONENTS()) +
                     ".");
}

// The built-in flows, registered when the registry is first consulted.
void register_builtin_flows(FlowRegistry& registry) {
  // The outer array lists what is required and an inner array is a group in which one member is
  // enough. Here a video captioner alone or an image captioner alone satisfies the mode.
  registry.register_flow(PipelineMode::DIRECT_LM_CAPTION, flow_direct_lm_caption,
                         Json::array({Json::array({COMPONENT_VIDEO_CAPTIONER, COMPONENT_IMAGE_CAPTIONER})}));
  // One group of three, so a transcriber by itself is enough for this mode to pass the component
  // check.
  registry.register_flow(
      PipelineMode::E2E_COMPREHENSIVE, flow_e2e_comprehensive,
      Json::array({Json::array({COMPONENT_VIDEO_CAPTIONER, COMPONENT_IMAGE_CAPTIONER, COMPONENT_TRANSCRIBER})}));
}

// The registry of HybridVideoToCaption itself.
struct HybridFlowRegistry : FlowRegistry {
  HybridFlowRegistry() : FlowRegistry(std::string(HybridVideoToCaption::kClassName)) {}
};
void fill_builtin_flows(HybridFlowRegistry& registry) {
  register_builtin_flows(registry);
}

// The handler is called inside the guarded task, so that a handler failing before its first await is
// guarded too.
orva_core::Task<std::optional<VideoCaptionMetadata>> run_flow(FlowHandler handler, FlowContextPtr ctx, Attachment video,
                                                              Caption caption, Kwargs kwargs) {
  // The parameters are taken by value, so the handler and its arguments live in this coroutine's
  // frame until the awaited flow ends. A handler that is a capturing lambda coroutine needs that,
  // since its body reads captures from the callable.
  co_return co_await handler(std::move(ctx), std::move(video), std::move(caption), std::move(kwargs));
}

// Turns time denormalization off only when the caller named neither key. With no options the
// result is denormalize_time=false; with postprocessors given, the options pass through unchanged
// and the caller's list decides.
Kwargs with_time_default(Kwargs further) {
  if (!further.contains("denormalize_time") && !further.contains("postprocessors")) {
    further.set("denormalize_time", false);
  }
  return further;
}

}  // namespace

Json CONFIG_DEBUG_INFO() {
  return Json{{"stage", "configure"}, {"modality", "video"}};
}

// ---- the registry ----

FlowRegistry::FlowRegistry(const FlowRegistry& parent, std::string class_name) : class_name_(std::move(class_name)) {
  // The parent is locked before its entries are read, which is why they are assigned in the body
  // and not in the initializer list. The result is a snapshot: a flow registered later in either
  // registry does not appear in the other.
  const std::shared_lock lock(parent.mutex_);
  entries_ = parent.entries_;
}

// Adds a flow or replaces the one under the same mode. All requirement checks finish before the
// lock is taken, so a refused call leaves the registry as it was.
void FlowRegistry::register_flow(const ModeKey& mode, FlowHandler handler, Json required_components) {
  // Null and an empty array both mean that the mode needs no components, and are stored as an
  // empty array so that readers can iterate without a null test.
  if (required_components.is_null() || (required_components.is_array() && required_components.empty())) {
    required_components = Json::array();
  }
  // A bare component name or a JSON object is refused here; even a single requirement has to be
  // wrapped in an array.
  if (!required_components.is_array()) {
    refuse_requirement("Use component names, or tuples of component names where any one of them is enough.");
  }
  for (const Json& item : required_components) {
    if (item.is_string()) {
      check_requirement_name(item);
    } else if (item.is_array()) {
      for (const Json& name : item) check_requirement_name(name);
    } else {
      refuse_requirement("Use component names, or tuples of component names where any one of them is enough.");
    }
  }
  // The requirements sit behind a shared pointer to const, so the entry copies given out by at()
  // share one immutable list instead of duplicating the JSON.
  FlowEntry entry{.handler = std::move(handler),
                  .requirements = std::make_shared<const Json>(std::move(required_components))};
  const std::unique_lock lock(mutex_);
  // A linear search over a vector keeps registration order, which keys() exposes. An overwritten
  // mode keeps its old position.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == mode.text(); });
  if (it != entries_.end()) {
    module_logger()->warning("register_flow: mode %r already exists in %s and will be overwritten.", mode.text(),
                             class_name_);
    it->second = std::move(entry);
  } else {
    entries_.emplace_back(mode.text(), std::move(entry));
  }
}

bool FlowRegistry::contains(std::string_view mode) const {
  const std::shared_lock lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == mode; });
}

// Returns a copy because the lock is released on return: a reference could be invalidated by
// another thread that overwrites the entry or makes the vector grow. Throws std::out_of_range for
// an unknown mode.
FlowEntry FlowRegistry::at(std::string_view mode) const {
  const std::shared_lock lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (key == mode) return entry;
  }
  throw std::out_of_range(orva_core::py_repr(mode));
}

// Gives the mode names in the order of first registration, copied under the lock so that callers
// can use them without holding it.
std::vector<std::string> FlowRegistry::keys() const {
  const std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

FlowRegistry& HybridVideoToCaption::flow_registry() {
  return orva_core::process_registry<HybridFlowRegistry, &fill_builtin_flows>();
}

// ---- construction ----

HybridVideoToCaption::HybridVideoToCaption(HybridComponents components, ModeKey pipeline_mode,
                                           Json audio_extractor_config, std::optional<Transforms> transform,
                                           Kwargs further)
    : HybridVideoToCaption(flow_registry(), std::move(components), std::move(pipeline_mode),
                           std::move(audio_extractor_config), std::move(transform), std::move(further)) {}

// Takes the registry explicitly, so a caller can supply its own set of flows. Only its address is
// kept, so the registry must outlive this object.
HybridVideoToCaption::HybridVideoToCaption(FlowRegistry& registry, HybridComponents components, ModeKey pipeline_mode,
                                           Json audio_extractor_config, std::optional<Transforms> transform,
                                           Kwargs further)
    : BaseVideoToCaption(preset_checked<HybridVideoToCaption>(), std::move(transform), std::nullopt,
                         with_time_default(std::move(further))),
      components(std::move(components)),
      registry_(&registry),
      pipeline_mode_(pipeline_mode.text()),
      audio_extractor_config_(std::move(audio_extractor_config)) {
  // The checks are member functions and so read the stored members. Within this body the name
  // components means the constructor parameter, which has already been moved from. A bad audio
  // configuration is reported before a bad mode or missing component.
  _validate_audio_extractor_config();
  _validate_mode_and_components();
}

// Builds the object from loosely typed arguments: known components are fetched by type, and
// whatever is not read here travels on in further to the base class.
std::shared_ptr<HybridVideoToCaption> HybridVideoToCaption::from_kwargs(const Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  HybridComponents components{
      .video_captioner = r.object<BaseVideoToCaption>(COMPONENT_VIDEO_CAPTIONER),
      .image_captioner = r.object<image_to_text::image_to_caption::BaseImageToCaption>(COMPONENT_IMAGE_CAPTIONER),
      .segmenter = r.object<media_toolkit::segmenter::BaseSegmenter>(COMPONENT_SEGMENTER),
      .transcriber = r.object<audio_to_text::BaseAudioToText>(COMPONENT_TRANSCRIBER),
      .keyframe_extractor =
          r.object<media_toolkit::keyframe_extractor::BaseKeyframeExtractor>(COMPONENT_KEYFRAME_EXTRACTOR)};
  // Read as JSON and turned to text below, so a mode of the wrong type is not refused here. The
  // number 5 becomes "5" and then fails the constructor's mode check unless such a mode is
  // registered.
  const Json mode = r.get<Json>("pipeline_mode", Json(to_string(PipelineMode::DIRECT_LM_CAPTION)));
  Json audio_extractor_config = r.get<Json>("audio_extractor_config", nullptr);
  Kwargs further = r.rest();
  r.finish();
  std::optional<Transforms> transform;
  // Popping removes the key from further, so the transforms reach the constructor only through
  // their own parameter. A missing key or a JSON null leaves the optional empty.
  if (const auto value = further.pop("transform")) {
    const auto* json = std::get_if<Json>(&*value);
    if (json == nullptr || !json->is_null()) {
      // Anything other than an object holding VideoTransforms ends with a null list and a
      // TypeError. That includes a plain JSON array, which is not an object pointer.
      const auto* object = std::get_if<orva_core::ObjectPtr>(&*value);
      const auto list = object != nullptr ? std::dynamic_pointer_cast<VideoTransforms>(*object) : nullptr;
      if (list == nullptr) throw orva_core::TypeError("'transform' must be a list of media toolkit components or None");
      transform = list->items;
    }
  }
  return std::make_shared<HybridVideoToCaption>(std::move(components), ModeKey(orva_core::py_str(mode)),
                                                std::move(audio_extractor_config), std::move(transform),
                                                std::move(further));
}

std::shared_ptr<HybridVideoToCaption> HybridVideoToCaption::from_preset(std::optional<PresetName> preset_name,
                                                                        Kwargs options) {
  // A type or value error of the preset's build (an option group that is no mapping, an option its parts or
  // the constructor refuse) is the caller's options at fault; the refused text, redacted, names which.
  auto refused = [](const std::exception& e) {
    return ComponentConfigError(
        {.component = std::string(COMPONENT_NAME),
         .parameter = "preset options",
         .next_step = "Check the options given to the preset: " + utils::redact_text(e.what(), 500),
         .debug_info = CONFIG_DEBUG_INFO()});
  };
  // The guard spans the whole build, from splitting the options to the constructor, so type and
  // value errors from any of these steps are reported as faulty preset options.
  return orva_core::guard(orva_core::on_type_or_value_error(refused), [&] {
    // The preset name has its own parameter; a second one among the options is ambiguous and is
    // refused the way Python refuses a repeated argument.
    if (options.contains("preset_name")) {
      throw orva_core::TypeError("from_preset() got multiple values for argument 'preset_name'");
    }
    // Removes one option group and returns it. Missing and null both give nullopt, an empty dict
    // gives an empty but present group, and a list or string raises a TypeError that the guard
    // converts.
    const auto take_group = [&](std::string_view name) -> std::optional<Kwargs> {
      const auto value = options.pop(name);
      if (!value) return std::nullopt;
      const auto* json = std::get_if<Json>(&*value);
      if (json != nullptr && json->is_null()) return std::nullopt;
      if (json == nullptr || !json->is_object()) {
        throw orva_core::TypeError("from_preset() argument '" + std::string(name) + "' must be a dict or None");
      }
      return Kwargs::from_json(*json);
    };
    // The groups are taken out before the merge below, so what remains in options are plain
    // constructor arguments and no group is passed on twice.
    auto video = take_group("video_captioner_kwargs");
    auto image = take_group("image_captioner_kwargs");
    auto segmenter = take_group("segmenter_kwargs");
    auto transcriber = take_group("transcriber_kwargs");
    auto keyframes = take_group("keyframe_extractor_kwargs");
    Kwargs merged = get_preset_hybrid_video_to_caption(preset_name.value_or(HybridPreset::E2E_LM_ONLY),
                                                       std::move(video), std::move(image), std::move(segmenter),
                                                       std::move(transcriber), std::move(keyframes));
    // Applied after the preset, so the caller's value wins: a pipeline_mode given in options is
    // the one from_kwargs receives, whatever the preset chose.
    for (const auto& [key, value] : options.items()) merged.set_value(key, value);
    return from_kwargs(merged);
  });
}

// Parses the options into a record that is then dropped; no processor is created. Since the
// extractor is built only on demand, this makes bad options fail at construction instead of in the
// middle of a caption call.
void HybridVideoToCaption::_validate_audio_extractor_config() const {
  if (audio_extractor_config_.is_null()) return;
  const auto refuse = [](std::string next_step) {
    return ComponentConfigError({.component = std::string(COMPONENT_NAME),
                                 .parameter = "audio_extractor_config",
                                 .next_step = std::move(next_step),
                                 .debug_info = CONFIG_DEBUG_INFO()});
  };
  std::shared_ptr<audio::GstAudioExtractionConfig> record;
  try {
    record = audio::GstAudioExtractionConfig::model_validate(audio_extractor_config_);
  } catch (const orva_core::ValidationError&) {
    auto error = refuse("Pass a dict of audio extraction options with valid values.");
    // Raising from the current exception keeps the validation failure attached as the cause of the
    // configuration error.
    orva_core::raise_from(error, std::current_exception());
  }
  if (!record->output_format) return;
  // Called only for its exception: the normalized format is discarded, and a refusal becomes an
  // error listing the supported formats.
  try {
    (void)audio::GstAudioExtractionProcessor::_normalize_output_format(*record->output_format);
  } catch (const std::invalid_argument&) {
    auto error =
        refuse("Use output_format " +
               utils::join_with_or(audio::GstAudioExtractionProcessor::SUPPORTED_AUDIO_OUTPUT_FORMATS()) + ".");
    orva_core::raise_from(error, std::current_exception());
  }
}

// Checks the mode first, then its requirements in order, stopping at the first one not met. A
// string item must be present; for a group, one present member is enough. With the comprehensive
// mode and only a transcriber, the group passes; with none of the three, the error names all of
// them.
void HybridVideoToCaption::_validate_mode_and_components() const {
  const FlowRegistry& registry = _flow_registry();
  const auto refuse = [](std::string parameter, std::string next_step) {
    throw ComponentConfigError({.component = std::string(COMPONENT_NAME),
                                .parameter = std::move(parameter),
                                .next_step = std::move(next_step),
                                .debug_info = CONFIG_DEBUG_INFO()});
  };
  if (!registry.contains(pipeline_mode_)) {
    std::vector<std::string> modes = registry.keys();
    // This last entry is a phrase, not a mode name: it tells the reader of the error that custom
    // modes are accepted too.
    modes.emplace_back("a mode registered with register_flow()");
    refuse("pipeline_mode", "Use " + utils::join_with_or(modes) + ".");
  }
  const FlowEntry entry = registry.at(pipeline_mode_);
  for (const Json& item : *entry.requirements) {
    if (item.is_string()) {
      const std::string name = item.get<std::string>();
      if (!components.has(name)) refuse(name, "Pass it when pipeline_mode is " + pipeline_mode_ + ".");
    } else if (item.is_array()) {
      std::vector<std::string> names;
      bool any = false;
      for (const Json& name : item) {
        // register_flow() has already refused names that are not strings; the test keeps the
        // conversion on the next line from throwing.
        if (!name.is_string()) continue;
        names.push_back(name.get<std::string>());
        any = any || components.has(names.back());
      }
      if (!any) refuse(utils::join_with_or(names), "Pass at least one when pipeline_mode is " + pipeline_mode_ + ".");
    }
  }
}

// ---- the flow context and its processors ----

FlowContextPtr HybridVideoToCaption::_get_flow_context() {
  // Concurrent first callers wait for one build and then share its result. If the build throws,
  // the flag stays unset and the next call tries again.
  std::call_once(context_once_, [&] {
    auto ctx = std::make_shared<FlowContext>(_logger(), components, processors_);
    // The factories build nothing until they are called. They capture this, so the context may be
    // used only while this converter is alive.
    ctx->processor_factories.emplace(UTILITY_AUDIO_EXTRACTOR, [this] { return _get_audio_extractor(); });
    ctx->processor_factories.emplace(UTILITY_VIDEO_CLIPPER, [this] { return _get_video_clipper(); });
    ctx->processor_factories.emplace(UTILITY_FRAME_SAMPLER, [this] { return _get_frame_sampler(); });
    // Published only after all factories are in place, so no caller sees a partly filled context.
    flow_context_ = std::move(ctx);
  });
  return flow_context_;
}

// Returns null with a warning when the audio backend cannot be loaded, so whoever asks for the
// extractor has to handle its absence.
ToolkitPtr HybridVideoToCaption::_get_audio_extractor() {
  const auto build = [&]() -> ToolkitPtr {
    std::exception_ptr unavailable;
    try {
      if (audio_extractor_config_.is_null()) return audio::GstAudioExtractionProcessor::create();
      return audio::GstAudioExtractionProcessor::create(audio_extractor_config_);
    } catch (const orva_core::ImportError&) {
      unavailable = std::current_exception();
    } catch (const exceptions::MediaBackendUnavailableError&) {
      unavailable = std::current_exception();
    } catch (const std::system_error&) {
      // These rethrows must stay ahead of the runtime_error handler. std::system_error derives
      // from std::runtime_error, so an operating system failure would otherwise be logged as a
      // missing GStreamer installation and turned into null. Cancellation and invoker errors are
      // likewise passed on to the caller.
      throw;
    } catch (const orva_core::CancelledError&) {
      throw;
    } catch (const orva_inference::BaseInvokerError&) {
      throw;
    } catch (const std::runtime_error&) {
      // Other runtime errors count as an unavailable backend. Exceptions outside the listed types,
      // such as std::logic_error, still propagate.
      unavailable = std::current_exception();
    }
    _logger()->warning(
        "Could not load GstAudioExtractionProcessor (" + orva_core::type_name(unavailable) +
        "). This usually means GStreamer or its GObject introspection bindings are missing. On Debian or Ubuntu "
        "install them with: sudo apt-get install gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 "
        "gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly "
        "gstreamer1.0-libav");
    return nullptr;
  };
  // With store_none off, a null result is not kept, so a later request tries to build the
  // extractor again, for example after the plugins have been installed.
  return processors_->get_or_build(UTILITY_AUDIO_EXTRACTOR, build, /*store_none=*/false);
}

// Unlike the audio extractor, nothing is caught here: a failed build reaches the flow that asked
// for the clipper.
ToolkitPtr HybridVideoToCaption::_get_video_clipper() {
  return processors_->get_or_build(UTILITY_VIDEO_CLIPPER, [] {
    return ToolkitPtr(media_toolkit::processor::video_clip_processor::GstVideoClipProcessor::create());
  });
}

// The store's key carries no frame rate, so target_fps counts only for the call that builds the
// sampler. The context's factory passes no rate and gets the declared default.
ToolkitPtr HybridVideoToCaption::_get_frame_sampler(std::int64_t target_fps) {
  return processors_->get_or_build(UTILITY_FRAME_SAMPLER, [target_fps] {
    // The frames are all the flow reads of the sample: the sound stays out of it.
    return ToolkitPtr(media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create(
        target_fps, Json{{"keep_audio", false}}));
  });
}

// ---- dispatch ----

orva_core::Task<std::optional<VideoCaptionMetadata>> HybridVideoToCaption::_get_captions(Attachment video_attachment,
                                                                                         Caption caption_data,
                                                                                         VideoDuration video_duration,
                                                                                         Kwargs kwargs) {
  // The entry is looked up on every call, so a mode registered anew takes effect on existing
  // converters. The local copy keeps this call on one handler even if the mode is overwritten
  // while it is suspended.
  const FlowEntry entry = _flow_registry().at(pipeline_mode_);
  _logger()->debug("HybridVideoToCaption dispatching to flow: %r", pipeline_mode_);
  FlowContextPtr ctx = _get_flow_context();
  // A flow reads the duration from the start.
  const std::optional<double> duration = co_await video_duration.get();
  Kwargs options;
  // The key is set even when the duration is unknown, as null, so a handler can tell that from a
  // real value without testing for the key.
  options.set("video_duration", duration ? Json(*duration) : Json(nullptr));
  for (const auto& [key, value] : kwargs.items()) {
    // The resolved duration wins over one passed by the caller. With 12.5 resolved and kwargs of
    // video_duration=10 and x=1, the flow gets video_duration=12.5 and x=1.
    if (key != "video_duration") options.set_value(key, value);
  }
  // Only the flow runs inside this wrapper; errors from the mode lookup, the context or the wait
  // for the duration leave this method without passing through it.
  co_return co_await _wrap_unexpected_errors("hybrid video caption", "caption flow", std::nullopt,
                                             run_flow(entry.handler, std::move(ctx), std::move(video_attachment),
                                                      std::move(caption_data), std::move(options)));
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
