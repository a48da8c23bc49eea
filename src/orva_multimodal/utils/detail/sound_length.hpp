// Private: the length of sound files whose headers the container parser misreads, read from their bytes as
// ffmpeg reads it, without decoding anything:
// - a compressed WAVE (IMA or MS ADPCM, GSM, ...): its "fact" chunk counts its samples; the header's byte rate,
//   which MediaInfo divides the data by, is not the sound's (ffmpeg writes IMA ADPCM at twice its real rate);
// - an AMR storage file (.amr, .awb: "#!AMR" or "#!AMR-WB" then frames of 20 ms): MediaInfo names no length.
//   if (auto seconds = sound_file_seconds(bytes)) profile.duration = *seconds;
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orva_multimodal::utils::detail {

// std::nullopt for any other file, or one whose header does not read as such. An AMR file's frames are walked
// by their sizes up to the first that is not one (a cut file counts what it holds); nothing throws.
[[nodiscard]] std::optional<double> sound_file_seconds(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace orva_multimodal::utils::detail
