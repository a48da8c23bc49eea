#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "../../../utils/detail/file_head.hpp"
#include "../../../utils/detail/mime.hpp"
#include "../../../utils/detail/transport_stream.hpp"
#include "../../../utils/detail/video_frame_size.hpp"
#include "../backends/demuxer_errors.hpp"
#include "../backends/gst_callbacks.hpp"
#include "../backends/input_headers.hpp"
#include "../backends/parser_gaps.hpp"
#include "../backends/paused_seek.hpp"
#include "../backends/private_sound.hpp"
#include "../backends/stream_origin.hpp"
#include "../backends/transport_key_seek.hpp"
#include "../backends/window_cut.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/text.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
#include "orva_multimodal/utils/_result_names.hpp"
#include "orva_multimodal/utils/error_utils.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "shared_clip_input.hpp"

// A clip window read from JSON: a list (or pair) of exactly two numbers.
template <>
struct orva_core::FieldType<std::pair<double, double>> {
  static std::pair<double, double> read(const Json& value, FieldIssues& issues) {
    if (!value.is_array()) {
      detail::add_issue(issues, "tuple_type", "Input should be a valid tuple", value);
      return {};
    }
    if (value.size() > 2) {
      detail::add_issue(issues, "too_long",
                        "Tuple should have at most 2 items after validation, not " + std::to_string(value.size()),
                        value, Json{{"field_type", "Tuple"}, {"max_length", 2}, {"actual_length", value.size()}});
      return {};
    }
    std::array<double, 2> parts{};
    for (std::size_t i = 0; i < 2; ++i) {
      FieldIssues inner;
      if (i < value.size()) {
        parts[i] = FieldType<double>::read(value[i], inner);
      } else {
        detail::add_issue(inner, "missing", "Field required", value);
      }
      detail::prefix_issues(issues, std::move(inner), Json::array({i}));
    }
    return {parts[0], parts[1]};
  }
};

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

namespace fs = std::filesystem;
using backends::FileTranscodeOptions;
using backends::PausedSeek;
using backends::PauseResult;
using backends::PipelineOutcome;
using backends::TimeoutOverride;
using exceptions::MediaOperationConfigError;
using exceptions::MediaOperationFailedError;
using exceptions::MediaResultOperationError;
using orva_core::Json;

namespace {

constexpr std::string_view kNoneMessage = "Pass a GstVideoClipConfig, a dict, or None.";

Json process_debug_info(std::string_view stage) {
  return backends::video_process_context(stage);
}

Json build_debug_info() {
  return backends::video_build_context();
}

std::string three_decimals(double value) {
  return fmt::format("{:.3f}", value);
}

// The widest lead of a transport stream's sound over its pictures in its bytes that a seek is sent back by; one
// whose sound leads by more is read from its start. And what is added to the lead measured at the file's start.
constexpr double kMostSoundLead = 30.0;
constexpr double kSoundLeadMargin = 0.5;

// Seconds as whole nanoseconds, truncated toward zero (windows are checked to fit).
gint64 to_nanoseconds(double seconds) {
  return static_cast<gint64>(std::trunc(seconds * static_cast<double>(GST_SECOND)));
}

// The file the pipeline's source "src" reads, or "".
std::string input_location(GstElement* pipeline) {
  const auto src = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
  if (!src || g_object_class_find_property(G_OBJECT_GET_CLASS(src.get()), "location") == nullptr) return {};
  gchar* location = nullptr;
  g_object_get(src.get(), "location", &location, nullptr);
  const orva_core::GCharPtr owned(location);
  return owned ? std::string(owned.get()) : std::string();
}

Json windows_json(const std::vector<ClipWindow>& windows) {
  Json out = Json::array();
  for (const auto& [start, end] : windows) out.push_back(Json::array({start, end}));
  return out;
}

// The refusal of a window that starts at or after the end of a video `seconds` long.
MediaResultOperationError past_end_error(double start, double end, double seconds) {
  return MediaResultOperationError::_from_message(
      "The clip window " + three_decimals(start) + "s-" + three_decimals(end) +
          "s starts at or after the end of the video, which is " + three_decimals(seconds) +
          "s long. Choose a window that starts within the video.",
      process_debug_info("result"));
}

// The error of a clip that came out missing or unreadable. When the input's length, read only now, shows why
// (the window starts at or after the end of the video), the message says that and nothing else: the window is
// at fault, not the backend's output.
MediaResultOperationError clip_result_error(std::span<const std::uint8_t> input, double start, double end) {
  const utils::detail::RichMetadata facts = utils::detail::probe_stream_metadata(input);
  if (facts.duration_seconds && start >= *facts.duration_seconds) {
    return past_end_error(start, end, *facts.duration_seconds);
  }
  return MediaResultOperationError({.task = std::string(TASK_NAME), .debug_info = process_debug_info("result")});
}

[[noreturn]] void raise_config_type_error() {
  throw exceptions::ComponentConfigError({.component = std::string(COMPONENT_NAME),
                                          .parameter = "config",
                                          .next_step = std::string(kNoneMessage),
                                          .debug_info = build_debug_info()});
}

}  // namespace

