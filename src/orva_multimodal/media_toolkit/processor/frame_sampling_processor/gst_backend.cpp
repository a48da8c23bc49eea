/*
 * Re-encodes video attachments at a target frame rate with GStreamer. The rate is resolved once
 * per call, from the call's process_config or else from the processor's config, where a target_fps
 * constructor argument has already replaced the record's value. Each attachment is then written to
 * a temporary file, transcoded in a blocking job, read back, checked and returned as a new
 * attachment with updated metadata. Settings are checked through the two record classes, whose
 * validation errors reach the caller as ComponentConfigError. Other unexpected failures of an item
 * are turned into media errors by _unexpected_error.
 */
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"

#include <fmt/format.h>
#include <gst/gst.h>

#include <array>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "../backends/gst_callbacks.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/utils/_result_names.hpp"
#include "orva_multimodal/utils/error_utils.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor {

namespace fs = std::filesystem;
using backends::FileTranscodeOptions;
using backends::GST_BACKEND;
using exceptions::exception_debug_info;
using exceptions::MediaOperationFailedError;
using orva_core::Json;

namespace {

// Sizes are counted in binary megabytes, both for the skip threshold and in the log.
constexpr std::uint64_t kBytesPerMegabyte = 1024ULL * 1024ULL;

Json build_debug_info() {
  return backends::video_build_context();
}

// `stage` tells where a failure arose; the callers here pass "validate", "process" or "result".
Json process_debug_info(std::string_view stage) {
  return backends::video_process_context(stage);
}

// Reads an integer field that a validator requires to be above 0 (the message names the field).
int positive_field(orva_core::RecordReader& reader, const Json& data, std::string_view name, int fallback) {
  // An absent field is no fault: the fallback is returned and nothing is recorded.
  const Json* raw = data.is_object() && data.contains(std::string(name)) ? &data.at(std::string(name)) : nullptr;
  if (raw == nullptr) return fallback;
  // A trial read into a separate list. Only a value of the right type goes on to the range checks;
  // one of the wrong type is left to reader.get, so its issues are recorded once.
  orva_core::FieldIssues issues;
  const int value = orva_core::FieldType<int>::read(*raw, issues);
  if (!issues.empty()) return reader.get(name, fallback);  // the reader records the same issues
  (void)reader.field(name);
  if (value <= 0) reader.add(name, orva_core::value_error(std::string(name) + " must be greater than 0"), *raw);
  // Above the largest frame rate the library reads from media, a target only multiplies frames (videorate
  // repeats each one to fill the rate): a mistyped rate would otherwise run on for as long as it is given.
  if (static_cast<double>(value) > utils::MAX_FRAME_RATE_FPS) {
    reader.add(name,
               orva_core::value_error(std::string(name) + " must be at most " +
                                      std::to_string(static_cast<int>(utils::MAX_FRAME_RATE_FPS))),
               *raw);
  }
  // An out-of-range value is returned too, with its issue recorded in the reader. Callers must
  // therefore run reader.finish(), which raises the recorded issues, before they use the value.
  return value;
}

std::string two_decimals(double value) {
  return fmt::format("{:.2f}", value);
}

}  // namespace

// ---- records ----

std::shared_ptr<GstFrameSamplingConfig> GstFrameSamplingConfig::model_validate(const Json& data) {
  // Unknown keys are refused, so a misspelt option is reported instead of being ignored. Issues
  // collect in the reader while the fields are read and are raised together by finish(), so the
  // half-filled record never leaves this method when one is bad.
  orva_core::RecordReader reader(std::string(kClassName), data, {.forbid_extra = true});
  auto record = std::make_shared<GstFrameSamplingConfig>();
  read_fields(reader, *record);
  // The record's own initial value serves as the default when the key is absent.
  record->min_size_mb = reader.get("min_size_mb", record->min_size_mb);
  record->default_target_fps = positive_field(reader, data, "default_target_fps", 1);
  record->keep_audio = reader.get("keep_audio", record->keep_audio);
  reader.finish();
  return record;
}

// Adds this class's fields to the base's. A key added here has to be read in model_validate as
// well, since that refuses keys it does not know.
Json GstFrameSamplingConfig::model_dump() const {
  Json out = GstBaseConfig::model_dump();
  out["min_size_mb"] = min_size_mb;
  out["default_target_fps"] = default_target_fps;
  out["keep_audio"] = keep_audio;
  return out;
}

