/*
 * Maps each orientation to the text name of a videoflip direction and sets it through GObject's
 * property system, so no GStreamer video enum is needed here.
 */
#include "picture_orientation.hpp"

#include <gst/gst.h>

#include "../../../utils/detail/iso_media.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

// videoflip's names (GstVideoOrientationMethod) for each orientation.
const char* direction_of(utils::detail::Orientation orientation) {
  using utils::detail::Orientation;
  switch (orientation) {
    case Orientation::identity:
      return "identity";
    case Orientation::rotate_90:
      return "90r";
    case Orientation::rotate_180:
      return "180";
    // Degrees count clockwise: three quarter turns right equal one turn left, so 270 becomes
    // "90l".
    case Orientation::rotate_270:
      return "90l";
    case Orientation::flip_horizontal:
      return "horiz";
    case Orientation::flip_vertical:
      return "vert";
    case Orientation::transpose:
      return "ul-lr";
    case Orientation::anti_transpose:
      return "ur-ll";
  }
  // Reached only by a value outside the enumerators; pictures then stay as stored.
  return "identity";
}

}  // namespace

bool needs_videoflip(utils::detail::Orientation orientation) {
  return orientation != utils::detail::Orientation::identity;
}

void orient_as_shown(GstElement* videoflip, utils::detail::Orientation orientation) {
  // The string is converted to the property's own enum type, so the names above must match its
  // value nicks exactly.
  gst_util_set_object_arg(G_OBJECT(videoflip), "video-direction", direction_of(orientation));
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
