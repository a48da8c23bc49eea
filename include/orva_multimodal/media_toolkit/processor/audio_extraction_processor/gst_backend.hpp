// orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp: audio extraction
// through GStreamer (the family's default backend).
//   auto extractor = GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}, {"channels", 1}});
//   MediaValue audio = co_await extractor->process(video);   // "audio_<stem>.wav", metadata "status" ...
// The output container and encoder are chosen once at construction (MP3 by default, then WAV, AAC in
// .m4a); a call may force the sample rate and channel count. A video without sound is refused before any
// pipeline runs, audio inputs come back unchanged, and both temporary files are removed on every path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor {

using backends::AudioLinkFlag;
using backends::ConfigArg;
using backends::EncoderFormatInfo;
using backends::GstBaseConfig;
using backends::TempFilesPtr;

// The constructor configuration: GstBaseConfig's fields, then the forced sample rate and channel count
// and the output container named by its extension ("mp3", "wav", "m4a"; case, blanks and leading points
// ignored; none or empty: every row of the audio table is a candidate).
struct GstAudioExtractionConfig : GstBaseConfig {
  static constexpr std::string_view kClassName = "GstAudioExtractionConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  std::optional<int> sample_rate = std::nullopt;
  std::optional<int> channels = std::nullopt;
  std::optional<std::string> output_format = std::nullopt;

  // Integers (also integral floats and decimal text) or null; unknown keys are dropped.
  static std::shared_ptr<GstAudioExtractionConfig> model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const override;
};

// The per-call configuration: a none field forces nothing, even where the constructor sets a value.
class GstAudioExtractionProcessConfig final : public backends::ProcessorProcessConfig {
 public:
  static constexpr std::string_view kClassName = "GstAudioExtractionProcessConfig";
  explicit GstAudioExtractionProcessConfig(std::optional<int> sample_rate = std::nullopt,
                                           std::optional<int> channels = std::nullopt)
      : sample_rate_(sample_rate), channels_(channels) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] std::optional<int> sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] std::optional<int> channels() const noexcept { return channels_; }

  static std::shared_ptr<const GstAudioExtractionProcessConfig> model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const override;

 private:
  std::optional<int> sample_rate_;
  std::optional<int> channels_;
};
using ProcessConfigPtr = std::shared_ptr<const GstAudioExtractionProcessConfig>;

class GstAudioExtractionProcessor : public AudioExtractionProcessor, public backends::BaseGstreamerProcessor {
 public:
  static constexpr std::string_view kClassName = "GstAudioExtractionProcessor";
  static constexpr std::string_view kModule =
      "orva_multimodal.media_toolkit.processor.audio_extraction_processor.gst_backend";

  // `config`: none, a mapping of GstAudioExtractionConfig's fields, or a record.
  static std::shared_ptr<GstAudioExtractionProcessor> create(ConfigArg config = {});
  // From named options ("config": a mapping, null, or a GstBaseConfig record object).
  static ToolkitPtr from_kwargs(const orva_core::Kwargs& options);
  static ToolkitClass descriptor();

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // The family's list ("video/*"), not the engine's.
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override {
    return AudioExtractionProcessor::supported_mimetypes();
  }

  // The extensions of the audio format table ("m4a", "mp3", "ogg", "wav").
  static const std::set<std::string>& SUPPORTED_AUDIO_OUTPUT_FORMATS();
  // " .MP3 " -> "mp3"; std::invalid_argument "Unsupported output_format=..." otherwise.
  static std::string _normalize_output_format(std::string_view output_format);

  // Construction stores the configuration; use create() (or MediaToolkit::create), which also selects the
  // encoder.
  explicit GstAudioExtractionProcessor(ConfigArg config);

 protected:
  [[nodiscard]] std::string backend_label() const override { return std::string(backends::GST_BACKEND); }
  [[nodiscard]] std::string_view _output_task() const noexcept override { return OPERATION_NAME; }
  [[nodiscard]] LongResultWords _long_result_words() const noexcept override {
    return {.result = "extracted audio", .shorten = "Cut the media into parts", .gaps = "in its sound"};
  }

  // ---- configuration ----
  // The engine's set-up, then a forced rate or channel count the selected encoder does not take is a
  // ComponentConfigError.
  void _init() override;
  [[nodiscard]] std::shared_ptr<GstBaseConfig> _coerce_config(const ConfigArg& config) const override;
  EncoderFormatInfo _select_audio_encoder() override;
  // options["process_config"] as a record; absent or null takes the constructor's rate and channels.
  // std::invalid_argument when the selected encoder does not take a forced rate or channel count.
  [[nodiscard]] ProcessConfigPtr _resolve_process_config(const orva_core::Kwargs& options) const;
  // Why the selected encoder cannot take this forced sample rate and channel count; none when it can.
  [[nodiscard]] std::optional<std::string> _refused_by_encoder(std::optional<int> sample_rate,
                                                               std::optional<int> channels) const;

  // ---- flow ----
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override;
  orva_core::Task<MediaValue> _process_single(Attachment attachment, ProcessConfigPtr process_config);
  // True (with a warning) for inputs handed back unchanged: anything the family's "video/*" refuses.
  [[nodiscard]] bool _should_skip_processing(const Attachment& attachment) const override;
  // Blocking: GstDiscoverer (10 s), else the probe pipeline (30 s). An inconclusive check answers true.
  [[nodiscard]] bool _has_audio_track(const std::string& file_path) const;
  [[nodiscard]] bool _has_audio_track_via_probe(const std::string& file_path) const;

  // ---- pipeline and result ----
  orva_core::Task<backends::PipelineOutcome> _execute_pipeline(std::string input_path, std::string output_path,
                                                               TempFilesPtr files, orva_core::Kwargs per_call) override;
  orva_core::Task<bool> _execute_pipeline(std::string input_path, std::string output_path, TempFilesPtr files,
                                          ProcessConfigPtr process_config);
  // Blocking: one "audio_extractor" run of the recipe; true when an audio stream reached the encoder.
  bool _run_pipeline_sync(const std::string& input_path, const std::string& output_path,
                          const GstAudioExtractionProcessConfig& process_config);
  // Links one raw audio pad through the engine's extract branch with the call's rate and channels.
  void _link_audio_branch(GstPad* pad, GstElement* downstream, GstElement* pipeline, AudioLinkFlag& audio_linked,
                          const GstAudioExtractionProcessConfig& process_config);
  // The result: the bytes as they are, `filename`, the source's metadata plus "source_video",
  // "audio_encoder" and "status". MediaResultOperationError when the record cannot be built.
  [[nodiscard]] Attachment _build_audio_attachment(orva_inference::SharedBytes audio_bytes, const Attachment& source,
                                                   const std::string& filename, const std::string& encoder) const;

 private:
  // "<encoder> + <muxer> (.ext), ..." over the audio table.
  [[nodiscard]] std::string compatible_choices() const;

  // The samples the encoder took, by output path, for the calls waiting on a run: the call registers its
  // path, the run's worker stores the count, and the call takes it for the MP3's LAME tag.
  std::mutex encoded_samples_mutex_;
  std::map<std::string, std::optional<std::uint64_t>> encoded_samples_;
};

}  // namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor
