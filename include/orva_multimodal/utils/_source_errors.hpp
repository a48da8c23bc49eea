// orva_multimodal/utils/_source_errors.hpp: the one mapping of a failed source read onto a typed error.
//   catch (...) { raise_source_read_error(text, std::current_exception(), "path", "local file"); }
// Raises MediaSourceReadTimeoutError, MediaSourceNotFoundError, MediaSourceAccessDeniedError or
// MediaSourceReadError with the source's label as message value and the caught failure as cause; a local
// path that names a folder, a pipe, a socket or a device is a MediaSourceReadError saying what it names.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace orva_multimodal::utils {

// Never returns: classifies `error` (time-out, not found, access refused, other) and throws.
[[noreturn]] void raise_source_read_error(std::string_view source, const std::exception_ptr& error,
                                          std::string_view input_kind, std::string_view component,
                                          std::optional<int> status_code = std::nullopt);

}  // namespace orva_multimodal::utils