GstFrameSamplingProcessConfig::GstFrameSamplingProcessConfig(std::int64_t target_fps) : target_fps_(target_fps) {
  // This range must stay the same as positive_field's. For 0, model_validate records an issue and
  // throws in finish(). If it accepted a value that is refused here, it would construct this class
  // again with that value and recurse without end.
  if (target_fps <= 0 || static_cast<double>(target_fps) > utils::MAX_FRAME_RATE_FPS) {
    (void)model_validate(Json{{"target_fps", target_fps}});  // raises the record's own ValidationError
  }
}

// An empty mapping gives 1 frame per second, not the processor's default_target_fps. The
// constructor checks the range once more, which matters for callers that build the record
// directly.
std::shared_ptr<const GstFrameSamplingProcessConfig> GstFrameSamplingProcessConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data, {.forbid_extra = true});
  const int target_fps = positive_field(reader, data, "target_fps", 1);
  reader.finish();
  return std::make_shared<const GstFrameSamplingProcessConfig>(target_fps);
}

Json GstFrameSamplingProcessConfig::model_dump() const {
  return Json{{"target_fps", target_fps_}};
}

// ---- construction ----

GstFrameSamplingProcessor::GstFrameSamplingProcessor(Json target_fps, ConfigArg config)
    : BaseGstreamerProcessor(config), target_fps_arg_(std::move(target_fps)), config_arg_(std::move(config)) {}

std::shared_ptr<GstFrameSamplingProcessor> GstFrameSamplingProcessor::create(Json target_fps, ConfigArg config) {
  return MediaToolkit::create<GstFrameSamplingProcessor>(std::move(target_fps), std::move(config));
}

// The keyword form: the two arguments are taken out of the mapping, then follow the same path as a
// direct create().
ToolkitPtr GstFrameSamplingProcessor::from_kwargs(const orva_core::Kwargs& kwargs) {
  auto [target_fps, config] = read_argument_and_config(kClassName, "target_fps", kwargs);
  return create(std::move(target_fps), std::move(config));
}

ToolkitClass GstFrameSamplingProcessor::descriptor() {
  return backend_descriptor<GstFrameSamplingProcessor, FrameSamplingProcessor>();
}

// Dereferences config() without a check, so it may be called only once the processor has its
// config.
GstFrameSamplingConfig& GstFrameSamplingProcessor::sampling_config() const {
  return static_cast<GstFrameSamplingConfig&>(*config());  // _coerce_config admits no other record
}

void GstFrameSamplingProcessor::_init() {
  // A mapping is checked first, so that its faults are reported even where GStreamer is unusable.
  if (const auto* values = std::get_if<Json>(&config_arg_); values != nullptr && !values->is_null()) {
    // Kept for _coerce_config, which passes it to coerce_backend_record beside the raw argument.
    validated_config_ = _validate_config(*values);
  }
  BaseGstreamerProcessor::_init();
  // Cleared only after the base's _init, because _coerce_config reads validated_config_.
  // target_fps_arg_ is not cleared, so a later _coerce_config would still apply it.
  config_arg_ = {};
  validated_config_.reset();
}

// Settles the config record from both constructor arguments. With a record whose
// default_target_fps is 5 and a target_fps argument of 2, the result is a copy with 2 and the
// other fields unchanged; with a null argument the coerced record is returned as it is.
std::shared_ptr<GstBaseConfig> GstFrameSamplingProcessor::_coerce_config(const ConfigArg& config) const {
  std::shared_ptr<GstFrameSamplingConfig> record = coerce_backend_record(config, validated_config_);
  if (target_fps_arg_.is_null()) return record;
  // The older argument wins over the record's value; the caller's record is left as it is.
  auto copy = std::make_shared<GstFrameSamplingConfig>(*record);
  copy->default_target_fps = _validate_target_fps(target_fps_arg_);
  return copy;
}

// Checks the constructor argument through the per-call record, so both ways of giving a rate share
// one range and one set of messages. The caller handles null beforehand, as it means that no rate
// was given.
std::int64_t GstFrameSamplingProcessor::_validate_target_fps(const Json& target_fps) const {
  try {
    return GstFrameSamplingProcessConfig::model_validate(Json{{"target_fps", target_fps}})->target_fps();
  } catch (const orva_core::ValidationError& e) {
    // raise_from does not return, so no value is needed after the handler. The validation error is
    // kept as the cause of the configuration error.
    orva_core::raise_from(
        exceptions::ComponentConfigError::from_validation_error(e, {.component = std::string(class_name()),
                                                                    .subject = "target_fps argument",
                                                                    .default_parameter = "target_fps",
                                                                    .debug_info = build_debug_info()}),
        std::current_exception());
  }
}