// ---- records ----

// A broken window rule names the window that breaks it, counted from 1, with its times as given: a list of
// several windows otherwise leaves the caller to guess which one is at fault.
const std::vector<ClipWindow>& GstVideoClipProcessConfig::validate_windows(const std::vector<ClipWindow>& windows) {
  if (windows.empty()) throw orva_core::OptionValueError("windows must not be empty");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& [start, end] = windows[i];
    const auto refuse = [&, start = start, end = end](std::string_view rule) {
      throw orva_core::OptionValueError(fmt::format("{} (window {}: start {}, end {})", rule, i + 1, start, end));
    };
    for (const double t : {start, end}) {
      if (!std::isfinite(t) || t < 0) refuse("window timestamps must be finite and nonnegative");
      if (t >= MAX_WINDOW_SECONDS) refuse("window timestamps must be less than 9223372036.854776 seconds");
    }
    if (end <= start) refuse("window end must be > start");
    // Within half a nanosecond, as the pipeline counts: a window given as 6 us is one at any start, the
    // difference of two times of the window rules being off by far less.
    if (end - start < MIN_WINDOW_SECONDS - 0.5e-9) {
      refuse(fmt::format("window must last at least {:.6f} seconds", MIN_WINDOW_SECONDS));
    }
  }
  return windows;
}

const std::optional<std::vector<ClipWindow>>& GstVideoClipConfig::validate_default_windows(
    const std::optional<std::vector<ClipWindow>>& windows) {
  if (windows) (void)GstVideoClipProcessConfig::validate_windows(*windows);
  return windows;
}

std::shared_ptr<GstVideoClipConfig> GstVideoClipConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data, {.forbid_extra = true});
  auto record = std::make_shared<GstVideoClipConfig>();
  read_fields(reader, *record);
  const bool clean = reader.ok();
  record->default_windows = reader.get("default_windows", record->default_windows);
  if (clean && reader.ok()) {
    try {
      (void)validate_default_windows(record->default_windows);
    } catch (const std::invalid_argument& e) {
      reader.add("default_windows", orva_core::value_error(e.what()), data.at("default_windows"));
    }
  }
  reader.finish();
  return record;
}

std::shared_ptr<GstVideoClipConfig> GstVideoClipConfig::create(const Json& fields) {
  try {
    return model_validate(fields);
  } catch (const orva_core::ValidationError& e) {
    orva_core::raise_from(
        exceptions::ComponentConfigError::from_validation_error(e, {.component = std::string(COMPONENT_NAME),
                                                                    .subject = std::string(kClassName) + " options",
                                                                    .default_parameter = "config"}),
        std::current_exception());
  }
}

Json GstVideoClipConfig::model_dump() const {
  Json out = GstBaseConfig::model_dump();
  out["default_windows"] = default_windows ? windows_json(*default_windows) : Json(nullptr);
  return out;
}

GstVideoClipProcessConfig::GstVideoClipProcessConfig(std::vector<ClipWindow> windows,
                                                     std::shared_ptr<SharedClipInput> input)
    : windows_(std::move(windows)), input_(std::move(input)) {
  try {
    (void)validate_windows(windows_);
  } catch (const std::invalid_argument&) {
    (void)create(Json{{"windows", windows_json(windows_)}});  // raises the record's own converted error
    throw;
  }
}

std::shared_ptr<const GstVideoClipProcessConfig> GstVideoClipProcessConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data, {.forbid_extra = true});
  const bool clean = reader.ok();
  auto windows = reader.required<std::vector<ClipWindow>>("windows");
  if (clean && reader.ok()) {
    try {
      (void)validate_windows(windows);
    } catch (const std::invalid_argument& e) {
      reader.add("windows", orva_core::value_error(e.what()), data.at("windows"));
    }
  }
  reader.finish();
  return std::shared_ptr<const GstVideoClipProcessConfig>(new GstVideoClipProcessConfig(Checked{}, std::move(windows)));
}

std::shared_ptr<const GstVideoClipProcessConfig> GstVideoClipProcessConfig::create(const Json& fields) {
  try {
    return model_validate(fields);
  } catch (const orva_core::ValidationError& e) {
    orva_core::raise_from(MediaOperationConfigError::from_validation_error(e, {.component = std::string(COMPONENT_NAME),
                                                                               .subject = "process_config options",
                                                                               .default_parameter = "process_config"}),
                          std::current_exception());
  }
}

Json GstVideoClipProcessConfig::model_dump() const {
  return Json{{"windows", windows_json(windows_)}};
}

// ---- construction ----

GstVideoClipProcessor::GstVideoClipProcessor(Json windows, ConfigArg config)
    : BaseGstreamerProcessor(config), windows_arg_(std::move(windows)), config_arg_(std::move(config)) {}

std::shared_ptr<GstVideoClipProcessor> GstVideoClipProcessor::create(Json windows, ConfigArg config) {
  return MediaToolkit::create<GstVideoClipProcessor>(std::move(windows), std::move(config));
}

std::shared_ptr<GstVideoClipProcessor> GstVideoClipProcessor::create(const std::vector<ClipWindow>& windows,
                                                                     ConfigArg config) {
  return create(windows_json(windows), std::move(config));
}

