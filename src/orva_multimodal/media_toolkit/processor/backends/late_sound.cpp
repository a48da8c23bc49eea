/*
 * Keeps sound that begins later than its file in place by putting silence before its first sample.
 * Probes on the demuxers' pads note the earliest running time of their streams in a FileStart held
 * by the pipeline; a probe ahead of the encoder moves the sound's segment and buffers onto running
 * time, then fills the gap from that start. watch_file_start has to come first, because
 * keep_late_sound_in_place does nothing on a pipeline that holds no FileStart.
 */
#include "late_sound.hpp"

#include <fmt/format.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::guarded;
using gst_callbacks::share;

// The file's start as the pipeline's demuxers give it: the earliest running time of any stream's first buffer.
struct FileStart {
  orva_core::LoggerPtr logger;
  // Atomic because probes on several streams may write it from their own threads while the sound's
  // probe reads it; NONE means that no stream has given a time yet.
  std::atomic<GstClockTime> time{GST_CLOCK_TIME_NONE};

  // Keeps the minimum without a lock. A failed exchange reloads `seen`, so the loop ends once a
  // time as early is stored: with 2 s stored, 0.5 s replaces it and 3 s changes nothing.
  void note(GstClockTime at) {
    GstClockTime seen = time.load();
    while ((seen == GST_CLOCK_TIME_NONE || at < seen) && !time.compare_exchange_weak(seen, at)) {
    }
  }
};

GQuark file_start_quark() {
  return g_quark_from_static_string("orva-file-start");
}

void free_file_start(gpointer data) {
  // Frees only the pipeline's own hold; the FileStart lives on while a handler or probe still
  // shares it.
  delete static_cast<std::shared_ptr<FileStart>*>(data);
}

// The running time of `time` in `segment`; 0 for one before its start.
std::optional<GstClockTime> running_time(const GstSegment& segment, GstClockTime time) {
  guint64 running = 0;
  const int sign = gst_segment_to_running_time_full(&segment, GST_FORMAT_TIME, time, &running);
  // A sign of 0 means the time has no running time in this segment. For a negative sign `running`
  // holds the distance before zero, which must not be taken for a time, so 0 is given instead.
  if (sign == 0) return std::nullopt;
  return sign > 0 ? running : 0;
}

// ---- the demuxers' streams ----

struct WatchedStream {
  std::shared_ptr<FileStart> start;
  GstSegment segment{};
  bool timed = false;
};

// Each segment of one stream of a demuxer, as the probes before this one left it, until its first buffer with a
// time: its running time is noted, and the probe goes.
GstPadProbeReturn on_stream_data(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& stream = gst_callbacks::context_of<WatchedStream>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* given = nullptr;
    gst_event_parse_segment(event, &given);
    gst_segment_copy_into(given, &stream.segment);
    stream.timed = given->format == GST_FORMAT_TIME;
    return GST_PAD_PROBE_OK;
  }
  if (!stream.timed) return GST_PAD_PROBE_REMOVE;  // bytes (a tag demuxer's): no stream of the file's clock
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // The probe stays on for a buffer without a timestamp, so that a later one can still give the
  // stream's start.
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const std::optional<GstClockTime> running = running_time(stream.segment, GST_BUFFER_PTS(buffer));
  if (!running) return GST_PAD_PROBE_OK;
  stream.start->note(*running);
  return GST_PAD_PROBE_REMOVE;
}

void on_demuxer_stream(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  const auto& start = *static_cast<std::shared_ptr<FileStart>*>(data);
  guarded(start->logger, "demuxer pad-added", [&] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto stream = std::make_shared<WatchedStream>();
    stream->start = start;
    // Until a segment event arrives the format is undefined and `timed` is false, so no buffer is
    // measured against an empty segment.
    gst_segment_init(&stream->segment, GST_FORMAT_UNDEFINED);
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_stream_data, share(std::move(stream)), gst_callbacks::release_data<WatchedStream>);
  });
}

void on_lead_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
  const auto& start = *static_cast<std::shared_ptr<FileStart>*>(data);
  guarded(start->logger, "deep-element-added", [&] {
    if (!gst_callbacks::is_demuxer(element)) return;
    // A demuxer's stream pads may appear only once it has read the headers, so each is caught
    // through pad-added.
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demuxer_stream), share(start),
                          gst_callbacks::release<FileStart>, static_cast<GConnectFlags>(0));
  });
}

// ---- the extracted sound ----

std::string seconds(GstClockTime time) {
  return fmt::format("{:.1f}", static_cast<double>(time) / GST_SECOND);
}

// The silence put before the first sample, a second a buffer.
constexpr guint64 kSilenceBufferSeconds = 1;

// What the sound's probe remembers between calls: `timed` says whether the current segment is one
// it rewrites, `started` that the lead has been dealt with, and `filling` that the buffers now
// passing are the silence itself.
struct LeadKeeper {
  std::shared_ptr<FileStart> start;
  GstSegment given{};  // the segment as it came, which the buffers' times are on
  bool timed = false;
  bool started = false;
  bool filling = false;
};

// `given` from 0 on its running time (its stream time kept where it can be).
GstSegment on_running_time(const GstSegment& given) {
  GstSegment out;
  gst_segment_copy_into(&given, &out);
  out.start = 0;
  out.base = 0;
  out.offset = 0;
  out.position = 0;
  // The stop moves to running time like the buffers: a segment with start 10 s, base 2 s and stop
  // 20 s now stops at 20 - 10 + 2 = 12 s.
  out.stop = GST_CLOCK_TIME_IS_VALID(given.stop) ? gst_segment_to_running_time(&given, GST_FORMAT_TIME, given.stop)
                                                 : GST_CLOCK_TIME_NONE;
  // With time 10 s and base 2 s this is 8 s, so a buffer at running time 2 s still has stream time
  // 10 s. A base beyond the time would make the unsigned difference wrap, so 0 is used.
  out.time = GST_CLOCK_TIME_IS_VALID(given.time) && given.time >= given.base ? given.time - given.base : 0;
  return out;
}

// Silence from the file's start up to `first` (a running time) of `audio`'s format, pushed on `pad` before the first
// sample; what the pad refuses (a pipeline that stops) ends it.
void push_lead(GstPad* pad, LeadKeeper& keeper, const GstAudioInfo& audio, GstClockTime first) {
  const GstClockTime from = keeper.start->time.load();
  // Nothing is filled when no start is known or the sound is itself the earliest stream.
  if (!GST_CLOCK_TIME_IS_VALID(from) || first <= from) return;
  const GstClockTime lead = first - from;
  if (lead > kLongestSilenceBeforeSound) {
    if (!keeper.start->logger) return;
    keeper.start->logger->warning(
        "The sound starts %s s after the file does, later than the %s s of silence put before it at most; it is "
        "extracted from its first sample.",
        seconds(lead), seconds(kLongestSilenceBeforeSound));
    return;
  }
  const auto rate = static_cast<guint64>(GST_AUDIO_INFO_RATE(&audio));
  // Rounded to the nearest sample: a lead of 1.5 s at 48000 Hz is 72000 samples, pushed below as
  // buffers of 48000 and 24000.
  const guint64 samples = gst_util_uint64_scale_round(lead, rate, GST_SECOND);
  if (samples == 0 || GST_AUDIO_INFO_LAYOUT(&audio) != GST_AUDIO_LAYOUT_INTERLEAVED) return;
  // gst_pad_push runs this pad's probes again on each silent buffer; the flag lets them through
  // untouched, as their times are already running times.
  keeper.filling = true;
  for (guint64 pushed = 0; pushed < samples;) {
    const guint64 count = std::min(samples - pushed, rate * kSilenceBufferSeconds);
    // Each time is worked out from the total pushed so far, so rounding does not add up from
    // buffer to buffer.
    GstBuffer* silence = silence_of(audio, count, from + gst_util_uint64_scale(pushed, GST_SECOND, rate));
    if (silence == nullptr) break;
    if (pushed == 0) GST_BUFFER_FLAG_SET(silence, GST_BUFFER_FLAG_DISCONT);
    pushed += count;
    // The push takes over the buffer whatever it returns, so nothing is released here.
    if (gst_pad_push(pad, silence) != GST_FLOW_OK) break;
  }
  keeper.filling = false;
}

