// orva_multimodal/media_toolkit/processor/backend_selectable_processor.hpp: processor families whose
// implementation (backend) is chosen by key when the family is built by name.
//   registry.declare(toolkit_class<VideoClipProcessor>("VideoClipProcessor", kModule,
//                                                      {"BackendSelectableProcessor"}));      // a family base
//   auto gst = toolkit_class<GstVideoClipProcessor>("GstVideoClipProcessor", kModule,
//                                                   {"BaseGstreamerProcessor", "VideoClipProcessor"});
//   gst.backend = MediaBackend::GSTREAMER; gst.is_default = true; registry.declare(std::move(gst));
//   MediaToolkit::build("VideoClipProcessor");   // the family default, constructed from the options
// A family base derives directly from BackendSelectableProcessor; every backend below it joins the family's
// backend map, in registration order. A declared IS_DEFAULT wins over a default that registration order only
// implied; two declared defaults are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit::processor {

inline constexpr std::string_view BACKEND_SELECTABLE_PROCESSOR = "BackendSelectableProcessor";

// The abstract root of the families. Its class operations act on descriptors, read from one registry.
class BackendSelectableProcessor : public virtual MediaToolkit {
 public:
  // True when `cls` names BackendSelectableProcessor among its direct bases.
  static bool is_family_base(const ToolkitClass& cls);
  // The first class of `cls`'s method order that is a family base; `cls` itself when there is none.
  static const ToolkitClass& get_family_base(const ToolkitRegistry& registry, const ToolkitClass& cls);
  // The family's keys in registration order (empty for a class outside any family).
  static std::vector<std::string> list_backends(const ToolkitRegistry& registry, const ToolkitClass& cls);
  // list_backends for a family base, else an empty list.
  static std::vector<std::string> list_available_backends(const ToolkitRegistry& registry, const ToolkitClass& cls);
  // Constructs the backend registered under `backend` (the family default when absent) with `options`.
  // An unregistered key, or no key and no default: ComponentConfigError (component = cls's name,
  // parameter "backend").
  static ToolkitPtr build(const ToolkitRegistry& registry, const ToolkitClass& cls,
                          const std::optional<BackendKey>& backend = std::nullopt,
                          const orva_core::Kwargs& options = {});

  // The descriptor of BackendSelectableProcessor itself, with its replaced class operations.
  static ToolkitClass descriptor();

 protected:
  BackendSelectableProcessor() = default;
};

}  // namespace orva_multimodal::media_toolkit::processor
