/*
 * Holds what the GStreamer processors share: starting the library, choosing encoders, keeping
 * temporary files, and running a pipeline to its end. _init has to run first, because it coerces
 * the config and fills the encoder choices that the later steps read. For each call, the input
 * bytes go into a private folder, an output path is planned beside them, _run_bus_loop plays the
 * pipeline, and the finished file is read back into memory. A shared TempFiles object ties these
 * steps together and deletes the files when its last holder lets go. Pipeline failures pass
 * through one classifier that turns GStreamer's error domains into the toolkit's exceptions.
 */
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>

#include "../../../utils/detail/iso_media.hpp"
#include "../../../utils/detail/mime.hpp"
#include "../../../utils/detail/private_folder.hpp"
#include "../../../utils/detail/video_frame_size.hpp"
#include "gst_callbacks.hpp"
#include "gst_startup.hpp"
#include "input_headers.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/utils/_result_names.hpp"
#include "orva_multimodal/utils/gst_utils.hpp"
#include "paused_seek.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace fs = std::filesystem;
using exceptions::ComponentConfigError;
using exceptions::exception_debug_info;
using exceptions::MediaBackendUnavailableError;
using exceptions::MediaInputInvalidError;
using exceptions::MediaOperationFailedError;
using exceptions::MediaOperationTimeoutError;
using orva_core::Json;

// ---- availability ----

namespace {

// The start of the name of each call's private folder ("$TMPDIR/orva_gst_Ab12Cd").
constexpr std::string_view kPrivateFolderPrefix = "orva_gst_";

// A count and not a flag, so that nested ScopedGstUnavailable objects work: the runtime is
// reported as available again only once the last of them is gone.
std::atomic<int> forced_unavailable{0};

// Asks the linked library for its version, which needs no gst_init, and accepts major version 1
// alone. A mismatch is logged and answered with false, so that the caller decides what to raise.
bool probe_gstreamer() {
  guint major = 0;
  guint minor = 0;
  guint micro = 0;
  guint nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  if (major == 1) return true;
  const orva_core::ImportError error("GStreamer 1.0 is required; the linked library is version " +
                                     std::to_string(major) + "." + std::to_string(minor));
  const Json diagnostic = exceptions::safe_exception_diagnostics(error);
  orva_core::LoggerManager()
      .get_logger(BaseGstreamerProcessor::kModule)
      ->error("GStreamer backend 'gstreamer' could not initialize its Gst bindings (%s: %s).",
              diagnostic.value("error_type", ""), diagnostic.value("original_message", ""));
  return false;
}

// One lock for GStreamer's start-up and the plugin-path set-up, so that setenv races no reader of ours.
std::mutex& startup_mutex() {
  // A function-local static is built on first use, so the lock is ready even for code that runs
  // during static initialisation.
  static std::mutex m;
  return m;
}

std::string env_or(const char* name, const char* fallback) {
  return orva_core::env_value(name).value_or(fallback);
}

}  // namespace

// The probe runs once per process and its answer is kept, so its error is logged at most once. The
// forced count is read on each call, which lets a test switch the answer after the probe has been
// cached.
bool gst_available() {
  static const bool linked_ok = probe_gstreamer();
  return linked_ok && forced_unavailable.load() == 0;
}

// Can be called again at will: the lock lets one caller in at a time, and an initialised library
// is left as it is. Failure is thrown as a plain runtime_error, which _init turns into a backend
// error.
void start_gstreamer() {
  const std::lock_guard lock(startup_mutex());
  // This has to come before gst_init_check, since GStreamer reads the plugin path when it scans
  // for plugins during initialisation.
  if (orva_core::ascii_lower(env_or("ORVA_CONFIGURE_CONDA_GST", "false")) == "true") {
    utils::configure_gst_plugin_path();
  }
  if (gst_is_initialized() == FALSE) {
    orva_core::GErrorPtr error;
    if (gst_init_check(nullptr, nullptr, orva_core::out_ptr(error)) == FALSE) {
      // GLib may leave the error unset, or its message null, hence the fallback text.
      throw std::runtime_error(error && error->message != nullptr ? error->message
                                                                  : "GStreamer could not be initialised");
    }
  }
}

testing::ScopedGstUnavailable::ScopedGstUnavailable() {
  ++forced_unavailable;
}
testing::ScopedGstUnavailable::~ScopedGstUnavailable() {
  --forced_unavailable;
}

// ---- records ----

void GstBaseConfig::read_fields(orva_core::RecordReader& reader, GstBaseConfig& out) {
  // Each current value is passed as the default, so a field absent from the data keeps what the
  // record already holds.
  out.timeout = reader.get("timeout", out.timeout);
  out.audio_passthrough = reader.get("audio_passthrough", out.audio_passthrough);
  out.video_encoder = reader.get("video_encoder", out.video_encoder);
  out.audio_encoder = reader.get("audio_encoder", out.audio_encoder);
}

std::shared_ptr<GstBaseConfig> GstBaseConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data);
  auto record = std::make_shared<GstBaseConfig>();
  read_fields(reader, *record);
  reader.finish();
  return record;
}

// Unset optionals are written as null instead of being dropped, so the dump has the same four keys
// whatever is configured.
Json GstBaseConfig::model_dump() const {
  return Json{{"timeout", timeout ? Json(*timeout) : Json(nullptr)},
              {"audio_passthrough", audio_passthrough},
              {"video_encoder", video_encoder ? Json(*video_encoder) : Json(nullptr)},
              {"audio_encoder", audio_encoder ? Json(*audio_encoder) : Json(nullptr)}};
}

std::shared_ptr<const ProcessorProcessConfig> ProcessorProcessConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data);
  reader.finish();
  return std::shared_ptr<const ProcessorProcessConfig>(new ProcessorProcessConfig());
}

// ---- encoder tables ----

const std::vector<FormatRow> VIDEO_FORMAT_MAP = {
    {"x264enc", "mp4mux", "mp4", "video/mp4"},           {"nvh264enc", "mp4mux", "mp4", "video/mp4"},
    {"vaapih264enc", "mp4mux", "mp4", "video/mp4"},      {"avenc_h264", "mp4mux", "mp4", "video/mp4"},
    {"avenc_mpeg4", "mp4mux", "mp4", "video/mp4"},       {"avenc_mjpeg", "avimux", "avi", "video/avi"},
    {"avenc_prores", "qtmux", "mov", "video/quicktime"},
};

// Row order is the order of preference: automatic selection takes the first row that passes its
// checks. A row whose muxer equals its encoder, as with wavenc, needs no separate muxer element,
// and the checks on muxers and links test for that equality.
const std::vector<FormatRow> AUDIO_FORMAT_MAP = {
    {"lamemp3enc", "id3mux", "mp3", "audio/mpeg"}, {"wavenc", "wavenc", "wav", "audio/x-wav"},
    {"voaacenc", "mp4mux", "m4a", "audio/mp4"},    {"faac", "mp4mux", "m4a", "audio/mp4"},
    {"avenc_aac", "mp4mux", "m4a", "audio/mp4"},   {"fdkaacenc", "mp4mux", "m4a", "audio/mp4"},
    {"avenc_opus", "oggmux", "ogg", "audio/ogg"},
};

// ---- temporary files ----

TempFiles::~TempFiles() {
  // The listed files are removed before the folder that holds them. owner_ keeps the processor
  // alive until this point, so that failures can still reach its logger.
  if (owner_) owner_->_cleanup(paths());
  const std::error_code ec = utils::detail::remove_private_folder(folder_);
  if (ec && owner_) owner_->_log_cleanup_failure(fs::path(folder_).filename().string(), ec);
}

// The folder is made on first use, so a call that never writes a file creates none. If making it
// throws, folder_ stays empty and the next call tries again; once set, it no longer changes, which
// is why a reference may leave the lock.
const std::string& TempFiles::folder() {
  const std::lock_guard lock(mutex_);
  if (folder_.empty()) folder_ = utils::detail::make_private_folder(kPrivateFolderPrefix).string();
  return folder_;
}