ToolkitPtr GstVideoClipProcessor::from_kwargs(const orva_core::Kwargs& kwargs) {
  auto [windows, config] = read_argument_and_config(kClassName, "windows", kwargs);
  return create(std::move(windows), std::move(config));
}

ToolkitClass GstVideoClipProcessor::descriptor() {
  return backend_descriptor<GstVideoClipProcessor, VideoClipProcessor>();
}

void GstVideoClipProcessor::_init() {
  // The kind of `config`, then a mapping's fields, are checked before GStreamer is touched.
  if (const auto* values = std::get_if<Json>(&config_arg_); values != nullptr && !values->is_null()) {
    if (!values->is_object()) raise_config_type_error();
    validated_config_ = GstVideoClipConfig::create(*values);
  } else if (const auto* record = std::get_if<std::shared_ptr<GstBaseConfig>>(&config_arg_);
             record != nullptr && *record && !std::dynamic_pointer_cast<GstVideoClipConfig>(*record)) {
    raise_config_type_error();
  }
  BaseGstreamerProcessor::_init();
  auto record = std::static_pointer_cast<GstVideoClipConfig>(BaseGstreamerProcessor::config());
  if (!windows_arg_.is_null()) {
    // The older argument wins over the record's windows; the caller's record stays as it was.
    Json fields = record->model_dump();
    fields["default_windows"] = windows_arg_;
    record = GstVideoClipConfig::create(fields);
  }
  config_.store(std::move(record));
  config_arg_ = {};
  windows_arg_ = nullptr;
  validated_config_.reset();
}

std::shared_ptr<GstBaseConfig> GstVideoClipProcessor::_coerce_config(const ConfigArg& config) const {
  return coerce_backend_record(config, validated_config_);  // _init has refused any other record
}

void GstVideoClipProcessor::set_windows(std::optional<std::vector<ClipWindow>> windows) {
  Json fields = config_.load()->model_dump();
  fields["default_windows"] = windows ? windows_json(*windows) : Json(nullptr);
  config_.store(GstVideoClipConfig::create(fields));
}

std::vector<ClipWindow> GstVideoClipProcessor::_resolve_windows(const orva_core::Kwargs& options) const {
  const auto given = _checked_process_config<GstVideoClipProcessConfig>(
      options,
      {.component = std::string(COMPONENT_NAME), .next_step = "Pass a GstVideoClipProcessConfig, a dict, or None."});
  if (given) return given->windows();
  if (const auto record = config_.load(); record->default_windows) return *record->default_windows;
  throw MediaOperationConfigError(
      {.component = std::string(COMPONENT_NAME),
       .parameter = "windows",
       .next_step = "Pass process_config.windows or set config.default_windows before processing."});
}

// ---- flow ----

orva_core::Task<MediaValue> GstVideoClipProcessor::_process(MediaValue input, orva_core::Kwargs options) {
  for (const auto& name : options.keys()) {
    if (name != "process_config") {
      throw orva_core::TypeError("_process() got an unexpected keyword argument '" + name + "'");
    }
  }
  // Resolved once, before the first suspension: a set_windows made while this call runs does not change it.
  std::vector<ClipWindow> windows = _resolve_windows(options);
  const auto given = _checked_process_config<GstVideoClipProcessConfig>(options, {});
  std::shared_ptr<SharedClipInput> copy = given ? given->input() : nullptr;
  co_return co_await _process_each(std::move(input),
                                   [this, windows = std::move(windows), copy = std::move(copy)](const Attachment& a) {
                                     return _process_single(a, windows, copy);
                                   });
}

bool GstVideoClipProcessor::_should_skip_processing(const Attachment& attachment) const {
  if (!attachment.mime_type || attachment.mime_type->empty()) {
    throw exceptions::MediaInputInvalidError(
        {.valid_input = "Provide a video attachment with an established MIME type.",
         .debug_info = process_debug_info("validate")});
  }
  const std::string mime = utils::detail::mime_base(*attachment.mime_type);
  if (!utils::detail::is_mime_type(mime)) {
    throw exceptions::MediaInputInvalidError({.valid_input = "Provide an attachment with a valid media MIME type.",
                                              .debug_info = process_debug_info("validate")});
  }
  if (mime.rfind("video/", 0) != 0) {
    throw exceptions::MediaInputUnsupportedError({.mime_type = *attachment.mime_type,
                                                  .supported_mime_types = supported_mimetypes(),
                                                  .debug_info = process_debug_info("validate")});
  }
  return false;
}

orva_core::Task<MediaValue> GstVideoClipProcessor::_process_single(Attachment attachment) {
  co_return co_await _process_single(std::move(attachment), _resolve_windows({}));
}

