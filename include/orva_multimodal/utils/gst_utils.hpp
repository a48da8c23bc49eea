// orva_multimodal/utils/gst_utils.hpp: prepares GStreamer's plugin search path before GStreamer starts.
//   orva_multimodal::utils::configure_gst_plugin_path();   // then gst_init(...)
// Sets GST_PLUGIN_PATH only when it is absent, to the first plugin directory found under CONDA_PREFIX
// or under this library's installation prefix. Writes the process environment: call it before other
// threads read the environment (GStreamer reads it when it initialises).
#pragma once

#include <string_view>

namespace orva_multimodal::utils {

// Sets GST_PLUGIN_PATH to the first existing <prefix>/lib[64]/gstreamer-1.0 when the variable is absent.
void configure_gst_plugin_path();

namespace detail {
// configure_gst_plugin_path with an explicit installation prefix in place of the library's own.
void configure_gst_plugin_path(std::string_view install_prefix);
}  // namespace detail

}  // namespace orva_multimodal::utils
