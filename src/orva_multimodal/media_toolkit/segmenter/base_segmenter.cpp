#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"

#include "../planned_outputs.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

const std::vector<std::string>& BaseSegmenter::supported_mimetypes() const {
  static const std::vector<std::string> kMedia{"video/*", "audio/*"};
  return kMedia;
}

orva_core::Task<std::vector<Segment>> BaseSegmenter::segment(Attachment attachment) {
  _validate_mimetype(attachment);
  co_return co_await _segment(std::move(attachment));
}

orva_core::Task<Attachment> BaseSegmenter::materialize(Attachment attachment, Segment segment, int segment_index) {
  _validate_mimetype(attachment);
  co_return co_await _materialize(std::move(attachment), std::move(segment), segment_index);
}

MediaValue BaseSegmenter::output_validator(MediaValue value) const {
  return detail::check_output_metadata<Segment>(std::move(value));
}

orva_core::Task<MediaValue> BaseSegmenter::_process(MediaValue input, orva_core::Kwargs options) {
  detail::accept_only_process_config(options);
  const Attachment media = detail::single_attachment(input);
  const std::vector<Segment> plans = co_await _segment(media);
  std::vector<MediaValue> parts;
  parts.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    parts.emplace_back(co_await _materialize(media, plans[i], static_cast<int>(i)));
  }
  co_return output_validator(MediaValue(std::move(parts)));
}

ToolkitClass BaseSegmenter::descriptor() {
  ToolkitClass cls =
      toolkit_class<BaseSegmenter>(std::string(kClassName), "orva_multimodal.media_toolkit.segmenter.base_segmenter",
                                   {std::string(COMPOSITE_MEDIA_MIXIN), "MediaToolkit"});
  cls.build_from_registry = CompositeMediaMixin::build_from_registry_hook();
  return cls;
}

}  // namespace orva_multimodal::media_toolkit::segmenter