orva_core::Task<MediaValue> GstVideoClipProcessor::_process_single(Attachment attachment,
                                                                   std::vector<ClipWindow> windows,
                                                                   std::shared_ptr<SharedClipInput> input) {
  (void)GstVideoClipProcessConfig(windows);  // checked again, as a direct caller's list may be anything
  // One window's clip, reading `shared`'s input (none: the input written for this window alone). A lambda of
  // this member, so that it reaches the processor's members while the call's shared input stays out of the class.
  const auto clip_of = [this](Attachment attachment, double start, double end,
                              SharedClipInput* shared) -> orva_core::Task<Attachment> {
    if (!attachment.data.has_value() || attachment.data.empty()) {
      throw exceptions::MediaInputInvalidError(
          {.valid_input = "Provide nonempty media bytes.", .debug_info = process_debug_info("validate")});
    }
    const std::shared_ptr<GstVideoClipConfig> record = config_.load();
    const ClipRunSettings settings{.timeout = record->timeout, .audio_passthrough = record->audio_passthrough};
    co_return co_await _run_item(
        [&](TempFilesPtr files) -> orva_core::Task<Attachment> {
          // The clip's name and metadata are settled before any file or pipeline exists: a source without a name
          // is a "video", absent metadata an empty mapping; metadata that is no mapping is an unexpected failure.
          if (!attachment.metadata.is_null() && !attachment.metadata.is_object()) {
            throw orva_core::TypeError("The attachment's metadata is not a mapping.");
          }
          Json metadata = attachment.metadata.is_null() ? Json::object() : attachment.metadata;
          metadata["start_time"] = start;
          metadata["end_time"] = end;
          // The source's name as text any JSON writer takes: ill-formed UTF-8 parts read U+FFFD.
          metadata["source_filename"] =
              attachment.filename ? Json(orva_core::utf8::to_valid(*attachment.filename)) : Json(nullptr);
          const std::string stem = utils::source_stem(attachment.filename);

          std::pair<std::string, std::string> input;
          if (shared != nullptr) {
            std::string from;
            {
              const auto held = co_await shared->lock_.lock();
              if (shared->path_.empty()) {
                if (!shared->files_) shared->files_ = make_temp_files();
                shared->path_ = (co_await _write_input_tempfile(attachment, shared->files_)).first;
                shared->source_ = attachment.data;
              }
              // Another video's copy is not read: this window writes its own below.
              if (shared->source_.data() == attachment.data.data() &&
                  shared->source_.size() == attachment.data.size()) {
                from = shared->path_;
              }
            }
            if (!from.empty()) {
              input = co_await _run_blocking(
                  files,
                  [this, files, from = std::move(from)]() -> std::pair<std::string, std::string> {
                    // A link in this window's folder, under a name of its own: the window's files are removed
                    // with it, and its pipeline holds them as for a written input.
                    try {
                      const fs::path folder = files->folder();
                      for (int attempt = 0; attempt < 8; ++attempt) {
                        const std::string uid = _new_temp_uid();
                        const std::string path =
                            (folder / ("gst_in_" + uid + fs::path(from).extension().string())).string();
                        if (::link(from.c_str(), path.c_str()) == 0) {
                          files->add(path);
                          return {path, uid};
                        }
                        if (errno != EEXIST) break;
                      }
                    } catch (const std::exception&) {
                      // The folder could not be made: the write below says why.
                    }
                    return {};
                  },
                  orva_core::worker_pool());
            }
          }
          if (input.first.empty()) input = co_await _write_input_tempfile(attachment, files);
          const auto& [input_path, uid] = input;
          // Planned under the container's own extension, so the files to remove always include the one written.
          const auto& video = video_encoder_info();
          const std::string planned = _plan_output_path(uid, video ? std::string_view(video->extension) : "mp4", files);
          const std::string output_path = co_await backends::explaining_missing_pictures(
              attachment.data, _execute_pipeline(input_path, planned, files, ClipWindow{start, end}, settings),
              process_debug_info("process"));
          orva_inference::SharedBytes bytes;
          std::exception_ptr missing;
          if (!output_path.empty()) {
            files->add(output_path);
            try {
              // Read whole: a read error is an exception here, where a mapped page's would reach whoever reads
              // the clip later (libmagic, an upload, the host) as SIGBUS.
              bytes = co_await _read_output_file(output_path);
            } catch (const orva_core::FileNotFoundError&) {
              missing = std::current_exception();
            }
          }
          std::optional<Attachment> clip;
          if (!bytes.empty()) {
            std::string filename = utils::result_name("clip_" + three_decimals(start) + "_" + three_decimals(end) + "_",
                                                      stem, fs::path(output_path).extension().string());
            // The clip's header (every track, and a video track) and its type (libmagic): short blocking work off
            // the event loop. A file that names itself video but holds no playable video is no clip.
            clip =
                co_await orva_core::asyncify([bytes = std::move(bytes), filename = std::move(filename),
                                              metadata = std::move(metadata)]() mutable -> std::optional<Attachment> {
                  if (!backends::result_header_parses(bytes.span(), backends::ResultTrack::video)) return std::nullopt;
                  Attachment out = Attachment::from_bytes(std::move(bytes), std::move(filename), std::move(metadata));
                  if (!out.mime_type || out.mime_type->rfind("video/", 0) != 0) return std::nullopt;
                  return out;
                });
          }
          if (!clip) {
            MediaResultOperationError error = co_await orva_core::asyncify(
                [input = attachment.data, start, end] { return clip_result_error(input.span(), start, end); });
            if (missing) orva_core::raise_from(std::move(error), missing);
            throw error;
          }
          co_return std::move(*clip);
        },
        _unexpected_error);
  };
  std::vector<MediaValue> clips;
  clips.reserve(windows.size());
  // Several windows read one private copy of the input: an hour-long video cut in hundreds of windows is
  // written once, not once a window (nor once a call, for a caller that cuts it a window at a call with one
  // SharedClipInput).
  std::shared_ptr<SharedClipInput> shared = std::move(input);
  if (shared == nullptr && windows.size() > 1) shared = std::make_shared<SharedClipInput>();
  for (const auto& [start, end] : windows) {
    clips.emplace_back(co_await clip_of(attachment, start, end, shared.get()));
  }
  if (clips.size() == 1) co_return std::move(clips.front());
  co_return MediaValue(std::move(clips));
}