void TempFiles::add(std::string path) {
  const std::lock_guard lock(mutex_);
  // A path added twice is kept once, so callers need not track what they have registered.
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
}

// Returns a copy taken under the lock, so the caller can walk it while another thread adds paths.
std::vector<std::string> TempFiles::paths() const {
  const std::lock_guard lock(mutex_);
  return paths_;
}

// ---- construction ----

namespace {

constexpr std::string_view kInstallHint =
    "Install GStreamer 1.x with its base and good plugins, then retry or select another backend.";

Json build_context(std::string_view modality = {}) {
  Json context{{"operation", "media_toolkit.build"}, {"stage", "configure"}};
  if (!modality.empty()) {
    context["modality"] = modality;
    context["source_kind"] = "attachment";
  }
  context["backend"] = GST_BACKEND;
  return context;
}

std::string quote_name(std::string_view text) {
  return orva_core::py_repr(text);
}

}  // namespace

// Only stores the arguments. Coercing the config and choosing encoders can fail and need a started
// GStreamer, so both wait for _init.
BaseGstreamerProcessor::BaseGstreamerProcessor(ConfigArg config, Tracks tracks)
    : config_arg_(std::move(config)), tracks_(tracks) {}

// The order matters: the runtime is checked first, then the base class is set up, which the
// logging below relies on, then GStreamer is started, the config coerced and the encoders picked.
// Encoder selection looks into the plugin registry, so it cannot come before start_gstreamer.
void BaseGstreamerProcessor::_init() {
  // Used for diagnostics only. With both tracks enabled the label is mixed; with neither it falls
  // through to audio.
  const std::string_view label = tracks_.enable_video && tracks_.enable_audio ? "mixed"
                                 : tracks_.enable_video                       ? "video"
                                                                              : "audio";
  if (!gst_available()) {
    const std::runtime_error unavailable("The GStreamer 1.0 runtime is unavailable.");
    throw MediaBackendUnavailableError({.backend = std::string(GST_BACKEND),
                                        .next_step = std::string(kInstallHint),
                                        .debug_info = exception_debug_info(unavailable, build_context(label))});
  }
  MediaToolkit::_init();
  {
    // Reading the environment for the log needs the lock because the plugin-path set-up may write
    // to it. The inner scope releases the lock before start_gstreamer takes the same non-recursive
    // mutex, which would otherwise deadlock.
    const std::lock_guard lock(startup_mutex());
    logger_->info("ORVA_CONFIGURE_CONDA_GST is set to: %s", env_or("ORVA_CONFIGURE_CONDA_GST", "false"));
  }
  try {
    start_gstreamer();
  } catch (const std::exception& e) {
    orva_core::raise_from(
        MediaBackendUnavailableError(
            {.backend = std::string(GST_BACKEND),
             .next_step = "Check the GStreamer installation and plugin path, then retry or select another "
                          "backend.",
             .debug_info = exception_debug_info(e, build_context())}),
        std::current_exception());
  }

  try {
    // Errors of the library's own BaseError family pass through untouched, as they already carry a
    // next step for the user. Of the rest, only those that speak of a bad value or type are
    // reworded as a configuration error.
    config_ = _coerce_config(config_arg_);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::exception& e) {
    if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr &&
        dynamic_cast<const orva_core::TypeError*>(&e) == nullptr) {
      // A failure such as running out of memory says nothing about the config, so it is rethrown
      // with its own type.
      throw;
    }
    orva_core::raise_from(
        ComponentConfigError({.component = "GStreamer processor",
                              .parameter = "config",
                              .next_step = "Check the constructor config fields and value types, then retry.",
                              .debug_info = exception_debug_info(e, build_context())}),
        std::current_exception());
  }
  config_arg_ = {};

  // Both choices are cleared first because _select_audio_encoder reads video_encoder_info_, and a
  // value left from earlier would tie the audio to the wrong muxer.
  video_encoder_info_.reset();
  audio_encoder_info_.reset();
  try {
    // Video goes before audio: in a mixed processor the audio encoder must link into the muxer
    // that came with the chosen video encoder.
    if (tracks_.enable_video) video_encoder_info_.emplace(_select_video_encoder());
    if (tracks_.enable_audio) audio_encoder_info_.emplace(_select_audio_encoder());
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    orva_core::raise_from(
        ComponentConfigError({.component = "GStreamer processor",
                              .parameter = "encoder or output format",
                              .next_step = "Choose a supported output format and compatible encoder, then retry.",
                              .debug_info = exception_debug_info(e, build_context(label))}),
        std::current_exception());
  }
}

// A config can arrive as a ready record or as JSON. The object form is tested first, and an absent
// argument becomes JSON null, so that _coerce_config receives a ConfigArg in each case.
ConfigArg BaseGstreamerProcessor::read_config_arg(orva_core::KwargsReader& reader, const orva_core::Kwargs& kwargs,
                                                  std::string_view name) {
  if (kwargs.is_object(name)) return reader.object<GstBaseConfig>(name);
  return reader.get<Json>(name, nullptr);
}

// Coerces to the base record; a processor whose config has further fields needs its own record
// type here, or those fields would not be read.
std::shared_ptr<GstBaseConfig> BaseGstreamerProcessor::_coerce_config(const ConfigArg& config) const {
  return coerce_config_as<GstBaseConfig>(config);
}

const std::vector<std::string>& BaseGstreamerProcessor::supported_mimetypes() const {
  static const std::vector<std::string> kTypes{"video/*", "audio/*"};
  return kTypes;
}

ToolkitClass BaseGstreamerProcessor::descriptor() {
  return toolkit_class<BaseGstreamerProcessor>(std::string(kClassName), std::string(kModule));
}

// ---- element availability and encoder selection ----

FormatTable BaseGstreamerProcessor::_video_format_map() const {
  return VIDEO_FORMAT_MAP;
}
FormatTable BaseGstreamerProcessor::_audio_format_map() const {
  return AUDIO_FORMAT_MAP;
}

// Looks in the plugin registry without creating the element. A hit shows that a plugin offers the
// name, not that it works on this machine; _is_encoder_runtime_usable tests that. The returned
// reference belongs to the caller, so it is adopted and released here.
bool BaseGstreamerProcessor::_is_element_available(std::string_view name) const {
  const std::string text(name);
  auto feature = orva_core::GstObjectRef<GstPluginFeature>::adopt(
      gst_registry_find_feature(gst_registry_get(), text.c_str(), GST_TYPE_ELEMENT_FACTORY));
  return static_cast<bool>(feature);
}

// Creates the element and takes it to READY, the step in which an element opens its device. A
// hardware encoder whose plugin is installed but whose device or driver is missing fails here
// instead of in the middle of a job.
bool BaseGstreamerProcessor::_is_encoder_runtime_usable(std::string_view encoder_name) const {
  const std::string text(encoder_name);
  auto element = orva_core::GstElementRef::adopt(gst_element_factory_make(text.c_str(), nullptr));
  if (!element) return false;
  const GstStateChangeReturn ready = gst_element_set_state(element.get(), GST_STATE_READY);
  // The element goes back to NULL whatever READY returned, since GStreamer requires that state
  // before the last reference is dropped.
  gst_element_set_state(element.get(), GST_STATE_NULL);
  return ready != GST_STATE_CHANGE_FAILURE;
}

// Candidates are tried in the order given, and an empty string means that none is installed, so
// the caller has to test for it.
std::string BaseGstreamerProcessor::_select_best_element(const std::vector<std::string>& candidates) const {
  for (const auto& name : candidates) {
    if (_is_element_available(name)) return name;
  }
  return {};
}

