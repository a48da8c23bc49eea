// Private to the GStreamer processors: the sound a transport stream carries as a private stream (stream type
// 0x06) with nothing in its program map entry that names the codec. ffmpeg writes AAC, MP2 and MP3 so in an M2TS
// (`ffmpeg -i phone.mp4 -c copy x.m2ts`: Blu-ray's table of stream types has none of them); players read the
// stream's frames to tell what it is. tsdemux (GStreamer 1.22) gives such a stream no pad, so the file would have
// no sound at all. The stream's first frames are read once, and every program map tsdemux reads names the
// stream by the type its frames show: ADTS AAC (0x0F) or MPEG audio (0x03, 0x04).
//   expose_private_sound(dbin.get());   // before the pipeline starts
#pragma once

#include <gst/gst.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "../../../utils/detail/transport_stream.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// What the program maps of a transport stream are to say of its private sound streams: the PIDs of its program
// maps, and each private stream's new stream type by its PID.
struct PrivateSoundPlan {
  utils::detail::TransportStreamLayout layout;
  std::bitset<8192> program_maps;
  std::map<unsigned, std::uint8_t> stream_types;
};

// The first bytes read of a file for its private sound streams' frames.
inline constexpr std::size_t kPrivateSoundHeadBytes = std::size_t{4} << 20U;

// The plan of the transport stream read through `read_at`, from its first program association and map tables and
// the first frames of each private stream they name whose entry carries no descriptor but a language's (ISO 639)
// or a stream identifier: a stream whose first two frames chain as ADTS AAC or MPEG audio is named so. A stream
// whose first frames are not among the first kPrivateSoundHeadBytes, or are another codec's, keeps its type.
// std::nullopt when the file is no transport stream or no stream is to be renamed.
[[nodiscard]] std::optional<PrivateSoundPlan> plan_private_sound(const utils::detail::ReadAt& read_at) noexcept;

// Rewrites the program map in `packet` (one packet's 188 bytes, from its sync byte) as `plan` says, its checksum
// with it. False when the packet is none of the plan's program maps, holds a section it does not end, fails its
// checksum (tsdemux drops it as it was), or names no stream of the plan as private.
bool rewrite_program_map(std::span<std::uint8_t> packet, const PrivateSoundPlan& plan) noexcept;

// Rewrites the program maps among `chunk` (the file's bytes from `at` on) as `plan` says; a packet only part of
// which lies in `chunk` is read whole through `read_at` and its part in `chunk` written over.
void rewrite_program_maps(std::span<std::uint8_t> chunk, std::uint64_t at, const PrivateSoundPlan& plan,
                          const utils::detail::ReadAt& read_at) noexcept;

// Every tsdemux that `bin` (a decodebin, or a discoverer's uridecodebin) plugs, at any depth, reads the program
// maps of a stream it pulls from as plan_private_sound says, and hands on the packets of an Opus stream (a private
// stream too) each timed (time_opus_packets).
void expose_private_sound(GstElement* bin);

}  // namespace orva_multimodal::media_toolkit::processor::backends
