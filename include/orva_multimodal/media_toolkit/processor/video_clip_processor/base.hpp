// orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp: the video clip family. Callers name
// the family ("VideoClipProcessor") and get the backend registered under the key they ask for.
//   auto clip = std::dynamic_pointer_cast<VideoClipProcessor>(MediaToolkit::build("VideoClipProcessor", key));
//   clip->set_windows({{2.0, 5.0}});
//   MediaValue out = co_await clip->process(video);   // one clip per window
//   clip->set_windows(std::nullopt);                  // later requests must bring their own windows
// A backend derives from its engine and from VideoClipProcessor, declares its key (ToolkitClass::backend)
// and at most one backend declares itself the default; it implements set_windows and `_process` and takes
// video attachments only.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::video_clip_processor {

class VideoClipProcessor : public BackendSelectableProcessor {
 public:
  static constexpr std::string_view kClassName = "VideoClipProcessor";
  // A clipping window [start, end] in seconds.
  using Window = std::pair<double, double>;

  // "video/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;
  // The windows that later requests cut when they bring none of their own; none clears them.
  virtual void set_windows(std::optional<std::vector<Window>> windows) = 0;
  void set_windows(std::initializer_list<Window> windows) { set_windows(std::vector<Window>(windows)); }

  // The descriptor of the abstract family base.
  static ToolkitClass descriptor();

 protected:
  VideoClipProcessor() = default;
};

}  // namespace orva_multimodal::media_toolkit::processor::video_clip_processor