// Compares the wanted format with the factory's static sink templates, without creating an
// element. A rate of 44100 with 2 channels becomes "audio/x-raw,rate=(int)44100,channels=(int)2";
// absent, zero or negative values are left out and so restrict nothing. An unknown factory or caps
// that do not parse give true: only a proven mismatch rules an encoder out.
bool BaseGstreamerProcessor::_encoder_takes(const std::string& factory_name, std::optional<int> rate,
                                            std::optional<int> channels) {
  const auto factory =
      orva_core::GstObjectRef<GstElementFactory>::adopt(gst_element_factory_find(factory_name.c_str()));
  if (!factory) return true;
  std::string wanted = "audio/x-raw";
  if (rate && *rate > 0) wanted += ",rate=(int)" + std::to_string(*rate);
  if (channels && *channels > 0) wanted += ",channels=(int)" + std::to_string(*channels);
  const orva_core::GstCapsPtr caps(gst_caps_from_string(wanted.c_str()));
  if (!caps) return true;
  // The template list belongs to the factory and must not be freed; the caps made from each
  // template are new references and are released by their holder.
  for (const GList* t = gst_element_factory_get_static_pad_templates(factory.get()); t != nullptr; t = t->next) {
    auto* pad = static_cast<GstStaticPadTemplate*>(t->data);
    if (pad->direction != GST_PAD_SINK) continue;
    const orva_core::GstCapsPtr accepted(gst_static_pad_template_get_caps(pad));
    if (gst_caps_can_intersect(caps.get(), accepted.get()) != FALSE) return true;
  }
  return false;
}

// Keeps the encoder chosen in _init unless it cannot take this channel count. A replacement must
// share its muxer and extension, so that the output's container and file name stay valid. In the
// base table, if voaacenc refused 6 channels, faac, avenc_aac and fdkaacenc would be tried in that
// order, while lamemp3enc is passed over because its muxer differs.
std::string BaseGstreamerProcessor::_audio_encoder_for(std::optional<int> channels) const {
  if (!audio_encoder_info_) return "voaacenc";
  const EncoderFormatInfo& selected = *audio_encoder_info_;
  // An encoder named in the config is never swapped, even when its templates do not accept the
  // channel count.
  const bool pinned = config_ != nullptr && config_->audio_encoder && !config_->audio_encoder->empty();
  if (pinned || !channels || *channels <= 0 || _encoder_takes(selected.encoder, std::nullopt, channels)) {
    return selected.encoder;
  }
  for (const FormatRow& row : _audio_format_map()) {
    if (row.encoder == selected.encoder || row.muxer != selected.muxer || row.extension != selected.extension) continue;
    if (!_is_element_available(row.encoder) || !_encoder_takes(std::string(row.encoder), std::nullopt, channels)) {
      continue;
    }
    // A new encoder has to be checked against the muxer again, since _init tested that link for
    // the original choice only.
    if (row.muxer != row.encoder && !_links_into(row.encoder, row.muxer)) continue;
    return std::string(row.encoder);
  }
  // With no fitting replacement the original choice is returned, so the caller gets an encoder
  // name in every case.
  return selected.encoder;
}

// True when at least one source template of the encoder shares a format with a sink template of
// the muxer. Unlike _encoder_takes, a missing factory gives false, so callers check availability
// first to keep a missing muxer apart from one that does not fit.
bool BaseGstreamerProcessor::_links_into(std::string_view encoder, std::string_view muxer) const {
  using FactoryRef = orva_core::GstObjectRef<GstElementFactory>;
  const auto enc = FactoryRef::adopt(gst_element_factory_find(std::string(encoder).c_str()));
  const auto mux = FactoryRef::adopt(gst_element_factory_find(std::string(muxer).c_str()));
  if (!enc || !mux) return false;
  for (const GList* s = gst_element_factory_get_static_pad_templates(enc.get()); s != nullptr; s = s->next) {
    auto* src = static_cast<GstStaticPadTemplate*>(s->data);
    if (src->direction != GST_PAD_SRC) continue;
    const orva_core::GstCapsPtr src_caps(gst_static_pad_template_get_caps(src));
    for (const GList* k = gst_element_factory_get_static_pad_templates(mux.get()); k != nullptr; k = k->next) {
      auto* sink = static_cast<GstStaticPadTemplate*>(k->data);
      if (sink->direction != GST_PAD_SINK) continue;
      const orva_core::GstCapsPtr sink_caps(gst_static_pad_template_get_caps(sink));
      if (gst_caps_can_intersect(src_caps.get(), sink_caps.get()) != FALSE) return true;
    }
  }
  return false;
}

// Leaves the options at their defaults, so no link target beyond the row's own muxer is set for
// video.
EncoderFormatInfo BaseGstreamerProcessor::_select_video_encoder() {
  return _select_encoder(_video_format_map(), config_->video_encoder, "video");
}

EncoderFormatInfo BaseGstreamerProcessor::_select_audio_encoder() {
  // Audio asks for the row's muxer to be installed, because an audio-only output is written
  // through that muxer.
  SelectOptions options{.check_muxer = true};
  // The audio of an encoded video goes into the video's muxer.
  if (video_encoder_info_) options.link_into = video_encoder_info_->muxer;
  return _select_encoder(_audio_format_map(), config_->audio_encoder, "audio", options);
}

namespace {

EncoderFormatInfo info_of(const FormatRow& row) {
  return EncoderFormatInfo{.encoder = std::string(row.encoder),
                           .muxer = std::string(row.muxer),
                           .extension = std::string(row.extension),
                           .mime = std::string(row.mime)};
}

// The component is added only when a particular plugin is to blame; a search that found nothing
// has none to name.
Json selection_context(std::string_view label, std::optional<std::string> component) {
  Json context{{"operation", "media_toolkit.build"},
               {"stage", "configure"},
               {"modality", label},
               {"source_kind", "attachment"},
               {"backend", GST_BACKEND}};
  if (component) context["component"] = *component;
  return context;
}

// The description is wrapped in an exception that is never thrown: it only supplies the diagnostic
// details, while next_step is the advice shown to the user.
[[noreturn]] void raise_unavailable(std::string next_step, const std::string& description, std::string_view label,
                                    std::optional<std::string> component = std::nullopt) {
  const std::runtime_error cause(description);
  throw MediaBackendUnavailableError(
      {.backend = std::string(GST_BACKEND),
       .next_step = std::move(next_step),
       .debug_info = exception_debug_info(cause, selection_context(label, std::move(component)))});
}

}  // namespace

// Works in two modes. A pinned encoder must match a row and pass the checks, and its failure is
// raised with the exact reason instead of falling back to another. Without a pin, rows are walked
// in table order, each failed check is logged at debug level, and the first row that passes them
// all is returned. Neither mode returns an empty result: finding nothing raises.
EncoderFormatInfo BaseGstreamerProcessor::_select_encoder(FormatTable format_map,
                                                          const std::optional<std::string>& pinned,
                                                          std::string_view label, SelectOptions options) {
  const std::string label_text(label);
  // Where the encoder's output must link: its own muxer (when another element), and the link target.
  auto link_failure = [&](const FormatRow& row) -> std::optional<std::string> {
    // A missing muxer is not counted as a link failure, since _links_into would give false for it
    // and hide the real cause. For audio in a video whose muxer is mp4mux, a lamemp3enc row is
    // tested against id3mux here and against mp4mux in the next check.
    if (row.muxer != row.encoder && _is_element_available(row.muxer) && !_links_into(row.encoder, row.muxer)) {
      return std::string(row.muxer);
    }
    if (options.link_into && *options.link_into != row.encoder && _is_element_available(*options.link_into) &&
        !_links_into(row.encoder, *options.link_into)) {
      return *options.link_into;
    }
    return std::nullopt;
  };

  // An empty name counts as no pin. Otherwise surrounding spaces and letter case are ignored, so "
  // X264Enc " finds the x264enc row.
  if (pinned && !pinned->empty()) {
    const std::string wanted = orva_core::ascii_lower(orva_core::strip(*pinned));
    const FormatRow* row = nullptr;
    for (const auto& r : format_map) {
      if (orva_core::ascii_lower(r.encoder) == wanted) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) {
      // Two mistakes are told apart: a name that no plugin offers leads to advice on installing
      // it, while an installed element without a row is a bad option, because its muxer, extension
      // and MIME type are not known.
      if (!_is_element_available(*pinned)) {
        raise_unavailable("Install the configured " + label_text + " encoder plugin, or select an installed encoder.",
                          "Configured " + label_text + " encoder " + quote_name(*pinned) + " is unavailable.", label,
                          *pinned);
      }
      Json keys = Json::array();
      for (const auto& r : format_map) keys.push_back(r.encoder);
      throw orva_core::OptionValueError("Pinned " + label_text + " encoder " + quote_name(*pinned) +
                                        " has no known format mapping. Available encoders: " + orva_core::py_str(keys));
    }
    // From here on the spelling of the table is used, since GStreamer looks up factory names by
    // exact case.
    const std::string encoder(row->encoder);
    const std::string muxer(row->muxer);
    if (!_is_element_available(encoder)) {
      raise_unavailable(
          "Install the " + label_text + " encoder plugin " + encoder + ", or select an installed encoder.",
          "GStreamer encoder " + quote_name(encoder) + " is unavailable.", label, encoder);
    }
    // The component names both parts, as in "lamemp3enc + id3mux", because the encoder is present
    // and only the pair is incomplete.
    if (options.check_muxer && muxer != encoder && !_is_element_available(muxer)) {
      raise_unavailable(
          "Install muxer " + muxer + " for " + encoder + ", or select another encoder.",
          "GStreamer muxer " + quote_name(muxer) + " for encoder " + quote_name(encoder) + " is unavailable.", label,
          encoder + " + " + muxer);
    }
    if (const auto target = link_failure(*row)) {
      throw orva_core::OptionValueError("Pinned " + label_text + " encoder " + quote_name(encoder) +
                                        " cannot link into muxer " + quote_name(*target) + ".");
    }
    logger_->info("Using pinned %s encoder: %s", label_text, quote_name(encoder));
    return info_of(*row);
  }

  // The registry lookup comes first because it is cheap; only an installed encoder is then created
  // and taken to READY.
  for (const auto& row : format_map) {
    if (!_is_element_available(row.encoder)) continue;
    if (!_is_encoder_runtime_usable(row.encoder)) {
      logger_->debug(
          "Encoder %s is registered but failed the runtime usability check (hardware may be unavailable), "
          "skipping.",
          quote_name(row.encoder));
      continue;
    }
    // Skipping here instead of raising lets a later row win, for instance wavenc, which needs no
    // muxer, when id3mux is missing for lamemp3enc.
    if (options.check_muxer && row.muxer != row.encoder && !_is_element_available(row.muxer)) {
      logger_->debug("Encoder %s available but muxer %s is not, skipping.", quote_name(row.encoder),
                     quote_name(row.muxer));
      continue;
    }
    if (const auto target = link_failure(row)) {
      logger_->debug("Encoder %s cannot link into muxer %s, skipping.", quote_name(row.encoder), quote_name(*target));
      continue;
    }
    logger_->info("Auto-selected %s encoder: %s", label_text, quote_name(row.encoder));
    return info_of(row);
  }

  std::string next_step;
  // Audio advice names the pairs, because an encoder alone is not enough: the base table gives
  // "lamemp3enc + id3mux (.mp3)" but just "wavenc (.wav)" for the row that is its own muxer.
  if (label == "audio") {
    std::string choices;
    for (const auto& row : format_map) {
      if (!choices.empty()) choices += ", ";
      choices += row.muxer == row.encoder ? std::string(row.encoder) + " (." + std::string(row.extension) + ")"
                                          : std::string(row.encoder) + " + " + std::string(row.muxer) + " (." +
                                                std::string(row.extension) + ")";
    }
    next_step =
        "Install one of the supported audio encoder/muxer combinations, or select another backend. "
        "Compatible choices: " +
        choices + ".";
  } else {
    std::string names;
    for (const auto& row : format_map) {
      if (!names.empty()) names += ", ";
      names += row.encoder;
    }
    next_step = "Install a supported " + label_text +
                " encoder and muxer plugin, or select another backend. Checked: " + names + ".";
  }
  raise_unavailable(std::move(next_step), "No usable " + label_text + " encoder and muxer combination was found.",
                    label);
}

// ---- processing flow ----

namespace {

// Walks nested lists depth first, from left to right. rebuild depends on exactly this order to put
// each attachment back in its place.
void collect_attachments(const MediaValue& value, std::vector<Attachment>& out) {
  if (const Attachment* one = value.attachment()) {
    out.push_back(*one);
    return;
  }
  for (const auto& item : value.as_list()) collect_attachments(item, out);
}

// The iterator is taken by reference so that it moves on across the recursive calls. Each
// attachment is moved out once, so the range must hold the attachments of this same value in the
// order of collect_attachments.
MediaValue rebuild(const MediaValue& value, std::vector<Attachment>::iterator& next) {
  if (value.attachment() != nullptr) return MediaValue(std::move(*next++));
  std::vector<MediaValue> items;
  items.reserve(value.as_list().size());
  for (const auto& item : value.as_list()) items.push_back(rebuild(item, next));
  return MediaValue(std::move(items));
}

}  // namespace

// Renames inside a flat copy of the attachments and then rebuilds the same nesting around them.
// Attachments without a filename are passed over and keep their place.
MediaValue with_unique_names(MediaValue value) {
  std::vector<Attachment> attachments;
  collect_attachments(value, attachments);
  // These pointers reach into the elements of attachments, so that vector must not grow or be
  // reordered until the renaming is done.
  std::vector<std::string*> names;
  for (auto& a : attachments) {
    if (a.filename) names.push_back(&*a.filename);
  }
  // When no name had to change, the value is returned as it came and the copies are thrown away.
  if (!utils::make_names_unique(names)) return value;
  auto next = attachments.begin();
  return rebuild(value, next);
}

// The default processes each attachment; the parameter exists for processors that can tell early
// that there is nothing to do.
bool BaseGstreamerProcessor::_should_skip_processing(const Attachment& /*attachment*/) const {
  return false;
}

// The options are not read here: each attachment goes through _process_single, and _process_each
// takes care of walking the input.
orva_core::Task<MediaValue> BaseGstreamerProcessor::_process(MediaValue input, orva_core::Kwargs /*options*/) {
  co_return co_await _process_each(std::move(input),
                                   [this](const Attachment& attachment) { return _process_single(attachment); });
}

namespace {

// Gives JSON kinds their Python names, because the error text that uses them speaks of dict and
// None. Whatever matches no test, null included, is called NoneType.
std::string json_type_name(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "float";
  if (value.is_string()) return "str";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "NoneType";
}

}  // namespace

// For a JSON array and a model called M the text reads "process_config must be a M, dict, or None;
// got list."
void BaseGstreamerProcessor::raise_wrong_process_config(std::string_view model_name, std::string_view got,
                                                        bool wrong_subclass) {
  throw orva_core::TypeError("process_config must be a " + std::string(model_name) + ", dict, or None; got " +
                             std::string(got) + (wrong_subclass ? " (wrong subclass)." : "."));
}

// The two kinds are handled apart: a ValidationError is passed on, so that its own details can
// name the bad field, while a TypeError is replaced whole by the caller's next_step. Both handlers
// hold their own copy of errors, since they run after this function has returned.
std::vector<orva_core::Translation> BaseGstreamerProcessor::process_config_translations(ProcessConfigErrors errors) {
  return {orva_core::on<orva_core::ValidationError>([errors](const orva_core::ValidationError& e) {
            return exceptions::MediaOperationConfigError::from_validation_error(e,
                                                                                {.component = errors.component,
                                                                                 .subject = "process_config options",
                                                                                 .default_parameter = "process_config",
                                                                                 .debug_info = errors.debug_info});
          }),
          orva_core::on<orva_core::TypeError>([errors](const orva_core::TypeError&) {
            return exceptions::MediaOperationConfigError({.component = errors.component,
                                                          .parameter = "process_config",
                                                          .next_step = errors.next_step,
                                                          .debug_info = errors.debug_info});
          })};
}

// Sorts the option into one of three results: empty for an absent or null value, mapping for a
// JSON object, record for a ready config object. Other values raise. A mapping is not validated
// yet; that is left to whoever knows the concrete model.
BaseGstreamerProcessor::ProcessConfigArg BaseGstreamerProcessor::coerce_process_config_base(
    const orva_core::Kwargs& options, std::string_view model_name) {
  const auto* value = options.find("process_config");
  if (value == nullptr) return {};
  if (const auto* json = std::get_if<Json>(value)) {
    if (json->is_null()) return {};
    if (json->is_object()) return {.mapping = *json};
    raise_wrong_process_config(model_name, json_type_name(*json), false);
  }
  if (auto record = options.object<const ProcessorProcessConfig>("process_config")) return {.record = record};
  raise_wrong_process_config(model_name, std::get<orva_core::ObjectPtr>(*value)->class_name(), false);
}

Json video_build_context() {
  return Json{
      {"operation", "media_toolkit.build"}, {"stage", "configure"}, {"modality", "video"}, {"backend", GST_BACKEND}};
}

Json video_process_context(std::string_view stage) {
  return Json{{"operation", "media_toolkit.process"},
              {"stage", stage},
              {"modality", "video"},
              {"source_kind", "attachment"},
              {"backend", GST_BACKEND}};
}

// The name in first serves both as the declared parameter and as the key that is read. An argument
// that was not given comes back as JSON null, and finish runs only after both values have been
// read.
std::pair<Json, ConfigArg> BaseGstreamerProcessor::read_argument_and_config(std::string_view class_name,
                                                                            std::string_view first,
                                                                            const orva_core::Kwargs& kwargs) {
  const std::array<orva_core::Parameter, 2> parameters{
      {{first, orva_core::ParameterKind::positional_or_keyword, true},
       {"config", orva_core::ParameterKind::positional_or_keyword, true}}};
  orva_core::KwargsReader reader(class_name, parameters, kwargs);
  Json argument = reader.get<Json>(first, nullptr);
  ConfigArg config = read_config_arg(reader, kwargs);
  reader.finish();
  return {std::move(argument), std::move(config)};
}

// ---- temporary files ----

namespace {

// Each thread has its own engine, so no lock is needed. Eight digits take 32 of the 64 bits,
// lowest four first: a value ending in 0x2F starts the text with "f2". The result only has to be
// unlikely to repeat; a clash is dealt with where the file is created.
std::string random_hex8() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = engine();
  std::string uid(8, '0');
  for (auto& c : uid) {
    c = kHex[bits & 0xFU];
    bits >>= 4U;
  }
  return uid;
}

// The attachment's extension with a point in front; ".tmp" when absent or not letters and digits only.
std::string safe_extension(const std::optional<std::string>& extension) {
  if (!extension) return ".tmp";
  std::string_view ext = *extension;
  // At most one leading point is dropped, so "mp4" and ".mp4" both give ".mp4". "tar.gz" gives
  // ".tmp" because of its inner point, and so does text with a slash, which would otherwise add a
  // folder to the path.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const bool ok = !ext.empty() && std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return ok ? "." + std::string(ext) : ".tmp";
}

// `text` (which names the file and the cause) as the OS kind of `code`: PermissionError, FileNotFoundError,
// else OSError.
[[noreturn]] void raise_os_error(int code, const std::string& text) {
  if (code == EACCES || code == EPERM || code == EROFS) throw orva_core::PermissionError(text);
  if (code == ENOENT || code == ENOTDIR) throw orva_core::FileNotFoundError(text);
  throw orva_core::OSError(std::error_code(code, std::generic_category()), text);
}

// The temporary storage's own failure (utils::detail::TemporaryStorageError) as its OS kind.
[[noreturn]] void raise_os_error(const std::system_error& error) {
  raise_os_error(error.code().value(), error.what());
}

constexpr int kMaxNameAttempts = 16;

}  // namespace

// Each call gets its own TempFiles, which shares ownership of the processor, so the processor
// outlives the clean-up. This needs a processor that is itself held by a shared_ptr; otherwise
// shared_from_this throws.
TempFilesPtr BaseGstreamerProcessor::make_temp_files() const {
  return std::make_shared<TempFiles>(std::dynamic_pointer_cast<const BaseGstreamerProcessor>(shared_from_this()));
}

// Writes the attachment's bytes to a new file on a worker thread and returns its path with the uid
// in its name. Passing that uid to _plan_output_path gives the output a matching name. The
// parameters are taken by value because the coroutine may still need them after the caller's own
// objects are gone.
orva_core::Task<std::pair<std::string, std::string>> BaseGstreamerProcessor::_write_input_tempfile(
    Attachment attachment, TempFilesPtr files) {
  const std::string extension = safe_extension(attachment.extension);
  co_return co_await _run_blocking(
      files,
      [this, files, extension, data = attachment.data]() {
        // A shortened input is not refused: the patches are handed to the file writer next to the
        // data, and the attachment's own bytes are not edited here.
        const auto patches = utils::detail::cut_short_patches(data.span());
        if (!patches.empty()) {
          logger_->warning("The input is cut short; only the samples it holds whole are read.");
        }
        fs::path folder;
        try {
          folder = files->folder();
        } catch (const utils::detail::TemporaryStorageError& e) {
          raise_os_error(e);
        }
        // The number of tries is bounded so that a name source that keeps repeating itself ends in
        // an error and not in an endless loop.
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
          const std::string uid = _new_temp_uid();
          const std::string name = "gst_in_" + uid + extension;
          const std::string path = (folder / name).string();
          try {
            utils::detail::write_private_file(path, data, patches);
          } catch (const utils::detail::TemporaryStorageError& e) {
            // Only a name already taken is worth another try with a new uid; a full disk or a
            // missing permission would fail again and is raised at once.
            if (e.code().value() == EEXIST) continue;
            raise_os_error(e);
          }
          // Recorded only after the write succeeded. Adding the path earlier would list a name
          // that turned out to belong to an existing file, and the clean-up would then delete that
          // file.
          files->add(path);
          return std::pair{path, uid};
        }
        raise_os_error(EEXIST, "no unused name for the temporary input file was found in " +
                                   std::to_string(kMaxNameAttempts) + " tries");
      },
      orva_core::worker_pool());
}

std::string BaseGstreamerProcessor::_new_temp_uid() const {
  return random_hex8();
}

// Only names the file; the pipeline creates it later. The extension comes without a point, unlike
// the one for the input file: uid "1a2b3c4d" and "mp4" give "gst_out_1a2b3c4d.mp4".
std::string BaseGstreamerProcessor::_plan_output_path(std::string_view uid, std::string_view extension,
                                                      const TempFilesPtr& files) const {
  if (!files) throw std::invalid_argument("An output path is planned inside the call's temporary files.");
  fs::path folder;
  try {
    folder = files->folder();
  } catch (const utils::detail::TemporaryStorageError& e) {
    raise_os_error(e);
  }
  std::string path = (folder / ("gst_out_" + std::string(uid) + "." + std::string(extension))).string();
  // Registered before the file exists, so that a half-written output of a failed pipeline is
  // removed too. _cleanup accepts a path that was never created.
  files->add(path);
  return path;
}

// Opens, reads and finishes the output within one asyncify call. The optional finish callback may
// edit the bytes before they are handed over as SharedBytes. The pipeline must have been stopped
// before this, or the file may still be incomplete.
orva_core::Task<orva_inference::SharedBytes> BaseGstreamerProcessor::_read_output_file(
    std::string path, std::size_t headroom, std::function<void(std::vector<std::uint8_t>&)> finish) const {
  co_return co_await orva_core::asyncify(
      [path = std::move(path), headroom, finish = std::move(finish)]() -> orva_inference::SharedBytes {
        const auto fail = [&path](int code) {
          // Shows the file's name without its folder, next to the system's own text for the code.
          raise_os_error(code, "the temporary output file " + quote_name(fs::path(path).filename().string()) +
                                   " cannot be read: " + std::error_code(code, std::generic_category()).message());
        };
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of child processes. errno is read straight after the open, before another
        // call can change it.
        const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) fail(errno);
        // Read straight into a vector of the file's size (outputs run to hundreds of MiB).
        std::vector<std::uint8_t> bytes;
        try {
          bytes = orva_core::read_open_file(file.get(), headroom);
        } catch (const std::system_error& e) {
          fail(e.code().value());
        }
        if (finish) finish(bytes);
        return orva_inference::SharedBytes(std::move(bytes));
      });
}

