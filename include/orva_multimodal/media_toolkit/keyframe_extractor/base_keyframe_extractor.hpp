// orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp: the abstract base of every
// keyframe extractor. A subclass plans the keyframes of one video (`_extract`, positions only) and renders
// one plan as one attachment (`_materialize`); `process` does both for a whole video and checks that every
// output's metadata is a mapping that validates as an orva_core::Keyframe.
//   class EveryTenSeconds : public BaseKeyframeExtractor { ... _extract / _materialize ... };
//   auto frames = co_await extractor->process(video);          // MIME check, plan, render in order
//   auto plans = co_await extractor->extract(video);            // positions only
// It is a composite (CompositeMediaMixin): a subclass may render through nested processors it gets with
// get_processor. Registered only by register_keyframe_extractor_classes (orva_multimodal/media_toolkit/
// keyframe_extractor.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/media_toolkit/planning_composite.hpp"

namespace orva_multimodal::media_toolkit::keyframe_extractor {

using orva_core::Keyframe;

class BaseKeyframeExtractor : public PlanningComposite<Keyframe> {
 public:
  static constexpr std::string_view kClassName = "BaseKeyframeExtractor";

  // "video/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;
  // The MIME check, then the plans of `_extract` unchanged.
  orva_core::Task<std::vector<Keyframe>> extract(Attachment attachment) { return _checked_plan(std::move(attachment)); }

  // The descriptor of the abstract base; a subclass declares
  // toolkit_class<Sub>("Sub", module, {"BaseKeyframeExtractor"}) and inherits the composite build hook.
  static ToolkitClass descriptor();

 protected:
  BaseKeyframeExtractor() = default;
  virtual orva_core::Task<std::vector<Keyframe>> _extract(Attachment attachment) = 0;

 private:
  orva_core::Task<std::vector<Keyframe>> _plan(Attachment attachment) final { return _extract(std::move(attachment)); }
};

}  // namespace orva_multimodal::media_toolkit::keyframe_extractor
