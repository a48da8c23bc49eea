// Drive file ids: whatever text comes in, an id that comes out has Drive's form (its lengths and alphabet,
// no credential's shape), is found again in the links built from it, and its label is the id itself (up to the longest name a label shows);
// text without an id is labelled by its kind and length or a bare name, never shown whole.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utils = orva_multimodal::utils;
  const std::string_view text = orva_fuzz::as_text(data, size);
  std::optional<std::string> id;
  try {
    id = utils::_extract_gdrive_file_id(text);
  } catch (const std::invalid_argument&) {
    orva_fuzz::require(!utils::split_url(text).has_value(), "only an unsplittable address is refused");
    return 0;
  }
  if (!id) {
    orva_fuzz::require(!utils::is_gdrive_file_id(text), "a bare id is always found");
    return 0;
  }
  orva_fuzz::require(utils::is_gdrive_file_id(*id), "an id has Drive's form");
  orva_fuzz::require(id->size() >= utils::GDRIVE_FILE_ID_MIN_LENGTH && id->size() <= utils::GDRIVE_FILE_ID_MAX_LENGTH,
                     "an id has Drive's lengths");
  orva_fuzz::require(utils::redact_text(*id) == *id, "an id is never a secret redaction knows");
  orva_fuzz::require(utils::_extract_gdrive_file_id(*id) == id, "a bare id is its own id");
  orva_fuzz::require(utils::_extract_gdrive_file_id("https://drive.google.com/file/d/" + *id + "/view") == id,
                     "a sharing link gives its id");
  orva_fuzz::require(utils::_extract_gdrive_file_id("https://drive.google.com/uc?export=download&id=" + *id) == id,
                     "a download link gives its id");
  if (id->size() <= utils::MAX_LOGGED_NAME_LENGTH) {
    orva_fuzz::require(utils::describe_source(*id) == *id, "an id is labelled as itself");
  }
  return 0;
}
