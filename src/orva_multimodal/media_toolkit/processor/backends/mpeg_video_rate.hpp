// Private to the GStreamer processors: the picture rate an MPEG-2 video stream states, read from its sequence
// header and sequence extension (the stream's configuration, the codec_data mpegvideoparse gives in its caps), and
// whether a coded picture of MPEG-1 or MPEG-2 is an I picture, read from its picture header.
//   if (const auto rate = mpeg2_rate_of(codec_data)) ...   // rate->stated: what the stream says
//   if (intra_picture(picture)) ...                         // decoding may start at it
//
// A sequence header names one of eight rates (23.976 to 60 pictures a second) and its sequence extension a
// fraction of it, (n + 1) / (d + 1), n of two bits and d of five: ffmpeg writes 1 fps as 24 x 1/24, 2 fps as
// 24 x 1/12 and a rate below that as 23.976 x 1/32 (0.749 fps, the slowest the stream can state). mpegvideoparse
// (GStreamer 1.22) reads only the first two bits of d, and so takes 1 fps for 8, 2 fps for 12 and 0.749 for 5.994.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

struct PictureRate {
  std::int64_t n = 0;
  std::int64_t d = 1;
  // The same rate, whatever the terms (8/1 is 24/3).
  [[nodiscard]] bool same_as(const PictureRate& other) const noexcept { return n * other.d == other.n * d; }
};

struct Mpeg2Rate {
  PictureRate stated;   // as the stream states it
  PictureRate misread;  // as mpegvideoparse reads it
};

// The rates of the MPEG-2 stream whose configuration is `config` (a sequence header, then its sequence
// extension); none for MPEG-1 (no extension), a reserved rate code or bytes that hold no sequence header.
[[nodiscard]] std::optional<Mpeg2Rate> mpeg2_rate_of(std::span<const std::uint8_t> config) noexcept;

// The bytes a picture's headers are looked for in: its sequence header, extensions, group of pictures and user
// data come before its picture header, a few hundred bytes.
inline constexpr std::size_t kPictureHeaderSearchBytes = 64U << 10U;

// Whether the first picture header among the first kPictureHeaderSearchBytes of `picture` (one coded picture of
// MPEG-1 or MPEG-2, its headers first) codes an I picture; false where none is found whole there.
[[nodiscard]] bool intra_picture(std::span<const std::uint8_t> picture) noexcept;

}  // namespace orva_multimodal::media_toolkit::processor::backends