// An empty result means that the error has nothing to do with temporary files and the caller
// should handle it in another way.
std::optional<MediaOperationFailedError> BaseGstreamerProcessor::temporary_storage_failure(std::string task,
                                                                                           const std::exception& error,
                                                                                           Json debug_info) {
  // A time-out is an OSError too, but never one of the item's files.
  if (dynamic_cast<const orva_core::OSError*>(&error) == nullptr ||
      dynamic_cast<const orva_core::TimeoutError*>(&error) != nullptr) {
    return std::nullopt;
  }
  return MediaOperationFailedError({.task = std::move(task),
                                    .reason = error.what(),
                                    .next_step = std::string(utils::detail::TEMPORARY_STORAGE_NEXT_STEP),
                                    .debug_info = std::move(debug_info)});
}

// Narrows an error down step by step: it must be a resource error, come from an element, that
// element must be a filesink, and its file must lie in a private folder. The first test that fails
// gives an empty result, so other errors keep their usual classification.
std::optional<std::string> BaseGstreamerProcessor::temporary_output_reason(GstMessage* message, const GError* error,
                                                                           const char* debug) {
  if (message == nullptr || error == nullptr || error->domain != gst_resource_error_quark()) return std::nullopt;
  GstObject* source = GST_MESSAGE_SRC(message);
  if (source == nullptr || !GST_IS_ELEMENT(source)) return std::nullopt;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  const gchar* factory_name = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (factory_name == nullptr || std::string_view(factory_name) != "filesink") return std::nullopt;
  gchar* raw_location = nullptr;
  // g_object_get returns a new copy of the string, which is why it goes straight into a holder
  // that frees it.
  g_object_get(source, "location", &raw_location, nullptr);
  const orva_core::GCharPtr location(raw_location);
  if (!location) return std::nullopt;
  // Only a file of a call's private folder is temporary storage; a sink elsewhere fails as any element does.
  const std::filesystem::path path(location.get());
  // For "/tmp/orva_gst_Ab12Cd/gst_out_1a2b3c4d.mp4" the parent's own name is "orva_gst_Ab12Cd",
  // which carries the prefix.
  if (!path.parent_path().filename().string().starts_with(kPrivateFolderPrefix)) return std::nullopt;
  const std::string name = path.filename().string();
  // The file sink ends its debug text with the operating system's ("...:\nError while writing to file
  // descriptor 5: File too large", "...:\nsystem error: Permission denied"); its message holds the whole
  // path, which is not shown.
  std::string cause;
  if (error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT) {
    cause = std::make_error_code(std::errc::no_space_on_device).message();
  } else if (debug != nullptr) {
    std::string_view last(debug);
    // Keeps the last line of the text and then what follows its last colon and space, so "Error
    // while writing to file descriptor 5: File too large" becomes "File too large". A line without
    // a colon is kept whole.
    if (const auto newline = last.rfind('\n'); newline != std::string_view::npos) last.remove_prefix(newline + 1);
    if (const auto colon = last.rfind(": "); colon != std::string_view::npos) last.remove_prefix(colon + 2);
    cause = std::string(last);
  }
  if (cause.empty()) cause = "the write failed";
  return "the temporary file " + orva_core::py_repr(std::string_view(name)) + " cannot be written: " + cause;
}

// debug_info is a copy, so changing its stage here does not touch the caller's diagnostics, which
// are still needed when the result is empty.
std::optional<MediaOperationFailedError> BaseGstreamerProcessor::temporary_output_error(
    std::string task, GstMessage* message, const GError* error, const char* debug, Json debug_info) {
  auto reason = temporary_output_reason(message, error, debug);
  if (!reason) return std::nullopt;
  debug_info["stage"] = "temporary_output_write";
  return MediaOperationFailedError({.task = std::move(task),
                                    .reason = std::move(*reason),
                                    .next_step = std::string(utils::detail::TEMPORARY_STORAGE_NEXT_STEP),
                                    .debug_info = std::move(debug_info)});
}

// Runs from the TempFiles destructor, so it uses the forms of the filesystem calls that report
// through an error code. One file that cannot be removed is logged and the loop goes on with the
// rest.
void BaseGstreamerProcessor::_cleanup(const std::vector<std::string>& file_paths) const {
  std::vector<std::string> seen;
  for (const auto& path : file_paths) {
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    std::error_code ec;
    // Looks at the entry itself and does not follow a link, so a dangling link is still found and
    // removed, and a link's target is left alone.
    const auto status = fs::symlink_status(path, ec);
    if (!ec && fs::exists(status)) fs::remove(path, ec);
    // A file that is already gone, or was planned but never written, is the wanted end state and
    // is not logged.
    if (ec && ec != std::errc::no_such_file_or_directory) _log_cleanup_failure(fs::path(path).filename().string(), ec);
  }
}

void BaseGstreamerProcessor::_log_cleanup_failure(const std::string& name, const std::error_code& ec) const {
  const std::system_error error(ec);
  const Json diagnostic = exceptions::safe_exception_diagnostics(error);
  if (logger_) {
    logger_->warning("Could not remove GStreamer temporary file %s (%s: %s).", quote_name(name),
                     diagnostic.value("error_type", ""), diagnostic.value("original_message", ""));
  }
}

// Reads only the headers, so an oversized video is refused before any frame is decoded. The reader
// holds its own copy of the path. A frame of 1920 by 1080 at 30 frames per second returns 2073600
// pixels and 30.
SourcePictures BaseGstreamerProcessor::_check_video_frame_size(const std::string& input_path,
                                                               std::int64_t timeout_seconds) {
  const utils::detail::VideoHeader header = read_input_headers(
      timeout_seconds, "video", [input_path] { return utils::detail::read_video_header(input_path); });
  try {
    utils::detail::check_video_frame_size(header);
  } catch (const std::invalid_argument& e) {
    orva_core::raise_from(
        MediaInputInvalidError({.valid_input = "Provide a video whose frames hold at most " +
                                               std::to_string(utils::detail::kMaxImagePixels) + " pixels.",
                                .debug_info = exception_debug_info(e, Json{{"operation", "media_toolkit.process"},
                                                                           {"stage", "validate"},
                                                                           {"modality", "video"},
                                                                           {"source_kind", "attachment"},
                                                                           {"backend", GST_BACKEND}})}),
        std::current_exception());
  }
  // Each side is converted before the multiplication, so a large width and height cannot overflow
  // an integer type.
  return {.pixels = static_cast<double>(header.width) * static_cast<double>(header.height),
          .per_second = header.frame_rate};
}

// ---- the bus wait ----

namespace {

// Seconds as nanoseconds, truncated toward zero; nothing for a value outside the clock's range.
std::optional<gint64> to_nanoseconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double ns = std::trunc(seconds * static_cast<double>(GST_SECOND));
  // The largest gint64 has no exact double and rounds up to 2^63, which no longer fits. The test
  // must therefore use >= and not >, or the cast below would overflow. A value of 1.5 seconds
  // passes as 1500000000.
  if (ns < 0 || ns >= static_cast<double>(std::numeric_limits<gint64>::max())) return std::nullopt;
  return static_cast<gint64>(ns);
}

std::string three_decimals(double value) {
  return fmt::format("{:.3f}", value);
}

}  // namespace

