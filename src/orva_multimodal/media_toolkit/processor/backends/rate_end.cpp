// The sampler's new frame rate, ended where its source's pictures end: probes on both pads of its videorate.
#include "rate_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::share;
using orva_core::GstPadRef;

// One unit of the video track. A frame that starts less than this before its source's pictures end holds no
// time the track can say: that end lies past a frame's start only by the rounding of the source's times (tsdemux
// puts the times after its 33-bit clock wraps 11 us late, so 6 s of pictures end 6.000011 s after the first).
constexpr GstClockTime kVideoTick = (GST_SECOND + kVideoTimescale - 1) / kVideoTimescale;

// videorate gives each output frame the nearer of the two pictures around its time, but a picture is on screen
// only from its own start: a screen recorder writes a picture only when the screen changes, and the nearer
// picture may be one that is not shown yet (8 s after a change, with the next one 3 s later). So each picture is
// offered again just before the next one starts, and every output frame before that start takes it.
//
// videorate shows each picture it keeps until the next output frame. Left alone at the end of the stream it
// fills up to the source's segment end, which is the container's length and not the pictures' (subtitles that
// run on, a file cut short, a muxer that rounds up: 5 s of pictures sampled into 7 s), or, where the segment
// has none, shows the last picture for one output frame only (the last 5 s picture of a 0.2 fps video loses
// four of its seconds). So videorate works on running time alone (one segment from 0, no end), and at the end
// of the stream the last picture is offered again where its display ends and once more a frame later: every
// output frame before that end takes the last picture. The frame videorate sent last is held until the next
// one comes or the stream ends, so the one that straddles that end is cut there, and what it sends from that
// end on is dropped.
//
// Pictures that start after the file's first sound (an edit list that leaves the picture track's first
// seconds empty) are shown from the file's start by their first picture, as a player and ffmpeg show them:
// the first picture starts that much earlier, and lasts that much longer. In a transport stream the file starts
// at its origin (the earliest first time of its streams): its first decoded picture is shown from there.
struct RateEnd {
  RateEnd(GstClockTime frame, GstClockTime lead, std::shared_ptr<const StreamOrigin> origin, bool nearest_end)
      : frame(frame), lead(lead), origin(std::move(origin)), nearest_end(nearest_end) {
    gst_segment_init(&segment, GST_FORMAT_TIME);
  }
  ~RateEnd() {
    reset_input();
    reset_output();
  }
  RateEnd(const RateEnd&) = delete;
  RateEnd& operator=(const RateEnd&) = delete;

  const GstClockTime frame;                          // one output frame
  const GstClockTime lead;                           // how much later than the file the pictures start
  const std::shared_ptr<const StreamOrigin> origin;  // a transport stream's, where the file starts
  const bool nearest_end;                            // the last frame ends on the output frame nearest the end
  // The input's streaming thread.
  GstSegment segment;          // the source's segment, which maps its pictures to running time
  bool timeline_sent = false;  // the one running-time segment has gone to videorate
  bool offering = false;       // the last picture is being offered again
  GstBuffer* last = nullptr;   // the last input picture
  bool first_seen = false;     // the first picture has come
  GstClockTime last_start = GST_CLOCK_TIME_NONE;
  GstClockTime known_end = 0;                       // the latest end the pictures state, or start without one
  GstClockTime shortest_gap = GST_CLOCK_TIME_NONE;  // between two pictures' starts
  // Set by the input, read by the output (videorate sends from the input's thread, but not only).
  std::atomic<GstClockTime> end{GST_CLOCK_TIME_NONE};  // where the last input picture's display ends
  std::atomic<bool> ended{false};
  // The output's streaming thread.
  GstBuffer* held = nullptr;  // the frame videorate sent last, not yet passed on
  bool passing = false;       // the held frame is on its way

  void reset_input() {
    gst_segment_init(&segment, GST_FORMAT_TIME);
    timeline_sent = false;
    gst_buffer_replace(&last, nullptr);
    first_seen = false;
    last_start = GST_CLOCK_TIME_NONE;
    known_end = 0;
    shortest_gap = GST_CLOCK_TIME_NONE;
    end.store(GST_CLOCK_TIME_NONE);
    ended.store(false);
  }
  void reset_output() { gst_buffer_replace(&held, nullptr); }
};

