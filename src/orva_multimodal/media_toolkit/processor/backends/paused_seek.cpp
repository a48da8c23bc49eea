#include "paused_seek.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "gst_callbacks.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

using gst_callbacks::context_of;
using gst_callbacks::release;
using gst_callbacks::share;
using gst_callbacks::starts_with;

namespace {

// The application message the no-more-pads handler posts, so that the pause wait wakes on the bus.
constexpr const char* kAnnounced = "orva-streams-announced";

// Holds one pad's buffers until the seek's FLUSH_STOP has passed it.
struct HeldPad {
  std::atomic<gulong> block_id{0};
};

GstPadProbeReturn hold_buffer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_OK;  // stays blocked until the probe is removed
}

GstPadProbeReturn release_after_flush(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
  auto& held = context_of<HeldPad>(data);
  if (const gulong id = held.block_id.exchange(0); id != 0) gst_pad_remove_probe(pad, id);
  return GST_PAD_PROBE_REMOVE;
}

void on_seek_pad_added(GstElement* /*decodebin*/, GstPad* pad, gpointer data) {
  if (context_of<PausedSeek::State>(data).seeked.load()) return;  // no flush will come to release it
  auto held = std::make_shared<HeldPad>();
  // The flush watch goes first, so that it is in place before any buffer can be held.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, release_after_flush, share(held),
                    gst_callbacks::release_data<HeldPad>);
  held->block_id.store(
      gst_pad_add_probe(pad,
                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        hold_buffer, nullptr, nullptr));
}

// decodebin has announced its last pad: the streams are known when every source pad has caps.
void on_seek_no_more_pads(GstElement* decodebin, gpointer data) {
  auto& state = context_of<PausedSeek::State>(data);
  bool video = false;
  bool complete = true;
  GstIterator* pads = gst_element_iterate_src_pads(decodebin);
  GValue item = G_VALUE_INIT;
  bool any = false;
  while (complete && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    any = true;
    auto* pad = GST_PAD(g_value_get_object(&item));
    const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_is_any(caps.get()) != FALSE || gst_caps_is_empty(caps.get()) != FALSE) {
      complete = false;
    } else if (starts_with(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)), "video/")) {
      video = true;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  if (video) state.video.store(true);
  if (any && complete) state.finished.store(true);
  state.announced.store(true);
  gst_element_post_message(decodebin,
                           gst_message_new_application(GST_OBJECT(decodebin), gst_structure_new_empty(kAnnounced)));
}

// decodebin hands a seek to each of its source pads, and each copy reaches the demuxer through its stream. avidemux
// and flvdemux do every copy again: the second flushes what the first has sent on, while the first's buffers
// are on their way to the muxer, so where the clip's sound starts depends on how far they got. A demuxer does the
// seek once: a copy it has had (the seek's sequence number) is dropped, answered as done.
struct SeekSeen {
  std::atomic<guint32> seqnum{GST_SEQNUM_INVALID};
};

GstPadProbeReturn drop_repeated_seek(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return GST_PAD_PROBE_OK;
  const guint32 seqnum = gst_event_get_seqnum(event);
  return context_of<SeekSeen>(data).seqnum.exchange(seqnum) == seqnum ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void on_demuxer_pad_added(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto& seen = *static_cast<std::shared_ptr<SeekSeen>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, drop_repeated_seek, share(seen),
                    gst_callbacks::release_data<SeekSeen>);
}

// "deep-element-added" of decodebin: the element has not started.
void on_seek_element_added(GstBin* /*decodebin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer /*data*/) {
  if (!gst_callbacks::is_demuxer(element)) return;
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demuxer_pad_added), share(std::make_shared<SeekSeen>()),
                        release<SeekSeen>, static_cast<GConnectFlags>(0));
}

