// Private to the GStreamer processors: where decoding starts for whole pictures of H.264 refreshed a stripe at a
// time (intra refresh), one rule for the decoding plan's seek (video_decoding.cpp) and for the pictures a file
// read from its start holds before its window (window_cut.cpp), read from the key pictures' NAL units
// (utils::detail::key_picture_of).
//   if (starts_refresh(key, caps)) ...   // decode from up to kRecoveryLeads key pictures before `key`
//
// Low-latency encoders, game capture and many IP cameras write one IDR picture and then recovery points, marked
// as key pictures, from which the picture is refreshed a stripe at a time. libav hands on no picture of such a
// stream as whole until decoding has passed a second recovery point since it started: pictures after a recovery
// point are whole only when decoding started up to kRecoveryLeads key pictures before it, or at an IDR picture
// after those.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <span>

#include "../../../utils/detail/h264_key_picture.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

inline constexpr int kRecoveryLeads = 2;

// What a key picture's NAL units hold (utils/detail/h264_key_picture.hpp, the one reader of them).
using utils::detail::key_picture_of;
using utils::detail::KeyPicture;

// The size of the length before each NAL unit of the H.264 stream of `caps`: 1-4 for MP4 and Matroska's form (from
// the stream's configuration), 0 for a byte stream; -1 for any other stream, or a configuration too short to say.
[[nodiscard]] int nal_length_of(const GstCaps* caps) noexcept;

// Whether `key` (a key picture of a stream of `caps`) is a recovery point of H.264 that starts a refresh: no IDR
// picture, a recovery point SEI message of a frame count above 0. False for any other stream.
[[nodiscard]] bool starts_refresh(GstBuffer* key, const GstCaps* caps) noexcept;

}  // namespace orva_multimodal::media_toolkit::processor::backends
