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
#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit::keyframe_extractor {

using orva_core::Keyframe;

class BaseKeyframeExtractor : public virtual MediaToolkit, public CompositeMediaMixin {
 public:
  static constexpr std::string_view kClassName = "BaseKeyframeExtractor";

  // "video/*".
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override;

  // The MIME check, then the plans of `_extract` unchanged.
  orva_core::Task<std::vector<Keyframe>> extract(Attachment attachment);
  // The MIME check on the source video, then `_materialize`'s attachment unchanged (no metadata check).
  orva_core::Task<Attachment> materialize(Attachment attachment, Keyframe keyframe, int keyframe_index = 0);
  // Checks each output's metadata (a mapping that validates as Keyframe) and returns the value as given.
  // Not a mapping: orva_core::TypeError "Expected metadata to be dict, got <class '...'>"; a mapping that is
  // no keyframe: the record's orva_core::ValidationError.
  [[nodiscard]] virtual MediaValue output_validator(MediaValue value) const;

  // The descriptor of the abstract base; a subclass declares
  // toolkit_class<Sub>("Sub", module, {"BaseKeyframeExtractor"}) and inherits the composite build hook.
  static ToolkitClass descriptor();

 protected:
  BaseKeyframeExtractor() = default;

  // One video: plan once, materialise each plan in order (index from 0), check all outputs. Takes the
  // per-call option "process_config" and ignores it; any other option is an orva_core::TypeError.
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override;
  virtual orva_core::Task<std::vector<Keyframe>> _extract(Attachment attachment) = 0;
  virtual orva_core::Task<Attachment> _materialize(Attachment attachment, Keyframe keyframe, int keyframe_index) = 0;
};

}  // namespace orva_multimodal::media_toolkit::keyframe_extractor
