// Private: the timing of an MPEG transport stream (.ts: broadcast and camera recordings, HLS segments), read
// from the presentation times of its packets without decoding anything: where its first stream starts, where its
// last picture or sound ends, and the picture rate of its first video stream.
//   if (auto timing = read_transport_stream_timing(bytes)) profile.duration = timing->seconds;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::utils::detail {

struct TransportStreamTiming {
  // From the earliest presentation time of any stream to where the last picture or sound frame ends, as
  // ffmpeg counts a stream's length (a recording cut in the middle of a group of pictures included).
  std::optional<double> seconds;
  // Where the first video stream's last picture ends, on the same clock (from the earliest time of any stream).
  std::optional<double> pictures_end;
  // Pictures a second of the first video stream: one over the least spacing of its pictures' times.
  std::optional<double> frame_rate;
};

// The bytes at a file's start that say whether it is a transport stream.
inline constexpr std::size_t kTransportStreamHeadBytes = 5 * 188;

// Whether `head` (a file's first bytes, at least kTransportStreamHeadBytes of them) opens as a transport stream:
// five 188-byte packets in a row, each opening with the sync byte 0x47.
[[nodiscard]] bool opens_as_transport_stream(std::span<const std::uint8_t> head) noexcept;

// std::nullopt when `bytes` is no transport stream (opens_as_transport_stream). Only the packets of the first and last 4 MiB are read, so the cost does not grow with the length;
// times are taken modulo their 33 bits, so a stream whose clock wraps (every 26.5 hours) keeps its length.
[[nodiscard]] std::optional<TransportStreamTiming> read_transport_stream_timing(
    std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orva_multimodal::utils::detail
