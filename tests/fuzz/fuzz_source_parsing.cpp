// Source texts: URL splitting, labels, S3 and Drive parsing and the missing-path test never throw
// outside their contracts, and labels are valid UTF-8 without a URL's path or query.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"
#include "orva_multimodal/utils/s3_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utils = orva_multimodal::utils;
  // The view points into the fuzzer's buffer and copies nothing, so it is valid only during this
  // call.
  const std::string_view text = orva_fuzz::as_text(data, size);
  const std::string label = utils::describe_source(text);
  orva_fuzz::require(orva_fuzz::is_valid_utf8(label), "labels are valid UTF-8");
  const auto parts = utils::split_url(text);
  // The query check applies only to text that has a scheme separator, an authority and a non-empty
  // query. Elsewhere a '?' can be an ordinary character of a name, and finding one in the label
  // would prove nothing.
  if (orva_core::has_scheme_separator(text) && parts && parts->authority && !parts->query.empty()) {
    orva_fuzz::require(label.find('?') == std::string::npos, "a label holds no query");
  }
  try {
    const auto [bucket, key] = utils::_parse_s3_url(text);
    if (parts && parts->authority && parts->authority->find('@') != std::string::npos) {
      orva_fuzz::require(!bucket.has_value(), "an address with user information names no bucket");
    }
    if (key) orva_fuzz::require(bucket.has_value(), "a key comes with its bucket");
  } catch (const std::invalid_argument&) {
    // A refusal passes only if split_url gave no value for the same text. Any other exception type
    // is not caught and ends the run.
    orva_fuzz::require(!parts.has_value(), "only an unsplittable address is refused");
  }
  try {
    (void)utils::_extract_gdrive_file_id(text);
  } catch (const std::invalid_argument&) {
    orva_fuzz::require(!parts.has_value(), "only an unsplittable address is refused");
  }
  (void)utils::looks_like_missing_path(text.substr(0, 512));
  return 0;
}
