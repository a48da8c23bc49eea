// The OpenCV frame-reader module: a thin C wrapper over cv::VideoCapture, loaded on first use by
// orva_multimodal::utils::extract_video_frame_at_timestamp. Exceptions never cross the C boundary.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <string_view>
#include <utility>

#include "frame_reader_abi.h"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

struct orva_frame_capture {
  cv::VideoCapture capture;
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

}  // namespace

ORVA_EXPORT int orva_frame_reader_abi_version(void) {
  return ORVA_FRAME_READER_ABI_VERSION;
}

ORVA_EXPORT orva_frame_capture* orva_capture_open(const char* path, int* opened, char* err, size_t errlen) {
  orva_frame_capture* handle = nullptr;
  const int rc = guarded(err, errlen, [&] {
    handle = new orva_frame_capture();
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

ORVA_EXPORT int orva_capture_seek_frame(orva_frame_capture* capture, double index, int in_order, char* err,
                                        size_t errlen) {
  return guarded(err, errlen, [&] {
    // The first frame is read before any positioning (OpenCV's seek reads it too). Where OpenCV's reads give up
    // between pictures, its seek, which reads frames the same way, lands before the frame asked for (on the
    // first picture, for every index, in slides under narration): the frames are read from the start instead,
    // up to the one asked for or the last one. So they are when the caller asks (`in_order`): where the pictures
    // do not start on the rate's grid, OpenCV's seek, which reckons a frame's number from its time and the rate,
    // lands on another picture.
    int given_up = 0;
    cv::Mat frame;
    if (!read_patiently(capture->capture, frame, given_up)) return;
    if (index <= 0) {
      capture->positioned = frame;
      return;
    }
    if (in_order == 0 && given_up == 0) {
      capture->capture.set(cv::CAP_PROP_POS_FRAMES, index);
      return;
    }
    // Two buffers in turn: each read lands in the one the frame before last left, so a read from the start of
    // a long video holds one frame besides the one being read.
    capture->positioned = std::move(frame);
    cv::Mat next;
    for (double at = 1; at <= index; ++at) {
      if (!read_patiently(capture->capture, next, given_up)) break;
      std::swap(capture->positioned, next);
    }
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
