// orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp: frame sampling through
// GStreamer (the family's default backend): a video re-encoded at a target frame rate, its sound kept
// unless the configuration leaves it out (`keep_audio`).
//   auto sampler = GstFrameSamplingProcessor::create(nullptr, Json{{"min_size_mb", 1}});
//   MediaValue out = co_await sampler->process(video, {{"process_config", {{"target_fps", 2}}}});
//   out.as_attachment().filename;   // "2fps_clip.mp4", metadata "fps" 2, "status" "downsampled"
// One pipeline per video ("fps_converter": videorate, a frame-rate caps filter, the selected video encoder
// and its muxer; encoded audio passed through where the muxer takes it, else re-encoded) runs on the media
// pool with one timed bus wait. Videos below `min_size_mb` come back as they are. Both temporary files are
// removed on every path, and any failure outside the error taxonomy becomes one frame sampling failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/base.hpp"

namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor {

using backends::ConfigArg;
using backends::EncoderFormatInfo;
using backends::GstBaseConfig;
using backends::TempFilesPtr;

// The task of the processing errors, and the reason of a failure from outside the error taxonomy.
inline constexpr std::string_view TASK_NAME = "frame sampling";
inline constexpr std::string_view FALLBACK_REASON = "the video could not be processed";

// The constructor configuration: GstBaseConfig's fields, then the smallest video that is processed, the
// frame rate of calls made without a per-call configuration and whether the sound is kept. Unknown keys are refused.
// Fields may be assigned later; they are read at each call and not validated again.
struct GstFrameSamplingConfig : GstBaseConfig {
  static constexpr std::string_view kClassName = "GstFrameSamplingConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // Videos shorter than min_size_mb MiB are returned unchanged; 0 and negative values skip nothing.
  std::int64_t min_size_mb = 0;
  // Frames per second of a call without process_config; above 0.
  std::int64_t default_target_fps = 1;
  // False: the sampled video holds the pictures alone (a caller that reads only them need not hold a copy of
  // the sound, an hour of which is tens of megabytes).
  bool keep_audio = true;

  // orva_core::ValidationError listing every issue ("default_target_fps must be greater than 0", unknown
  // keys as "extra_forbidden").
  static std::shared_ptr<GstFrameSamplingConfig> model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const override;
};

// The options of one call: the target frame rate (1 unless given; it does not follow the processor's
// default_target_fps). Immutable; unknown keys are refused.
class GstFrameSamplingProcessConfig final : public backends::ProcessorProcessConfig {
 public:
  static constexpr std::string_view kClassName = "GstFrameSamplingProcessConfig";
  // orva_core::ValidationError "target_fps must be greater than 0" for 0 or less.
  explicit GstFrameSamplingProcessConfig(std::int64_t target_fps = 1);
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] std::int64_t target_fps() const noexcept { return target_fps_; }

  static std::shared_ptr<const GstFrameSamplingProcessConfig> model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const override;

 private:
  std::int64_t target_fps_;
};

class GstFrameSamplingProcessor : public backends::BaseGstreamerProcessor, public FrameSamplingProcessor {
 public:
  static constexpr std::string_view kClassName = "GstFrameSamplingProcessor";
  static constexpr std::string_view kModule =
      "orva_multimodal.media_toolkit.processor.frame_sampling_processor.gst_backend";
  // The record classes of the constructor and of one call.
  using ConfigModel = GstFrameSamplingConfig;
  using ProcessConfigModel = GstFrameSamplingProcessConfig;

  // `target_fps` (null for none): the older way to set config.default_target_fps; it wins over the value in
  // `config` and leaves a record passed as `config` unchanged. `config`: none, a mapping of
  // GstFrameSamplingConfig's fields (checked before anything else), or a GstFrameSamplingConfig record (kept
  // as that same object).
  static std::shared_ptr<GstFrameSamplingProcessor> create(orva_core::Json target_fps = nullptr, ConfigArg config = {});
  // From named options "target_fps" and "config".
  static ToolkitPtr from_kwargs(const orva_core::Kwargs& options);
  static ToolkitClass descriptor();

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // The family's list ("video/*"), not the engine's.
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override {
    return FrameSamplingProcessor::supported_mimetypes();
  }
  // The configuration record (config() as its own class).
  [[nodiscard]] GstFrameSamplingConfig& sampling_config() const;

  // Stores the arguments; use create() (or MediaToolkit::create), which also runs the checks and selects
  // the encoders.
  GstFrameSamplingProcessor(orva_core::Json target_fps, ConfigArg config);

 protected:
  [[nodiscard]] std::string_view _output_task() const noexcept override { return TASK_NAME; }
  [[nodiscard]] LongResultWords _long_result_words() const noexcept override {
    return {.result = "sampled video", .shorten = "Cut the video into parts", .gaps = "between its pictures"};
  }
  // ---- configuration ----
  void _init() override;
  [[nodiscard]] std::shared_ptr<GstBaseConfig> _coerce_config(const ConfigArg& config) const override;
  // The older argument read as a per-call frame rate; ComponentConfigError (parameter "target_fps").
  [[nodiscard]] std::int64_t _validate_target_fps(const orva_core::Json& target_fps) const;
  // A mapping read as the configuration record; ComponentConfigError naming this class.
  [[nodiscard]] std::shared_ptr<GstFrameSamplingConfig> _validate_config(const orva_core::Json& values) const;
  // The frame rate of one call: options["process_config"] (a record or a mapping), else
  // config.default_target_fps. MediaOperationConfigError for anything else.
  [[nodiscard]] std::int64_t _resolve_target_fps(const orva_core::Kwargs& options) const;

  // ---- flow ----
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  // MediaInputInvalidError for a missing MIME type; true (with an info log) below min_size_mb.
  [[nodiscard]] bool _should_skip_processing(const Attachment& attachment) const override;
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override;
  orva_core::Task<MediaValue> _process_single(Attachment attachment, std::int64_t target_fps);
  // "<private folder of files>/gst_out_<uid>.<video container extension>" ("mp4" without a video encoder), added to
  // `files`.
  std::string _planned_output_path(std::string_view uid, const TempFilesPtr& files) const;
  orva_core::Task<backends::PipelineOutcome> _execute_pipeline(std::string input_path, std::string output_path,
                                                               TempFilesPtr files, orva_core::Kwargs per_call) override;
  // Runs `_run_pipeline_sync` on the media pool; returns the path written.
  orva_core::Task<std::string> _execute_pipeline(std::string input_path, std::string output_path, TempFilesPtr files,
                                                 std::int64_t target_fps);
  // Blocking: the declared frame size is checked (MediaInputInvalidError), then one "fps_converter" run
  // of the recipe. Returns the path written.
  virtual std::string _run_pipeline_sync(const std::string& input_path, const std::string& output_path,
                                         std::int64_t target_fps);
  // Without a seek: PLAYING, one timed wait for ERROR or EOS, NULL at once. The time limit passing is
  // MediaOperationTimeoutError; an ERROR message, a pipeline that never prerolls or a failing NULL change is
  // a plain std::runtime_error (the flow turns it into the frame sampling failure). With a seek: the
  // engine's wait.
  void _run_bus_loop(GstElement* pipeline, std::optional<backends::SeekWindow> seek = std::nullopt,
                     backends::TimeoutOverride timeout_override = std::nullopt) override;

 private:
  orva_core::Json target_fps_arg_;
  ConfigArg config_arg_;
  // A mapping `config`, read before the engine's checks so that its faults are reported first.
  std::shared_ptr<GstFrameSamplingConfig> validated_config_;
};

// The frame sampling failure that stands for `error`, an error from outside the taxonomy: the item's temporary
// storage that failed as the base words it (the file and the cause, which the library wrote); anything else by
// the generic reason, its cause's type and redacted text in the diagnostics ("error_type", "original_message").
[[nodiscard]] exceptions::MediaOperationFailedError _unexpected_error(const std::exception& error);

}  // namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor
