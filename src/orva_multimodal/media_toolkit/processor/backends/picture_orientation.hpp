// Private to the GStreamer pipelines that decode pictures: a videoflip set to show the pictures of a video file
// as a player shows them. The file's track header is read once, here (utils/detail/iso_media.hpp), so that
// clips, sampled videos, the hybrid flow's frames and single frame extraction lay every picture alike: a
// turn, a mirror, or both. GStreamer 1.22's qtdemux names only some of these in its image-orientation tag
// (none for a mirror across the diagonal from the top-right corner), so the tag is not used.
//   const auto orientation = utils::detail::read_video_orientation(input_path);
//   if (needs_videoflip(orientation)) orient_as_shown(flip, orientation);   // before the pipeline starts
#pragma once

#include <string>

#include "../../../utils/detail/iso_media.hpp"

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

// Whether pictures laid as `orientation` asks need a videoflip: upright ones (the identity, also a file without a
// display matrix) get none, since GStreamer 1.22's videoflip copies every picture at its identity direction.
bool needs_videoflip(utils::detail::Orientation orientation);
// Sets `videoflip`'s direction to the orientation read from a file (utils::detail::read_video_orientation).
void orient_as_shown(GstElement* videoflip, utils::detail::Orientation orientation);

}  // namespace orva_multimodal::media_toolkit::processor::backends
