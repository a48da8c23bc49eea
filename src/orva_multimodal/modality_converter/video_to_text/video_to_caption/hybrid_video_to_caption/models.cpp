/*
 * Holds the component set, the processor cache and the context that a hybrid captioning flow works
 * with. A FlowContext takes over a set of optional components and a cache that it may share with
 * others. Its get_processor looks for a factory under the requested name and lets the cache run it
 * on the first request; without a factory it returns what the cache already holds. One mutex
 * guards the cache's map.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp"

#include "orva_core/validation.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::set<std::string, std::less<>>& ALL_COMPONENTS() {
  static const std::set<std::string, std::less<>> names = {
      std::string(COMPONENT_VIDEO_CAPTIONER), std::string(COMPONENT_IMAGE_CAPTIONER), std::string(COMPONENT_SEGMENTER),
      std::string(COMPONENT_TRANSCRIBER), std::string(COMPONENT_KEYFRAME_EXTRACTOR)};
  return names;
}

// An unknown key gives false, the same answer as a known component that is not set.
bool HybridComponents::has(std::string_view key) const noexcept {
  if (key == COMPONENT_VIDEO_CAPTIONER) return video_captioner != nullptr;
  if (key == COMPONENT_IMAGE_CAPTIONER) return image_captioner != nullptr;
  if (key == COMPONENT_SEGMENTER) return segmenter != nullptr;
  if (key == COMPONENT_TRANSCRIBER) return transcriber != nullptr;
  if (key == COMPONENT_KEYFRAME_EXTRACTOR) return keyframe_extractor != nullptr;
  return false;
}

bool ProcessorCache::contains(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

// Null means either no entry or an entry stored as null; contains() tells the two apart.
media_toolkit::ToolkitPtr ProcessorCache::get(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t ProcessorCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

media_toolkit::ToolkitPtr ProcessorCache::get_or_build(std::string_view key,
                                                       const std::function<media_toolkit::ToolkitPtr()>& build,
                                                       bool store_none) {
  // Held across the build (recursive: a builder may consult the cache it fills), so that a processor is
  // built once even when conversions run on several threads. Building stores arguments and selects
  // encoders; no pipeline runs.
  const std::lock_guard lock(mutex_);
  // An entry stored as null is a hit too, so with store_none a build that gave nothing is not
  // repeated.
  if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
  media_toolkit::ToolkitPtr built = build();
  // Without store_none a null result is not remembered, and the next call runs build again.
  if (built != nullptr || store_none) entries_.emplace(std::string(key), built);
  return built;
}

FlowContext::FlowContext(orva_core::LoggerPtr logger, HybridComponents components,
                         std::shared_ptr<ProcessorCache> processors)
    : HybridComponents(std::move(components)), processors(std::move(processors)), logger(std::move(logger)) {
  // `this->` is needed here: the plain name is the constructor parameter, which has already been
  // moved from.
  if (this->logger == nullptr) {
    throw orva_core::ValidationError(
        "FlowContext",
        {orva_core::ValidationIssue{.loc = orva_core::Json::array({"logger"}), .type = "missing", .msg = "Field required"}});
  }
  if (this->processors == nullptr) this->processors = std::make_shared<ProcessorCache>();
}

media_toolkit::ToolkitPtr FlowContext::get_processor(std::string_view name) const {
  const auto factory = processor_factories.find(name);
  if (factory == processor_factories.end()) return processors->get(name);
  return processors->get_or_build(name, factory->second);
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