// An override given for this call wins over the config, even when it holds null. Only whole
// numbers above zero are accepted: 30 stays 30, while 0, -5, 2.5, text or a missing value give the
// default with a warning.
std::int64_t BaseGstreamerProcessor::_resolve_pipeline_timeout(const TimeoutOverride& timeout_override) const {
  Json configured =
      timeout_override ? *timeout_override : (config_ && config_->timeout ? Json(*config_->timeout) : Json(nullptr));
  // JSON keeps unsigned and signed numbers apart. An unsigned value above the signed maximum is
  // capped there instead of turning negative.
  if (configured.is_number_unsigned()) {
    const auto v = configured.get<std::uint64_t>();
    if (v > 0)
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(v);
  } else if (configured.is_number_integer() && configured.get<std::int64_t>() > 0) {
    return configured.get<std::int64_t>();
  }
  logger_->warning(
      "Invalid timeout value in GStreamer pipeline GstBaseConfig.timeout (%s); using default of %d seconds.",
      orva_core::py_repr(configured), DEFAULT_TIMEOUT_SECONDS);
  return DEFAULT_TIMEOUT_SECONDS;
}

// Takes the pipeline to NULL and only logs trouble, because it also runs while an exception is on
// its way. An empty result means that stopping took too long, which is different from a refused
// state change; at most one of the two warnings is written.
void BaseGstreamerProcessor::_stop_pipeline(GstElement* pipeline) const noexcept {
  if (pipeline == nullptr) return;
  const std::optional<GstStateChangeReturn> stopped = orva_core::stop_pipeline(pipeline);
  if (!stopped && logger_) {
    // gst_element_get_name returns a copy that the caller must free.
    const orva_core::GCharPtr name(gst_element_get_name(pipeline));
    logger_->warning("GStreamer pipeline %s did not stop in time; it goes on stopping in the background.",
                     quote_name(name ? name.get() : ""));
  }
  if (stopped == GST_STATE_CHANGE_FAILURE && logger_) {
    const orva_core::GCharPtr name(gst_element_get_name(pipeline));
    logger_->warning("Could not stop GStreamer pipeline %s during cleanup (%s: %s).",
                     quote_name(name ? name.get() : ""), "RuntimeError", "the NULL state was refused");
  }
}

// An empty what leaves out the colon as well, so the text stays a plain sentence about the task.
void BaseGstreamerProcessor::_warn_failure(std::string_view what, const std::exception& cause) const {
  if (!logger_) return;
  const Json diagnostic = exceptions::safe_exception_diagnostics(cause);
  logger_->warning("The %s operation failed%s (%s: %s).", std::string(_output_task()),
                   what.empty() ? std::string() : ": " + std::string(what), diagnostic.value("error_type", ""),
                   diagnostic.value("original_message", ""));
}

// Derived from the encoders that were chosen, not from the enabled tracks, so it gives "unknown"
// until _init has picked one.
std::string_view BaseGstreamerProcessor::pipeline_modality() const noexcept {
  if (audio_encoder_info_ && video_encoder_info_) return "mixed";
  if (audio_encoder_info_) return "audio";
  if (video_encoder_info_) return "video";
  return "unknown";
}

// Plays the pipeline until end of stream and returns normally only then; an error, a time-out or a
// stall leaves by exception. With a seek window it first pauses, checks the streams and applies
// the seek, and only then plays. Without one it goes straight to PLAYING. The caller keeps
// ownership of the pipeline, but gets it back stopped.
void BaseGstreamerProcessor::_run_bus_loop(GstElement* pipeline, std::optional<SeekWindow> seek,
                                           TimeoutOverride timeout_override) {
  const std::int64_t timeout = _resolve_pipeline_timeout(timeout_override);
  const std::string_view modality = pipeline_modality();
  const Json context{{"operation", "media_toolkit.process"},
                     {"stage", "process"},
                     {"modality", modality},
                     {"source_kind", "attachment"},
                     {"backend", GST_BACKEND}};
  // Whatever leaves this function (a handled outcome or an unexpected failure), the pipeline ends in NULL,
  // set once.
  bool stopped = false;
  auto stop = [&] {
    if (!stopped) {
      stopped = true;
      _stop_pipeline(pipeline);
    }
  };
  // Covers exits that do not call stop themselves, such as an exception from logging or from
  // building an error. Running during unwinding is allowed because _stop_pipeline is noexcept.
  struct StopOnExit {
    decltype(stop)& stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{stop};

  // described is not thrown; it feeds the log line and the debug details. The warning has to be
  // written before the throw, which moves reason away.
  auto fail = [&](std::string reason, std::string next_step, const std::exception& described) {
    stop();
    _warn_failure(reason, described);
    throw MediaOperationFailedError({.task = std::string(MEDIA_TASK),
                                     .reason = std::move(reason),
                                     .next_step = std::move(next_step),
                                     .debug_info = exception_debug_info(described, context)});
  };

  // One deadline for the whole run, the pause included.
  const GstClockTime limit = gst_callbacks::clock_limit(timeout);
  const auto started = std::chrono::steady_clock::now();
  const auto time_left = [&] {
    const auto spent = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    // Never goes below zero. The clock type is unsigned, so with a limit of 10 seconds and 12
    // spent, a plain subtraction would wrap round to a wait of centuries.
    return spent < limit ? limit - spent : GstClockTime{0};
  };
  // Captured by reference in the lambdas below and filled in once a window is known, so later
  // messages name the window without being told of it.
  std::string seek_suffix;
  const auto time_out = [&] {
    stop();
    const orva_core::TimeoutError described("GStreamer pipeline timed out after " + std::to_string(timeout) +
                                            " seconds.");
    throw MediaOperationTimeoutError(
        {.task = std::string(MEDIA_TASK),
         .reason = "the pipeline did not finish within " + std::to_string(timeout) + " seconds" + seek_suffix,
         .next_step = "Try a shorter media file or increase the configured timeout, then retry.",
         .debug_info = exception_debug_info(described, context)});
  };
  const auto stall = [&](const std::string& what) {
    fail("the pipeline stalled before any media reached its output" + seek_suffix,
         "Check that the media file is complete and playable, then retry.", std::runtime_error(what));
  };
  const std::string no_progress = orva_core::no_progress_for(orva_core::stall_limit());
  if (seek) {
    const auto [start, end] = *seek;
    seek_suffix = " while clipping [" + three_decimals(start) + "s \u2013 " + three_decimals(end) + "s]";
    // The seek is sent while the pipeline is paused, so that playback begins inside the window and
    // nothing from before it reaches the output.
    PausedSeek window(pipeline);
    PauseResult paused = window.pause(limit);
    if (paused.state == GST_STATE_CHANGE_FAILURE && !paused.error) {
      // The state change can fail before its error message has been taken from the bus. Fetching
      // it now, without waiting, gives the user the real cause instead of the general text further
      // down.
      paused.error.reset(
          gst_bus_pop_filtered(orva_core::GstBusRef::adopt(gst_element_get_bus(pipeline)).get(), GST_MESSAGE_ERROR));
    }
    // The checks go from the most telling outcome to the vaguest: a posted error, then the
    // deadline, then a stall, and last a failure with no message at all.
    if (paused.error) {
      orva_core::GErrorPtr error;
      orva_core::GCharPtr debug;
      gst_message_parse_error(paused.error.get(), orva_core::out_ptr(error), orva_core::out_ptr(debug));
      stop();
      _raise_pipeline_error(paused.error.get(), error.get(), debug.get(), modality);
    }
    if (paused.timed_out) time_out();
    // Still settling with no stream announced and nothing moving: decodebin lost the error of a demuxer it
    // was plugging (an unreadable input), and nothing will ever arrive.
    if (paused.stalled && paused.state == GST_STATE_CHANGE_ASYNC && !window.streams_announced()) {
      stall("GStreamer pipeline did not pause: it " + no_progress + " while its streams were looked for.");
    }
    if (paused.state == GST_STATE_CHANGE_FAILURE) {
      fail("the pipeline did not enter a ready state", "Check the GStreamer plugins and pipeline settings, then retry.",
           std::runtime_error("GStreamer reported a failure while moving the pipeline to READY."));
    }
    // A video branch that no stream will ever feed would hold the muxer until the time limit.
    if (window.video_missing() && orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "v_queue"))) {
      stop();
      throw missing_video_track(pipeline, context);
    }
    const auto start_ns = to_nanoseconds(start);
    const auto end_ns = to_nanoseconds(end);
    // A bound that is negative, not finite or too large has no nanosecond value and counts as a
    // rejected range without asking GStreamer. A window from 1.5 to 4 seconds is sent as
    // 1500000000 and 4000000000.
    const bool seek_ok = start_ns && end_ns && window.seek(*start_ns, *end_ns);
    if (!seek_ok) {
      fail("the requested time range could not be selected",
           "Check that the requested time range exists in the media, then retry.",
           std::runtime_error("GStreamer rejected the requested seek range " + three_decimals(start) + "s to " +
                              three_decimals(end) + "s."));
    }
    logger_->debug("Seek applied: [%ss \u2013 %ss]. Starting playback.", three_decimals(start), three_decimals(end));
  }
  // The return value is not examined, since the change may complete later; the outcome is taken
  // from wait_for_end below.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  // A window's pipeline gets nearer the window's end all through its run: one that goes on moving media but
  // reaches no further is stalled too.
  const orva_core::PipelineEnd end =
      orva_core::wait_for_end(pipeline, time_left(), orva_core::stall_limit(),
                              seek ? orva_core::StallRule::headway : orva_core::StallRule::before_preroll);
  // Tested before the message, because a stalled run can end without one and would otherwise be
  // reported as a time-out.
  if (end.stalled) {
    stall(seek ? "GStreamer pipeline came no nearer the end of the window: it " + no_progress + "."
               : "GStreamer pipeline did not preroll: it " + no_progress + ".");
  }
  const orva_core::GstMessagePtr& message = end.message;
  // No message and no stall leaves only one explanation: the deadline has passed.
  if (!message) time_out();
  if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    orva_core::GErrorPtr error;
    orva_core::GCharPtr debug;
    // The parsed error and debug text are copies, and the message is held by end, so they all stay
    // valid after the pipeline has been stopped.
    gst_message_parse_error(message.get(), orva_core::out_ptr(error), orva_core::out_ptr(debug));
    stop();
    _raise_pipeline_error(message.get(), error.get(), debug.get(), modality);
  }
  logger_->debug("Pipeline completed successfully (EOS received).");
  // Stopping makes the file sink close its file, so this has to happen before the caller reads the
  // output.
  stop();
}

