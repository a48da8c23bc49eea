// Private: how long an AVI file plays, read from its chunks as ffmpeg times them, where its stream headers' lengths
// are a claim: ffmpeg's writer fills a variable picture rate with empty chunks (a picture held) and counts a sound
// stream's empty chunks in its stated length, so pictures at 0, 1 and 9 s under 3 s of MP3 state 12 s.
//   if (const auto timing = read_avi_timing(bytes)) seconds = timing->seconds;
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::utils::detail {

// How long the AVI file `bytes` (the whole file, or as much of it as there is: a download cut short plays to its last
// whole chunk) plays: each stream's chunks in its movie lists (every RIFF of an OpenDML file) at the rate its header
// states (dwScale/dwRate, from dwStart). A picture stream's i-th chunk is shown at i steps, an empty one holding the
// picture before, and it ends a step after its last chunk that holds a picture. A sound stream counts its bytes by
// the sample size it states, else its chunks' blocks (nBlockAlign; an empty chunk holds none), else its chunks.
// Times count from the earliest stream's start. None for any other file, an AVI without timed streams and one of more
// than kMaxAviChunks chunks. Never throws.
struct AviTiming {
  double seconds = 0;
  std::optional<double> pictures_end;  // where the first picture stream ends, on the same clock
};
inline constexpr std::uint64_t kMaxAviChunks = std::uint64_t{1} << 24U;
[[nodiscard]] std::optional<AviTiming> read_avi_timing(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orva_multimodal::utils::detail
