// orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp: video clipping through
// GStreamer (the family's default backend): [start, end] windows in seconds cut out of a video into
// standalone clips (the selected video encoder and its muxer, H.264 in MP4 by default, the source's sound
// kept).
//   auto clipper = GstVideoClipProcessor::create();                      // or
//   MediaToolkit::build("VideoClipProcessor") Kwargs options; options.set_object("process_config",
//   std::make_shared<const GstVideoClipProcessConfig>(
//                                            std::vector<ClipWindow>{{1.5, 3.0}, {10, 15}}));
//   MediaValue clips = co_await clipper->process(video, options);        // a list: one clip per window
//   clips.as_list()[0].as_attachment().filename;                         // "clip_1.500_3.000_talk.mp4"
//   clipper->set_windows({{0, 5}});   // the default windows of calls that bring none
// Each window is one pipeline run on the media pool: the input written to a private temporary file, paused,
// seeked accurately to the window, played to its end within the time limit, the clip read back and checked
// to hold a video track with a duration. Temporary files are removed on every path; failures are typed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

using backends::ConfigArg;
using backends::GstBaseConfig;
using backends::TempFilesPtr;
using ClipWindow = VideoClipProcessor::Window;

// The component of every configuration error, and the task of the processing errors.
inline constexpr std::string_view COMPONENT_NAME = "Video clipping";
inline constexpr std::string_view TASK_NAME = "video clipping";
// Window timestamps must stay below this many seconds: the largest signed 64-bit nanosecond count.
inline constexpr double MAX_WINDOW_SECONDS = 9223372036.854776;
// A window must last at least this many seconds. A clip's video track counts time in units of 1/90000 s, and
// a picture shown for less than half a unit is written without a duration (a clip without a picture); every
// window of 6 microseconds or more gives a clip with the picture shown during it.
inline constexpr double MIN_WINDOW_SECONDS = 0.000006;

// The constructor configuration: GstBaseConfig's fields, then the windows of calls that bring none (none:
// every call brings its own). Unknown keys are refused. Fields may be assigned later without a check; the
// processor replaces its record as a whole (set_windows) and never changes one in place.
struct GstVideoClipConfig : GstBaseConfig {
  static constexpr std::string_view kClassName = "GstVideoClipConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  std::optional<std::vector<ClipWindow>> default_windows = std::nullopt;

  // The record from a mapping: orva_core::ValidationError with located issues ("default_windows.0.1"),
  // the window rules' messages as value errors at "default_windows".
  static std::shared_ptr<GstVideoClipConfig> model_validate(const orva_core::Json& data);
  // The record from its fields given by name, checked: ComponentConfigError (component "Video clipping",
  // subject "GstVideoClipConfig options") for the first issue, chained to the ValidationError.
  static std::shared_ptr<GstVideoClipConfig> create(const orva_core::Json& fields = orva_core::Json::object());
  // None, or the windows that pass the window rules (std::invalid_argument with a rule's message).
  static const std::optional<std::vector<ClipWindow>>& validate_default_windows(
      const std::optional<std::vector<ClipWindow>>& windows);
  [[nodiscard]] orva_core::Json model_dump() const override;
};

// The private copy of one video that several calls of the library's own flows read, written once for all of them
// (defined with the library's sources). A host passes none: each call then writes its own.
class SharedClipInput;

// The windows of one call, in the order they are cut. Immutable; unknown keys are refused.
class GstVideoClipProcessConfig final : public backends::ProcessorProcessConfig {
 public:
  static constexpr std::string_view kClassName = "GstVideoClipProcessConfig";
  // Checked: MediaOperationConfigError (component "Video clipping", parameter "windows") when the window
  // rules refuse the list. `input`: the copy of the video this call reads with others (none: its own).
  explicit GstVideoClipProcessConfig(std::vector<ClipWindow> windows, std::shared_ptr<SharedClipInput> input = nullptr);
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const std::vector<ClipWindow>& windows() const noexcept { return windows_; }
  [[nodiscard]] const std::shared_ptr<SharedClipInput>& input() const noexcept { return input_; }

