// orva_multimodal/utils/_source_errors.hpp: the one mapping of a failed source read onto a typed error.
//   catch (...) { raise_source_read_error(text, std::current_exception(), "path", "local file"); }
// Raises MediaSourceReadTimeoutError, MediaSourceNotFoundError, MediaSourceAccessDeniedError or
// MediaSourceReadError with the source's label as message value and the caught failure as cause; a local
// path that names a folder, a pipe, a socket or a device is a MediaSourceReadError saying what it names, and
// so is a credential file that cannot be used (is_credential_problem): its sentence and what to set.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace orva_multimodal::utils {

// True for a failure of the credentials a source read needs that the client says in the library's own words
// (a Google key file that is missing its content or no regular file, an AWS token or shared file that
// cannot be taken, a credential exchange that failed): its text reaches the user.
[[nodiscard]] bool is_credential_problem(const std::exception_ptr& error);

// Never returns: classifies `error` (time-out, not found, access refused, other) and throws.
[[noreturn]] void raise_source_read_error(std::string_view source, const std::exception_ptr& error,
                                          std::string_view input_kind, std::string_view component,
                                          std::optional<int> status_code = std::nullopt);

}  // namespace orva_multimodal::utils
