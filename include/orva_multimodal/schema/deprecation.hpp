// orva_multimodal/schema/deprecation.hpp: the one-time notice of an older include path.
//   inline const bool kOlderPathNotice = detail::deprecated_import("orva_multimodal.schema.x", "Use y instead.");
// An older header defines such an inline variable, so a program that includes it gets the notice once,
// when the program starts (before main), in include order. Thread-safe; never throws.
#pragma once

#include <string_view>

namespace orva_multimodal::schema::detail {

// Emits the deprecation notice of `path` (deprecated in 0.3.36, removed in 0.4.0) the first time it is
// called for that path in this process; later calls do nothing. Returns true.
bool deprecated_import(std::string_view path, std::string_view details) noexcept;

}  // namespace orva_multimodal::schema::detail
