// orva_multimodal/builder/media_toolkit_builder.hpp: building media toolkit components from a class name or
// from declarative specs (mappings, as read from a YAML or JSON configuration).
//   auto clip = build_media_toolkit("VideoClipProcessor", MediaBackend::GSTREAMER);
//   auto seg = build_media_toolkit("FixedDurationSegmenter", std::nullopt,
//                                  ProcessorBackends{{"VideoClipProcessor", "gstreamer"}},
//                                  {{"segment_durations", {10, 20}}});
//   auto all = build_media_toolkit_bulk(orva_core::parse_json(R"([{"name": "FixedDurationSegmenter",
//       "kwargs": {"segment_durations": [10], "backend": "gstreamer"}}])"));
// The bulk builder checks every spec first and reports every problem of every spec in one
// ComponentConfigError, a std::invalid_argument ("Invalid specs:" and one "  - ..." line per problem, the first
// MAX_LISTED_SPEC_PROBLEMS of them); nothing is built then.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_multimodal/media_toolkit/composite.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::builder {

using media_toolkit::BackendKey;
using media_toolkit::ProcessorBackends;
using media_toolkit::ToolkitPtr;

// Builds `class_name` from the process-wide registry with `backend` and `options`; non-empty
// `processor_backends` are applied to a composite (configure_processor_backends) and dropped otherwise.
// Every refusal is ComponentConfigError: an unknown class names "class_name"; an option the class does not
// take or a value it refuses (a type or value error of its build) names "options" and keeps the refusal's
// text, redacted; a backend a part does not have names "processor_backends".
ToolkitPtr build_media_toolkit(const std::string& class_name, const std::optional<BackendKey>& backend = std::nullopt,
                               const std::optional<ProcessorBackends>& processor_backends = std::nullopt,
                               const orva_core::Kwargs& options = {});

// The most specs one bulk call builds (a configuration names a handful of components); a longer list is
// refused whole, before any spec is checked.
inline constexpr std::size_t MAX_TOOLKIT_SPECS = 1000;
// The most problems the refusal lists one by one; any further ones are counted in a last line.
inline constexpr std::size_t MAX_LISTED_SPEC_PROBLEMS = 1000;

// Builds one component for each spec, in order, after checking them all. `specs` is a list of mappings with
// "name", optional "kwargs" (its "backend" entry is the backend selector) and optional "processor_backends";
// at most MAX_TOOLKIT_SPECS of them.
std::vector<ToolkitPtr> build_media_toolkit_bulk(const orva_core::Json& specs);

namespace detail {
// The checks of the bulk builder; problems are appended to `errors` in order.
void _validate_specs(const orva_core::Json& specs);
void _validate_single_spec(std::size_t i, const orva_core::Json& spec, std::vector<std::string>& errors);
void _validate_processor_backends(std::size_t i, const orva_core::Json& name, const orva_core::Json& processor_backends,
                                  std::vector<std::string>& errors);
}  // namespace detail

}  // namespace orva_multimodal::builder
