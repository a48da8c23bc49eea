/*
 * Measures how long each track fed to an MP4 or QuickTime muxer really lasts and tells when that
 * length, counted in the track's own units, no longer fits 32 bits. Attaching puts a probe on each
 * sink pad, present or added later, and the probes widen a per-pad span as buffers pass. The final
 * query compares those spans with the limit, so it means something only after the buffers have
 * gone through. The mutex guards the list of tracks, while the spans themselves are atomics that
 * the probes update without it. A separate helper picks a video timescale coarse enough for an
 * expected length.
 */
#include "track_spans.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"
#include "rate_end.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// One sink pad's buffers: the earliest start and the latest end (nanoseconds, -1 before the first), and the pad's
// units per second (0 until known).
struct TrackSpans::Track {
  std::atomic<gint64> first{-1};
  std::atomic<gint64> end{-1};
  std::atomic<guint> timescale{0};
};

namespace {

constexpr std::uint64_t kHeaderUnits = std::uint64_t{1} << 32U;

// The units the muxer counts the pad's time in: its "trak-timescale", or the sound's sample rate where that is 0
// (the muxer's own choice for sound); 0 when neither is known.
guint spans_timescale_of(GstPad* pad) {
  guint timescale = 0;
  g_object_get(pad, "trak-timescale", &timescale, nullptr);
  if (timescale != 0) return timescale;
  // Caps may not be set yet, which leaves the answer at 0 so that a later buffer asks again.
  // Picture caps have no "rate" field, so a video pad without a set timescale also stays at 0.
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  gint rate = 0;
  if (caps && gst_caps_get_size(caps.get()) > 0 &&
      gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "rate", &rate) != FALSE && rate > 0) {
    return static_cast<guint>(rate);
  }
  return 0;
}

void note_spanned_buffer(TrackSpans::Track& track, GstPad* pad, GstBuffer* buffer) {
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
  const auto start = static_cast<gint64>(GST_BUFFER_PTS(buffer));
  // A buffer without a duration counts as a point in time: it can move the end up to its own
  // start, no further.
  const auto end =
      start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<gint64>(GST_BUFFER_DURATION(buffer)) : 0);
  gint64 seen = track.first.load();
  // Buffers may come out of time order, so the minimum is kept rather than the first value seen. A
  // failed exchange reloads `seen`, and the loop ends once the stored start is as early as this
  // one.
  while ((seen < 0 || start < seen) && !track.first.compare_exchange_weak(seen, start)) {
  }
  seen = track.end.load();
  while (end > seen && !track.end.compare_exchange_weak(seen, end)) {
  }
  if (track.timescale.load() == 0) track.timescale.store(spans_timescale_of(pad));
}

GstPadProbeReturn on_spanned_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& track = **static_cast<std::shared_ptr<TrackSpans::Track>*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    note_spanned_buffer(track, pad, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      note_spanned_buffer(track, pad, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void on_spans_pad_added(GstElement* /*mux*/, GstPad* pad, gpointer data) {
  const auto& spans = *static_cast<std::shared_ptr<const TrackSpans>*>(data);
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SINK) spans->watch(pad);
}

// Multiples of it hold every whole frame rate that divides 600.
constexpr guint kCoarsestVideoTimescale = 600;

}  // namespace

guint video_timescale_for(double seconds) noexcept {
  const double held = std::max(seconds, 0.0) * 1.01;
  // For 100,000 s, held is 101,000: 90,000 and 45,000 units a second both reach 2^32, and 30,000
  // gives 3.03 billion, which fits.
  for (guint scale = kVideoTimescale; scale > kCoarsestVideoTimescale; scale -= kCoarsestVideoTimescale) {
    if (kVideoTimescale % scale == 0 && held * scale < static_cast<double>(kHeaderUnits)) return scale;
  }
  return kCoarsestVideoTimescale;
}

std::shared_ptr<const TrackSpans> TrackSpans::attach(GstElement* mux) {
  std::shared_ptr<const TrackSpans> spans(new TrackSpans());
  const std::string_view factory = gst_callbacks::factory_name(mux);
  // Any other muxer gets an object with no tracks, whose beyond_header() is then always empty.
  if (factory != "mp4mux" && factory != "qtmux") return spans;
  GstIterator* pads = gst_element_iterate_sink_pads(mux);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    spans->watch(GST_PAD(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  g_signal_connect_data(mux, "pad-added", G_CALLBACK(on_spans_pad_added), gst_callbacks::share(spans),
                        gst_callbacks::release<const TrackSpans>, static_cast<GConnectFlags>(0));
  return spans;
}

void TrackSpans::watch(GstPad* pad) const {
  auto track = std::make_shared<Track>();
  {
    const std::lock_guard lock(mutex_);
    tracks_.push_back(track);
  }
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_spanned_input, gst_callbacks::share(std::move(track)), gst_callbacks::release_data<Track>);
}

std::optional<LengthBeyondHeader> TrackSpans::beyond_header() const {
  const std::lock_guard lock(mutex_);
  std::optional<LengthBeyondHeader> longest;
  for (const auto& track : tracks_) {
    const gint64 first = track->first.load();
    const gint64 end = track->end.load();
    const guint timescale = track->timescale.load();
    // Skips a pad with no timed buffer, a span of zero length or unknown units, since none can be
    // measured.
    if (first < 0 || end <= first || timescale == 0) continue;
    const std::uint64_t units = gst_util_uint64_scale(static_cast<std::uint64_t>(end - first), timescale, GST_SECOND);
    if (units < kHeaderUnits) continue;
    const double seconds = static_cast<double>(end - first) / GST_SECOND;
    if (longest && longest->samples_seconds >= seconds) continue;
    // A sound track of 90,000 s at 48 kHz is 4,320,000,000 units; less 2^32 that leaves
    // 25,032,704, so the file would state about 521.5 s, where the most it can state is about
    // 89,478.5 s.
    longest = LengthBeyondHeader{seconds, static_cast<double>(units % kHeaderUnits) / timescale,
                                 static_cast<double>(kHeaderUnits - 1) / timescale};
  }
  return longest;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