// ---- error classification ----

void BaseGstreamerProcessor::_raise_pipeline_error(GstMessage* message, const GError* error, const char* debug,
                                                   std::string_view modality) const {
  // Sorts a bus error by its cause, and the order decides the outcome: a failed write of the
  // output, a failed read of the input, a missing decoder, unreadable media, and then a general
  // failure of the named element. Each branch throws, so the first match wins. The message, the
  // error and the debug text may each be null.
  const std::string error_text = error != nullptr && error->message != nullptr ? error->message : "";
  // Built by hand because no C++ exception was caught here; it lets raise_from attach GStreamer's
  // own text as the cause.
  const auto cause = std::make_exception_ptr(
      std::runtime_error(error_text + ". Debug: " + (debug != nullptr ? std::string(debug) : std::string("None"))));

  std::string failed_element;
  if (message != nullptr && GST_MESSAGE_SRC(message) != nullptr && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
    if (GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)))) {
      // Takes the factory name, such as x264enc, and not the name of the instance in the pipeline,
      // because it is compared with factory names below. An error posted by something other than
      // an element leaves it empty.
      const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      if (name != nullptr) failed_element = name;
    }
  }
  Json context{{"operation", "media_toolkit.process"},
               {"stage", "process"},
               {"modality", modality},
               {"source_kind", "attachment"},
               {"backend", GST_BACKEND}};
  if (!failed_element.empty()) context["component"] = failed_element;
  Json diagnostics = exception_debug_info(cause, context);
  _warn_failure(
      "the media pipeline reported an error" +
          (failed_element.empty() ? std::string() : " from element " + quote_name(failed_element)),
      std::runtime_error(error_text + ". Debug: " + (debug != nullptr ? std::string(debug) : std::string("None"))));

  // Comes first because a filesink that cannot write would otherwise end in the general advice
  // about plugins, although the trouble lies with the storage. diagnostics is copied into the
  // call, as the branches below still need it.
  if (auto storage = temporary_output_error(std::string(_output_task()), message, error, debug, diagnostics)) {
    orva_core::raise_from(std::move(*storage), cause);
  }
  // The pipeline reads the private copy of the input, so a filesrc error speaks of temporary
  // storage and not of the user's media.
  if (failed_element == "filesrc") {
    diagnostics["stage"] = "temporary_input_read";
    orva_core::raise_from(MediaOperationFailedError(
                              {.task = std::string(MEDIA_TASK),
                               .reason = "the temporary input file could not be read by the media pipeline",
                               .next_step = "Check temporary storage permissions and available disk space, then retry.",
                               .debug_info = std::move(diagnostics)}),
                          cause);
  }
  bool missing_codec = false;
  bool invalid_media = false;
  if (error != nullptr) {
    const GQuark domain = gst_stream_error_quark();
    // Kept apart from the codes below: here the file may be fine and installing a decoder helps,
    // whereas those codes say that the bytes themselves could not be read as media.
    missing_codec = g_error_matches(error, domain, GST_STREAM_ERROR_CODEC_NOT_FOUND) != FALSE;
    for (const int code : {GST_STREAM_ERROR_TYPE_NOT_FOUND, GST_STREAM_ERROR_WRONG_TYPE, GST_STREAM_ERROR_DECODE,
                           GST_STREAM_ERROR_DEMUX, GST_STREAM_ERROR_FORMAT}) {
      if (g_error_matches(error, domain, code) != FALSE) {
        invalid_media = true;
        break;
      }
    }
    // decodebin drops the error a pull-mode demuxer posts while it is still being plugged in (under load a
    // truncated WAV's "no valid input" is lost this way); what reaches the bus then is decodebin's own
    // report that no stream produced any data, which says the same of the input.
    if (!invalid_media && failed_element == "decodebin" &&
        g_error_matches(error, domain, GST_STREAM_ERROR_FAILED) != FALSE && debug != nullptr &&
        std::string_view(debug).find("all streams without buffers") != std::string_view::npos) {
      invalid_media = true;
    }
  }
  if (missing_codec) {
    orva_core::raise_from(
        MediaBackendUnavailableError({.backend = std::string(GST_BACKEND),
                                      .next_step = "Install a decoder for this media format or select another backend.",
                                      .debug_info = std::move(diagnostics)}),
        cause);
  }
  // The stage becomes "decode" in the details, so that a bad input can be told from a failure in
  // processing.
  if (invalid_media) {
    diagnostics["stage"] = "decode";
    orva_core::raise_from(
        MediaInputInvalidError(
            {.valid_input = "Provide readable media bytes in a format supported by this operation, then retry.",
             .debug_info = std::move(diagnostics)}),
        cause);
  }
  // An encoder is recognised by comparing the failed factory with the choices made in _init; it
  // changes only the wording of the reason, not the type of the exception.
  const bool is_encoder =
      !failed_element.empty() && ((audio_encoder_info_ && audio_encoder_info_->encoder == failed_element) ||
                                  (video_encoder_info_ && video_encoder_info_->encoder == failed_element));
  const std::string reason =
      is_encoder                ? "the media pipeline reported an error from encoder " + quote_name(failed_element)
      : !failed_element.empty() ? "the media pipeline reported an error from element " + quote_name(failed_element)
                                : std::string("the media pipeline reported an error from an unidentified element");
  orva_core::raise_from(
      MediaOperationFailedError({.task = std::string(MEDIA_TASK),
                                 .reason = reason,
                                 .next_step = "Check the GStreamer plugins and processing options, then retry.",
                                 .debug_info = std::move(diagnostics)}),
      cause);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
