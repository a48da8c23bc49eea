// Private to the GStreamer processors: element creation and the shape of every signal handler's user
// data (a heap-held shared context released by GLib's destroy notify), and the guard that keeps
// exceptions out of GStreamer's streaming threads.
//   g_signal_connect_data(dbin, "pad-added", G_CALLBACK(on_pad), gst_callbacks::share(ctx),
//                         gst_callbacks::release<Ctx>, GConnectFlags(0));
//   void on_pad(GstElement*, GstPad* pad, gpointer data) {
//     auto& ctx = gst_callbacks::context_of<Ctx>(data);
//     gst_callbacks::guarded(ctx.logger, "pad-added", [&] { ... });
//   }
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::backends::gst_callbacks {

// What `find` (GstPad* -> std::optional<T>) finds on the sink pads of `element`, in their order; a walk
// that meets a change of the element's pads starts again from the first pad.
template <class T, class Find>
std::vector<T> sink_pad_findings(GstElement* element, const Find& find) {
  std::vector<T> found;
  GstIterator* pads = gst_element_iterate_sink_pads(element);
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more) {
    switch (gst_iterator_next(pads, &item)) {
      case GST_ITERATOR_OK: {
        if (std::optional<T> finding = find(GST_PAD(g_value_get_object(&item)))) found.push_back(std::move(*finding));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        found.clear();
        gst_iterator_resync(pads);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  return found;
}

// Whether `buffer` opens an MP4 movie box ("moov"), as a muxer writes its header on the way out.
inline bool opens_movie_box(GstBuffer* buffer) {
  char head[8] = {};
  return buffer != nullptr && gst_buffer_extract(buffer, 0, head, sizeof head) == sizeof head &&
         std::string_view(head + 4, 4) == "moov";
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A caps name of pictures: "video/..." or "image/..." (MJPEG in Matroska or QuickTime is "image/jpeg").
bool is_picture_stream(std::string_view caps_name);

// Caps of one elementary video stream (video no demuxer takes): where a decodebin whose video is never
// decoded may stop. Never a container ("video/quicktime" goes on to its demuxer).
bool is_elementary_video(GstCaps* caps);
// The same of one elementary sound stream: where a decodebin whose sound is discarded may stop.
bool is_elementary_audio(GstCaps* caps);

// An element made by a demuxer's factory (its class names "Demux").
bool is_demuxer(GstElement* element);
// An element made by a picture decoder's factory (its class names "Decoder" and "Video" or "Image").
bool decodes_pictures(GstElement* element);

// The name of the factory that made `element` ("qtdemux"), or "" for an element made without one.
inline std::string_view factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// A new element holding a sunk reference, or empty when the factory is missing.
inline OwnedElement make_element(const std::string& factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory.c_str(), name);
  if (element != nullptr) gst_object_ref_sink(element);
  return OwnedElement(element);
}

// A time limit in whole seconds as GStreamer clock time; a limit beyond the clock's range waits as long as
// the clock can say (never wrapped into a short wait).
inline GstClockTime clock_limit(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::uint64_t>(seconds) >= (GST_CLOCK_TIME_NONE - 1) / GST_SECOND
             ? GST_CLOCK_TIME_NONE - 1
             : static_cast<GstClockTime>(seconds) * GST_SECOND;
}

// Logs what escaped a handler; nothing leaves a GStreamer callback.
template <class F>
void guarded(const orva_core::LoggerPtr& logger, const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      const orva_core::Json diagnostic = exceptions::safe_exception_diagnostics(e);
      if (logger) {
        logger->warning("GStreamer %s handler failed (%s: %s).", where, diagnostic.value("error_type", ""),
                        diagnostic.value("original_message", ""));
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may leave the callback
    }
  } catch (...) {
    try {
      if (logger) logger->warning("GStreamer %s handler failed (unknown error).", where);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
}

// Signal user data: a heap-held shared context, released by GLib's destroy notify.
template <class Ctx>
gpointer share(std::shared_ptr<Ctx> context) {
  return new std::shared_ptr<Ctx>(std::move(context));
}
template <class Ctx>
void release(gpointer data, GClosure* /*closure*/) {
  delete static_cast<std::shared_ptr<Ctx>*>(data);
}
// The same user data for a pad probe, released by GStreamer's GDestroyNotify.
template <class Ctx>
void release_data(gpointer data) {
  delete static_cast<std::shared_ptr<Ctx>*>(data);
}
// Puts `replacement` in place of a pad probe's event, with the original's sequence number.
inline void replace_probe_event(GstPadProbeInfo* info, GstEvent* replacement) {
  GstEvent* original = GST_PAD_PROBE_INFO_EVENT(info);
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(original));
  gst_event_unref(original);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
}

// The fields of a seek event, read once; `to_event` makes the seek they describe, so that a probe changes
// one field and sends the rest as they came.
struct SeekFields {
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType start_type = GST_SEEK_TYPE_NONE;
  gint64 start = 0;
  GstSeekType stop_type = GST_SEEK_TYPE_NONE;
  gint64 stop = 0;

  static SeekFields of(GstEvent* seek) {
    SeekFields f;
    gst_event_parse_seek(seek, &f.rate, &f.format, &f.flags, &f.start_type, &f.start, &f.stop_type, &f.stop);
    return f;
  }
  [[nodiscard]] GstEvent* to_event() const {
    return gst_event_new_seek(rate, format, flags, start_type, start, stop_type, stop);
  }
};

template <class Ctx>
Ctx& context_of(gpointer data) {
  return **static_cast<std::shared_ptr<Ctx>*>(data);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends::gst_callbacks