// Sinks that could wait for a preroll stop doing so.
void disable_async_sinks(GstElement* pipeline) {
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    auto* sink = GST_ELEMENT(g_value_get_object(&item));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async") != nullptr) {
      g_object_set(sink, "async", FALSE, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
}

GstClockTime elapsed_since(std::chrono::steady_clock::time_point start) {
  return static_cast<GstClockTime>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

PausedSeek::PausedSeek(GstElement* pipeline, bool hold)
    : pipeline_(pipeline), decodebin_(orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "dbin"))) {
  disable_async_sinks(pipeline_);
  if (!decodebin_) return;
  if (!hold) state_->seeked.store(true);  // no pad is held: no seek will come
  g_signal_connect(decodebin_.get(), "deep-element-added", G_CALLBACK(on_seek_element_added), nullptr);
  g_signal_connect_data(decodebin_.get(), "pad-added", G_CALLBACK(on_seek_pad_added), share(state_), release<State>,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(decodebin_.get(), "no-more-pads", G_CALLBACK(on_seek_no_more_pads), share(state_), release<State>,
                        static_cast<GConnectFlags>(0));
}

PauseResult PausedSeek::pause(GstClockTime timeout) {
  const auto start = std::chrono::steady_clock::now();
  PauseResult result;
  result.state = gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  const orva_core::GstBusRef bus = orva_core::GstBusRef::adopt(gst_element_get_bus(pipeline_));
  orva_core::StallWatch watch(pipeline_, orva_core::stall_limit());
  const auto time_left = [&] {
    const GstClockTime spent = elapsed_since(start);
    return spent < timeout ? timeout - spent : GstClockTime{0};
  };
  // The state is waited for on the pipeline itself, the bus left alone: a change of state that completes is
  // progress, and so is every buffer or byte read meanwhile.
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  while (result.state == GST_STATE_CHANGE_ASYNC) {
    orva_core::throw_if_stop_requested();  // the caller was cancelled
    if (time_left() == 0) {
      result.timed_out = true;
      return result;
    }
    const GstState before = current;
    result.state =
        gst_element_get_state(pipeline_, &current, &pending, std::min(time_left(), watch.until_next_look()));
    if (result.state != GST_STATE_CHANGE_ASYNC) break;
    if (current != before) watch.note();
    if (watch.stalled()) {
      // An ERROR that an element posted without failing its change of state explains the stall.
      result.error.reset(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
      result.stalled = true;
      return result;
    }
  }
  if (result.state == GST_STATE_CHANGE_FAILURE) {
    // The failure is reported before the ERROR that explains it always reaches the bus: it is waited for.
    result.error.reset(gst_bus_timed_pop_filtered(bus.get(), time_left(), GST_MESSAGE_ERROR));
    return result;
  }
  if (!decodebin_) return result;
  // A file read from its start has its streams announced by now; one whose pads are held announces them
  // while it settles, or soon after.
  const orva_core::StopOnBus wake(bus.get());
  while (!state_->announced.load()) {
    orva_core::throw_if_stop_requested();  // the caller was cancelled
    if (time_left() == 0) {
      result.timed_out = true;
      return result;
    }
    orva_core::GstMessagePtr message(
        gst_bus_timed_pop_filtered(bus.get(), std::min(time_left(), watch.until_next_look()),
                                   static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION)));
    if (message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
      result.error = std::move(message);
      return result;
    }
    if (!message && watch.stalled()) {
      result.stalled = true;
      return result;
    }
  }
  return result;
}

bool PausedSeek::seek(gint64 start_ns, gint64 end_ns, bool accurate) {
  state_->seeked.store(true);
  GstElement* target = decodebin_ ? decodebin_.get() : pipeline_;
  // The target hands the seek to its pads one after another; the seek a recovery point's first picture sends
  // again, earlier, waits for this lock (video_decoding.cpp) so that it never flushes a stream the seek has
  // still to reach.
  GST_STATE_LOCK(target);
  const bool sent =
      gst_element_seek(target, 1.0, GST_FORMAT_TIME,
                       static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | (accurate ? GST_SEEK_FLAG_ACCURATE : 0)),
                       GST_SEEK_TYPE_SET, start_ns, GST_SEEK_TYPE_SET, end_ns) != FALSE;
  GST_STATE_UNLOCK(target);
  return sent;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