// Moves a picture onto running time: false when it lies wholly outside its segment.
bool to_running_time(const GstSegment& segment, GstBuffer*& buffer) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const GstClockTime duration = GST_BUFFER_DURATION(buffer);
  const GstClockTime stop = GST_CLOCK_TIME_IS_VALID(duration) ? pts + duration : GST_CLOCK_TIME_NONE;
  guint64 clipped_start = 0;
  guint64 clipped_stop = 0;
  if (gst_segment_clip(&segment, GST_FORMAT_TIME, pts, stop, &clipped_start, &clipped_stop) == FALSE) return false;
  const GstClockTime running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, clipped_start);
  if (!GST_CLOCK_TIME_IS_VALID(running)) return false;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = running;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID(stop) && GST_CLOCK_TIME_IS_VALID(clipped_stop)) {
    GST_BUFFER_DURATION(buffer) = clipped_stop - clipped_start;
  }
  return true;
}

// How much later than the file the first picture, at `pts` on the source's clock, starts.
GstClockTime lead_of(const RateEnd& rate, GstClockTime pts) {
  if (!rate.origin) return rate.lead;
  const GstClockTime origin = rate.origin->time();
  return GST_CLOCK_TIME_IS_VALID(origin) && pts > origin ? pts - origin : 0;
}

// The last picture again, from `at` for `duration` (the copy shares its memory).
void offer_again(GstPad* pad, RateEnd& rate, GstClockTime at, GstClockTime duration) {
  GstBuffer* copy = gst_buffer_copy(rate.last);
  GST_BUFFER_PTS(copy) = at;
  GST_BUFFER_DURATION(copy) = duration;
  rate.offering = true;
  (void)gst_pad_chain(pad, copy);
  rate.offering = false;
}

GstPadProbeReturn on_rate_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& rate = context_of<RateEnd>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (rate.offering) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const GstClockTime lead = rate.first_seen ? 0 : lead_of(rate, GST_BUFFER_PTS(buffer));
    const bool inside = to_running_time(rate.segment, buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (!inside) return GST_PAD_PROBE_DROP;
    if (!std::exchange(rate.first_seen, true) && lead > 0 && GST_BUFFER_PTS(buffer) > 0) {
      const GstClockTime earlier = std::min(lead, GST_BUFFER_PTS(buffer));
      GST_BUFFER_PTS(buffer) -= earlier;
      if (GST_BUFFER_DURATION_IS_VALID(buffer)) GST_BUFFER_DURATION(buffer) += earlier;
    }
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(rate.last_start) && start > rate.last_start) {
      rate.shortest_gap = std::min(rate.shortest_gap, start - rate.last_start);
    }
    // A picture that states its length ends there; one that states none is on screen until the next starts, and
    // the last of them for the shortest spacing of the pictures before it, the spacing of their clock (a picture
    // held for seconds before it does not lengthen it).
    GstClockTime guessed = start;
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
      rate.known_end = std::max(rate.known_end, start + GST_BUFFER_DURATION(buffer));
    } else {
      rate.known_end = std::max(rate.known_end, start);
      if (GST_CLOCK_TIME_IS_VALID(rate.shortest_gap)) guessed += rate.shortest_gap;
    }
    // The picture before is on screen until this one starts: offered once more a nanosecond earlier.
    if (rate.last != nullptr && GST_CLOCK_TIME_IS_VALID(rate.last_start) && start > rate.last_start + 1) {
      offer_again(pad, rate, start - 1, 1);
    }
    rate.last_start = start;
    const GstClockTime end = std::max(rate.known_end, guessed);
    if (end > start || GST_CLOCK_TIME_IS_VALID(rate.end.load())) rate.end.store(end);
    gst_buffer_replace(&rate.last, buffer);
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
      rate.reset_input();
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS:
      rate.ended.store(true);
      if (rate.last != nullptr && GST_CLOCK_TIME_IS_VALID(rate.end.load())) {
        offer_again(pad, rate, rate.end.load(), rate.frame);
        offer_again(pad, rate, rate.end.load() + rate.frame, rate.frame);
      }
      gst_buffer_replace(&rate.last, nullptr);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_SEGMENT:
      break;
    default:
      return GST_PAD_PROBE_OK;
  }
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  if (segment->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
  rate.segment = *segment;
  // Later segments (the edits of an edit list) continue the same running time: videorate, which would close
  // the last one and start over, never sees them.
  if (rate.timeline_sent) return GST_PAD_PROBE_DROP;
  GstSegment timeline;
  gst_segment_init(&timeline, GST_FORMAT_TIME);
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&timeline));
  rate.timeline_sent = true;
  return GST_PAD_PROBE_OK;
}

