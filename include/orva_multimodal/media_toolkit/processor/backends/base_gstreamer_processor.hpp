// orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp: the GStreamer engine
// every GStreamer-backed toolkit processor derives from.
//   class GstMyProcessor final : public BaseGstreamerProcessor {           // a backend
//     Task<MediaValue> _process_single(Attachment a) override {
//       auto files = make_temp_files();                                  // removed by the last holder
//       auto [input, uid] = co_await _write_input_tempfile(a, files);
//       auto output = _plan_output_path(uid, video_encoder_info()->extension, files);
//       co_await _execute_pipeline(input, output, files, {});   // runs `_run_blocking(files, ...)`
//       co_return Attachment::from_bytes(co_await _read_output_file(output), "out.mp4");
//     }
//   };
// Construction (two-phase, through MediaToolkit::create) refuses an unusable GStreamer, initialises it
// once per process, coerces the configuration and selects the encoders once. A pipeline runs on a worker
// thread through `_run_bus_loop` (one timed bus wait, an optional accurate seek) and is set to NULL on
// every exit; GStreamer errors become typed errors (`_raise_pipeline_error`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "orva_core/c_handle.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/file_transcode_options.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/process_config.hpp"
#include "orva_multimodal/utils/error_utils.hpp"

// GStreamer's handle types, declared here so that this header does not need GStreamer's include paths.
using GstElement = struct _GstElement;
using GstMessage = struct _GstMessage;
using GstPad = struct _GstPad;
using GstCaps = struct _GstCaps;
using GError = struct _GError;

namespace orva_multimodal::media_toolkit::processor::backends {

// Seconds one pipeline run may take by default, and when a configured limit is unusable.
inline constexpr std::int64_t DEFAULT_TIMEOUT_SECONDS = 300;
// The backend named in errors and diagnostics, and the task of the engine's operation errors.
inline constexpr std::string_view GST_BACKEND = "gstreamer";
inline constexpr std::string_view MEDIA_TASK = "media";

// GST_AVAILABLE: whether the linked GStreamer is a usable 1.x (checked once per process; a failure is logged
// once at error level). A testing::ScopedGstUnavailable forces it false while alive.
[[nodiscard]] bool gst_available();

// `value` with every attachment whose name repeats an earlier one's renamed by utils::make_names_unique
// ("clip_talk.mp4", "clip_talk_2.mp4"); the first keeps its name, and a value without repeats is returned as
// it is.
MediaValue with_unique_names(MediaValue value);

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// Makes gst_available() answer false while alive (nests; restores on destruction).
class ScopedGstUnavailable {
 public:
  ScopedGstUnavailable();
  ~ScopedGstUnavailable();
  ScopedGstUnavailable(const ScopedGstUnavailable&) = delete;
  ScopedGstUnavailable& operator=(const ScopedGstUnavailable&) = delete;
};
}  // namespace testing

// The constructor configuration of every GStreamer processor. A mapping is read into it; keys it does not
// declare are dropped. Families derive their own record (and read it with `read_fields`).
struct GstBaseConfig : orva_core::Object {
  static constexpr std::string_view kClassName = "GstBaseConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // Seconds one pipeline run may take; none, 0 and negative values are accepted here and replaced by
  // DEFAULT_TIMEOUT_SECONDS (with a warning) when a pipeline runs.
  std::optional<std::int64_t> timeout = DEFAULT_TIMEOUT_SECONDS;
  // Keep an encoded audio stream unchanged where a recipe keeps a video's audio.
  bool audio_passthrough = true;
  // Pinned encoder element names (case and surrounding blanks ignored); none or empty selects automatically.
  std::optional<std::string> video_encoder = std::nullopt;
  std::optional<std::string> audio_encoder = std::nullopt;

  // Reads a mapping; orva_core::ValidationError (field-located issues) on a wrong type or a non-mapping.
  static std::shared_ptr<GstBaseConfig> model_validate(const orva_core::Json& data);
  [[nodiscard]] virtual orva_core::Json model_dump() const;

 protected:
  // Reads this record's fields into `out`; a family's record calls it before reading its own fields.
  static void read_fields(orva_core::RecordReader& reader, GstBaseConfig& out);
};

// The selected encoder with its muxer, output extension (no point) and MIME type. Immutable.
struct EncoderFormatInfo {
  const std::string encoder;
  const std::string muxer;  // the encoder itself when it writes the container ("wavenc")
  const std::string extension;
  const std::string mime;

  bool operator==(const EncoderFormatInfo&) const = default;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends

template <>
struct std::hash<orva_multimodal::media_toolkit::processor::backends::EncoderFormatInfo> {
  std::size_t operator()(
      const orva_multimodal::media_toolkit::processor::backends::EncoderFormatInfo& info) const noexcept {
    std::size_t h = std::hash<std::string>{}(info.encoder);
    for (const auto* part : {&info.muxer, &info.extension, &info.mime}) {
      h = h * 31U + std::hash<std::string>{}(*part);
    }
    return h;
  }
};

namespace orva_multimodal::media_toolkit::processor::backends {

// One row of an encoder table: the order of a table is its order of preference.
struct FormatRow {
  std::string_view encoder;
  std::string_view muxer;
  std::string_view extension;
  std::string_view mime;
};
using FormatTable = std::span<const FormatRow>;

// The built-in tables (7 rows each; MP3 first for audio, WAV second).
extern const std::vector<FormatRow> VIDEO_FORMAT_MAP;
extern const std::vector<FormatRow> AUDIO_FORMAT_MAP;

// Diagnostics of a video backend: of its constructor's configuration errors, and of a processing error at
// `stage`.
[[nodiscard]] orva_core::Json video_build_context();
[[nodiscard]] orva_core::Json video_process_context(std::string_view stage);

// How a backend words a per-call record it cannot use (see `_checked_process_config`).
struct ProcessConfigErrors {
  std::string component;
  std::string next_step;  // for a value that is neither a record nor a mapping
  orva_core::Json debug_info = nullptr;
};

// The constructor's `config`: none, a mapping, or a record (kept as that same object).
using ConfigArg = std::variant<std::monostate, orva_core::Json, std::shared_ptr<GstBaseConfig>>;
// A time window (start, end) in seconds.
using SeekWindow = std::pair<double, double>;
// A per-run time-limit override: absent (std::nullopt) means "use config().timeout"; any JSON value is an
// explicit override (null included), used only when it is an integer above 0.
using TimeoutOverride = std::optional<orva_core::Json>;

// What a backend's pipeline run reports: the file it wrote and whether an audio stream was linked.
struct PipelineOutcome {
  std::string output_path;
  bool audio_linked = false;
  // The samples per channel the extraction's encoder took (an MP3's LAME tag needs them); none elsewhere.
  std::optional<std::uint64_t> encoded_audio_samples = std::nullopt;
};

class BaseGstreamerProcessor;

// The audio-linked flag of one recipe run, shared by the run and its pad handlers (streaming threads).
// The extract branch claims it atomically before building, so two raw audio pads never build two
// branches; a failed build releases the claim so that a later pad may try again.
class AudioLinkFlag {
 public:
  [[nodiscard]] bool linked() const noexcept { return linked_.load(std::memory_order_acquire); }
  // True for the one caller that may build the branch now.
  [[nodiscard]] bool try_claim() noexcept {
    bool expected = false;
    return !linked() && claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  [[nodiscard]] bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  void release() noexcept { claimed_.store(false, std::memory_order_release); }
  void set_linked() noexcept { linked_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> linked_{false};
};

// What one recipe run shares with its pad handlers: the audio-linked flag, and whether the input had
// audio (a stream decodebin could not decode counts) and whether any of it reached the output.
struct TranscodeRunState {
  AudioLinkFlag audio_linked;
  std::atomic<bool> audio_seen{false};
  std::atomic<bool> audio_written{false};
  std::atomic<bool> video_missing{false};  // a video output whose input announced all its streams, none video
  // The samples per channel the extract branch's encoder took, counted by a probe on its sink pad.
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_samples = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> counting_encoded{false};  // the probe is in place
};
using TranscodeRunStatePtr = std::shared_ptr<TranscodeRunState>;

// A held (sunk) element reference, for headers that do not include GStreamer; inside the library
// orva_core::GstElementRef is the owner to use. `unref_element` is gst_object_unref for an element.
void unref_element(GstElement* element) noexcept;
using OwnedElement = orva_core::CHandle<GstElement, unref_element>;

// The handler that pad discovery calls once per decoded pad, with caps known (streaming thread).
using PadHandler = std::function<void(GstPad* pad)>;

// enable_video / enable_audio: a processor that never encodes a track passes false for it.
struct Tracks {
  bool enable_video = true;
  bool enable_audio = true;
};

// How `_select_encoder` checks a row's muxer.
struct SelectOptions {
  bool check_muxer = false;
  // When set, the encoder must also link into this muxer (where the audio of an encoded video goes).
  std::optional<std::string> link_into = std::nullopt;
};

// The temporary files of one item, in a private folder of their own ("orva_gst_XXXXXX", mode 0700, made on
// first use), so no other local user can plant a link or a FIFO at any of their paths. Every holder shares
// them and the last one to let go removes them (through the processor's `_cleanup`) and the folder: the
// call and the worker running its pipeline both hold them, so a cancelled call removes its files too,
// once its pipeline has returned.
class TempFiles {
 public:
  explicit TempFiles(std::shared_ptr<const BaseGstreamerProcessor> owner) : owner_(std::move(owner)) {}
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  void add(std::string path);
  [[nodiscard]] std::vector<std::string> paths() const;
  // The private folder, made on the first call (std::system_error with the errno when it cannot be).
  const std::string& folder();

 private:
  std::shared_ptr<const BaseGstreamerProcessor> owner_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::string folder_;
};
using TempFilesPtr = std::shared_ptr<TempFiles>;

class BaseGstreamerProcessor : public virtual MediaToolkit {
 public:
  // An item's failure from outside the taxonomy that is its temporary storage's (the private folder, the
  // input or the output file: an orva_core::OSError of the hooks below, whose text names the file and the
  // cause) as the task's MediaOperationFailedError pointing at TMPDIR; none for any other failure. Every
  // backend words such a failure through it.
  [[nodiscard]] static std::optional<exceptions::MediaOperationFailedError> temporary_storage_failure(
      std::string task, const std::exception& error, orva_core::Json debug_info);
  // The reason a pipeline's ERROR gives when its file sink could not write the output file in the call's
  // private folder, worded as the other temporary files' ("the temporary file 'gst_out_1a2b3c4d.wav' cannot
  // be written: File too large"); none for any other error. Its next step is TMPDIR's, as above.
  [[nodiscard]] static std::optional<std::string> temporary_output_reason(GstMessage* message, const GError* error,
                                                                          const char* debug);
  // The task's MediaOperationFailedError for such an ERROR (the reason above, TMPDIR's next step,
  // `debug_info` with the stage "temporary_output_write"); none for any other error.
  [[nodiscard]] static std::optional<exceptions::MediaOperationFailedError> temporary_output_error(
      std::string task, GstMessage* message, const GError* error, const char* debug, orva_core::Json debug_info);
  static constexpr std::string_view kClassName = "BaseGstreamerProcessor";
  static constexpr std::string_view kModule =
      "orva_multimodal.media_toolkit.processor.backends.base_gstreamer_processor";

  // "video/*" then "audio/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;
  [[nodiscard]] const std::shared_ptr<GstBaseConfig>& config() const noexcept { return config_; }
  [[nodiscard]] const std::optional<EncoderFormatInfo>& video_encoder_info() const noexcept {
    return video_encoder_info_;
  }
  [[nodiscard]] const std::optional<EncoderFormatInfo>& audio_encoder_info() const noexcept {
    return audio_encoder_info_;
  }

  // The descriptor of this abstract class (for registration).
  static ToolkitClass descriptor();

 protected:
  explicit BaseGstreamerProcessor(ConfigArg config = {}, Tracks tracks = {});
  void _init() override;

  // ---- configuration ----
  // The `config` keyword option of a backend's from_kwargs: a mapping, a GstBaseConfig record (an object)
  // or none. Another object is a TypeError naming both classes.
  static ConfigArg read_config_arg(orva_core::KwargsReader& reader, const orva_core::Kwargs& kwargs,
                                   std::string_view name = "config");
  // The options of a backend whose constructor takes an older argument named `first` (null when absent)
  // before `config`.
  static std::pair<orva_core::Json, ConfigArg> read_argument_and_config(std::string_view class_name,
                                                                        std::string_view first,
                                                                        const orva_core::Kwargs& kwargs);
  // The descriptor of the GStreamer backend `Processor` of `Family`, registered as the family's default.
  template <class Processor, class Family>
  static ToolkitClass backend_descriptor() {
    auto cls = toolkit_class<Processor>(std::string(Processor::kClassName), std::string(Processor::kModule),
                                        {std::string(kClassName), std::string(Family::kClassName)});
    cls.backend = MediaBackend::GSTREAMER;
    cls.is_default = true;
    return cls;
  }
  // A backend's configuration record: the one its `_init` read from a mapping, else the caller's `Record`
  // (another record class: orva_core::TypeError), else a default one.
  template <class Record>
  static std::shared_ptr<Record> coerce_backend_record(const ConfigArg& config,
                                                       const std::shared_ptr<Record>& validated) {
    if (validated) return validated;
    if (const auto* given = std::get_if<std::shared_ptr<GstBaseConfig>>(&config); given && *given) {
      if (auto record = std::dynamic_pointer_cast<Record>(*given)) return record;
      throw orva_core::TypeError("config must be a " + std::string(Record::kClassName) + ", a dict, or None; got " +
                                 std::string((*given)->class_name()) + ".");
    }
    return std::make_shared<Record>();
  }
  // The record `config` is coerced into: the base reads GstBaseConfig; a family returns
  // coerce_config_as<ItsRecord>(config).
  [[nodiscard]] virtual std::shared_ptr<GstBaseConfig> _coerce_config(const ConfigArg& config) const;
  template <class Record>
  static std::shared_ptr<GstBaseConfig> coerce_config_as(const ConfigArg& config) {
    if (const auto* record = std::get_if<std::shared_ptr<GstBaseConfig>>(&config); record && *record) return *record;
    if (const auto* json = std::get_if<orva_core::Json>(&config); json && !json->is_null()) {
      return Record::model_validate(*json);
    }
    return std::make_shared<Record>();
  }

  // ---- encoder selection ----
  [[nodiscard]] virtual FormatTable _video_format_map() const;
  [[nodiscard]] virtual FormatTable _audio_format_map() const;
  virtual EncoderFormatInfo _select_video_encoder();
  // The audio encoder must also link into the selected video muxer when video is encoded.
  virtual EncoderFormatInfo _select_audio_encoder();
  // Pinned: the table's row for `pinned`; else the first row whose encoder is installed, passes the READY
  // probe and links into its muxer. MediaBackendUnavailableError when nothing fits; std::invalid_argument
  // for a pinned encoder that has no row or cannot link into its muxer.
  EncoderFormatInfo _select_encoder(FormatTable format_map, const std::optional<std::string>& pinned,
                                    std::string_view label, SelectOptions options = {});
  [[nodiscard]] bool _is_element_available(std::string_view name) const;
  [[nodiscard]] bool _is_encoder_runtime_usable(std::string_view encoder_name) const;
  [[nodiscard]] std::string _select_best_element(const std::vector<std::string>& candidates) const;
  // Whether the sink of the encoder `factory_name` takes raw audio at `rate` Hz in `channels` channels
  // (none or 0: any); an encoder that cannot be inspected is taken to accept.
  [[nodiscard]] static bool _encoder_takes(const std::string& factory_name, std::optional<int> rate,
                                           std::optional<int> channels);
  // The audio encoder for sound of `channels` channels: the selected one when it takes them or when the
  // caller pinned it, else the first other installed encoder of the same format and muxer that takes them
  // (voaacenc stops at two, avenc_aac writes six), else the selected one.
  [[nodiscard]] std::string _audio_encoder_for(std::optional<int> channels) const;
  // True when a source template of `encoder` can intersect a sink template of `muxer`.
  [[nodiscard]] bool _links_into(std::string_view encoder, std::string_view muxer) const;

  // ---- processing flow ----
  // One attachment, or each item of a list in turn: skipped items stay as they are, the others go to
  // `_process_single`. The base takes no per-call option.
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  // The per-item walk of every backend's `_process`: one attachment, or each item of a list in turn; an item
  // `_should_skip_processing` passes over stays as it is, every other one becomes `co_await single(item)`.
  // The first failure ends the call. No two attachments of the call's result share a name
  // (`with_unique_names`): two equal windows, or two sources of one name, give two names.
  template <class Single>
  orva_core::Task<MediaValue> _process_each(MediaValue input, Single single) {
    if (const auto* items = input.list()) {
      std::vector<MediaValue> results;
      results.reserve(items->size());
      for (const auto& item : *items) {
        const Attachment& attachment = item.as_attachment();
        if (_should_skip_processing(attachment)) {
          results.push_back(item);
        } else {
          results.push_back(co_await single(attachment));
        }
      }
      co_return with_unique_names(MediaValue(std::move(results)));
    }
    if (_should_skip_processing(input.as_attachment())) co_return input;
    co_return with_unique_names(co_await single(input.as_attachment()));
  }
  [[nodiscard]] virtual bool _should_skip_processing(const Attachment& attachment) const;
  virtual orva_core::Task<MediaValue> _process_single(Attachment attachment) = 0;
  // Runs the backend's pipeline from `input_path` to `output_path` off the event loop, through
  // `_run_blocking(files, ...)` so that the item's files outlive the run; `per_call` holds the backend's
  // per-call values.
  virtual orva_core::Task<PipelineOutcome> _execute_pipeline(std::string input_path, std::string output_path,
                                                             TempFilesPtr files, orva_core::Kwargs per_call) = 0;

  // `options["process_config"]` as a `Model`: absent or null gives null; a Model is returned as it is; a
  // mapping is validated into a new Model (its ValidationError passes); anything else: orva_core::TypeError.
  template <class Model>
  static std::shared_ptr<const Model> _coerce_process_config(const orva_core::Kwargs& options) {
    auto base = coerce_process_config_base(options, Model::kClassName);
    if (base.record) {
      if (auto model = std::dynamic_pointer_cast<const Model>(base.record)) return model;
      raise_wrong_process_config(Model::kClassName, base.record->class_name(), true);
    }
    if (base.mapping) return Model::model_validate(*base.mapping);
    return nullptr;
  }

  // `_coerce_process_config<Model>` with its failures worded by `errors`: a mapping the record refuses is
  // MediaOperationConfigError from its validation error ("process_config options"); any other value that is
  // no `Model` is MediaOperationConfigError (parameter "process_config", `errors.next_step`).
  template <class Model>
  static std::shared_ptr<const Model> _checked_process_config(const orva_core::Kwargs& options,
                                                              const ProcessConfigErrors& errors) {
    return orva_core::guard(process_config_translations(errors),
                            [&] { return _coerce_process_config<Model>(options); });
  }
  // The translation table of `_checked_process_config`.
  [[nodiscard]] static std::vector<orva_core::Translation> process_config_translations(ProcessConfigErrors errors);

  // ---- temporary files ----
  [[nodiscard]] TempFilesPtr make_temp_files() const;
  // One item's work, `body(files)` (a coroutine returning the result), over the item's temporary files: a
  // failure from outside the taxonomy is logged with its cause (`_warn_failure`) and becomes
  // `unexpected(error)`; the files go (once the worker has let go of them) before the result or the failure
  // leaves.
  template <class Body, class Unexpected>
  orva_core::Task<Attachment> _run_item(Body body, Unexpected unexpected) {
    TempFilesPtr files = make_temp_files();
    std::optional<Attachment> result;
    std::exception_ptr failure;
    auto warned = [this, unexpected = std::move(unexpected)](const std::exception& error) {
      _warn_failure({}, error);
      return unexpected(error);
    };
    try {
      result = co_await utils::wrap_non_orva_errors(std::move(warned), body(files));
    } catch (...) {
      failure = std::current_exception();
    }
    files.reset();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
  // Writes the attachment's bytes to a new file "gst_in_<8 hex><ext>" in the private folder of `files`
  // (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; a new identifier on a clash) on the worker pool. Returns (path,
  // identifier). A failed write removes the file and throws an orva_core::OSError of the errno whose text
  // names the file (or the folder) and the cause ("the temporary file 'gst_in_1a2b3c4d.mp4' cannot be
  // written: No space left on device").
  orva_core::Task<std::pair<std::string, std::string>> _write_input_tempfile(Attachment attachment, TempFilesPtr files);
  // A new file identifier: the first eight characters of a random version-4 UUID (lowercase hex).
  [[nodiscard]] virtual std::string _new_temp_uid() const;
  // "<private folder of files>/gst_out_<uid>.<extension>", added to `files` (which must be given).
  std::string _plan_output_path(std::string_view uid, std::string_view extension, const TempFilesPtr& files) const;
  // Reads a whole file on the worker pool, then runs `finish` (when given) on its bytes there; the bytes
  // keep `headroom` bytes of capacity to spare, so that `finish` can add to them in place.
  orva_core::Task<orva_inference::SharedBytes> _read_output_file(
      std::string path, std::size_t headroom = 0,
      std::function<void(std::vector<std::uint8_t>&)> finish = nullptr) const;
  // Removes each path that exists; a failure is logged (base name only) and never raised.
  void _cleanup(const std::vector<std::string>& file_paths) const;
  void _log_cleanup_failure(const std::string& name, const std::error_code& ec) const;

  // Runs blocking work on `pool` (the media pool for pipelines, the worker pool for short file work),
  // keeping this processor and `files` alive until it returns (even when the awaiting call is cancelled).
  template <class F>
  auto _run_blocking(TempFilesPtr files, F fn, boost::asio::thread_pool& pool = orva_core::media_pool())
      -> orva_core::Task<std::invoke_result_t<F&>> {
    auto self = shared_from_this();
    co_return co_await orva_core::asyncify(
        pool, [self = std::move(self), files = std::move(files), fn = std::move(fn)]() mutable {
          const TempFilesPtr held = std::move(files);  // let go here, on the pool, however fn ends
          return fn();
        });
  }

  // ---- running a pipeline (worker thread) ----
  // Frames larger than the decoded-pixel bound would be allocated whole by a decoder: refused from the
  // container headers of `input_path`, before any pipeline exists (MediaInputInvalidError). Blocking, for
  // `timeout_seconds` (the pipeline's limit) or the stall limit at most, whichever is longer: headers not read
  // by then are MediaOperationTimeoutError. Gives the pictures as the headers state them.
  static SourcePictures _check_video_frame_size(const std::string& input_path, std::int64_t timeout_seconds);
  [[nodiscard]] std::int64_t _resolve_pipeline_timeout(const TimeoutOverride& timeout_override = std::nullopt) const;
  // Sets the pipeline to NULL; never throws.
  void _stop_pipeline(GstElement* pipeline) const noexcept;
  // Optionally seeks (accurate, flushing), plays and waits once on the bus for ERROR or EOS within the time
  // limit. Returns at EOS; raises the typed error otherwise. The pipeline is NULL afterwards, on every exit.
  virtual void _run_bus_loop(GstElement* pipeline, std::optional<SeekWindow> seek = std::nullopt,
                             TimeoutOverride timeout_override = std::nullopt);
  // Logs at warning level why an operation of this processor failed from outside the error taxonomy (a
  // GStreamer message, a pipeline that made no progress, a library's exception): "The <task> operation
  // failed[: <what>] (<cause's type>: <cause's redacted text>)."
  void _warn_failure(std::string_view what, const std::exception& cause) const;
  // The modality label of this processor's runs: "mixed", "audio", "video" or "unknown".
  [[nodiscard]] std::string_view pipeline_modality() const noexcept;
  // The task a failure of this processor's own output file names ("The audio extraction operation failed:
  // the temporary file ..."); MEDIA_TASK unless a processor names its own.
  [[nodiscard]] virtual std::string_view _output_task() const noexcept { return MEDIA_TASK; }
  // How the refusal of a result longer than its MP4 header can state (backends::longer_than_header) names the
  // result, what the caller shortens and where else its length comes from.
  struct LongResultWords {
    std::string_view result = "result";
    std::string_view shorten = "Cut the media into parts";
    std::string_view gaps = "in it";
  };
  [[nodiscard]] virtual LongResultWords _long_result_words() const noexcept { return {}; }
  // Classifies an ERROR message and throws (MediaOperationFailedError, MediaBackendUnavailableError or
  // MediaInputInvalidError), the GStreamer failure attached as the cause.
  [[noreturn]] void _raise_pipeline_error(GstMessage* message, const GError* error, const char* debug,
                                          std::string_view modality) const;

  // ---- the file-transcode recipe (worker thread; its handlers run on streaming threads) ----
  // Decodes `input_path` with decodebin and writes `output_path`: video re-encoded with its audio
  // ("encode"), or the audio alone ("drop" + "extract"). Blocks until the run ends; the pipeline is NULL
  // afterwards on every path. Returns the path written (a video container other than MP4 changes the
  // final ".mp4") and whether the extract branch linked audio.
  virtual PipelineOutcome _run_file_transcode(const std::string& input_path, const std::string& output_path,
                                              const std::optional<FileTranscodeOptions>& options = std::nullopt,
                                              TimeoutOverride timeout_override = std::nullopt);
  // The recipe's decodebin handlers: audio kept encoded only where `mux` takes it as it is (passthrough),
  // dropped video left undecoded, and the audio a run saw or could not decode noted in `state`.
  void _connect_recipe_signals(GstElement* dbin, GstElement* pipeline, GstElement* mux,
                               const FileTranscodeOptions& opts, const TranscodeRunStatePtr& state);
  // Wires the recipe's decodebin (frame bound, handlers, pad routing) and runs the pipeline through
  // `_run_bus_loop`. A frame refused by the bound is what the caller hears (MediaInputInvalidError with
  // `context`), not the ERROR it posted; an MP4 or QuickTime result longer than its header can state is refused
  // (MediaOperationFailedError, stage "result"). Returns what the run saw of the audio.
  TranscodeRunStatePtr _run_recipe(GstElement* dbin, GstElement* pipeline, GstElement* mux, GstElement* v_head,
                                   GstElement* file_sink, const FileTranscodeOptions& opts,
                                   TimeoutOverride timeout_override, const orva_core::Json& context);
  // Routes one decoded pad by its caps and the run's modes (video head, discard sink, audio branches).
  void _route_transcode_pad(GstPad* pad, GstElement* pipeline, GstElement* mux, GstElement* v_head,
                            GstElement* file_sink, const FileTranscodeOptions& options, TranscodeRunState& state);
  // Drains a dropped pad into a fakesink of its own ("discarded_pad_fakesink", then suffixed by pad name).
  void _link_pad_to_fakesink(GstPad* pad, GstElement* pipeline);
  // The video muxer ("mux", a new floating-free reference) and the output path with its final ".mp4"
  // replaced by the video encoder's extension. MediaBackendUnavailableError when the muxer is missing.
  std::pair<OwnedElement, std::string> _make_muxer_and_output_path(const std::string& output_path);
  // False (stop autoplugging) for audio caps in "passthrough" mode; true otherwise.
  [[nodiscard]] static bool _should_autoplug_continue(GstCaps* caps, std::string_view audio_mode);
  // Calls `handler` once per source pad of `decodebin`, once the pad has caps (and is still unlinked when
  // the caps came later). A failure escaping `handler` is logged, never passed into GStreamer.
  void _connect_decodebin_pads(GstElement* decodebin, PadHandler handler);

  // ---- branches ----
  // [videorate "v_rate" ! capsfilter "v_caps" framerate !] queue "v_queue" ! videoconvert ! [videoflip "v_flip"]
  // (lays the pictures as the display matrix of `input_path`, the file decoded, asks: turned, mirrored or both;
  // none for upright pictures)
  // ! the video encoder, linked into `mux`; returns the head (the rate, else the queue). A new rate ends where
  // its source ends. std::runtime_error naming the first factory that cannot be created. What it reads of
  // `input_path` is read within the limit of a run of `timeout_seconds` (MediaOperationTimeoutError past it).
  // The video track's units hold the output's length: a clip's `window`, else the source's. `source` (its
  // headers' pictures) picks x264's preset where the pictures keep their rate.
  GstElement* _build_video_branch(GstElement* pipeline, GstElement* mux, const std::string& input_path,
                                  std::int64_t timeout_seconds, bool preserve_fps = false,
                                  std::optional<int> target_fps = std::nullopt,
                                  std::optional<SeekWindow> window = std::nullopt, SourcePictures source = {});
  // The extract chain (queue, audioconvert, audioresample, [capsfilter], encoder), or empty with a warning
  // when any of them (the caps filter included, when needed) cannot be made.
  // `encoder`: the selected audio encoder when none.
  std::vector<OwnedElement> _build_audio_reencode_elements(std::optional<int> sample_rate = std::nullopt,
                                                           std::optional<int> channels = std::nullopt,
                                                           std::optional<std::string> encoder = std::nullopt);
  // Adds and links `elements` into `downstream`, then links `pad` to the head; false (warning) on a failure.
  bool _link_audio_element_chain(GstPad* pad, const std::vector<OwnedElement>& elements, GstElement* downstream,
                                 GstElement* pipeline);
  // Links one raw audio pad through the extract chain into `downstream`, at most once per run.
  void _link_audio_extract_branch(GstPad* pad, GstElement* downstream, GstElement* pipeline,
                                  AudioLinkFlag& audio_linked, std::optional<int> sample_rate = std::nullopt,
                                  std::optional<int> channels = std::nullopt);
  // Passes encoded audio through one queue into `mux`, or re-encodes raw audio; true when linked.
  bool _link_audio_pad(GstPad* pad, const std::string& caps_str, GstElement* mux, GstElement* pipeline,
                       bool force_reencode = false);

  // ---- routing hooks for backends that wire decodebin themselves ----
  // The run's state is the backend's: one per pipeline, shared by all its pads (afterwards it tells whether
  // audio the input had reached the output: `audio_seen`, `audio_written`).
  //   auto state = std::make_shared<TranscodeRunState>();
  //   on "pad-added": _handle_new_stream(pad, v_head, mux, pipeline, state);
  // `element` is the decodebin: with audio passed through, encoded audio stays encoded only where the muxer of
  // the pipeline holding it takes the caps as they are; other audio, and any without a muxer to ask, is decoded.
  [[nodiscard]] bool _on_autoplug_continue(GstElement* element, GstPad* pad, GstCaps* caps) const;
  // Routes `pad` once its caps are known (now, or at the first caps notification that finds it unlinked).
  void _handle_new_stream(GstPad* pad, GstElement* v_head, GstElement* mux, GstElement* pipeline,
                          TranscodeRunStatePtr state);
  // Routes a pad with caps as the recipe does in "encode" mode, audio passed through as the configuration
  // says: the first video stream into `v_head`, the first audio stream into `mux`, every later one drained into
  // a discard sink, and a link that is refused an ERROR on the pipeline's bus.
  void _link_pad_by_caps(GstPad* pad, GstElement* v_head, GstElement* mux, GstElement* pipeline,
                         TranscodeRunState& state);

 private:
  friend class TempFiles;
  struct ProcessConfigArg {
    std::shared_ptr<const ProcessorProcessConfig> record;
    std::optional<orva_core::Json> mapping;
  };
  static ProcessConfigArg coerce_process_config_base(const orva_core::Kwargs& options, std::string_view model_name);
  [[noreturn]] static void raise_wrong_process_config(std::string_view model_name, std::string_view got,
                                                      bool wrong_subclass);

  ConfigArg config_arg_;
  Tracks tracks_;
  std::shared_ptr<GstBaseConfig> config_;
  std::optional<EncoderFormatInfo> video_encoder_info_;
  std::optional<EncoderFormatInfo> audio_encoder_info_;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
