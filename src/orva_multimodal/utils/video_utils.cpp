#include "orva_multimodal/utils/video_utils.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "detail/bounded_read.hpp"
#include "detail/iso_media.hpp"
#include "detail/library_location.hpp"
#include "detail/pixel_limit.hpp"
#include "detail/processor_load.hpp"
#include "detail/video_frame_size.hpp"
#include "detail/vips_support.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/utils/_video_frame_reader.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "video_frame_reader/frame_reader_abi.h"

#ifndef ORVA_FRAME_READER_MODULE_NAME
#define ORVA_FRAME_READER_MODULE_NAME "liborva_multimodal_frame_reader.so"
#endif

namespace orva_multimodal::utils {

namespace {

constinit orva_core::ModuleLogger video_logger("orva_multimodal.utils.video_utils");

struct FrameReader {
  decltype(&orva_capture_open) open = nullptr;
  decltype(&orva_capture_get) get = nullptr;
  decltype(&orva_capture_open_decoder) open_decoder = nullptr;
  decltype(&orva_capture_seek_time) seek_time = nullptr;
  decltype(&orva_capture_count_pictures) count_pictures = nullptr;
  decltype(&orva_capture_read_rgb) read_rgb = nullptr;
  decltype(&orva_capture_close) close = nullptr;
  decltype(&orva_frame_free) frame_free = nullptr;
};

struct LoaderState {
  std::mutex mutex;
  std::optional<std::string> override_path;
  // Opened modules stay loaded for the life of the process: a read that outlived its caller may still run in one.
  std::map<std::string, FrameReader, std::less<>> loaded;
};

LoaderState& loader_state() {
  static auto* state = new LoaderState();
  return *state;
}

// The module is looked for only beside the library itself: <library folder>/orva_multimodal/<name>.
std::string module_path(const LoaderState& state) {
  if (state.override_path) return *state.override_path;
  return (detail::library_folder() / "orva_multimodal" / ORVA_FRAME_READER_MODULE_NAME).string();
}

template <class Fn>
Fn symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Opens the module; returns nothing and sets `reason` when it cannot be used.
std::optional<FrameReader> open_module(const std::string& path, std::string& reason) {
  const bool absolute = path.find('/') != std::string::npos;
  std::error_code ec;
  if (absolute && !std::filesystem::exists(path, ec)) {
    reason = std::filesystem::path(path).filename().string() + ": no such file";
    return std::nullopt;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror names the full path; keep only the file name out of the message.
    std::string text = dlerror();
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
      for (auto pos = text.find(dir); pos != std::string::npos; pos = text.find(dir)) text.erase(pos, dir.size() + 1);
    }
    reason = redact_text(text);  // a dependency may be named by its full path
    return std::nullopt;
  }
  auto version = symbol<decltype(&orva_frame_reader_abi_version)>(handle, "orva_frame_reader_abi_version");
  FrameReader api{symbol<decltype(&orva_capture_open)>(handle, "orva_capture_open"),
                  symbol<decltype(&orva_capture_get)>(handle, "orva_capture_get"),
                  symbol<decltype(&orva_capture_open_decoder)>(handle, "orva_capture_open_decoder"),
                  symbol<decltype(&orva_capture_seek_time)>(handle, "orva_capture_seek_time"),
                  symbol<decltype(&orva_capture_count_pictures)>(handle, "orva_capture_count_pictures"),
                  symbol<decltype(&orva_capture_read_rgb)>(handle, "orva_capture_read_rgb"),
                  symbol<decltype(&orva_capture_close)>(handle, "orva_capture_close"),
                  symbol<decltype(&orva_frame_free)>(handle, "orva_frame_free")};
  if (version == nullptr || version() != ORVA_FRAME_READER_ABI_VERSION || !api.open || !api.get || !api.open_decoder ||
      !api.seek_time || !api.count_pictures || !api.read_rgb || !api.close || !api.frame_free) {
    dlclose(handle);
    reason = std::filesystem::path(path).filename().string() + ": not a compatible frame-reader module";
    return std::nullopt;
  }
  return api;
}

FrameReader load_frame_reader() {
  auto& state = loader_state();
  std::lock_guard lock(state.mutex);
  const std::string path = module_path(state);
  if (auto it = state.loaded.find(path); it != state.loaded.end()) return it->second;
  std::string reason;
  if (auto api = open_module(path, reason)) {
    state.loaded.emplace(path, *api);
    return *api;
  }
  // The message shows where the module was looked for relative to the library, never a local folder.
  video_logger()->debug("Frame-reader module not loaded from " + redact_text(path) + ": " + reason);
  const bool missing = reason.find("no such file") != std::string::npos;
  try {
    throw orva_core::ImportError(reason);
  } catch (...) {
    std::throw_with_nested(orva_core::ImportError(
        missing ? "Video frame extraction needs the frame-reader module " ORVA_FRAME_READER_MODULE_NAME
                  ", which is missing: it is looked for in the orva_multimodal folder beside the "
                  "liborva_multimodal library (<library folder>/orva_multimodal/" ORVA_FRAME_READER_MODULE_NAME
                  "). Install orva_multimodal completely, with that module."
                : "Video frame extraction needs the frame-reader module " ORVA_FRAME_READER_MODULE_NAME
                  " (in the orva_multimodal folder beside the liborva_multimodal library), which could not "
                  "be loaded: " +
                      reason));
  }
}

// One capture, closed on every path.
class Capture {
 public:
  Capture(const FrameReader& api, orva_frame_capture* handle) : api_(api), handle_(handle) {}
  ~Capture() { api_.close(handle_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  [[nodiscard]] orva_frame_capture* get() const noexcept { return handle_; }

 private:
  const FrameReader& api_;
  orva_frame_capture* handle_;
};

class Frame {
 public:
  explicit Frame(const FrameReader& api) : api_(api) {}
  ~Frame() { api_.frame_free(&frame_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  orva_frame* get() noexcept { return &frame_; }

 private:
  const FrameReader& api_;
  orva_frame frame_{0, 0, 0, nullptr};
};

// Errors the module reports, with FFmpeg's own text.
class FrameReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kErrorSize = 2048;

// A whole number as an integer text; `value` is already truncated and finite.
std::string integer_text(double value) {
  return fmt::format("{:.0f}", value);
}

double truncated(double value) {
  if (std::isnan(value)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(value)) throw std::invalid_argument("cannot convert float infinity to integer");
  return std::trunc(value) + 0.0;  // an integer has no negative zero
}

// A regular file opened without blocking (a FIFO without a writer would hold open() forever), and the
// name under which the decoder reopens that same file: a path swapped for a pipe after the check never
// reaches it.
class RegularFile {
 public:
  RegularFile(const std::string& path, const std::string& shown) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      throw std::invalid_argument("Failed to open video file: " + shown);
    }
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd_);
    std::error_code ec;
    decoder_path_ = std::filesystem::exists(by_fd, ec) ? by_fd : path;
  }
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  [[nodiscard]] const std::string& decoder_path() const noexcept { return decoder_path_; }

 private:
  int fd_ = -1;
  std::string decoder_path_;
};

// The picture as a player shows it: the reader hands it over as coded, the track header says how to lay it.
vips::VImage upright(const vips::VImage& picture, detail::Orientation orientation) {
  using detail::Orientation;
  switch (orientation) {
    case Orientation::identity:
      return picture;
    case Orientation::rotate_90:
      return picture.rot(VIPS_ANGLE_D90);
    case Orientation::rotate_180:
      return picture.rot(VIPS_ANGLE_D180);
    case Orientation::rotate_270:
      return picture.rot(VIPS_ANGLE_D270);
    case Orientation::flip_horizontal:
      return picture.flip(VIPS_DIRECTION_HORIZONTAL);
    case Orientation::flip_vertical:
      return picture.flip(VIPS_DIRECTION_VERTICAL);
    case Orientation::transpose:
      return picture.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case Orientation::anti_transpose:
      return picture.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
  }
  return picture;
}

// How long the reads of the video may take, besides any limit and cancel of the caller's job.
constexpr std::chrono::milliseconds kReadLimit{std::chrono::seconds(300)};

// kReadLimit, or a test's shorter limit (0: none).
std::atomic<std::chrono::milliseconds::rep> read_limit_override{0};

std::chrono::milliseconds read_limit() {
  const auto shorter = read_limit_override.load();
  return shorter > 0 ? std::chrono::milliseconds(shorter) : kReadLimit;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The time-out of a call whose reads ran past `limit`, the read's own time-out nested (called in its catch).
[[noreturn]] void raise_read_timeout(const std::string& shown, const std::string& ts, std::chrono::milliseconds limit) {
  std::throw_with_nested(orva_core::TimeoutError("Error extracting frame from video " + shown + " at timestamp " + ts +
                                                 "s: the video was not read within " + seconds_text(limit) +
                                                 " seconds"));
}

// What the reads ask between their steps, on the thread they run on: whether the caller's job was cancelled (or its
// time limit passed), or the reads have taken longer than their limit. Made on the caller's thread, with its job's
// token.
class ReadLimit {
 public:
  ReadLimit(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point deadline)
      : limit_(limit), deadline_(deadline) {}

  static int reached(void* context) noexcept {
    const auto& self = *static_cast<ReadLimit*>(context);
    return self.token_.stop_requested() || std::chrono::steady_clock::now() >= self.deadline_ ? 1 : 0;
  }

  // After a read the check ended: the cancellation of the job, or the time-out the caller ends with at the limit.
  void raise_if_stopped(int stopped) const {
    if (stopped == 0) return;
    if (token_.stop_requested()) orva_core::throw_cancelled();
    throw orva_core::TimeoutError("the video was not read within " + seconds_text(limit_) + " seconds");
  }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::stop_token token_ = orva_core::current_stop_token();
};

// Every read of the file, from its headers to the picture, and the picture's encoding; run on a thread of its own,
// which the caller waits for until `limit` ends it. `shown` is the video as logs and messages may show it (its file
// name, redacted).
std::vector<std::uint8_t> read_and_encode(const FrameReader& api, ReadLimit& limit, const std::string& video_path,
                                          const std::string& shown, double timestamp, const std::string& ts,
                                          std::string_view output_format) {
  const RegularFile file(video_path, shown);
  const std::string& path = file.decoder_path();
  const detail::Orientation orientation = detail::read_video_orientation(path);
  char err[kErrorSize] = {0};
  int opened = 0;
  int stopped = 0;
  // FFmpeg's decoders allocate no picture beyond the limit while the file is opened; the size its headers declare is
  // refused before a picture of it is decoded.
  orva_frame_capture* handle = api.open(path.c_str(), static_cast<long long>(detail::kMaxImagePixels),
                                        &ReadLimit::reached, &limit, &opened, &stopped, err, sizeof err);
  if (handle == nullptr) throw FrameReaderError(redact_text(err));
  Capture capture(api, handle);
  limit.raise_if_stopped(stopped);
  if (opened == 0) throw std::invalid_argument("Failed to open video file: " + shown);
  double width = 0;
  double height = 0;
  if (api.get(capture.get(), ORVA_CAPTURE_WIDTH, &width, err, sizeof err) != 0 ||
      api.get(capture.get(), ORVA_CAPTURE_HEIGHT, &height, err, sizeof err) != 0)
    throw FrameReaderError(redact_text(err));
  detail::check_video_frame_size(
      detail::VideoHeader{.width = static_cast<std::uint64_t>(width), .height = static_cast<std::uint64_t>(height)});

  double fps = 0;
  if (api.get(capture.get(), ORVA_CAPTURE_FPS, &fps, err, sizeof err) != 0) throw FrameReaderError(redact_text(err));
  if (fps <= 0)
    throw std::invalid_argument("Invalid FPS (" + orva_core::format_float(fps) + ") in video file: " + shown);

  // The decoder opens with the decoding plan's threads before a picture is counted or decoded: a stream whose
  // decoder refuses to open (a damaged codec configuration) is no video the reader reads.
  int decodes = 0;
  if (api.open_decoder(capture.get(), detail::decoder_threads_now(), &decodes, err, sizeof err) != 0)
    throw FrameReaderError(redact_text(err));
  if (decodes == 0) {
    video_logger()->debug("The decoder of " + shown + " did not open: " + redact_text(err));
    throw std::invalid_argument("Failed to open video file: " + shown);
  }

  double frame_index = truncated(timestamp * fps);
  double count = 0;
  if (api.get(capture.get(), ORVA_CAPTURE_FRAME_COUNT, &count, err, sizeof err) != 0)
    throw FrameReaderError(redact_text(err));
  const double frame_count = truncated(count);
  if (frame_index >= frame_count) {
    // The last picture is named as the stream counts its pictures: a recording that writes a picture only when
    // the screen changes holds far fewer than its length times its rate. What the header states is a claim the
    // count decides: a header that states less than the stream holds warns of no time within the pictures.
    double pictures = 0;
    if (api.count_pictures(capture.get(), &pictures, &ReadLimit::reached, &limit, &stopped, err, sizeof err) != 0)
      throw FrameReaderError(redact_text(err));
    limit.raise_if_stopped(stopped);
    if (pictures <= 0 || frame_index >= pictures) {
      const double last = pictures > 0 ? pictures - 1 : frame_count - 1;
      video_logger()->warning("Timestamp " + ts + "s (frame " + integer_text(frame_index) +
                              ") exceeds video duration. Using last frame (frame " + integer_text(last) + ").");
    }
  }
  // The picture on screen at the time is the last one that starts by then, as the container times the pictures:
  // a recording that writes a picture only when the screen changes holds them seconds apart, and a phone that
  // drops pictures under load holds them off the rate's grid, where time x rate names another one. The reader
  // seeks to the key picture before the time and decodes on from there.
  if (api.seek_time(capture.get(), timestamp, &ReadLimit::reached, &limit, &stopped, err, sizeof err) != 0)
    throw FrameReaderError(redact_text(err));
  limit.raise_if_stopped(stopped);

  Frame frame(api);
  int got = 0;
  if (api.read_rgb(capture.get(), frame.get(), &got, err, sizeof err) != 0) throw FrameReaderError(redact_text(err));
  if (got == 0) throw std::invalid_argument("Failed to extract frame at timestamp " + ts + "s from " + shown);

  const orva_frame& f = *frame.get();
  const auto size =
      static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * static_cast<std::size_t>(f.channels);
  const auto image = detail::image_from_pixels(f.data, size, f.width, f.height, f.channels, VIPS_FORMAT_UCHAR,
                                               f.channels < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  auto bytes = detail::encode_image(upright(image, orientation), output_format);
  video_logger()->debug("Successfully extracted frame at " + ts + "s");
  return bytes;
}

}  // namespace

void detail::set_frame_reader_module(std::optional<std::string> module_path) {
  auto& state = loader_state();
  std::lock_guard lock(state.mutex);
  state.override_path = std::move(module_path);
}

void detail::set_frame_read_limit(std::optional<std::chrono::milliseconds> limit) {
  read_limit_override.store(limit ? std::max<std::chrono::milliseconds::rep>(1, limit->count()) : 0);
}

std::vector<std::uint8_t> extract_video_frame_at_timestamp(const std::string& video_path, double timestamp,
                                                           std::string_view output_format) {
  const std::string ts = orva_core::format_float(timestamp);
  // Messages and logs show the source label (the file name only): folders outside the usual roots would
  // otherwise show.
  const std::string shown = describe_source(std::string_view(video_path));
  video_logger()->debug("Extracting frame from " + shown + " at timestamp " + ts + "s");
  // The decoder's threads follow the decoding plan, whose reading of the processors spans the call up to the
  // decoder's open: the module's load and the file's open wait for none of it.
  detail::take_processor_reading();
  const std::chrono::milliseconds limit = read_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A read of a stalled mount never returns, a look at whether the file is there included: the caller waits for the
  // reads until the limit, or until its job is cancelled or its time is up, and the reads end on their own thread
  // whenever they return. A job already cancelled starts none.
  bool found = false;
  try {
    orva_core::throw_if_stop_requested();
    found = detail::read_within(limit, [video_path] {
      std::error_code ec;
      return std::filesystem::exists(video_path, ec);
    });
  } catch (const orva_core::TimeoutError&) {
    raise_read_timeout(shown, ts, limit);
  }
  if (!found) throw orva_core::FileNotFoundError("Video file not found: " + shown);
  if (timestamp < 0) throw orva_core::OptionValueError("Timestamp must be non-negative, got: " + ts);
  // NaN and infinity name no frame: refused before the video is opened, as a negative time is.
  if (!std::isfinite(timestamp)) throw orva_core::OptionValueError("Timestamp must be a finite number, got: " + ts);
  const FrameReader api = load_frame_reader();
  try {
    orva_core::throw_if_stop_requested();
    const auto reading = std::make_shared<ReadLimit>(limit, deadline);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return detail::read_within(std::max(left, std::chrono::milliseconds(1)),
                               [api, reading, video_path, shown, timestamp, ts, format = std::string(output_format)] {
                                 return read_and_encode(api, *reading, video_path, shown, timestamp, ts, format);
                               });
  } catch (const orva_core::TimeoutError&) {
    raise_read_timeout(shown, ts, limit);
  } catch (const std::exception& e) {
    // A cancel of the job running the call, or the end of its time limit, passes as it is, as through every guard.
    if (orva_core::is_cancellation(std::current_exception())) throw;
    // FFmpeg's and the encoder's own texts may name the file too.
    std::throw_with_nested(std::invalid_argument("Error extracting frame from video " + shown + " at timestamp " + ts +
                                                 "s: " + redact_text(e.what())));
  } catch (...) {
    std::throw_with_nested(std::invalid_argument("Error extracting frame from video " + shown + " at timestamp " + ts +
                                                 "s: unknown error"));
  }
}

}  // namespace orva_multimodal::utils