GstPadProbeReturn on_extracted_sound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& keeper = gst_callbacks::context_of<LeadKeeper>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* given = nullptr;
    gst_event_parse_segment(event, &given);
    // Only plain forward playback in time is rewritten; under any other segment both the event and
    // its buffers pass unchanged.
    keeper.timed = given->format == GST_FORMAT_TIME && given->rate == 1.0 && given->applied_rate == 1.0;
    if (!keeper.timed) return GST_PAD_PROBE_OK;
    gst_segment_copy_into(given, &keeper.given);
    // Downstream gets the rewritten segment while `keeper.given` keeps the original, which the
    // incoming buffers' timestamps still refer to.
    const GstSegment opened = on_running_time(keeper.given);
    gst_callbacks::replace_probe_event(info, gst_event_new_segment(&opened));
    return GST_PAD_PROBE_OK;
  }
  if (keeper.filling || !keeper.timed) return GST_PAD_PROBE_OK;
  // This may give up the original and return a copy, so the probe's data is replaced at once,
  // before any return could leave it pointing at the old buffer.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstAudioInfo audio;
  if (!caps || gst_audio_info_from_caps(&audio, caps.get()) == FALSE || GST_AUDIO_INFO_BPF(&audio) <= 0) {
    return GST_PAD_PROBE_OK;
  }
  guint64 running = 0;
  const int sign = gst_segment_to_running_time_full(&keeper.given, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer), &running);
  if (sign == 0) return GST_PAD_PROBE_OK;
  if (sign < 0) {
    // Samples before the segment's start (the decoder has clipped them already), which the encoder leaves out.
    const auto frame = static_cast<gsize>(GST_AUDIO_INFO_BPF(&audio));
    // Rounded up so that no part of a sample before the start remains: 10 ms at 48000 Hz is 480
    // frames, which leaves 544 of a 1024-frame buffer.
    const guint64 before =
        gst_util_uint64_scale_ceil(running, static_cast<guint64>(GST_AUDIO_INFO_RATE(&audio)), GST_SECOND);
    const gsize size = gst_buffer_get_size(buffer);
    // A buffer wholly before the start goes without setting `started`, so the lead is measured
    // from the first sample that is kept.
    if (before * frame >= size) return GST_PAD_PROBE_DROP;
    gst_buffer_resize(buffer, static_cast<gssize>(before * frame), -1);
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
      GST_BUFFER_DURATION(buffer) =
          gst_util_uint64_scale((size / frame) - before, GST_SECOND, static_cast<guint64>(GST_AUDIO_INFO_RATE(&audio)));
    }
    running = 0;
  }
  // Times must match the segment sent on, which starts at 0 on running time.
  GST_BUFFER_PTS(buffer) = running;
  if (GST_BUFFER_DTS_IS_VALID(buffer)) {
    GST_BUFFER_DTS(buffer) = running_time(keeper.given, GST_BUFFER_DTS(buffer)).value_or(GST_CLOCK_TIME_NONE);
  }
  if (!keeper.started) {
    // Set once for the probe's life, so a later segment brings no second lead. The silence goes
    // out ahead of this buffer, which moves on only when the probe returns.
    keeper.started = true;
    push_lead(pad, keeper, audio, running);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstBuffer* silence_of(const GstAudioInfo& audio, guint64 samples, GstClockTime pts) {
  const auto frame_bytes = static_cast<guint64>(GST_AUDIO_INFO_BPF(&audio));
  GstBuffer* silence = gst_buffer_new_allocate(nullptr, samples * frame_bytes, nullptr);
  if (silence == nullptr) return nullptr;
  GstMapInfo map;
  if (gst_buffer_map(silence, &map, GST_MAP_WRITE) != FALSE) {
    // Filled by format because silence is not zero bytes in every one: unsigned samples rest at
    // mid-scale.
    gst_audio_format_info_fill_silence(audio.finfo, map.data, map.size);
    gst_buffer_unmap(silence, &map);
  }
  GST_BUFFER_PTS(silence) = pts;
  GST_BUFFER_DURATION(silence) = gst_util_uint64_scale(samples, GST_SECOND, static_cast<guint64>(audio.rate));
  return silence;
}

void watch_file_start(GstElement* pipeline, orva_core::LoggerPtr logger) {
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return;
  auto start = std::make_shared<FileStart>();
  start->logger = std::move(logger);
  // The pipeline holds one share, for keep_late_sound_in_place to find, and the signal handler
  // another; each has its own destroy notify. Only demuxers added after this call are watched.
  g_object_set_qdata_full(G_OBJECT(pipeline), file_start_quark(), new std::shared_ptr<FileStart>(start),
                          free_file_start);
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_lead_element_added), share(std::move(start)),
                        gst_callbacks::release<FileStart>, static_cast<GConnectFlags>(0));
}

void keep_late_sound_in_place(GstElement* pipeline, GstElement* before_encoder) {
  if (pipeline == nullptr || before_encoder == nullptr) return;
  const auto* start =
      static_cast<std::shared_ptr<FileStart>*>(g_object_get_qdata(G_OBJECT(pipeline), file_start_quark()));
  if (start == nullptr) return;
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(before_encoder, "src"));
  if (!src) return;
  auto keeper = std::make_shared<LeadKeeper>();
  keeper->start = *start;
  gst_segment_init(&keeper->given, GST_FORMAT_UNDEFINED);
  gst_pad_add_probe(src.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_extracted_sound, share(std::move(keeper)), gst_callbacks::release_data<LeadKeeper>);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
