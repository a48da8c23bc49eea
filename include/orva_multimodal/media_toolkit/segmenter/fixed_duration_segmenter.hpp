// orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp: cuts one video into consecutive
// segments of the lengths given in advance, each clipped through the video clip family.
//   auto seg = MediaToolkit::create<FixedDurationSegmenter>(std::vector<double>{10, 20, 5});
//   auto parts = co_await seg->process(video);   // talk_segment_0.mp4 (0-10 s), talk_segment_1.mp4 ...
//   // by name, with the clip backend to use:  MediaToolkit::build("FixedDurationSegmenter", "gstreamer",
//   //                                                              {{"segment_durations", {10, 20}}});
// Each output carries its segment's record (start_time, end_time) as metadata. Audio input is refused
// with MediaInputUnsupportedError: only video can be clipped.
#pragma once

#include <string_view>
#include <vector>

#include "orva_core/parameters.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

class FixedDurationSegmenter : public BaseSegmenter {
 public:
  static constexpr std::string_view kClassName = "FixedDurationSegmenter";
  static constexpr std::array<orva_core::Parameter, 3> kParameters{
      {{"self", orva_core::ParameterKind::positional_or_keyword, false},
       {"segment_durations", orva_core::ParameterKind::positional_or_keyword, false},
       {"start_time", orva_core::ParameterKind::positional_or_keyword, true}}};

  // Refuses (std::invalid_argument) an empty list, a duration at or below 0 or not finite, a start that is
  // not finite or below 0, and segments whose end is not finite.
  explicit FixedDurationSegmenter(std::vector<double> segment_durations, double start_time = 0.0);
  static std::shared_ptr<FixedDurationSegmenter> from_kwargs(const orva_core::Kwargs& kwargs);
  static ToolkitClass descriptor();

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const std::vector<double>& segment_durations() const noexcept { return segment_durations_; }
  [[nodiscard]] double start_time() const noexcept { return start_time_; }

 protected:
  // Consecutive windows from start_time, one per duration; the media is not read.
  orva_core::Task<std::vector<Segment>> _segment(Attachment attachment) override;
  // The window clipped by the "VideoClipProcessor" nested processor, named <stem>_segment_<i><suffix>.
  orva_core::Task<Attachment> _materialize(Attachment attachment, Segment segment, int segment_index) override;

 private:
  std::vector<double> segment_durations_;
  double start_time_;
};

namespace detail {
// The output name of segment `index`: the input's file name (else "media.<extension>", else "media.bin"),
// its last path component split at its last inner dot.
std::string segment_filename(const Attachment& input, int index);
}  // namespace detail

}  // namespace orva_multimodal::media_toolkit::segmenter
