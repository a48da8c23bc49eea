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
#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

using Segment = orva_core::VideoSegment;

class BaseSegmenter : public virtual MediaToolkit, public CompositeMediaMixin {
 public:
  static constexpr std::string_view kClassName = "BaseSegmenter";

  // "video/*", "audio/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;

  // The MIME check, then the plans of `_segment` unchanged.
  orva_core::Task<std::vector<Segment>> segment(Attachment attachment);
  // The MIME check, then `_materialize`'s attachment unchanged (no metadata check).
  orva_core::Task<Attachment> materialize(Attachment attachment, Segment segment, int segment_index = 0);
  // Checks each output's metadata (a mapping that validates as Segment) and returns the value as given.
  [[nodiscard]] virtual MediaValue output_validator(MediaValue value) const;

  static ToolkitClass descriptor();

 protected:
  BaseSegmenter() = default;

  // One input: plan once, materialise each plan in order (index from 0), check all outputs. Takes the
  // per-call option "process_config" and ignores it; any other option is an orva_core::TypeError.
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  virtual orva_core::Task<std::vector<Segment>> _segment(Attachment attachment) = 0;
  virtual orva_core::Task<Attachment> _materialize(Attachment attachment, Segment segment, int segment_index) = 0;
};

}  // namespace orva_multimodal::media_toolkit::segmenter
