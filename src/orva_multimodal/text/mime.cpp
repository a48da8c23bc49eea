/*
 * Cuts a MIME value down to its lower-case base type and tests texts for the type/subtype form.
 */
#include "../utils/detail/mime.hpp"

#include "orva_core/text.hpp"
#include "../utils/detail/pcre.hpp"

namespace orva_multimodal::utils::detail {

// " Image/PNG; q=1" gives "image/png"; without ";" the whole value is kept.
std::string mime_base(std::string_view value) {
  return orva_core::ascii_lower(orva_core::strip(value.substr(0, value.find(';'))));
}

bool is_mime_type(std::string_view text) {
  static const Pattern kMimeType("[a-z0-9!#$&^_.+-]+/[a-z0-9!#$&^_.+-]+", Pattern::kWhole);
  return kMimeType.full_match(text);
}

}  // namespace orva_multimodal::utils::detail
