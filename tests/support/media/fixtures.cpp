/*
 * Builds test images, sound and video with libvips, libsndfile and GStreamer, and inspects or
 * alters media bytes. Sound is written through callbacks onto a memory buffer, while video is
 * described as a pipeline string, run into a temporary folder and read back. make_video keeps what
 * encode_video produces, keyed by its arguments. discover goes through a temporary file because
 * GStreamer's discoverer wants a URI. The functions that change frame sizes overwrite header
 * fields in place without re-encoding, so the declared size stops matching the picture data.
 */
#include "support/media/fixtures.hpp"
#include "support/media/ffmpeg_media.hpp"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <sndfile.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "orva_core/handles/gst.hpp"
#include "orva_core/handles/sndfile.hpp"
#include "support/temp_dir.hpp"

namespace media_fixtures {

namespace {

// The file libsndfile believes it is writing, handed to each vio_ callback as its user pointer.
// pos may lie past the end after a seek: vio_read then returns 0, and vio_write fills the gap with
// zeros.
struct MemoryFile {
  Bytes bytes;
  sf_count_t pos = 0;
};

sf_count_t vio_len(void* u) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size());
}
sf_count_t vio_seek(sf_count_t off, int whence, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  // Offsets from the end are normally zero or negative: -4 on 100 bytes lands at 96.
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : static_cast<sf_count_t>(f->bytes.size());
  f->pos = base + off;
  return f->pos;
}
sf_count_t vio_read(void* dst, sf_count_t n, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const auto avail = std::max<sf_count_t>(0, static_cast<sf_count_t>(f->bytes.size()) - f->pos);
  n = std::min(n, avail);
  std::memcpy(dst, f->bytes.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}
// Overwrites in place and grows the buffer only when the write ends past it. libsndfile seeks back
// to complete the header once the length is known, so 4 bytes written at 40 in a 1000-byte file
// must leave it at 1000.
sf_count_t vio_write(const void* src, sf_count_t n, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const auto end = static_cast<std::size_t>(f->pos + n);
  if (f->bytes.size() < end) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + f->pos, src, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}
sf_count_t vio_tell(void* u) {
  return static_cast<MemoryFile*>(u)->pos;
}

// `samples` is interleaved, and `format` is a libsndfile container and encoding ORed together.
Bytes write_audio(const std::vector<float>& samples, int sample_rate, int channels, int format) {
  SF_VIRTUAL_IO vio{vio_len, vio_seek, vio_read, vio_write, vio_tell};
  MemoryFile file;
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = format;
  {
    // The inner scope closes the sound file before its bytes are taken: closing writes the final
    // header through the callbacks, which still need `file`.
    orva_core::SndfilePtr sf(sf_open_virtual(&vio, SFM_WRITE, &info, &file));
    if (!sf) throw std::runtime_error(std::string("fixture audio: ") + sf_strerror(nullptr));
    // Counts frames, not samples: 2000 samples in stereo are 1000 frames. An incomplete last frame
    // is dropped.
    sf_writef_float(sf.get(), samples.data(),
                    static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole buffer
  // would be copied.
  return std::move(file.bytes);
}

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace

// `format` is a file suffix such as ".png", from which libvips chooses the encoder.
Bytes make_image(int width, int height, std::string_view format) {
  static std::once_flag once;
  std::call_once(once, [] { vips_init("media_profile_tests"); });
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) throw std::runtime_error("vips_black");
  VipsImage* grey = nullptr;
  // 0 * 1 + 128 gives mid grey in all three bands; "uchar" keeps the result 8-bit, where this
  // operation would otherwise yield floats.
  vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr);
  // grey holds its own reference to black, which it still needs when the write below computes the
  // pixels.
  g_object_unref(black);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_image_write_to_buffer(grey, std::string(format).c_str(), &buf, &len, nullptr);
  g_object_unref(grey);
  if (rc != 0) {
    // Copied before the clear, since the text lives in libvips' own buffer; clearing keeps it out
    // of the next error's message.
    std::string err = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("fixture image: " + err);
  }
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// Channel c carries a sine of 440 * (c + 1) Hz, so stereo has 440 Hz on the left and 880 Hz on the
// right, and swapped or mixed channels can be told apart. Amplitude is a quarter of full scale.
Bytes make_audio(int frames, int sample_rate, int channels, int major, int subtype) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Interleaved: frame 3 of channel 1 in stereo is sample 3 * 2 + 1 = 7.
      samples[static_cast<std::size_t>(i * channels + c)] =
          0.25F * static_cast<float>(std::sin(2 * M_PI * 440.0 * (c + 1) * i / sample_rate));
    }
  }
  return write_audio(samples, sample_rate, channels, major | subtype);
}

