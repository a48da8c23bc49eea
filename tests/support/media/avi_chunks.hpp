// tests/support/media/avi_chunks.hpp: when an AVI file shows its pictures, read from its own chunk index, as ffmpeg
// times them: ffprobe decodes x264's B-pictures in AVI without a time, so that the file's index is the reference.
//   if (const auto frames = orva_test::avi_picture_frames(bytes)) ...  // none for a file that is no AVI
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/media/ffmpeg_media.hpp"

namespace orva_test {

// The pictures of the first video stream of the AVI file `bytes`, in the order a decoder gives them: the i-th chunk
// of that stream in the file's index (idx1; the movie list's chunks where a file cut short has none) starts at
// i * dwScale/dwRate (from dwStart); an empty chunk holds the picture before, so that the k-th picture decoded starts
// at the k-th chunk that holds one and lasts until the next one does, the last for one step. None for a file that is
// no AVI or has no video stream. A chunk the file's end cuts (a download cut short) counts: ffmpeg decodes what there
// is of it.
std::optional<std::vector<DecodedFrame>> avi_picture_frames(std::span<const std::uint8_t> bytes);

}  // namespace orva_test
