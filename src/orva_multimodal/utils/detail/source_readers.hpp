// The readers of a parsed source, which the loader and the public text readers (get_file_from_file_path,
// get_file_from_url) share: each takes the source as parsed once (its URL split, its label made) and
// answers std::nullopt when the source is not its kind.
#pragma once

#include <memory>
#include <optional>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/utils/media_source.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_clients {
class HttpSession;
}

namespace orva_multimodal::utils::detail {

// The bytes of the local file a text source names (see get_file_from_file_path).
std::optional<MediaBytes> read_local_source(const ParsedSource& source);

// The body of an http(s) source with a host (see get_file_from_url).
orva_core::Task<std::optional<MediaBytes>> read_web_source(ParsedSource source, int timeout = URL_TIMEOUT_SECONDS,
                                                           std::shared_ptr<orva_clients::HttpSession> session = {});

}  // namespace orva_multimodal::utils::detail
