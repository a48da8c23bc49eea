// The OpenCV frame-reader module: a thin C wrapper over cv::VideoCapture, loaded on first use by
// orva_multimodal::utils::extract_video_frame_at_timestamp, and the seek to the picture on screen at a time over
// FFmpeg's own libraries (OpenCV's seek counts pictures by the rate). Exceptions never cross the C boundary.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "frame_reader_abi.h"
#include "orva_core/handles/libav.hpp"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

struct orva_frame_capture {
  cv::VideoCapture capture;
  std::string path;
  cv::Mat positioned;  // the frame the positioning already read, handed out by the next read
};

namespace {

void set_error(char* err, size_t errlen, std::string_view text) {
  if (err == nullptr || errlen == 0) return;
  const size_t n = std::min(text.size(), errlen - 1);
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

template <class F>
int guarded(char* err, size_t errlen, F&& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    set_error(err, errlen, e.what());
  } catch (...) {
    set_error(err, errlen, "unknown OpenCV error");
  }
  return -1;
}

// OpenCV's FFmpeg reader gives up on a read after 512 packets of other streams without a picture. Between two
// pictures of a slide show at one picture every five seconds lie about 240 packets of AAC sound, and the
// decoder needs a few pictures before it hands out the first: every read failed. A read that gives up leaves
// the demuxer and the decoder where they were, so it is tried again; at the end of the file a read fails at
// once, and a bounded number of tries ends it.
constexpr int kReadTries = 256;

bool read_patiently(cv::VideoCapture& capture, cv::Mat& frame, int& given_up) {
  for (int i = 0; i < kReadTries; ++i) {
    if (capture.read(frame) && !frame.empty()) return true;
    ++given_up;
  }
  return false;
}

// A read the caller ended (its check answered nonzero): thrown inside the module only.
struct ReadStopped {};

// The caller's check, asked between steps and by FFmpeg during every blocking step of its demuxer.
struct StopCheck {
  orva_capture_stop_check check = nullptr;
  void* context = nullptr;
  bool stopped = false;

