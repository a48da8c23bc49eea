// The reader of how far a transport stream's sound lies before its first clock reference, over any bytes taken
// as a file's head (the clipper reads the first 64 KiB). It may not read outside the bytes, loop without end or
// throw, and its answer is never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lead = orva_multimodal::utils::detail::read_transport_stream_sound_lead(std::span(data, size));
  if (lead && *lead < 0) std::abort();
  return 0;
}
