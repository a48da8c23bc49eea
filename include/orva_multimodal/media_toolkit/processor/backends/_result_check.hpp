// Private: the check every processor makes of the file its pipeline wrote, before handing it back: its header must
// parse and hold the track the result is for. A muxer that was left with a pad that never got data writes a
// file libmagic still names as video, but that no player opens (a track without sample entries).
//   if (!result_header_parses(bytes.span(), ResultTrack::video)) throw MediaResultOperationError(...);
#pragma once

#include <cstdint>
#include <span>

namespace orva_multimodal::media_toolkit::processor::backends {

enum class ResultTrack { video, audio };

// MP4 and QuickTime files (the "ftyp"/"moov" family) are read here, box by box: every track needs a time
// scale and a sample entry, and one track of the wanted kind a duration (and, for video, a picture size).
// Other containers are read by the container parser: a duration, and for video a width and a height. When
// a host has declared that parser absent, such a file is accepted as it is.
[[nodiscard]] bool result_header_parses(std::span<const std::uint8_t> bytes, ResultTrack wanted);

}  // namespace orva_multimodal::media_toolkit::processor::backends