  bool asked() noexcept {
    if (!stopped && check != nullptr && check(context) != 0) stopped = true;
    return stopped;
  }
  void throw_if_asked() {
    if (asked()) throw ReadStopped{};
  }
};

int on_demuxer_interrupt(void* opaque) {
  return static_cast<StopCheck*>(opaque)->asked() ? 1 : 0;
}

std::string libav_error(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The first video stream of a file (a cover picture stored as a video stream is none), demuxed and decoded with
// FFmpeg's libraries, the pictures in the order they are shown, each with its start on the file's clock.
class VideoStream {
 public:
  VideoStream(std::string path, StopCheck& stop, bool decode) : path_(std::move(path)), stop_(stop), decode_(decode) {
    open();
  }

  // Back to the stream's start, opened again: a failed seek may leave the demuxer anywhere (one without an index
  // searches the file for the time), and a seek to the start by time lands near it only.
  void rewind() {
    if (fresh_) return;
    frame_.reset();
    packet_.reset();
    codec_.reset();
    format_.reset();
    index_ = -1;
    ended_ = flushed_ = fresh_start_ = false;
    fresh_ = true;
    last_start_ = std::numeric_limits<double>::quiet_NaN();
    open();
  }

 private:
  void open() {
    const std::string& path = path_;
    const bool decode = decode_;
    orva_core::AvFormatPtr format(avformat_alloc_context());
    if (!format) throw std::bad_alloc();
    format->interrupt_callback = AVIOInterruptCB{on_demuxer_interrupt, &stop_};
    AVFormatContext* raw = format.release();
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees `raw` itself on failure
    stop_.throw_if_asked();
    if (rc < 0) throw std::runtime_error(libav_error("the video could not be opened", rc));
    format_.reset(raw);
    rc = avformat_find_stream_info(format_.get(), nullptr);
    stop_.throw_if_asked();
    if (rc < 0) throw std::runtime_error(libav_error("the video's streams could not be read", rc));
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* s = format_->streams[i];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
        index_ = static_cast<int>(i);
        break;
      }
    }
    if (index_ < 0) throw std::runtime_error("the file holds no video stream");
    stream_ = format_->streams[index_];
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != index_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();
    if (!decode) return;
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) throw std::runtime_error("no decoder for the video's pictures");
    codec_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!codec_ || !frame_) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
    if (rc < 0) throw std::runtime_error(libav_error("the video's decoder could not be set up", rc));
    codec_->pkt_timebase = stream_->time_base;
    codec_->thread_count = 0;  // as many as the machine has
    // A picture that is not whole yet (decoded from a key picture of a stream that refreshes its pictures
    // gradually, before the refresh is complete) is never handed out: FFmpeg's decoders keep it back unless
    // asked to output corrupt pictures, which they are not.
    codec_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    rc = avcodec_open2(codec_.get(), codec, nullptr);
    if (rc < 0) throw std::runtime_error(libav_error("the video's decoder could not be opened", rc));
    const AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
    step_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
  }

 public:
  // Where the file's clock starts (ffmpeg's -ss counts from it), in seconds; a start before 0 (a sound's
  // priming) counts as 0.
  [[nodiscard]] double origin() const noexcept {
    return format_->start_time == AV_NOPTS_VALUE
               ? 0.0
               : std::max(0.0, static_cast<double>(format_->start_time) / AV_TIME_BASE);
  }

  // The time `seconds` after the file's start on its clock, held to the file's end where the file says how long it
  // is (any later time shows the last picture).
  [[nodiscard]] double clock_time(double seconds) const noexcept {
    const double at = origin() + std::max(0.0, seconds);
    if (format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return at;
    return std::min(at, origin() + static_cast<double>(format_->duration) / AV_TIME_BASE + 1.0);
  }

  // Seeks to the key picture at or before `seconds` (the first one when there is none); false when the
  // demuxer cannot seek there.
  bool seek(double seconds) {
    const double units = seconds / av_q2d(stream_->time_base);
    const std::int64_t at = units <= static_cast<double>(std::numeric_limits<std::int64_t>::min() / 2) ? 0
                            : units >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)
                                ? std::numeric_limits<std::int64_t>::max() / 2
                                : static_cast<std::int64_t>(std::floor(units));
    const int rc = av_seek_frame(format_.get(), index_, at, AVSEEK_FLAG_BACKWARD);
    stop_.throw_if_asked();
    fresh_ = false;  // a demuxer that searched for the time may have read on, even when it failed
    if (rc < 0) return false;
    last_start_ = std::numeric_limits<double>::quiet_NaN();
    fresh_start_ = false;
    avcodec_flush_buffers(codec_.get());
    ended_ = false;
    flushed_ = false;
    return true;
  }

  // The next picture shown, with its start in seconds; none at the end of the stream.
  const AVFrame* next(double& start) {
    fresh_start_ = fresh_start_ || fresh_;
    fresh_ = false;
    for (;;) {
      stop_.throw_if_asked();
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      if (received == 0) {
        const std::int64_t ts =
            frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        // A picture without a time (an elementary stream's) comes one picture after the one before, at the
        // stream's rate, from the start; after a seek it has none.
        if (ts != AV_NOPTS_VALUE) {
          start = static_cast<double>(ts) * av_q2d(stream_->time_base);
        } else if (fresh_start_) {
          start = origin();
        } else {
          start = step_ > 0 ? last_start_ + step_ : std::numeric_limits<double>::quiet_NaN();
        }
        fresh_start_ = false;
        last_start_ = start;
        return frame_.get();
      }
      if (received == AVERROR_EOF) return nullptr;
      if (received != AVERROR(EAGAIN))
        throw std::runtime_error(libav_error("a picture could not be decoded", received));
      if (flushed_) return nullptr;
      if (!read_packet()) {
        flushed_ = true;
        avcodec_send_packet(codec_.get(), nullptr);  // the decoder hands out what it still holds
        continue;
      }
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A damaged packet is skipped, as ffmpeg skips it; the pictures after the next key picture decode again.
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
        throw std::runtime_error(libav_error("a picture could not be decoded", sent));
      }
    }
  }

  // Counts the stream's packets to its end, without decoding: one picture each; those an edit list cuts are
  // not shown.
  std::uint64_t count_pictures() {
    std::uint64_t count = 0;
    while (read_packet()) {
      if ((packet_->flags & AV_PKT_FLAG_DISCARD) == 0) ++count;
      av_packet_unref(packet_.get());
    }
    return count;
  }

 private:
  // The stream's next packet into packet_; false at the end of the file (or when the demuxer cannot go on).
  bool read_packet() {
    if (ended_) return false;
    for (;;) {
      stop_.throw_if_asked();
      const int rc = av_read_frame(format_.get(), packet_.get());
      stop_.throw_if_asked();
      if (rc < 0) {
        ended_ = true;
        return false;
      }
      if (packet_->stream_index == index_) return true;
      av_packet_unref(packet_.get());
    }
  }

  std::string path_;
  StopCheck& stop_;
  bool decode_;
  orva_core::AvFormatPtr format_;
  orva_core::AvCodecPtr codec_;
  orva_core::AvPacketPtr packet_;
  orva_core::AvFramePtr frame_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  bool ended_ = false;
  bool flushed_ = false;
  bool fresh_ = true;
  bool fresh_start_ = false;  // the next picture decoded is the stream's first
  double step_ = 0;           // seconds from one picture to the next at the stream's rate (0: unknown)
  double last_start_ = std::numeric_limits<double>::quiet_NaN();
};

