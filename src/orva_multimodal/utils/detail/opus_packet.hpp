// Private: the length of an Opus packet, read from its table of contents (RFC 6716, 3.1) without decoding it: what
// a demuxer that states no length (tsdemux, matroskademux) leaves to be counted, and what a transport stream's clock
// walk adds up for a PES of Opus packets.
//   const std::uint64_t samples = opus_packet_samples(packet);   // at 48 kHz; 0 for bytes that hold no packet
#pragma once

#include <cstdint>
#include <span>

namespace orva_multimodal::utils::detail {

// The samples (at 48 kHz) of the Opus packet `packet` begins, by its first byte (the frame size its configuration
// names) and, for a packet of any number of frames (code 3), its second (the count). 0 for no bytes, or a code 3
// packet without its second byte.
[[nodiscard]] std::uint64_t opus_packet_samples(std::span<const std::uint8_t> packet) noexcept;

}  // namespace orva_multimodal::utils::detail
