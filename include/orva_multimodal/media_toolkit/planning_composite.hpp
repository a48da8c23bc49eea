// orva_multimodal/media_toolkit/planning_composite.hpp: the shared base of composites that first plan their
// outputs and then materialise each plan (segmenters: Plan = VideoSegment; keyframe extractors: Plan =
// Keyframe). `process` checks the MIME type once, plans once, materialises each plan in order (index from 0)
// and checks that every output's metadata is a mapping that validates as a Plan.
//   class BaseSegmenter : public PlanningComposite<orva_core::VideoSegment> { ... _plan() calls _segment() };
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit {

template <class Plan>
class PlanningComposite : public virtual MediaToolkit, public CompositeMediaMixin {
 public:
  // The MIME check on the source, then `_materialize`'s attachment unchanged (no metadata check).
  orva_core::Task<Attachment> materialize(Attachment attachment, Plan plan, int index = 0) {
    _validate_mimetype(attachment);
    co_return co_await _materialize(std::move(attachment), std::move(plan), index);
  }

  // Checks each output's metadata and returns the value as given. Not a mapping: orva_core::TypeError
  // "Expected metadata to be dict, got <class '...'>"; a mapping that is no Plan: its ValidationError.
  [[nodiscard]] virtual MediaValue output_validator(MediaValue value) const {
    auto check = [](const MediaValue& item) {
      const Attachment* a = item.attachment();
      const orva_core::Json null_metadata;
      const orva_core::Json& metadata = a != nullptr ? a->metadata : null_metadata;
      if (!metadata.is_object()) {
        throw orva_core::TypeError("Expected metadata to be dict, got <class '" + orva_core::py_type_name(metadata) +
                                   "'>");
      }
      (void)Plan::model_validate(metadata);  // the record is discarded; the metadata stays as it is
    };
    if (const auto* items = value.list()) {
      for (const auto& item : *items) check(item);
    } else {
      check(value);
    }
    return value;
  }

 protected:
  PlanningComposite() = default;

  // One input: plan once, materialise each plan in order, check all outputs. Takes the per-call option
  // "process_config" and ignores it; any other option is an orva_core::TypeError. A list is not one media
  // file and is refused (process_batch takes several).
  orva_core::Task<MediaValue> _process(MediaValue input, orva_core::Kwargs options) override {
    for (const auto& [name, value] : options.items()) {
      if (name != "process_config") {
        throw orva_core::TypeError("_process() got an unexpected keyword argument '" + name + "'");
      }
    }
    const Attachment* source = input.attachment();
    if (source == nullptr) {
      throw exceptions::MediaInputInvalidError(
          exceptions::InputInvalidOptions{.valid_input = "Provide one Attachment; use process_batch for several."});
    }
    const Attachment media = *source;
    const std::vector<Plan> plans = co_await _plan(media);
    std::vector<MediaValue> outputs;
    outputs.reserve(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
      outputs.emplace_back(co_await _materialize(media, plans[i], static_cast<int>(i)));
    }
    co_return output_validator(MediaValue(std::move(outputs)));
  }

  // The MIME check, then the plans unchanged (the public planning entry of a subclass).
  orva_core::Task<std::vector<Plan>> _checked_plan(Attachment attachment) {
    _validate_mimetype(attachment);
    co_return co_await _plan(std::move(attachment));
  }

  // The plans of one input, in materialisation order (a subclass forwards to its own named hook).
  virtual orva_core::Task<std::vector<Plan>> _plan(Attachment attachment) = 0;
  // One plan rendered as one attachment whose metadata is the plan's mapping.
  virtual orva_core::Task<Attachment> _materialize(Attachment attachment, Plan plan, int index) = 0;
};

}  // namespace orva_multimodal::media_toolkit