// Turns a mapping of options into a record. As with the target_fps argument, the caller sees a
// ComponentConfigError whose cause is the validation error.
std::shared_ptr<GstFrameSamplingConfig> GstFrameSamplingProcessor::_validate_config(const Json& values) const {
  try {
    return ConfigModel::model_validate(values);
  } catch (const orva_core::ValidationError& e) {
    orva_core::raise_from(exceptions::ComponentConfigError::from_validation_error(
                              e, {.component = std::string(class_name()),
                                  .subject = std::string(ConfigModel::kClassName) + " options",
                                  .default_parameter = "config",
                                  .debug_info = build_debug_info()}),
                          std::current_exception());
  }
}

std::int64_t GstFrameSamplingProcessor::_resolve_target_fps(const orva_core::Kwargs& options) const {
  // Empty when the call gave no process_config; the configured default then applies.
  const auto given = _checked_process_config<GstFrameSamplingProcessConfig>(
      options,
      {.component = "Frame sampling",
       .next_step = "Pass process_config as a " + std::string(ProcessConfigModel::kClassName) + ", a dict, or None.",
       .debug_info = process_debug_info("validate")});
  return given ? given->target_fps() : sampling_config().default_target_fps;
}

// ---- flow ----

bool GstFrameSamplingProcessor::_should_skip_processing(const Attachment& attachment) const {
  // Checked before the size, so a small attachment without a MIME type is refused and not quietly
  // skipped.
  if (!attachment.mime_type || attachment.mime_type->empty()) {
    throw exceptions::MediaInputInvalidError(
        {.valid_input = "Provide a video attachment with a video MIME type such as video/mp4.",
         .debug_info = process_debug_info("validate")});
  }
  // The division rounds down to whole megabytes. With a minimum of 5, a video one byte short of 5
  // MiB counts as 4 and is skipped, while one of exactly 5 MiB is processed. A minimum of 0 or
  // less turns the skip off.
  const std::int64_t min_size_mb = sampling_config().min_size_mb;
  // size < min_size_mb MiB, without the product overflowing for any configured value.
  if (min_size_mb > 0 && attachment.data.size() / kBytesPerMegabyte < static_cast<std::uint64_t>(min_size_mb)) {
    logger_->info("Video is under %s MB, skipping processing.", std::to_string(min_size_mb));
    return true;
  }
  return false;
}

orva_core::Task<MediaValue> GstFrameSamplingProcessor::_process(MediaValue input, orva_core::Kwargs options) {
  // Resolved once, before any item is looked at: a bad configuration fails even an empty list.
  const std::int64_t target_fps = _resolve_target_fps(options);
  co_return co_await _process_each(std::move(input), [this, target_fps](const Attachment& attachment) {
    // _process_single takes the attachment by value, so its coroutine frame holds its own copy and
    // does not depend on the reference passed in here.
    return _process_single(attachment, target_fps);
  });
}

// For a single item without call options: the empty options make the rate fall back to the
// configured default.
orva_core::Task<MediaValue> GstFrameSamplingProcessor::_process_single(Attachment attachment) {
  co_return co_await _process_single(std::move(attachment), _resolve_target_fps({}));
}

