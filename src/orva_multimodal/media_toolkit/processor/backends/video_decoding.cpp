// The recipe's choice of video decoders: a per-pipeline plan applied through decodebin's signals.
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "gst_callbacks.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::guarded;
using gst_callbacks::release;
using gst_callbacks::share;

// Fewer idle cores than this: the machine is busy, decode on one thread. Measured on 8 cores against
// ffmpeg: frame threads win while the load stays below the core count, one thread wins above it.
constexpr double kMinSpareForThreads = 1.0;
constexpr int kMinLibavThreads = 2;
// A process held to a single processor decodes on one thread. From two on, frame threads pay even beside
// the encoder: sampling a moving 720p H.264 clip (6.5 Mbit/s, 300 s) at 1 fps on two pinned cores took
// 12.5 s with one openh264 thread, which left the second core idle for most of the run, and 11.0 s with two
// libav frame threads. Static test pictures, nearly free to decode, hid that.
constexpr int kMinUsableForThreads = 2;

struct PlanContext {
  VideoDecodePlan plan;
  orva_core::LoggerPtr logger;
};

std::string_view factory_name(GstElementFactory* factory) {
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool is_h264(const GstCaps* caps) {
  return caps != nullptr && gst_caps_get_size(caps) > 0 &&
         gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264") != FALSE;
}

std::string_view h264_profile(const GstCaps* caps) {
  if (!is_h264(caps) || gst_caps_get_size(caps) != 1) return {};
  const gchar* profile = gst_structure_get_string(gst_caps_get_structure(caps, 0), "profile");
  return profile != nullptr ? std::string_view(profile) : std::string_view();
}

// The caps of what feeds the element behind `pad` (decodebin hands over a ghost of the element's source
// pad): its sink pad's caps, or before they arrive, those of the pad linked to it.
orva_core::GstCapsPtr input_caps_behind(GstPad* pad) {
  orva_core::GstPadRef source;
  if (GST_IS_GHOST_PAD(pad)) {
    source = orva_core::GstPadRef::adopt(gst_ghost_pad_get_target(GST_GHOST_PAD(pad)));
  } else {
    source = orva_core::GstPadRef::adopt(GST_PAD(gst_object_ref(pad)));
  }
  if (!source) return {};
  const auto element = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(source.get()));
  if (!element) return {};
  const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element.get(), "sink"));
  if (!sink) return {};
  orva_core::GstCapsPtr caps(gst_pad_get_current_caps(sink.get()));
  if (caps) return caps;
  const auto peer = orva_core::GstPadRef::adopt(gst_pad_get_peer(sink.get()));
  return orva_core::GstCapsPtr(peer ? gst_pad_get_current_caps(peer.get()) : nullptr);
}

// Whether the H.264 stream behind `pad` (with `caps`) is constrained baseline. decodebin picks the decoder
// after a parser from the parser's unfixed output caps, which carry no profile: the parser's input says it.
bool is_constrained_baseline_h264(GstPad* pad, GstCaps* caps) {
  if (!is_h264(caps)) return false;
  const std::string_view profile = h264_profile(caps);
  if (!profile.empty() || pad == nullptr) return profile == "constrained-baseline";
  const orva_core::GstCapsPtr upstream = input_caps_behind(pad);
  return h264_profile(upstream.get()) == "constrained-baseline";
}

// GValueArray is decodebin's signal type; GLib marks it deprecated.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GValueArray* on_autoplug_sort(GstElement* /*decodebin*/, GstPad* pad, GstCaps* caps, GValueArray* factories,
                              gpointer data) {
  const auto& ctx = context_of<PlanContext>(data);
  GValueArray* sorted = nullptr;
  guarded(ctx.logger, "autoplug-sort", [&] {
    if (!ctx.plan.prefer_openh264 || factories == nullptr || !is_constrained_baseline_h264(pad, caps)) return;
    std::optional<guint> openh264;
    std::optional<guint> libav;
    for (guint i = 0; i < factories->n_values; ++i) {
      auto* factory = static_cast<GstElementFactory*>(g_value_get_object(g_value_array_get_nth(factories, i)));
      const std::string_view name = factory_name(factory);
      if (name == "openh264dec") openh264 = i;
      if (name == "avdec_h264" && !libav) libav = i;
    }
    // Only ahead of libav's decoder, which stays in the list: parsers keep their places.
    if (!openh264 || !libav || *openh264 < *libav) return;
    sorted = g_value_array_new(factories->n_values);
    for (guint i = 0; i < factories->n_values; ++i) {
      if (i == *openh264) continue;
      if (i == *libav) g_value_array_append(sorted, g_value_array_get_nth(factories, *openh264));
      g_value_array_append(sorted, g_value_array_get_nth(factories, i));
    }
  });
  return sorted;  // decodebin owns it; none keeps its own order
}
G_GNUC_END_IGNORE_DEPRECATIONS

// DNxHR is a profile of the DNxHD (VC-3) codec that libav's decoder reads, but qtdemux names its sample
// entry ("AVdh") by the raw fourcc, for which no decoder is found: decodebin then waits for a stream that
// never comes. Its caps are renamed as DNxHD's, keeping their fields.
constexpr const char* kDnxhrCaps = "video/x-gst-fourcc-AVdh";

