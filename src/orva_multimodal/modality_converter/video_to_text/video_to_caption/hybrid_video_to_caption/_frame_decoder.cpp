#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_frame_decoder.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "../../../../media_toolkit/processor/backends/demuxer_errors.hpp"
#include "../../../../media_toolkit/processor/backends/edit_lists.hpp"
#include "../../../../media_toolkit/processor/backends/flv_times.hpp"
#include "../../../../media_toolkit/processor/backends/frame_bound.hpp"
#include "../../../../media_toolkit/processor/backends/parser_gaps.hpp"
#include "../../../../media_toolkit/processor/backends/picture_orientation.hpp"
#include "../../../../media_toolkit/processor/backends/private_sound.hpp"
#include "../../../../utils/detail/iso_media.hpp"
#include "../../../../utils/detail/private_folder.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail {

namespace backends = media_toolkit::processor::backends;
using orva_core::Json;
using orva_inference::Attachment;

namespace {

orva_core::LoggerPtr decoder_logger() {
  return orva_core::LoggerManager().get_logger(
      "orva_multimodal.modality_converter.video_to_text.video_to_caption.hybrid_video_to_caption.flows");
}

// How long one wait for a frame lasts before the pull looks at the bus and the stop request again.
constexpr GstClockTime kPullSlice = 100 * GST_MSECOND;
// Frames the sink holds beyond what was handed out: the decoder waits for the flow rather than run ahead.
constexpr guint kSinkFrames = 2;

// Sound is never decoded: its stream stops at decodebin, compressed and unlinked.
gboolean stop_at_sound(GstElement* /*dbin*/, GstPad* /*pad*/, GstCaps* caps, gpointer /*data*/) {
  if (caps == nullptr || gst_caps_is_empty(caps) != FALSE || gst_caps_is_any(caps) != FALSE) return TRUE;
  const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  return name != nullptr && std::string_view(name).rfind("audio/", 0) == 0 ? FALSE : TRUE;
}

std::string error_text(GstMessage* message) {
  orva_core::GErrorPtr error;
  gst_message_parse_error(message, orva_core::out_ptr(error), nullptr);
  return error && error->message != nullptr ? error->message : "the video could not be decoded";
}

}  // namespace

struct JpegFrameStream::State {
  Attachment video;
  GstClockTime timeout = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // one pull at a time
  bool started = false;
  bool ended = false;
  std::size_t count = 0;
  std::filesystem::path folder;
  orva_core::GstPipelineGuard pipeline;
  orva_core::GstElementRef sink;
  std::shared_ptr<backends::FrameBound> bound;

  ~State() { finish(); }

