// tests/support/media/fixtures.hpp: real media made on the fly (libvips images, libsndfile audio,
// GStreamer video), so that every test reads genuine encoder output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace media_fixtures {

using Bytes = std::vector<std::uint8_t>;

// A grey image of the given size encoded by libvips; `format` is ".png", ".jpg", ".gif" or ".webp".
Bytes make_image(int width, int height, std::string_view format = ".png");

// A sine tone written by libsndfile: `major` is an SF_FORMAT_* container, `subtype` an SF_FORMAT_* encoding.
Bytes make_audio(int frames, int sample_rate, int channels, int major, int subtype);
// A WAV of 16-bit PCM samples holding exactly `samples` (frame-interleaved).
Bytes make_wav_from(const std::vector<float>& samples, int sample_rate, int channels);
// Shorthand: 16-bit PCM WAV tone.
Bytes make_wav(int frames, int sample_rate = 16000, int channels = 1);

// Runs a gst-launch style `pipeline` whose sink is "filesink location={out}" and returns the file's bytes.
// `suffix` names the output file's extension.
Bytes run_gst_pipeline(const std::string& pipeline, std::string_view suffix);
// A test-pattern video (H.264 in MP4, or VP8 in WebM when `container` is "webm") with a sine audio track, made
// once per test program for each set of arguments (orva_test::made_once).
Bytes make_video(double seconds, int width = 320, int height = 240, int fps = 25, std::string_view container = "mp4",
                 bool with_audio = true);
// The same video, encoded on every call.
Bytes encode_video(double seconds, int width, int height, int fps, std::string_view container, bool with_audio);
// A 10 s 160x120 H.264/AAC MP4 at 5 fps, made once per test program (the video captioners' input).
const Bytes& video_10s();

// What GstDiscoverer reads from a file's bytes (written to a private file under the temporary folder).
struct Discovered {
  bool ok = false;  // the discovery succeeded
  int audio_streams = 0;
  int video_streams = 0;
  double seconds = 0;
  int sample_rate = 0;  // of the first audio stream
  int channels = 0;
  double fps = 0;  // frame rate of the first video stream
};
Discovered discover(std::span<const std::uint8_t> bytes);

// An MJPEG AVI whose headers and JPEG frames all declare `side` x `side` pixels, as a crafted file would
// (the frames themselves stay as small as they were).
Bytes with_declared_frame_size(const Bytes& mjpeg_avi, std::uint32_t side);
// The same file with only its JPEG frames (their first frame headers) declaring `side` x `side`.
Bytes with_jpeg_frame_size(const Bytes& mjpeg, std::uint32_t side);
// About 10 KB of Matroska ("mkv", Vorbis audio) or QuickTime ("mov", PCM audio): three 64x48 MJPEG frames
// whose JPEG headers declare `side` x `side` while the container declares 64x48.
Bytes mjpeg_frame_bomb(std::string_view container, std::uint32_t side = 30000);

std::string to_string(const Bytes& b);
Bytes to_bytes(std::string_view s);

}  // namespace media_fixtures
