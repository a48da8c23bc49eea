// orva_multimodal/media_toolkit/processor/video_clip_processor/ffmpeg_backend.hpp: FFmpeg backend for video
// clipping. Not implemented yet.
// Register a concrete VideoClipProcessor backend here once an FFmpeg-based implementation exists.
#pragma once