GstCaps* as_dnxhd(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0 ||
      gst_structure_has_name(gst_caps_get_structure(caps, 0), kDnxhrCaps) == FALSE) {
    return nullptr;
  }
  GstCaps* renamed = gst_caps_copy(caps);
  gst_structure_set_name(gst_caps_get_structure(renamed, 0), "video/x-dnxhd");
  return renamed;
}

GstPadProbeReturn rename_dnxhr_caps(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (GstCaps* renamed = as_dnxhd(caps)) {
    gst_callbacks::replace_probe_event(info, gst_event_new_caps(renamed));
    gst_caps_unref(renamed);
  }
  return GST_PAD_PROBE_OK;
}

// A demuxer's new pad, before decodebin looks at its caps (this handler is connected first): the caps a
// DNxHR pad already holds, and any it sends later.
void on_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const orva_core::GstCapsPtr current(gst_pad_get_current_caps(pad));
  GstCaps* renamed = as_dnxhd(current.get());
  if (renamed == nullptr) return;
  GstEvent* event = gst_event_new_caps(renamed);
  gst_pad_store_sticky_event(pad, event);  // the pad takes its own reference
  gst_event_unref(event);
  gst_caps_unref(renamed);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, rename_dnxhr_caps, nullptr, nullptr);
}

void on_element_added(GstBin* /*decodebin*/, GstElement* element, gpointer data) {
  const auto& ctx = context_of<PlanContext>(data);
  guarded(ctx.logger, "element-added", [&] {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (gst_callbacks::is_demuxer(element)) {
      g_signal_connect(element, "pad-added", G_CALLBACK(on_demuxer_pad), nullptr);
      return;
    }
    if (factory == nullptr || !factory_name(factory).starts_with("avdec_")) return;
    GObjectClass* klass = G_OBJECT_GET_CLASS(element);
    if (g_object_class_find_property(klass, "max-threads") == nullptr ||
        g_object_class_find_property(klass, "thread-type") == nullptr) {
      return;
    }
    g_object_set(element, "max-threads", ctx.plan.libav_threads, nullptr);
    if (ctx.plan.libav_threads > 1) gst_util_set_object_arg(G_OBJECT(element), "thread-type", "frame");
    // Decoding straight into GStreamer's buffers leaves each picture shared with libav, which keeps it as a
    // reference: the decoder base class then copies every picture into newly allocated memory to stamp it,
    // on the one thread that hands pictures on, and on this kind of machine the first touch of that memory
    // costs as much as the copy. Without it libav decodes into frames of its own and each picture is
    // copied once, into a buffer of the decoder's pool that comes round again.
    if (g_object_class_find_property(klass, "direct-rendering") != nullptr) {
      g_object_set(element, "direct-rendering", FALSE, nullptr);
    }
  });
}

}  // namespace

VideoDecodePlan plan_video_decoding(double spare_cores, int usable_cores) noexcept {
  if (!(spare_cores >= kMinSpareForThreads) || usable_cores < kMinUsableForThreads) {
    return {.libav_threads = 1, .prefer_openh264 = true};  // NaN: busy
  }
  // Every idle core, as ffmpeg takes every core: no more than the process may run on.
  const double most = static_cast<double>(std::max(kMinLibavThreads, usable_cores));
  const double threads = std::clamp(std::floor(spare_cores), static_cast<double>(kMinLibavThreads), most);
  return {.libav_threads = static_cast<int>(threads), .prefer_openh264 = false};
}

double busy_cores(std::string_view loadavg) noexcept {
  char text[128] = {};
  loadavg.copy(text, sizeof text - 1);  // the figures come first; the rest may be cut
  double average = 0.0;
  int runnable = 0;
  const int read = std::sscanf(text, "%lf %*f %*f %d/", &average, &runnable);
  if (read < 1 || !(average >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (read < 2 || runnable < 1) return average;
  return std::min(average, static_cast<double>(runnable - 1));  // the caller is one of the runnable
}

double busy_share(double busy, int usable_cores, int online_cores) noexcept {
  if (!(busy >= 0.0) || usable_cores <= 0 || online_cores <= usable_cores) return busy;
  // The scheduler spreads the load over every processor: a process held to some of them sees its part.
  return busy * static_cast<double>(usable_cores) / static_cast<double>(online_cores);
}

VideoDecodePlan current_video_decode_plan() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  double busy = 0.0;  // unreadable: idle, as before anything ran
  if (const orva_core::FileDescriptor fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)); fd) {
    char text[128];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n > 0) busy = busy_cores(std::string_view(text, static_cast<std::size_t>(n)));
  }
  busy = busy_share(busy, usable, online > 0 ? static_cast<int>(online) : usable);
  return plan_video_decoding(static_cast<double>(usable) - busy, usable);
}

void apply_video_decode_plan(GstElement* decodebin, const VideoDecodePlan& plan, orva_core::LoggerPtr logger) {
  auto ctx = std::make_shared<PlanContext>();
  ctx->plan = plan;
  ctx->logger = std::move(logger);
  g_signal_connect_data(decodebin, "autoplug-sort", G_CALLBACK(on_autoplug_sort), share(ctx), release<PlanContext>,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(decodebin, "element-added", G_CALLBACK(on_element_added), share(std::move(ctx)),
                        release<PlanContext>, static_cast<GConnectFlags>(0));
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
