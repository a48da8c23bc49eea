// Private to the GStreamer pipelines that decode pictures: a videoflip set to show the pictures of a video file
// as a player shows them. The file's track header is read once, here (utils/detail/iso_media.hpp), so that
// clips, sampled videos, the hybrid flow's frames and single frame extraction lay every picture alike: a
// turn, a mirror, or both. GStreamer 1.22's qtdemux names only some of these in its image-orientation tag
// (none for a mirror across the diagonal from the top-right corner), so the tag is not used.
//   orient_as_shown(pipeline.by_name("flip").get(), input_path);   // before the pipeline starts
#pragma once

#include <string>

#include "../../../utils/detail/iso_media.hpp"

using GstElement = struct _GstElement;

namespace orva_multimodal::media_toolkit::processor::backends {

// Sets `videoflip`'s direction from the display matrix of the file at `path` (the identity for a file
// without one; GStreamer 1.22's videoflip still copies each picture then, so a pipeline built element by element
// leaves it out for upright pictures). Blocking: a few small reads of the file.
void orient_as_shown(GstElement* videoflip, const std::string& path);
// The same from the orientation read already (utils::detail::read_video_orientation).
void orient_as_shown(GstElement* videoflip, utils::detail::Orientation orientation);

}  // namespace orva_multimodal::media_toolkit::processor::backends