// A picture as OpenCV hands one out: 8-bit blue-green-red, rows packed.
cv::Mat to_bgr(const AVFrame& picture) {
  if (picture.width <= 0 || picture.height <= 0) throw std::runtime_error("a picture without a size");
  orva_core::SwsPtr scale(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                         picture.width, picture.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr));
  if (!scale) throw std::runtime_error("the picture's pixel format cannot be converted");
  cv::Mat bgr(picture.height, picture.width, CV_8UC3);
  std::uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
  sws_scale(scale.get(), picture.data, picture.linesize, 0, picture.height, planes, strides);
  return bgr;
}

// How far before the time the first seek goes, in seconds: a seek lands on the key picture before the time it
// is given, but the index may hold only some of them and pictures may come late in it (dropped pictures, a
// cut). A seek that lands after the time, or on pictures that are not whole by then, is tried again twice as
// far back, until the start of the file.
constexpr double kFirstSeekBack = 0.5;

// Two times this close (in seconds) are one.
constexpr double kSameTime = 1e-6;

// The picture on screen at `target` (seconds on the file's clock) of `video`: the last whole picture that starts
// by then, or the first one when none does. Empty when the stream has no picture.
cv::Mat picture_on_screen(VideoStream& video, double target) {
  orva_core::AvFramePtr held(av_frame_alloc());
  if (!held) throw std::bad_alloc();
  for (double back = kFirstSeekBack;; back *= 2) {
    const double from = target - back;
    const bool from_start = from <= 0 || !video.seek(from);
    if (from_start) video.rewind();
    av_frame_unref(held.get());
    bool shown = false;
    double start = 0;
    while (const AVFrame* picture = video.next(start)) {
      // A picture without a time follows the one before it. Times are compared to the microsecond: a time
      // asked in seconds (19.9) and the same time in the container's units (19.9 x 15,360) differ beyond it.
      const bool later = !std::isnan(start) && start > target + kSameTime;
      if (later && (shown || !from_start)) break;
      av_frame_unref(held.get());
      if (av_frame_ref(held.get(), picture) < 0) throw std::bad_alloc();
      shown = true;
      if (later) break;  // the video starts after the time: its first picture
    }
    if (shown) return to_bgr(*held);
    if (from_start) return {};
    // The seek's first whole picture starts after the time, or none came: further back.
  }
}

// Runs a read that the caller's check may end: *stopped tells that end from a failure.
template <class F>
int stoppable(orva_capture_stop_check check, void* context, int* stopped, char* err, size_t errlen, F&& body) {
  *stopped = 0;
  StopCheck stop{check, context};
  return guarded(err, errlen, [&] {
    try {
      body(stop);
    } catch (const ReadStopped&) {
      *stopped = 1;
    }
  });
}

}  // namespace

ORVA_EXPORT int orva_frame_reader_abi_version(void) {
  return ORVA_FRAME_READER_ABI_VERSION;
}

