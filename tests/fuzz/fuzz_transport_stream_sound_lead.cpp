// The readers of how far a transport stream's sound lies before its first clock reference (and reaches past it) and
// of how far apart its key pictures lie, over any bytes taken as a file's head (the clipper reads the first 64 KiB
// and 4 MiB). They may not read outside the bytes, loop without end or throw, and their answers are never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lead = orva_multimodal::utils::detail::read_transport_stream_sound_lead(std::span(data, size));
  if (lead && *lead < 0) std::abort();
  if (orva_multimodal::utils::detail::read_transport_stream_sound_reach(std::span(data, size)) < 0) std::abort();
  const auto keys = orva_multimodal::utils::detail::read_transport_stream_key_pictures(std::span(data, size));
  if (keys && keys->widest_spacing < 0) std::abort();
  return 0;
}
