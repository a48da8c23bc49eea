// orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp: the abstract base of every segmenter. A
// subclass plans the time segments of one media attachment (`_segment`) and renders one plan as one
// attachment (`_materialize`); `process` does both and checks that every output's metadata is a mapping
// that validates as an orva_core::VideoSegment.
//   auto parts = co_await segmenter->process(video);              // one attachment per planned segment
//   auto plans = co_await segmenter->segment(video);               // planning only
// It is a composite (CompositeMediaMixin): subclasses materialise through nested processors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/media_toolkit/planning_composite.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

using Segment = orva_core::VideoSegment;

class BaseSegmenter : public PlanningComposite<Segment> {
 public:
  static constexpr std::string_view kClassName = "BaseSegmenter";

  // "video/*", "audio/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;
  // The MIME check, then the plans of `_segment` unchanged.
  orva_core::Task<std::vector<Segment>> segment(Attachment attachment) { return _checked_plan(std::move(attachment)); }

  static ToolkitClass descriptor();

 protected:
  BaseSegmenter() = default;
  virtual orva_core::Task<std::vector<Segment>> _segment(Attachment attachment) = 0;

 private:
  orva_core::Task<std::vector<Segment>> _plan(Attachment attachment) final { return _segment(std::move(attachment)); }
};

}  // namespace orva_multimodal::media_toolkit::segmenter