orva_core::Task<Attachment> GstVideoClipProcessor::_process_window(Attachment attachment, double start, double end) {
  const MediaValue clip = co_await _process_single(std::move(attachment), std::vector<ClipWindow>{{start, end}});
  co_return clip.as_attachment();
}

orva_core::Task<PipelineOutcome> GstVideoClipProcessor::_execute_pipeline(std::string input_path,
                                                                          std::string output_path, TempFilesPtr files,
                                                                          orva_core::Kwargs per_call) {
  const auto windows = _resolve_windows(per_call);
  const auto record = config_.load();
  std::string written = co_await _execute_pipeline(
      std::move(input_path), std::move(output_path), std::move(files), windows.front(),
      ClipRunSettings{.timeout = record->timeout, .audio_passthrough = record->audio_passthrough});
  co_return PipelineOutcome{std::move(written), false};
}

orva_core::Task<std::string> GstVideoClipProcessor::_execute_pipeline(std::string input_path, std::string output_path,
                                                                      TempFilesPtr files, ClipWindow window,
                                                                      ClipRunSettings settings) {
  co_return co_await _run_blocking(std::move(files), [this, input_path = std::move(input_path),
                                                      output_path = std::move(output_path), window, settings] {
    return _run_pipeline_sync(input_path, output_path, window.first, window.second, settings);
  });
}

// ---- pipeline ----

std::string GstVideoClipProcessor::_run_pipeline_sync(const std::string& input_path, const std::string& output_path,
                                                      double start, double end, ClipRunSettings settings) {
  const backends::SourcePictures source = _check_video_frame_size(
      input_path, _resolve_pipeline_timeout(settings.timeout ? Json(*settings.timeout) : Json(nullptr)));
  const FileTranscodeOptions options{.name = "video_clip",
                                     .preserve_fps = true,
                                     .seek = backends::SeekWindow{start, end},
                                     .video_mode = "encode",
                                     .audio_mode = settings.audio_passthrough ? "passthrough" : "reencode",
                                     .source_pictures = source};
  return _run_file_transcode(input_path, output_path, options,
                             settings.timeout ? Json(*settings.timeout) : Json(nullptr))
      .output_path;
}

GstElement* GstVideoClipProcessor::_create_clip_element(const char* factory_name, const char* instance_name) {
  GstElement* element = gst_element_factory_make(factory_name, instance_name);
  if (element == nullptr) {
    throw exceptions::MediaBackendUnavailableError({.backend = std::string("GStreamer ") + factory_name + " element",
                                                    .debug_info = process_debug_info("process")});
  }
  return element;
}

PipelineOutcome GstVideoClipProcessor::_run_file_transcode(const std::string& input_path,
                                                           const std::string& output_path,
                                                           const std::optional<FileTranscodeOptions>& options,
                                                           TimeoutOverride timeout_override) {
  const FileTranscodeOptions opts = options.value_or(FileTranscodeOptions{});
  if (opts.video_mode != "encode") {
    return BaseGstreamerProcessor::_run_file_transcode(input_path, output_path, options, std::move(timeout_override));
  }
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new(opts.name.c_str()));
  if (!pipeline) {
    throw exceptions::MediaBackendUnavailableError(
        {.backend = "GStreamer pipeline", .debug_info = process_debug_info("process")});
  }
  GstBin* bin = GST_BIN(pipeline.get());
  std::string written = output_path;
  try {
    // The three required elements, each checked as it is made; the pipeline owns them once added.
    auto src = orva_core::GstElementRef::adopt(_create_clip_element("filesrc", "src"));
    g_object_set(src.get(), "location", input_path.c_str(), nullptr);
    auto dbin = orva_core::GstElementRef::adopt(_create_clip_element("decodebin", "dbin"));
    auto sink = orva_core::GstElementRef::adopt(_create_clip_element("filesink", "sink"));
    auto [mux, path] = _make_muxer_and_output_path(output_path);
    written = std::move(path);
    g_object_set(sink.get(), "location", written.c_str(), nullptr);
    gst_bin_add(bin, mux.get());
    GstElement* v_head =
        _build_video_branch(pipeline.get(), mux.get(), input_path, _resolve_pipeline_timeout(timeout_override),
                            opts.preserve_fps, opts.target_fps, opts.seek, opts.source_pictures);
    gst_bin_add_many(bin, src.get(), dbin.get(), sink.get(), nullptr);
    gst_element_link(src.get(), dbin.get());
    gst_element_link(mux.get(), sink.get());
    backends::keep_demuxer_errors(dbin.get());
    backends::hold_gaps_until_first_frame(dbin.get());
    backends::expose_private_sound(dbin.get());
    backends::note_undecodable_pictures(dbin.get());
    backends::apply_video_decode_plan(dbin.get(), backends::current_video_decode_plan(), logger_);
    // The recipe's wiring and the frame bound; the clip's own bus loop runs the seek.
    const auto state = _run_recipe(dbin.get(), pipeline.get(), mux.get(), v_head, sink.get(), opts,
                                   std::move(timeout_override), process_debug_info("process"));
    // The clip keeps the sound its input had: audio that reached no branch fails the clip.
    if (state->audio_seen.load() && !state->audio_written.load()) {
      throw _clip_pipeline_failure("the input's audio could not be written to the clip", "pipeline");
    }
  } catch (...) {
    _stop_clip_pipeline(pipeline.get(), true);
    // A container other than MP4 writes beside the requested path: nothing is left there either.
    if (written != output_path) {
      std::error_code ignored;
      fs::remove(written, ignored);
    }
    throw;
  }
  _stop_clip_pipeline(pipeline.get(), false);
  return {written, false};
}

void GstVideoClipProcessor::_run_bus_loop(GstElement* pipeline, std::optional<backends::SeekWindow> seek,
                                          TimeoutOverride timeout_override) {
  const std::int64_t timeout = _resolve_pipeline_timeout(timeout_override);
  std::optional<PausedSeek> window;
  std::shared_ptr<backends::WindowCut> cut;
  std::shared_ptr<const backends::StreamOrigin> origin;
  const std::string path = input_location(pipeline);
  bool transport_stream = false;
  backends::PacketClock clock;
  bool by_clusters = false;
  std::optional<backends::TransportKeySeek> key_seek;  // an H.264 transport stream's, when it is seeked
  gint64 sound_back = 0;  // how much earlier than its window a transport stream seeked without a key picture is sent
  bool flv = false;
  if (seek) {
    // Armed while the pipeline is still NULL. A file whose demuxer cannot seek to the window is read from its
    // start and cut in the pipeline, without a seek.
    bool from_start = false;
    std::optional<gint64> stated_length;
    const auto read_headers = [path, start = seek->first] {
      const bool stream = backends::is_transport_stream(path);
      bool sound_time_damaged = false;
      backends::PacketClock clock = stream ? backends::packet_clock(path, &sound_time_damaged) : nullptr;
      // A transport stream's first bytes, read once for the choice of seeking and the search of its key picture.
      const utils::detail::FileHead head =
          stream ? utils::detail::open_file_head(path, utils::detail::kKeyPicturesHeadBytes)
                 : utils::detail::FileHead{};
      bool without_index = backends::seeks_without_index(path, to_nanoseconds(start), clock, head.bytes);
      std::optional<backends::TransportKeySeek> key =
          stream && !without_index ? backends::TransportKeySeek::find(head, to_nanoseconds(start)) : std::nullopt;
      // The seek of a transport stream lands before the sound of the window's start: the key picture's seek is sent
      // back to it where it can be found (a stream whose sound lies further ahead of its key picture than is read
      // back is read from its start), and a seek without one is sent back by as far as the sound leads its pictures
      // at the file's start, beyond what it reaches back itself (a stream whose sound leads by more than
      // kMostSoundLead is read from its start).
      if (key && key->reads_from_start()) {
        without_index = true;
        key.reset();
      }
      // A sound packet whose time was damaged early lies, for tsdemux's own seek, before the first picture it
      // seeks to, and is dropped: the window lost its sound (0.4-0.7 s of 2 s). Read from the start, the packet
      // reaches StreamOrigin, which places it after the sound before it.
      if (stream && !without_index && !key && sound_time_damaged) without_index = true;
      gint64 sound_back = 0;
      if (stream && !without_index && !key) {
        const double lead = backends::transport_sound_lead(head.bytes);
        if (lead > kMostSoundLead) {
          without_index = true;
        } else if (lead > backends::kTransportSeekReach) {
          sound_back = to_nanoseconds(lead + kSoundLeadMargin);
        }
      }
      return std::tuple{std::move(clock),
                        stream,
                        !stream && utils::detail::read_flv_start(path).flv,
                        without_index,
                        backends::stated_length_ns(path),
                        backends::seeks_by_clusters(path),
                        std::move(key),
                        sound_back};
    };
    std::tie(clock, transport_stream, flv, from_start, stated_length, by_clusters, key_seek, sound_back) =
        backends::read_input_headers(timeout, "video", read_headers);
    // A Matroska file's Duration is a claim its streams may not bear out, either way: its end is where its streams
    // end. matroskademux ends every seek at that Duration, so a window that ends past it is read from the file's
    // start.
    if (by_clusters && stated_length) {
      if (*stated_length < to_nanoseconds(seek->second) + backends::kClusterSeekMargin) from_start = true;
      stated_length.reset();
    }
    // An FLV file is counted from its earliest first time too: ffmpeg's writer starts the pictures' decoding at 0, and
    // the sound's priming and the first picture shown tens of milliseconds later.
    if (transport_stream || flv) {
      origin = backends::StreamOrigin::attach(pipeline, logger_, /*from_zero=*/false, clock);
    }
    window.emplace(pipeline, !from_start);
    const auto dbin = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "dbin"));
    if (dbin) {
      cut = backends::WindowCut::attach(dbin.get(), to_nanoseconds(seek->first), to_nanoseconds(seek->second),
                                        from_start, logger_);
      if (transport_stream || flv) cut->count_from_origin();
      if (stated_length) cut->end_at(*stated_length);
    }
  }
  // One deadline for the whole run, the pause included.
  const GstClockTime limit = backends::gst_callbacks::clock_limit(timeout);
  const auto started = std::chrono::steady_clock::now();
  const auto time_left = [&] {
    const auto spent = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    return spent < limit ? limit - spent : GstClockTime{0};
  };
  const auto timed_out = [] {
    return exceptions::MediaOperationTimeoutError(
        {.task = std::string(TASK_NAME),
         .reason = "the clipping pipeline exceeded its time limit",
         .next_step = "Use a shorter clip window or increase the processing timeout.",
         .debug_info = process_debug_info("process")});
  };
  // A pipeline that made no progress for the stall limit: the failure names the cause, in the log too.
  const auto stalled = [&](std::string reason, std::string_view stage, const std::string& what) {
    const std::runtime_error cause(what);
    _warn_failure(reason, cause);
    orva_core::raise_from(_clip_pipeline_failure(std::move(reason), stage, cause), std::make_exception_ptr(cause));
  };
  // A file read from its start that ended before the window: nothing of it is in the window, whatever the
  // elements downstream made of no data (mpegpsdemux's streams end with an error there).
  const auto refuse_past_end = [&] {
    if (!cut) return;
    if (const std::optional<double> length = cut->ended_before_window()) {
      throw past_end_error(seek->first, seek->second, *length);
    }
  };
  try {
    if (seek) {
      const auto [start, end] = *seek;
      // A transport stream read from its start is cut from its origin, which its demuxer gives only once each
      // stream's first buffer has come: it is read first.
      if (transport_stream && cut && cut->from_start()) {
        if (const auto known = backends::StreamOrigin::read_from_start(path, time_left(), logger_, clock)) {
          cut->count_from(*known);
        }
      }
      PauseResult paused = window->pause(time_left());
      if (window->video_missing()) {
        throw backends::missing_video_track(pipeline, process_debug_info("process"));
      }
      if (paused.error) {
        refuse_past_end();
        _raise_clip_pipeline_error(paused.error.get());
      }
      if (paused.timed_out) throw timed_out();
      if (paused.state == GST_STATE_CHANGE_FAILURE) {
        const orva_core::GstMessagePtr pending(
            gst_bus_pop_filtered(orva_core::GstBusRef::adopt(gst_element_get_bus(pipeline)).get(), GST_MESSAGE_ERROR));
        _raise_clip_pipeline_error(pending.get());
        stalled("the clipping pipeline could not pause before seeking", "pause",
                "GStreamer refused to pause the pipeline and posted no error: it " +
                    orva_core::no_progress_for(orva_core::stall_limit()) + ".");
      }
      // Still settling with no stream announced and nothing moving: decodebin lost the error of a demuxer it
      // was plugging (an unreadable input), and nothing will ever arrive.
      if (paused.stalled && paused.state == GST_STATE_CHANGE_ASYNC && !window->streams_announced()) {
        stalled("the clipping pipeline could not pause before seeking", "pause",
                "GStreamer pipeline did not pause: it " + orva_core::no_progress_for(orva_core::stall_limit()) +
                    " while its streams were looked for.");
      }
      _before_seek();
      // A transport stream's window is counted from its streams' earliest first time, on the demuxer's clock.
      const gint64 shift = origin && GST_CLOCK_TIME_IS_VALID(origin->time()) ? static_cast<gint64>(origin->time()) : 0;
      if (origin && cut && !cut->from_start()) {
        cut->seek_on_demuxer_clock(shift + to_nanoseconds(start), shift + to_nanoseconds(end));
      }
      // Matroska's index points at clusters, and a window that starts on a key picture starts on one: the sound
      // packet that straddles its start lies in the cluster before, and the one that straddles its end is cut off.
      // The demuxer is sent a margin wider; each stream's segment is the window.
      const gint64 margin = by_clusters && cut && !cut->from_start() ? backends::kClusterSeekMargin : 0;
      if (margin > 0) cut->seek_on_demuxer_clock(to_nanoseconds(start), to_nanoseconds(end));
      // An H.264 transport stream is seeked to the IDR picture its window is decoded from (transport_key_seek.hpp).
      const auto dbin = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "dbin"));
      const gint64 start_ns = to_nanoseconds(start);
      const gint64 end_ns = to_nanoseconds(end);
      const auto sent = [&] {
        if (key_seek && dbin) {
          const backends::KeySeekSent key = key_seek->seek(*window, dbin.get(), shift, start_ns, end_ns, time_left());
          if (key.landing) {
            logger_->debug(
                "The transport stream was seeked to its key picture at byte %s; its demuxer read from byte %s.",
                std::to_string(key_seek->key_offset()), std::to_string(*key.landing));
          }
          return key.accepted;
        }
        // flvdemux ends its segment at the first buffer whose presentation time reaches the seek's stop, a picture's
        // too, which a B-picture's reordering puts frames past its decoding: the sound and the last pictures before
        // the window's end would be lost. An FLV file is seeked without a stop; each stream ends at the window's
        // end here (WindowCut::count_from_origin), and flvdemux stops reading once all have.
        return window->seek(std::max<gint64>(shift + start_ns - margin - sound_back, 0),
                            flv ? -1 : shift + end_ns + margin);
      };
      if (!(cut && cut->from_start()) && !sent()) {
        throw _clip_pipeline_failure(
            "seeking to the " + three_decimals(start) + "s-" + three_decimals(end) + "s clip window failed", "seek");
      }
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A clip's pipeline gets nearer the window's end all through its run: one that goes on moving media but
    // reaches no further (a demuxer that reads the same stretch of the file again and again) is stalled.
    const orva_core::PipelineEnd end =
        orva_core::wait_for_end(pipeline, time_left(), orva_core::stall_limit(), orva_core::StallRule::headway);
    if (window && window->video_missing()) {
      throw backends::missing_video_track(pipeline, process_debug_info("process"));
    }
    if (end.message) refuse_past_end();
    if (end.stalled) {
      stalled("the clipping pipeline stalled", "pipeline",
              "GStreamer pipeline came no nearer the end of the window: it " +
                  orva_core::no_progress_for(orva_core::stall_limit()) + ".");
    }
    if (!end.message) throw timed_out();
    _raise_clip_pipeline_error(end.message.get());
  } catch (...) {
    _stop_clip_pipeline(pipeline, true);
    throw;
  }
  _stop_clip_pipeline(pipeline, false);
}