  void start() {
    if (gst_is_initialized() == FALSE) throw std::runtime_error("GStreamer is not initialised");
    folder = utils::detail::make_private_folder("orva_frames_");
    const std::filesystem::path input = folder / "sampled_video";
    // A cut file is read as what it holds (the sampler hands a video under its size bound on as it came).
    utils::detail::write_private_file(input, video.data.span(), utils::detail::cut_short_patches(video.data.span()));
    video = {};  // the file holds the bytes now
    // Pictures stored with pixels that are not square (PAL or NTSC 16:9, HDV, DV) are scaled to the width a
    // player shows at their height, as ffmpeg's scale=iw*sar:ih: videoscale keeps the height and sets the width
    // for the square pixels asked for, and passes square-pixelled video through untouched.
    const utils::detail::Orientation orientation = utils::detail::read_video_orientation(input.string());
    const bool flip = backends::needs_videoflip(orientation);
    pipeline = orva_core::GstPipelineGuard::launch(
        std::string("filesrc name=src ! decodebin name=dec dec. ! video/x-raw ! videoconvert ! ") +
        (flip ? "videoflip name=flip ! " : "") +
        "videoscale ! video/x-raw,pixel-aspect-ratio=1/1 ! jpegenc quality=85 ! "
        "appsink name=sink sync=false enable-last-sample=false max-buffers=" +
        std::to_string(kSinkFrames));
    g_object_set(pipeline.by_name("src").get(), "location", input.c_str(), nullptr);
    if (flip) backends::orient_as_shown(pipeline.by_name("flip").get(), orientation);
    const orva_core::GstElementRef dbin = pipeline.by_name("dec");
    backends::keep_flv_picture_times(dbin.get());
    backends::keep_demuxer_errors(dbin.get());
    backends::hold_gaps_until_first_frame(dbin.get());
    backends::expose_private_sound(dbin.get());
    backends::honour_edit_lists(dbin.get());
    backends::apply_video_decode_plan(dbin.get(), backends::current_video_decode_plan(), decoder_logger());
    g_signal_connect(dbin.get(), "autoplug-continue", G_CALLBACK(stop_at_sound), nullptr);
    bound = backends::FrameBound::attach(dbin.get(), decoder_logger());
    sink = pipeline.by_name("sink");
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      raise_bus_error();
      throw std::runtime_error("the frame decoder cannot start");
    }
    started = true;
  }

  // The ERROR on the bus, if any, as the error it stands for.
  void raise_bus_error() {
    const orva_core::GstBusRef bus = pipeline.bus();
    orva_core::GstMessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!message) return;
    bound->raise_if_refused(Json{{"operation", "modality_converter.convert"}, {"modality", "video"}});
    throw std::runtime_error(error_text(message.get()));
  }

  // The next frame, or none at the end of the video (or when the stream is being dropped); the cancellation
  // when the caller waiting for the frames is cancelled.
  std::optional<Attachment> pull() {
    GstClockTime waited = 0;
    while (!stopping.load()) {
      orva_core::throw_if_stop_requested();
      orva_core::GstSamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), kPullSlice));
      raise_bus_error();
      if (sample) {
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        if (buffer == nullptr || gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) {
          throw std::runtime_error("a decoded frame could not be read");
        }
        orva_inference::SharedBytes bytes = orva_inference::SharedBytes::copy_of(std::span<const std::uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const double seconds = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<double>(pts) / GST_SECOND : 0.0;
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05zu.jpg", ++count);
        return Attachment{.data = std::move(bytes),
                          .filename = name,
                          .mime_type = "image/jpeg",
                          .extension = "jpg",
                          .metadata = Json{{"time_offset", seconds}}};
      }
      if (gst_app_sink_is_eos(GST_APP_SINK(sink.get())) != FALSE) {
        bound->raise_if_refused(Json{{"operation", "modality_converter.convert"}, {"modality", "video"}});
        return std::nullopt;
      }
      waited += kPullSlice;
      if (waited >= timeout) {
        throw orva_core::TimeoutError("the frame decoder produced no frame in time");
      }
    }
    return std::nullopt;
  }

  std::vector<Attachment> next(std::size_t n) {
    const std::lock_guard lock(mutex);
    std::vector<Attachment> out;
    if (ended) return out;
    try {
      if (!started) start();
      while (out.size() < n) {
        std::optional<Attachment> frame = pull();
        if (!frame) {
          ended = true;
          break;
        }
        out.push_back(std::move(*frame));
      }
    } catch (...) {
      ended = true;
      finish();
      throw;
    }
    if (ended) finish();
    return out;
  }

  // Stops the pipeline and removes its file (at the end of the video, on a failure, when dropped).
  void finish() noexcept {
    pipeline.stop();
    sink = {};
    if (!folder.empty()) (void)utils::detail::remove_private_folder(folder);
    folder.clear();
  }
};

JpegFrameStream::JpegFrameStream(Attachment video, std::chrono::seconds timeout) : state_(std::make_shared<State>()) {
  state_->video = std::move(video);
  state_->timeout = static_cast<GstClockTime>(timeout.count()) * GST_SECOND;
}

JpegFrameStream::~JpegFrameStream() {
  // A pull still under way holds its own share; it sees the request and ends, and the last share stops the
  // pipeline and removes the file.
  state_->stopping = true;
}

orva_core::Task<std::vector<Attachment>> JpegFrameStream::next(std::size_t count) {
  std::shared_ptr<State> state = state_;
  // The job lets go of its share before it hands the frames back, so that the stream owns the last one.
  co_return co_await orva_core::asyncify(orva_core::media_pool(), [state, count]() mutable {
    const std::shared_ptr<State> held = std::move(state);
    return held->next(count);
  });
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail
