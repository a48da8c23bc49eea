// orva_multimodal/media_toolkit/processor/audio_extraction_processor/base.hpp: the audio extraction family.
//   auto extractor = MediaToolkit::build("AudioExtractionProcessor");            // the default backend
//   MediaValue audio = co_await extractor->process(video_attachment,
//                                                  {{"process_config", {{"sample_rate", 16000}}}});
// The family checks every input before any work: an Attachment with a MIME type, audio (handed back by the
// backend) or a supported video type with bytes. Backends register under their key (GStreamer is the
// default).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor {

class AudioExtractionProcessor : public BackendSelectableProcessor {
 public:
  static constexpr std::string_view kClassName = "AudioExtractionProcessor";
  static constexpr std::string_view kModule = "orva_multimodal.media_toolkit.processor.audio_extraction_processor.base";
  // The task named in the family's operation errors.
  static constexpr std::string_view OPERATION_NAME = "audio extraction";

  // "video/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;
  // Validates each input (MediaInputInvalidError / MediaInputUnsupportedError before any work), then
  // awaits `_process` with the input as given and the same options.
  orva_core::Task<MediaValue> process(MediaValue input, orva_core::Kwargs options = {}) override;

  static ToolkitClass descriptor();

 protected:
  AudioExtractionProcessor() = default;
  // The backend key named in diagnostics ("gstreamer").
  [[nodiscard]] virtual std::string backend_label() const = 0;
};

}  // namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor
