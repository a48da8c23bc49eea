// orva_multimodal/media_toolkit/processor/backends.hpp: the GStreamer engine's main names in one place:
// DEFAULT_TIMEOUT_SECONDS, gst_available() (whether GStreamer is usable), GstBaseConfig,
// BaseGstreamerProcessor and EncoderFormatInfo. FileTranscodeOptions and ProcessorProcessConfig come from
// their own headers (backends/file_transcode_options.hpp, backends/process_config.hpp).
#pragma once

#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