  // The record from a mapping: orva_core::ValidationError ("windows" is required; "windows.0.1" locations).
  static std::shared_ptr<const GstVideoClipProcessConfig> model_validate(const orva_core::Json& data);
  // The record from its fields given by name, checked: MediaOperationConfigError (subject "process_config
  // options", parameter "process_config" for an unknown key).
  static std::shared_ptr<const GstVideoClipProcessConfig> create(const orva_core::Json& fields);
  // The window rules: a non-empty list; each timestamp finite, at least 0 and below MAX_WINDOW_SECONDS; each
  // end after its start, by MIN_WINDOW_SECONDS at least. Returns `windows` itself; std::invalid_argument with
  // the first rule's message.
  static const std::vector<ClipWindow>& validate_windows(const std::vector<ClipWindow>& windows);
  [[nodiscard]] orva_core::Json model_dump() const override;

 private:
  struct Checked {};
  GstVideoClipProcessConfig(Checked, std::vector<ClipWindow> windows) : windows_(std::move(windows)) {}
  std::vector<ClipWindow> windows_;
  std::shared_ptr<SharedClipInput> input_;
};

// What one window's pipeline reads of the configuration, handed to the worker when the window starts.
struct ClipRunSettings {
  std::optional<std::int64_t> timeout;
  bool audio_passthrough = true;
};

class GstVideoClipProcessor : public backends::BaseGstreamerProcessor, public VideoClipProcessor {
 public:
  static constexpr std::string_view kClassName = "GstVideoClipProcessor";
  static constexpr std::string_view kModule =
      "orva_multimodal.media_toolkit.processor.video_clip_processor.gst_backend";
  using ConfigModel = GstVideoClipConfig;
  using ProcessConfigModel = GstVideoClipProcessConfig;

  // `windows` (null for none): the older way to give config.default_windows; it wins over the windows in
  // `config` and leaves a record passed as `config` unchanged. `config`: none, a mapping of
  // GstVideoClipConfig's fields (checked before GStreamer is touched), or a GstVideoClipConfig record (kept
  // as that same object). Another record: ComponentConfigError ("Pass a GstVideoClipConfig, a dict, or None.").
  static std::shared_ptr<GstVideoClipProcessor> create(orva_core::Json windows = nullptr, ConfigArg config = {});
  static std::shared_ptr<GstVideoClipProcessor> create(const std::vector<ClipWindow>& windows, ConfigArg config = {});
  // From named options "windows" and "config".
  static ToolkitPtr from_kwargs(const orva_core::Kwargs& options);
  static ToolkitClass descriptor();

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // The family's list ("video/*").
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override {
    return VideoClipProcessor::supported_mimetypes();
  }
  // The current configuration record (set_windows replaces it; a running call keeps what it read).
  [[nodiscard]] std::shared_ptr<GstVideoClipConfig> config() const { return config_.load(); }

  // Replaces the configuration by a new record with these default windows (none clears them).
  // ComponentConfigError for windows the rules refuse; the configuration stays as it was then.
  using VideoClipProcessor::set_windows;
  void set_windows(std::optional<std::vector<ClipWindow>> windows) override;

  // Stores the arguments; use create() (or MediaToolkit::create), which also runs the checks and selects
  // the encoders.
  GstVideoClipProcessor(orva_core::Json windows, ConfigArg config);

 protected:
  [[nodiscard]] std::string_view _output_task() const noexcept override { return TASK_NAME; }
  [[nodiscard]] LongResultWords _long_result_words() const noexcept override {
    return {.result = "clip", .shorten = "Choose a window", .gaps = "between its pictures"};
  }
  // ---- configuration ----
  void _init() override;
  [[nodiscard]] std::shared_ptr<GstBaseConfig> _coerce_config(const ConfigArg& config) const override;
  // The windows of one call: options["process_config"] (a record or a mapping), else the default windows.
  // MediaOperationConfigError for anything else, or when there are none.
  [[nodiscard]] std::vector<ClipWindow> _resolve_windows(const orva_core::Kwargs& options) const;

  // ---- flow ----
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  // MediaInputInvalidError for a missing or malformed MIME type, MediaInputUnsupportedError for one that is
  // not video; never skips.
  [[nodiscard]] bool _should_skip_processing(const Attachment& attachment) const override;
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override;
  // One clip for one window, else the list of clips in window order; the windows of one call read one private
  // copy of the input (`input`'s, when it is a copy of these bytes or not yet written). MediaOperationConfigError
  // when the window rules refuse the list.
  orva_core::Task<MediaValue> _process_single(Attachment attachment, std::vector<ClipWindow> windows,
                                              std::shared_ptr<SharedClipInput> input = nullptr);
  // The clip of one window, as _process_single gives it.
  orva_core::Task<Attachment> _process_window(Attachment attachment, double start, double end);
  orva_core::Task<backends::PipelineOutcome> _execute_pipeline(std::string input_path, std::string output_path,
                                                               TempFilesPtr files, orva_core::Kwargs per_call) override;
  // Runs `_run_pipeline_sync` on the media pool; returns the path written.
  orva_core::Task<std::string> _execute_pipeline(std::string input_path, std::string output_path, TempFilesPtr files,
                                                 ClipWindow window, ClipRunSettings settings);

  // ---- pipeline (worker thread) ----
  // Checks the declared frame size (MediaInputInvalidError), then cuts [start, end] of `input_path` into
  // `output_path` (".mp4" replaced by the video container's extension). Returns the path written; no file
  // is left at it when the run fails.
  virtual std::string _run_pipeline_sync(const std::string& input_path, const std::string& output_path, double start,
                                         double end, ClipRunSettings settings);
  // The clip recipe (video encoded at the source frame rate, audio kept); other video modes go to the
  // engine's recipe. Raises the clipping errors.
  backends::PipelineOutcome _run_file_transcode(
      const std::string& input_path, const std::string& output_path,
      const std::optional<backends::FileTranscodeOptions>& options = std::nullopt,
      backends::TimeoutOverride timeout_override = std::nullopt) override;
  // A required element; MediaBackendUnavailableError ("GStreamer <factory> element") when it cannot be made.
  [[nodiscard]] static GstElement* _create_clip_element(const char* factory_name, const char* instance_name);
  // Between the settled pause and the seek; nothing here (a test holds a run at this point).
  virtual void _before_seek() {}
  // Pause, seek, play, one timed wait, the clipping errors; the pipeline is NULL afterwards.
  void _run_bus_loop(GstElement* pipeline, std::optional<backends::SeekWindow> seek = std::nullopt,
                     backends::TimeoutOverride timeout_override = std::nullopt) override;
  // Sets NULL; a failure raises the shutdown failure unless `preserve_error`. A pipeline that does not stop in
  // time goes on stopping in the background (orva_core::stop_pipeline), with a warning.
  void _stop_clip_pipeline(GstElement* pipeline, bool preserve_error) const;
  // MediaProfilingError for an unidentifiable stream, else the pipeline failure, GStreamer's message logged
  // (`_warn_failure`) and in the diagnostics; nothing for none or EOS.
  void _raise_clip_pipeline_error(GstMessage* message) const;

 private:
  orva_core::Json windows_arg_;
  ConfigArg config_arg_;
  std::shared_ptr<GstVideoClipConfig> validated_config_;
  // The current record: exchanged whole by set_windows on the event loop while a worker may read it.
  std::atomic<std::shared_ptr<GstVideoClipConfig>> config_;
};

// A clipping failure (MediaOperationFailedError, task "video clipping") with a safe reason and a stage;
// returned, not raised.
[[nodiscard]] exceptions::MediaOperationFailedError _clip_pipeline_failure(std::string reason, std::string_view stage);
// The same with `cause`, a failure from outside the taxonomy, in its diagnostics (its type and redacted text).
[[nodiscard]] exceptions::MediaOperationFailedError _clip_pipeline_failure(std::string reason, std::string_view stage,
                                                                           const std::exception& cause);
// The clipping failure that stands for `error`, an error from outside the taxonomy: the item's temporary
// storage that failed as the base words it (the file and the cause, which the library wrote); anything else by
// the generic reason, its cause's type and redacted text in the diagnostics ("error_type", "original_message").
[[nodiscard]] exceptions::MediaOperationFailedError _unexpected_error(const std::exception& error);

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
