// Text redaction: never throws, always returns valid UTF-8, a second redaction changes nothing, and
// screening short texts for each rule's cues gives what running every rule gives.
// The first input byte chooses a length limit for a third call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orva_multimodal::utils::redact_text;
  const std::string_view text = orva_fuzz::as_text(data, size);
  const std::string once = redact_text(text);
  orva_fuzz::require(orva_fuzz::is_valid_utf8(once), "the result is valid UTF-8");
  orva_fuzz::require(redact_text(once) == once, "a second redaction changes nothing");
  orva_fuzz::require(orva_multimodal::utils::detail::redact_text_every_rule(text) == once, "screening changes nothing");
  if (size > 0) {
    const std::int64_t limit = static_cast<std::int64_t>(data[0]) - 16;
    const std::string cut = redact_text(text, limit);
    orva_fuzz::require(orva_fuzz::is_valid_utf8(cut), "a truncated result is valid UTF-8");
    orva_fuzz::require(cut.size() <= once.size() + 16, "truncation never lengthens beyond its marker");
  }
  return 0;
}
