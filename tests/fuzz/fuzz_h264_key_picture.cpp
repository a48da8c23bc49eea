// The reader of an H.264 key picture's NAL units over any bytes, taken as start codes (a transport stream's access
// unit) or with 1 to 4 bytes of size before each unit (MP4, Matroska) as the first byte chooses. It may not read
// outside the bytes or loop without end, and a recovery point's frame count is never below -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../../src/orva_multimodal/utils/detail/h264_key_picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int nal_length = data[0] % 5;
  const auto key = orva_multimodal::utils::detail::key_picture_of(std::span(data + 1, size - 1), nal_length);
  if (key.recovery_frames < -1) std::abort();
  return 0;
}
