// Private: media-type normalisation shared by the error sanitiser, the media errors and the toolkit's
// MIME checks. Text helpers (UTF-8, trimming) live in orva_core/text.hpp and the PCRE2 wrapper in
// utils/detail/pcre.hpp.
//   mime_base(" Video/MP4; codecs=x ") -> "video/mp4"
#pragma once

#include <string>
#include <string_view>

namespace orva_multimodal::utils::detail {

// A media type without its parameters: the part before the first ";", trimmed, ASCII letters lowered.
[[nodiscard]] std::string mime_base(std::string_view value);
// True when `text` is a whole concrete media type, "type/subtype" of lower-case token characters.
[[nodiscard]] bool is_mime_type(std::string_view text);

}  // namespace orva_multimodal::utils::detail