// Cuts `buffer` (taken) where the source's pictures end, once that end is known: none when it starts less than
// one unit of the video track before it. A transport stream's sample ends on the output frame nearest that
// end, as ffmpeg's does: it counts from the sound's start, and the sound is packed ahead of the pictures, up to
// a third of a second of it before the first picture; so a frame that starts less than half a frame before
// that end is dropped. So does an FLV file's, whose sound starts at 0 and pictures its encoder's delay later (a
// 6 s FLV's pictures end at 6.025 s): a frame that started at 6 s would still lie before that end, and 6 s of
// pictures would come out as 7 pictures and 7 s. And so does a Matroska file's whose pictures start after its
// sound by the sound encoder's priming: ffmpeg starts them a few milliseconds after the first sample of AC-3 or
// MP2 (10 s of pictures ending at 10.005 s came out as 11 pictures).
GstBuffer* within_source(const RateEnd& rate, GstBuffer* buffer) {
  const GstClockTime end = rate.end.load();
  if (!rate.ended.load() || !GST_CLOCK_TIME_IS_VALID(end) || !GST_BUFFER_PTS_IS_VALID(buffer)) return buffer;
  const GstClockTime start = GST_BUFFER_PTS(buffer);
  const GstClockTime least = rate.nearest_end ? std::max(rate.frame / 2, kVideoTick) : kVideoTick;
  if (start + least > end) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  if (!GST_BUFFER_DURATION_IS_VALID(buffer) || start + GST_BUFFER_DURATION(buffer) <= end) return buffer;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_DURATION(buffer) = end - start;
  return buffer;
}

GstFlowReturn pass_held(GstPad* pad, RateEnd& rate) {
  GstBuffer* held = std::exchange(rate.held, nullptr);
  if (held != nullptr) held = within_source(rate, held);
  if (held == nullptr) return GST_FLOW_OK;
  rate.passing = true;
  const GstFlowReturn flow = gst_pad_push(pad, held);
  rate.passing = false;
  return flow;
}

GstPadProbeReturn on_rate_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& rate = context_of<RateEnd>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (rate.passing) return GST_PAD_PROBE_OK;
    // This frame waits for the next one (or the end); the one before goes on now.
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = pass_held(pad, rate);
    rate.held = within_source(rate, GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    return GST_PAD_PROBE_HANDLED;
  }
  switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
    // FLUSH_START travels on the flushing thread, beside a streaming thread that may be passing the held frame;
    // FLUSH_STOP is serialized with the stream, so the held frame is dropped there, where nothing else uses it.
    case GST_EVENT_FLUSH_STOP:
      rate.reset_output();
      break;
    // The held frame goes before the end, and before new caps or a new segment that would describe it wrongly.
    case GST_EVENT_EOS:
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
      (void)pass_held(pad, rate);
      break;
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void end_rate_with_its_source(GstElement* videorate, int target_fps, double lead_seconds,
                              std::shared_ptr<const StreamOrigin> origin, bool nearest_frame_end) {
  // Each output frame follows the pictures from the first one on (the segment's start is no picture).
  g_object_set(videorate, "skip-to-first", TRUE, nullptr);
  const auto lead = static_cast<GstClockTime>(std::llround(std::clamp(lead_seconds, 0.0, 1e9) * GST_SECOND));
  auto rate = std::make_shared<RateEnd>(gst_util_uint64_scale_int(GST_SECOND, 1, target_fps), lead, std::move(origin),
                                        nearest_frame_end);
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(videorate, "sink"));
  const auto src = GstPadRef::adopt(gst_element_get_static_pad(videorate, "src"));
  const auto watched = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                    GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  gst_pad_add_probe(sink.get(), watched, on_rate_input, share(rate), gst_callbacks::release_data<RateEnd>);
  gst_pad_add_probe(src.get(), watched, on_rate_output, share(std::move(rate)), gst_callbacks::release_data<RateEnd>);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
