/*
 * Multiplies a frame size looked up from the first byte's top five bits by a frame count chosen
 * from its low two.
 */
#include "opus_packet.hpp"

#include <array>

namespace orva_multimodal::utils::detail {

std::uint64_t opus_packet_samples(std::span<const std::uint8_t> packet) noexcept {
  if (packet.empty()) return 0;
  const unsigned config = packet[0] >> 3U;
  // Frame sizes in 48 kHz samples: SILK (configs 0-11) 10, 20, 40, 60 ms; hybrid (12-15) 10, 20 ms; CELT
  // (16-31) 2.5, 5, 10, 20 ms.
  constexpr std::array<std::uint64_t, 4> kSilk{480, 960, 1920, 2880};
  constexpr std::array<std::uint64_t, 4> kCelt{120, 240, 480, 960};
  const std::uint64_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kSilk[config % 2] : kCelt[config % 4];
  switch (packet[0] & 0x3U) {
    case 0:
      return frame;
    case 1:
    case 2:
      return 2 * frame;
    default:
      // The low six bits count the frames: bytes 0x0B 0x03 are config 1, code 3, so 3 * 960 = 2880
      // samples.
      return packet.size() > 1 ? frame * (packet[1] & 0x3FU) : 0;
  }
}

}  // namespace orva_multimodal::utils::detail