ORVA_EXPORT orva_frame_capture* orva_capture_open(const char* path, int* opened, char* err, size_t errlen) {
  orva_frame_capture* handle = nullptr;
  const int rc = guarded(err, errlen, [&] {
    handle = new orva_frame_capture();
    handle->path = path;
    // FFmpeg reads every common container. The default chain would also probe cameras, USB depth
    // sensors and printf-style image-sequence patterns, which takes seconds on a file that is no video.
    if (cv::videoio_registry::hasBackend(cv::CAP_FFMPEG)) {
      handle->capture.open(path, cv::CAP_FFMPEG);
    } else {
      handle->capture.open(path);
    }
    // Pictures come as they are coded: the library turns them as the video's header asks. OpenCV's own
    // turning reads the header's rotation in the wrong direction with FFmpeg 5 (a quarter turn came out
    // upside down), and only for FFmpeg.
    if (handle->capture.isOpened()) handle->capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    *opened = handle->capture.isOpened() ? 1 : 0;
  });
  if (rc != 0) {
    delete handle;
    return nullptr;
  }
  return handle;
}

ORVA_EXPORT int orva_capture_get(orva_frame_capture* capture, int property, double* value, char* err, size_t errlen) {
  return guarded(err, errlen, [&] {
    *value = capture->capture.get(property == ORVA_CAPTURE_FPS ? cv::CAP_PROP_FPS : cv::CAP_PROP_FRAME_COUNT);
  });
}

ORVA_EXPORT int orva_capture_seek_time(orva_frame_capture* capture, double seconds, orva_capture_stop_check stop,
                                       void* stop_context, int* stopped, char* err, size_t errlen) {
  return stoppable(stop, stop_context, stopped, err, errlen, [&](StopCheck& check) {
    VideoStream video(capture->path, check, /*decode=*/true);
    capture->positioned = picture_on_screen(video, video.clock_time(seconds));
  });
}

ORVA_EXPORT int orva_capture_count_pictures(orva_frame_capture* capture, double* count, orva_capture_stop_check stop,
                                            void* stop_context, int* stopped, char* err, size_t errlen) {
  *count = 0;
  return stoppable(stop, stop_context, stopped, err, errlen, [&](StopCheck& check) {
    VideoStream video(capture->path, check, /*decode=*/false);
    *count = static_cast<double>(video.count_pictures());
  });
}

ORVA_EXPORT int orva_capture_read_rgb(orva_frame_capture* capture, orva_frame* frame, int* got, char* err,
                                      size_t errlen) {
  *frame = orva_frame{0, 0, 0, nullptr};
  *got = 0;
  return guarded(err, errlen, [&] {
    cv::Mat bgr = std::move(capture->positioned);
    capture->positioned = cv::Mat();
    bool ok = !bgr.empty();
    try {
      int given_up = 0;
      if (!ok) ok = read_patiently(capture->capture, bgr, given_up);
    } catch (...) {
      capture->capture.release();
      throw;
    }
    capture->capture.release();
    if (!ok || bgr.empty()) return;
    cv::Mat pixels;
    if (bgr.depth() != CV_8U) {
      bgr.convertTo(pixels, CV_8U);
    } else {
      pixels = bgr;
    }
    cv::Mat rgb;
    switch (pixels.channels()) {
      case 3:
        cv::cvtColor(pixels, rgb, cv::COLOR_BGR2RGB);
        break;
      case 4:
        cv::cvtColor(pixels, rgb, cv::COLOR_BGRA2RGBA);
        break;
      default:
        rgb = pixels.clone();
        break;
    }
    if (!rgb.isContinuous()) rgb = rgb.clone();
    const size_t size = rgb.total() * rgb.elemSize();
    auto* data = static_cast<unsigned char*>(std::malloc(size));
    if (data == nullptr) throw std::bad_alloc();
    std::memcpy(data, rgb.data, size);
    *frame = orva_frame{rgb.cols, rgb.rows, rgb.channels(), data};
    *got = 1;
  });
}

ORVA_EXPORT void orva_capture_close(orva_frame_capture* capture) {
  if (capture == nullptr) return;
  try {
    capture->capture.release();
  } catch (...) {
    // Release failures leave nothing to clean up on our side.
  }
  delete capture;
}

ORVA_EXPORT void orva_frame_free(orva_frame* frame) {
  if (frame == nullptr) return;
  std::free(frame->data);
  frame->data = nullptr;
}
