// orva_multimodal/media_toolkit/processor/audio_extraction_processor/ffmpeg_backend.hpp: FFmpeg backend for
// audio extraction. Not implemented yet.
// Register a concrete AudioExtractionProcessor backend here once an FFmpeg-based implementation exists.
#pragma once
