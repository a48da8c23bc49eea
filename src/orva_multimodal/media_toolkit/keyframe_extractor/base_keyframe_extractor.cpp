#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"

#include "../planned_outputs.hpp"
#include "orva_multimodal/media_toolkit/keyframe_extractor.hpp"

namespace orva_multimodal::media_toolkit::keyframe_extractor {

const std::vector<std::string>& BaseKeyframeExtractor::supported_mimetypes() const {
  static const std::vector<std::string> kVideo{"video/*"};
  return kVideo;
}

orva_core::Task<std::vector<Keyframe>> BaseKeyframeExtractor::extract(Attachment attachment) {
  _validate_mimetype(attachment);
  co_return co_await _extract(std::move(attachment));
}

orva_core::Task<Attachment> BaseKeyframeExtractor::materialize(Attachment attachment, Keyframe keyframe,
                                                               int keyframe_index) {
  _validate_mimetype(attachment);
  co_return co_await _materialize(std::move(attachment), std::move(keyframe), keyframe_index);
}

MediaValue BaseKeyframeExtractor::output_validator(MediaValue value) const {
  return detail::check_output_metadata<Keyframe>(std::move(value));
}

orva_core::Task<MediaValue> BaseKeyframeExtractor::_process(MediaValue input, orva_core::Kwargs options) {
  detail::accept_only_process_config(options);
  const Attachment video = detail::single_attachment(input);
  const std::vector<Keyframe> plans = co_await _extract(video);
  std::vector<MediaValue> frames;
  frames.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    frames.emplace_back(co_await _materialize(video, plans[i], static_cast<int>(i)));
  }
  co_return output_validator(MediaValue(std::move(frames)));
}

ToolkitClass BaseKeyframeExtractor::descriptor() {
  ToolkitClass cls = toolkit_class<BaseKeyframeExtractor>(
      std::string(kClassName), "orva_multimodal.media_toolkit.keyframe_extractor.base_keyframe_extractor",
      {std::string(COMPOSITE_MEDIA_MIXIN), "MediaToolkit"});
  cls.build_from_registry = CompositeMediaMixin::build_from_registry_hook();
  return cls;
}

void register_keyframe_extractor_classes(ToolkitRegistry& registry) {
  registry.declare(BaseKeyframeExtractor::descriptor());
}

}  // namespace orva_multimodal::media_toolkit::keyframe_extractor
