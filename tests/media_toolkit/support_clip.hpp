// A clip backend registered by the tests under its own key ("test_clip"), never as the family default: it
// records each window it is asked for and answers with a small MP4-labelled attachment naming the window.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orva_core/text_format.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace orva_test {

class TestClipProcessor : public orva_multimodal::media_toolkit::processor::video_clip_processor::VideoClipProcessor {
 public:
  static constexpr std::string_view kClassName = "TestClipProcessor";
  static std::shared_ptr<TestClipProcessor> from_kwargs(const orva_core::Kwargs&) {
    return create<TestClipProcessor>();
  }
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  using VideoClipProcessor::set_windows;
  void set_windows(std::optional<std::vector<Window>> windows) override {
    windows_ = windows.value_or(std::vector<Window>{});
  }

  std::vector<Window> requested;  // every window clipped, in order

 protected:
  orva_core::Task<orva_multimodal::media_toolkit::MediaValue> _process(orva_multimodal::media_toolkit::MediaValue,
                                                                       orva_core::Kwargs) override {
    const auto windows = windows_;  // taken when the request starts
    std::vector<orva_multimodal::media_toolkit::MediaValue> clips;
    for (const auto& [start, end] : windows) {
      requested.emplace_back(start, end);
      const std::string text = "clip " + orva_core::format_float(start) + "-" + orva_core::format_float(end);
      orva_inference::Attachment a;
      a.data = orva_inference::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
      a.mime_type = "video/mp4";
      a.extension = "mp4";
      a.filename = "clip.mp4";
      clips.emplace_back(std::move(a));
    }
    if (clips.size() == 1) co_return clips.front();
    co_return orva_multimodal::media_toolkit::MediaValue(std::move(clips));
  }

 private:
  std::vector<Window> windows_;
};

// Enters TestClipProcessor into the process-wide registry (once).
inline void register_test_clip_backend() {
  using namespace orva_multimodal::media_toolkit;
  static std::once_flag once;
  std::call_once(once, [] {
    auto cls = toolkit_class<TestClipProcessor>("TestClipProcessor", "tests.support_clip", {"VideoClipProcessor"});
    cls.backend = BackendKey("test_clip");
    MediaToolkit::registry().declare(std::move(cls));
  });
}

}  // namespace orva_test
