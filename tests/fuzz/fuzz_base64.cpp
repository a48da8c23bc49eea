// Strict base64: decoding any text never fails unsafely, a decoded text has the size its length implies,
// and encoding any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utils = orva_multimodal::utils;
  const std::string_view text = orva_fuzz::as_text(data, size);
  if (const auto decoded = utils::decode_strict_base64(text)) {
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    orva_fuzz::require(decoded->size() == text.size() / 4 * 3 - padding, "decoded size follows the length");
  }
  const std::string encoded = utils::encode_file_to_base64(std::span<const std::uint8_t>(data, size));
  const auto round_trip = utils::decode_strict_base64(encoded);
  orva_fuzz::require(
      round_trip && round_trip->size() == size && std::equal(round_trip->begin(), round_trip->end(), data),
      "encoded bytes decode back");
  return 0;
}