void GstVideoClipProcessor::_stop_clip_pipeline(GstElement* pipeline, bool preserve_error) const {
  // A streaming thread blocked where nothing wakes it (a read that never returns) keeps the pipeline from
  // stopping: it then stops in the background.
  const std::optional<GstStateChangeReturn> stopped = orva_core::stop_pipeline(pipeline);
  if (!stopped) logger_->warning("The clipping pipeline did not stop in time; it goes on stopping in the background.");
  if (stopped == GST_STATE_CHANGE_FAILURE && !preserve_error) {
    throw _clip_pipeline_failure("the clipping pipeline could not shut down", "shutdown");
  }
}

void GstVideoClipProcessor::_raise_clip_pipeline_error(GstMessage* message) const {
  if (message == nullptr || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
  orva_core::GErrorPtr error;
  orva_core::GCharPtr debug;
  gst_message_parse_error(message, orva_core::out_ptr(error), orva_core::out_ptr(debug));
  const std::runtime_error described(
      std::string(error && error->message != nullptr ? error->message : "unknown error") +
      ". Debug: " + (debug ? debug.get() : "None"));
  const auto cause = std::make_exception_ptr(described);
  _warn_failure("the clipping pipeline reported an error", described);
  if (error && g_error_matches(error.get(), gst_stream_error_quark(), GST_STREAM_ERROR_TYPE_NOT_FOUND) != FALSE) {
    orva_core::raise_from(exceptions::MediaProfilingError({.debug_info = exceptions::exception_debug_info(
                                                               described, process_debug_info("decode"))}),
                          cause);
  }
  if (auto storage = temporary_output_error(std::string(TASK_NAME), message, error.get(), debug.get(),
                                            process_debug_info("process"))) {
    orva_core::raise_from(std::move(*storage), cause);
  }
  orva_core::raise_from(_clip_pipeline_failure("the clipping pipeline reported an error", "pipeline", described),
                        cause);
}

MediaOperationFailedError _clip_pipeline_failure(std::string reason, std::string_view stage) {
  return MediaOperationFailedError(
      {.task = std::string(TASK_NAME), .reason = std::move(reason), .debug_info = process_debug_info(stage)});
}

MediaOperationFailedError _clip_pipeline_failure(std::string reason, std::string_view stage,
                                                 const std::exception& cause) {
  return MediaOperationFailedError({.task = std::string(TASK_NAME),
                                    .reason = std::move(reason),
                                    .debug_info = exceptions::exception_debug_info(cause, process_debug_info(stage))});
}

MediaOperationFailedError _unexpected_error(const std::exception& error) {
  Json debug_info = exceptions::exception_debug_info(error, process_debug_info("process"));
  if (auto storage = GstVideoClipProcessor::temporary_storage_failure(std::string(TASK_NAME), error, debug_info)) {
    return std::move(*storage);
  }
  return MediaOperationFailedError({.task = std::string(TASK_NAME),
                                    .reason = "video processing could not complete",
                                    .debug_info = std::move(debug_info)});
}

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
