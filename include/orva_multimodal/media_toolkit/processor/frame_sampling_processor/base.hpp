// orva_multimodal/media_toolkit/processor/frame_sampling_processor/base.hpp: the frame sampling family
// (a video re-encoded at a target frame rate).
//   auto sampler = MediaToolkit::build("FrameSamplingProcessor");     // the default backend (GStreamer)
//   MediaValue out = co_await sampler->process(video, {{"process_config", {{"target_fps", 2}}}});
// The family adds no operation of its own: `process` is the toolkit's generic one (MIME check against
// "video/*"), then the backend's `_process`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor {

class FrameSamplingProcessor : public BackendSelectableProcessor {
 public:
  static constexpr std::string_view kClassName = "FrameSamplingProcessor";
  static constexpr std::string_view kModule = "orva_multimodal.media_toolkit.processor.frame_sampling_processor.base";

  // "video/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;

  // The descriptor of the abstract family base.
  static ToolkitClass descriptor();

 protected:
  FrameSamplingProcessor() = default;
};

}  // namespace orva_multimodal::media_toolkit::processor::frame_sampling_processor