orva_core::Task<MediaValue> GstFrameSamplingProcessor::_process_single(Attachment attachment, std::int64_t target_fps) {
  // The result's name and metadata are settled before any file or pipeline exists: a source without a
  // name is a "video", absent metadata is an empty mapping, and metadata that is no mapping is refused.
  if (!attachment.metadata.is_null() && !attachment.metadata.is_object()) {
    // Built only to describe the fault in the debug info; it is not thrown itself.
    const orva_core::TypeError described("The attachment's metadata is not a mapping.");
    throw exceptions::MediaInputInvalidError(
        {.valid_input = "Provide a video attachment whose metadata is a mapping.",
         .debug_info = exception_debug_info(described, process_debug_info("validate"))});
  }
  // A copy, so the changes made below do not reach the source attachment's metadata.
  Json metadata = attachment.metadata.is_null() ? Json::object() : attachment.metadata;
  const std::string stem = utils::source_stem(attachment.filename);
  const std::size_t input_size = attachment.data.size();

  // The lambda captures this frame's locals by reference. That holds because the frame stays
  // suspended, with its locals alive, until _run_item has finished.
  co_return co_await _run_item(
      [&](TempFilesPtr files) -> orva_core::Task<Attachment> {
        const auto [input_path, uid] = co_await _write_input_tempfile(attachment, files);
        const std::string planned = _planned_output_path(uid, files);
        // Returns the path that was really written, which need not be the planned one; everything
        // below uses this path.
        const std::string output_path = co_await backends::explaining_missing_pictures(
            attachment.data, _execute_pipeline(input_path, planned, files, target_fps), process_debug_info("process"));
        files->add(output_path);
        // A run that reported success without leaving its output: read on the worker pool, where its absence
        // shows.
        orva_inference::SharedBytes bytes;
        // Noted in a flag so that the error is thrown after the handler has ended, as a result
        // error of its own.
        bool missing = false;
        try {
          bytes = co_await _read_output_file(output_path);
        } catch (const orva_core::FileNotFoundError&) {
          missing = true;
        }
        // Shared by the two ways a finished run can be unusable: no output file, and an output
        // whose header does not parse as video.
        const auto unusable = [] {
          return exceptions::MediaResultOperationError(
              {.task = std::string(TASK_NAME),
               .next_step = "Check that the selected video encoder is available and can write the video, or pin a "
                            "different video_encoder in the processor config.",
               .debug_info = process_debug_info("result")});
        };
        if (missing) throw unusable();
        logger_->info("Resampled video to %s FPS. Size: %s MB \u2192 %s MB.", std::to_string(target_fps),
                      two_decimals(static_cast<double>(input_size) / kBytesPerMegabyte),
                      two_decimals(static_cast<double>(bytes.size()) / kBytesPerMegabyte));
        // Replaces any fps or status the source's metadata had; its other keys are kept.
        metadata["fps"] = target_fps;
        metadata["status"] = "downsampled";
        // The extension comes from the file written, not from the source. With a rate of 5, a stem
        // of clip and an output ending in .mp4, the parts are "5fps_", "clip" and ".mp4".
        std::string filename =
            utils::result_name(std::to_string(target_fps) + "fps_", stem, fs::path(output_path).extension().string());
        // The result's header and its type (libmagic): short blocking work, kept off the event loop. The job
        // owns what it reads, so a cancelled call cannot leave it with dangling references.
        std::optional<Attachment> sampled =
            co_await orva_core::asyncify([bytes = std::move(bytes), filename = std::move(filename),
                                          metadata = std::move(metadata)]() mutable -> std::optional<Attachment> {
              // An unreadable header is reported as an empty result, and the error is raised after
              // the job, back in the coroutine.
              if (!backends::result_header_parses(bytes.span(), backends::ResultTrack::video)) return std::nullopt;
              return Attachment::from_bytes(std::move(bytes), std::move(filename), std::move(metadata));
            });
        if (!sampled) throw unusable();
        co_return std::move(*sampled);
      },
      _unexpected_error);
}

std::string GstFrameSamplingProcessor::_planned_output_path(std::string_view uid, const TempFilesPtr& files) const {
  // The extension follows the video encoder when one is known, and is mp4 otherwise.
  const auto& info = video_encoder_info();
  return _plan_output_path(uid, info ? std::string_view(info->extension) : std::string_view("mp4"), files);
}

orva_core::Task<backends::PipelineOutcome> GstFrameSamplingProcessor::_execute_pipeline(std::string input_path,
                                                                                        std::string output_path,
                                                                                        TempFilesPtr files,
                                                                                        orva_core::Kwargs per_call) {
  // Resolved before the job starts, so a bad process_config fails without any transcoding.
  const std::int64_t target_fps = _resolve_target_fps(per_call);
  std::string written =
      co_await _execute_pipeline(std::move(input_path), std::move(output_path), std::move(files), target_fps);
  co_return backends::PipelineOutcome{std::move(written), false};
}

orva_core::Task<std::string> GstFrameSamplingProcessor::_execute_pipeline(std::string input_path,
                                                                          std::string output_path, TempFilesPtr files,
                                                                          std::int64_t target_fps) {
  // The job owns its paths and the rate but holds a bare `this`, so the processor must outlive it.
  co_return co_await _run_blocking(
      std::move(files), [this, input_path = std::move(input_path), output_path = std::move(output_path), target_fps] {
        return _run_pipeline_sync(input_path, output_path, target_fps);
      });
}

// Blocks until the transcode ends, so it is run through _run_blocking. An unset timeout is passed
// on as null, for _resolve_pipeline_timeout to settle.
std::string GstFrameSamplingProcessor::_run_pipeline_sync(const std::string& input_path, const std::string& output_path,
                                                          std::int64_t target_fps) {
  const auto& timeout = config()->timeout;
  // The frame size is checked first, so a video refused for it never reaches the transcode.
  _check_video_frame_size(input_path, _resolve_pipeline_timeout(timeout ? Json(*timeout) : Json(nullptr)));
  // The video is always encoded anew, since changing the rate drops or repeats decoded pictures.
  // For audio, keep_audio false wins over audio_passthrough: with both keep_audio false and
  // audio_passthrough true, the sound is dropped. The cast to int cannot overflow, because each
  // accepted rate is at most MAX_FRAME_RATE_FPS.
  const FileTranscodeOptions options{.name = "fps_converter",
                                     .preserve_fps = false,
                                     .target_fps = static_cast<int>(target_fps),
                                     .video_mode = "encode",
                                     .audio_mode = !sampling_config().keep_audio ? "drop"
                                                   : config()->audio_passthrough ? "passthrough"
                                                                                 : "reencode"};
  return _run_file_transcode(input_path, output_path, options, timeout ? Json(*timeout) : Json(nullptr)).output_path;
}

void GstFrameSamplingProcessor::_run_bus_loop(GstElement* pipeline, std::optional<backends::SeekWindow> seek,
                                              backends::TimeoutOverride timeout_override) {
  // A run over a time window is left to the base's loop; the rest of this method handles runs over
  // the whole file.
  if (seek) {
    BaseGstreamerProcessor::_run_bus_loop(pipeline, seek, std::move(timeout_override));
    return;
  }
  const std::int64_t limit = _resolve_pipeline_timeout(timeout_override);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The wait can end in three ways, told apart below: a bus message, a stall, or neither when the
  // time limit has passed.
  const orva_core::PipelineEnd end = orva_core::wait_for_end(pipeline, backends::gst_callbacks::clock_limit(limit));
  // Stopped at once, whatever the wait ended with: no streaming thread runs past this point, unless one is blocked
  // where nothing wakes it (a read that never returns), and then the pipeline stops in the background.
  const std::optional<GstStateChangeReturn> stopped = orva_core::stop_pipeline(pipeline);
  // A failed stop is raised ahead of the run's own outcome, even when the run had reached its end.
  if (stopped == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("GStreamer could not stop the frame sampling pipeline.");
  if (!stopped)
    logger_->warning("The frame sampling pipeline did not stop in time; it goes on stopping in the background.");
  // Tested before the missing message, so a stall is reported as one and not as an exceeded time
  // limit.
  if (end.stalled) {
    // decodebin dropped the error of a demuxer it was plugging: nothing will ever reach the bus.
    throw std::runtime_error("GStreamer pipeline did not preroll: it " +
                             orva_core::no_progress_for(orva_core::stall_limit()) + ".");
  }
  if (!end.message) {
    throw exceptions::MediaOperationTimeoutError(
        {.task = std::string(TASK_NAME),
         .reason = "the video was not processed within the " + std::to_string(limit) + "-second limit",
         .next_step = "Use a shorter video or increase timeout in the processor config.",
         .debug_info = process_debug_info("process")});
  }
  if (GST_MESSAGE_TYPE(end.message.get()) == GST_MESSAGE_ERROR) {
    // gst_message_parse_error hands over copies that the caller must free; these owners do so on
    // every way out, the throws included.
    orva_core::GErrorPtr error;
    orva_core::GCharPtr debug;
    gst_message_parse_error(end.message.get(), orva_core::out_ptr(error), orva_core::out_ptr(debug));
    // Built before the storage check because it serves either way: as the cause of a storage
    // error, or as the error thrown itself. GStreamer may give no debug text, which is then shown
    // as "None".
    std::runtime_error failure(std::string("GStreamer pipeline failed: ") +
                               (error && error->message != nullptr ? error->message : "unknown error") +
                               ". Debug: " + (debug ? debug.get() : "None"));
    // The output file in the call's private folder could not be written: the file and the cause, as for
    // the input file.
    if (auto storage = temporary_output_error(std::string(_output_task()), end.message.get(), error.get(), debug.get(),
                                              process_debug_info("process"))) {
      orva_core::raise_from(std::move(*storage), std::make_exception_ptr(std::move(failure)));
    }
    throw failure;
  }
  logger_->debug("Pipeline completed successfully (EOS received).");
}

// Maps an exception from an item's run to the error the caller sees. A temporary storage failure
// is recognised first and keeps its specific error. For anything else the reason is a fixed text,
// and the details of the exception go into the debug info.
MediaOperationFailedError _unexpected_error(const std::exception& error) {
  Json debug_info = exception_debug_info(error, process_debug_info("process"));
  // debug_info is still needed if this finds nothing, so it is moved only in the fallback below.
  if (auto storage = GstFrameSamplingProcessor::temporary_storage_failure(std::string(TASK_NAME), error, debug_info)) {
    return std::move(*storage);
  }
  return MediaOperationFailedError(
      {.task = std::string(TASK_NAME), .reason = std::string(FALLBACK_REASON), .debug_info = std::move(debug_info)});
}

}  // namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor
