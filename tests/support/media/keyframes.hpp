// tests/support/media/keyframes.hpp: a keyframe extractor for tests, on the real keyframe extractor base:
// the video's frames every `interval` seconds from its start, as JPEG images.
//   auto x = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(5.0);
//   MediaValue frames = co_await x->process(clip);   // "image/jpeg", metadata {"time_offset": t, "caption": ""}
// Offsets count from the start of the attachment given; the length is read from its container. Frames are
// read by the library's frame reader from a private copy of the video, removed before `process` returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"

namespace orva_test {

class IntervalKeyframeExtractor : public orva_multimodal::media_toolkit::keyframe_extractor::BaseKeyframeExtractor {
 public:
  static constexpr std::string_view kClassName = "IntervalKeyframeExtractor";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  ~IntervalKeyframeExtractor() override;

  // The videos planned so far.
  [[nodiscard]] int videos() const noexcept { return videos_.load(); }

 protected:
  friend class orva_multimodal::media_toolkit::MediaToolkit;
  explicit IntervalKeyframeExtractor(double interval) : interval_(interval) {}

  orva_core::Task<orva_multimodal::media_toolkit::MediaValue> _process(orva_multimodal::media_toolkit::MediaValue input,
                                                                       orva_core::Kwargs options) override;
  orva_core::Task<std::vector<orva_core::Keyframe>> _extract(orva_inference::Attachment attachment) override;
  orva_core::Task<orva_inference::Attachment> _materialize(orva_inference::Attachment attachment,
                                                           orva_core::Keyframe plan, int index) override;

 private:
  double interval_;
  std::atomic<int> videos_{0};
  std::optional<std::filesystem::path> folder_;  // the private copy of the video being processed
};

}  // namespace orva_test
