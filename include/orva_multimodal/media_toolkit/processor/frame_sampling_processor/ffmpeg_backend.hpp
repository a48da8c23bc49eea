// orva_multimodal/media_toolkit/processor/frame_sampling_processor/ffmpeg_backend.hpp: FFmpeg backend for
// frame sampling. Not implemented yet.
// Register a concrete FrameSamplingProcessor backend here once an FFmpeg-based implementation exists.
#pragma once