Bytes make_wav_from(const std::vector<float>& samples, int sample_rate, int channels) {
  return write_audio(samples, sample_rate, channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

Bytes make_wav(int frames, int sample_rate, int channels) {
  return make_audio(frames, sample_rate, channels, SF_FORMAT_WAV, SF_FORMAT_PCM_16);
}

// Replaces the first "{out}" in the pipeline with a path in a temporary folder and returns what
// was written there. The suffix only names the file; the container is decided by the muxer in the
// pipeline.
Bytes run_gst_pipeline(const std::string& pipeline, std::string_view suffix) {
  ensure_gst();
  orva_test::TempDir dir;
  const auto out = dir.path() / ("out" + std::string(suffix));
  std::string desc = pipeline;
  const auto at = desc.find("{out}");
  if (at != std::string::npos) desc.replace(at, 5, out.string());
  try {
    orva_core::GstPipelineGuard::launch(desc).play_to_end(60 * GST_SECOND);
  } catch (const std::runtime_error& e) {
    // Adds the full description, since the original message alone would not tell which fixture
    // failed.
    throw std::runtime_error("fixture pipeline failed: " + desc + ": " + e.what());
  }
  return orva_test::bytes_of_file(out);
}

Bytes make_video(double seconds, int width, int height, int fps, std::string_view container, bool with_audio) {
  // Every argument must be part of the key, or two different videos would share one entry; a new
  // parameter has to be added here too. Ten seconds with sound give "video 10.000000 160x120 5 mp4
  // sound".
  const std::string key = "video " + std::to_string(seconds) + " " + std::to_string(width) + "x" +
                          std::to_string(height) + " " + std::to_string(fps) + " " + std::string(container) +
                          (with_audio ? " sound" : " silent");
  return orva_test::made_once(key, [&] { return encode_video(seconds, width, height, fps, container, with_audio); });
}

Bytes encode_video(double seconds, int width, int height, int fps, std::string_view container, bool with_audio) {
  // Rounded to the nearest whole picture: 0.5 s at 5 fps is 2.5, which becomes 3.
  const int frames = static_cast<int>(std::lround(seconds * fps));
  // Any container other than "webm" gets H.264 in MP4.
  const bool webm = container == "webm";
  std::string p = "videotestsrc num-buffers=" + std::to_string(frames) +
                  " ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                  ",framerate=" + std::to_string(fps) + "/1 ! videoconvert ! " +
                  (webm ? std::string("vp8enc deadline=1 ! webmmux name=mux")
                        : std::string("x264enc speed-preset=ultrafast ! h264parse ! mp4mux name=mux")) +
                  " ! filesink location={out}";
  if (with_audio) {
    const int rate = 44100;
    const int per_buffer = 1024;
    // Rounded up so the sound is no shorter than asked: 10 s need 441000 / 1024 = 430.7, so 431
    // buffers, about 10.008 s.
    const int buffers = static_cast<int>(std::ceil(seconds * rate / per_buffer));
    // With no "!" after the filesink, this text starts a second chain in the same pipeline; the
    // closing "mux." links it to the muxer named in the first.
    p += " audiotestsrc num-buffers=" + std::to_string(buffers) + " samplesperbuffer=" + std::to_string(per_buffer) +
         " ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! " +
         (webm ? std::string("vorbisenc") : std::string("voaacenc")) + " ! mux.";
  }
  return run_gst_pipeline(p, webm ? ".webm" : ".mp4");
}

namespace {

// Seconds of audio that decoding the whole file yields (for streams whose headers give no duration, as a
// VBR MP3 without a seek table may).
double decoded_seconds(const std::string& path) {
  GError* error = nullptr;
  // sync=false lets the sink take buffers as fast as they decode instead of in real time.
  const std::string description = "filesrc name=src ! decodebin ! audioconvert ! fakesink name=sink sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // GStreamer may report an error and still return a pipeline, so the error is freed on its own
  // and only a null pipeline ends the attempt.
  if (error != nullptr) g_error_free(error);
  if (pipeline == nullptr) return 0;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  // Set as a property rather than written into the description, so the path needs no quoting.
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_object_unref(src);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waits at most 30 s. After an error or a timeout position stays 0, and so does the result.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gint64 position = 0;
  if (msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
    gst_element_query_position(pipeline, GST_FORMAT_TIME, &position);
  }
  if (msg != nullptr) gst_message_unref(msg);
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return static_cast<double>(position) / GST_SECOND;
}

}  // namespace

Discovered discover(std::span<const std::uint8_t> bytes) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/orva_discover_XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string path = pattern;
  // A short write skips the inspection, and the result comes back as a default Discovered.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  Discovered out;
  if (written) {
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    GstDiscovererInfo* info = discoverer != nullptr ? gst_discoverer_discover_uri(discoverer, uri, &error) : nullptr;
    if (info != nullptr && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
      out.ok = true;
      out.seconds = static_cast<double>(gst_discoverer_info_get_duration(info)) / GST_SECOND;
      GList* audio = gst_discoverer_info_get_audio_streams(info);
      GList* video = gst_discoverer_info_get_video_streams(info);
      out.audio_streams = static_cast<int>(g_list_length(audio));
      out.video_streams = static_cast<int>(g_list_length(video));
      if (video != nullptr) {
        auto* first = GST_DISCOVERER_VIDEO_INFO(video->data);
        const unsigned den = gst_discoverer_video_info_get_framerate_denom(first);
        // The rate is a fraction: 30000 / 1001 gives about 29.97. A zero denominator leaves fps at
        // its default.
        if (den != 0) out.fps = static_cast<double>(gst_discoverer_video_info_get_framerate_num(first)) / den;
      }
      if (audio != nullptr) {
        auto* first = GST_DISCOVERER_AUDIO_INFO(audio->data);
        out.sample_rate = static_cast<int>(gst_discoverer_audio_info_get_sample_rate(first));
        out.channels = static_cast<int>(gst_discoverer_audio_info_get_channels(first));
      }
      // `first` above is borrowed from these lists, so its values are copied out before they are
      // freed.
      gst_discoverer_stream_info_list_free(audio);
      gst_discoverer_stream_info_list_free(video);
    }
    // Opens the file again by its path, so it has to run before the unlink.
    if (out.ok && out.seconds <= 0 && out.audio_streams > 0) out.seconds = decoded_seconds(path);
    if (info != nullptr) g_object_unref(info);
    if (discoverer != nullptr) g_object_unref(discoverer);
    g_free(uri);
    if (error != nullptr) g_error_free(error);
  }
  ::unlink(path.c_str());
  return out;
}

const Bytes& video_10s() {
  // Encoded on the first call and kept until the program ends, so the returned reference stays
  // valid: 50 pictures at 5 fps.
  static const Bytes bytes = make_video(10.0, 160, 120, 5);
  return bytes;
}

// Rewrites the size at each level, the AVI main header, the stream format and the JPEG frames, so
// that they agree with one another. The input must contain both tags, and the video's "strf" must
// come first, because find stops at the first match.
Bytes with_declared_frame_size(const Bytes& mjpeg_avi, std::uint32_t side) {
  std::string bytes(mjpeg_avi.begin(), mjpeg_avi.end());
  auto put_le32 = [&bytes](std::size_t at, std::uint32_t v) {
    // Lowest byte first: 40000 is 0x9C40 and is stored as 40 9C 00 00.
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // A RIFF chunk starts with a 4-byte tag and a 4-byte size, so + 8 reaches its data and the
  // second number is the field's offset there.
  put_le32(bytes.find("avih") + 8 + 32, side);  // main header: dwWidth, dwHeight
  put_le32(bytes.find("avih") + 8 + 36, side);
  put_le32(bytes.find("strf") + 8 + 4, side);  // stream format: biWidth, biHeight
  put_le32(bytes.find("strf") + 8 + 8, side);
  return with_jpeg_frame_size({bytes.begin(), bytes.end()}, side);
}

// Works on JPEG frames inside any container, because it searches for the marker and not for the
// container's structure. The length is unchanged, so the container's offsets still hold. The
// fields have 16 bits: a side above 65535 loses its upper bits.
Bytes with_jpeg_frame_size(const Bytes& mjpeg, std::uint32_t side) {
  std::string bytes(mjpeg.begin(), mjpeg.end());
  for (std::size_t at = bytes.find("\xFF\xC0"); at != std::string::npos; at = bytes.find("\xFF\xC0", at + 2)) {
    // After the marker come a 2-byte length and a 1-byte precision, which puts the height at 5 and
    // the width at 7. A side of 40000 is written as 9C 40.
    bytes[at + 5] = bytes[at + 7] = static_cast<char>(side >> 8);  // SOF0 height and width, big-endian
    bytes[at + 6] = bytes[at + 8] = static_cast<char>(side & 0xFF);
  }
  return {bytes.begin(), bytes.end()};
}

// Three real 64x48 pictures with a sound track, whose JPEG headers then claim side x side. The
// container's own headers keep 64x48, so the large size shows up only once a frame's header is
// read. Any container but "mkv" gives QuickTime.
Bytes mjpeg_frame_bomb(std::string_view container, std::uint32_t side) {
  const bool matroska = container == "mkv";
  const std::string audio = matroska ? "audioconvert ! vorbisenc" : "audioconvert ! audio/x-raw,format=S16LE";
  // A queue on each branch gives it its own thread, so the muxer can wait for one input without
  // stalling the other.
  const auto small = run_gst_pipeline(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,framerate=5/1 ! jpegenc ! queue ! " +
          std::string(matroska ? "matroskamux" : "qtmux") + " name=m ! filesink location={out} " +
          "audiotestsrc num-buffers=10 ! " + audio + " ! queue ! m.",
      matroska ? ".mkv" : ".mov");
  return with_jpeg_frame_size(small, side);
}

std::string to_string(const Bytes& b) {
  return {b.begin(), b.end()};
}
Bytes to_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace media_fixtures
