#include "window_cut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../../utils/detail/h264_key_picture.hpp"
#include "../../../utils/detail/iso_media.hpp"
#include "../../../utils/detail/matroska.hpp"
#include "../../../utils/detail/read_at.hpp"
#include "../../../utils/detail/transport_stream.hpp"
#include "gst_callbacks.hpp"
#include "input_headers.hpp"
#include "intra_refresh.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/handles/gst.hpp"
#include "stream_origin.hpp"
#include "transport_key_seek.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::guarded;
using gst_callbacks::share;
using gst_callbacks::starts_with;

// A stream of pictures given only presentation times may hold a picture whose time is past the window's end
// ahead of pictures within it (B-frames): it ends this much later.
constexpr GstClockTime kReorderMargin = GST_SECOND;
// Sound kept before the window, so that a decoder that needs a few frames to settle (Opus) has them.
constexpr GstClockTime kSoundLeadIn = GST_SECOND / 5;
// How far into the window a sound buffer without a duration may reach from its start: a transport stream's PES
// packet holds as much sound as its muxer packed (a third of a second beside one picture a second, where ffmpeg
// packs its sound up to 10 s ahead of the pictures). The decoder's segment cuts it at the window's start.
constexpr GstClockTime kUnknownSoundReach = GST_SECOND;
// The coded pictures held from the keyframe before the window's start at most; beyond it they are decoded.
constexpr std::size_t kHeldBytes = 64U << 20U;
// The bytes of a file read at its start for the length its headers state.
constexpr std::size_t kHeadBytes = 64U << 10U;
// The widest spacing of a transport stream's key pictures a seek of tsdemux reaches across.
constexpr double kSeekReach = kTransportSeekReach;

GstPadProbeReturn end_stream(GstPadProbeInfo* info) {
  if (GST_PAD_PROBE_INFO_DATA(info) != nullptr) gst_mini_object_unref(GST_MINI_OBJECT(GST_PAD_PROBE_INFO_DATA(info)));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_EOS;
  return GST_PAD_PROBE_HANDLED;
}

// ---- one stream of a demuxer without an index ----

struct DemuxedStream {
  std::shared_ptr<const WindowCut> cut;
  GstSegment given{};  // the demuxer's own segment (a file that is seeked)
  bool video = false;
  // Sound of qtdemux (MP4, QuickTime) whose caps are whole before its first packet: not MPEG audio, whose layer
  // its parser reads from its first frame, nor PCM.
  bool quicktime_sound_stated = false;
  GstClockTime first = 0;                    // the stream's first time, where the file's timeline starts
  GstClockTime start = GST_CLOCK_TIME_NONE;  // the window on the stream's timeline
  GstClockTime stop = GST_CLOCK_TIME_NONE;
  int past_window = 0;      // pictures given only presentation times past the window's end and kReorderMargin
  bool before_end = false;  // a file that is seeked: it gave media before the window's end since the seek
  bool dropped_last = false;  // sound of a file read from its start: its last buffer lay before the window
  // Pictures given no duration (a transport stream's): the last one's time, and the least step between two of them,
  // for which the last picture is shown.
  GstClockTime last_picture = GST_CLOCK_TIME_NONE;
  GstClockTime picture_step = GST_CLOCK_TIME_NONE;
};

// How long `buffer` of `stream` lasts: its duration; a picture given none lasts the least step between the pictures
// before it (one picture's time, as a player shows the last one: of a picture every 5 s, the last is on screen 5 s);
// else nothing.
GstClockTime media_duration(DemuxedStream& stream, GstBuffer* buffer, GstClockTime at) {
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_BUFFER_DURATION(buffer);
  if (!stream.video) return 0;
  if (GST_CLOCK_TIME_IS_VALID(stream.last_picture) && at != stream.last_picture) {
    // In decoding order: reordered pictures step back and forth by whole pictures.
    const GstClockTime step = at > stream.last_picture ? at - stream.last_picture : stream.last_picture - at;
    if (!GST_CLOCK_TIME_IS_VALID(stream.picture_step) || step < stream.picture_step) stream.picture_step = step;
  }
  stream.last_picture = at;
  return GST_CLOCK_TIME_IS_VALID(stream.picture_step) ? stream.picture_step : 0;
}

// Where the file's media ends so far (on the file's timeline), and, for a file read from its start, whether it
// reaches the window: a buffer that ends after the window's start, or starts at it.
void note_media(DemuxedStream& stream, GstBuffer* buffer) {
  const GstClockTime at = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(at)) return;
  const GstClockTime ends = at + media_duration(stream, buffer, at);
  if (stream.cut->from_start()) {
    if (at < stream.first) return;
    stream.cut->note_media(static_cast<gint64>(ends - stream.first), ends > stream.start || at >= stream.start);
    return;
  }
  // A stream whose segment is empty holds nothing from the seek's start on: qtdemux gives a track that ends before
  // it such a segment, timed from the seek's start, and its last buffers with it.
  if (GST_CLOCK_TIME_IS_VALID(stream.given.stop) && stream.given.stop <= stream.given.start) return;
  // A picture's end within its segment: qtdemux gives each picture the length of its sample in decoding order,
  // which for reordered pictures of a variable rate is another picture's (of pictures at 0, 1 and 9 s the last
  // comes with the 8 s of the one before it), and it ends the segment where the track ends.
  GstClockTime until = ends;
  if (stream.video && GST_CLOCK_TIME_IS_VALID(stream.given.stop))
    until = std::min(ends, std::max(at, stream.given.stop));
  guint64 time = 0;
  if (stream.given.format != GST_FORMAT_TIME ||
      gst_segment_to_stream_time_full(&stream.given, GST_FORMAT_TIME, until, &time) != 1) {
    return;
  }
  // A transport stream's window is given on its demuxer's clock, whose stream times run ahead of the file's timeline
  // by the file's origin: its media ends that much earlier on the file's timeline, where the window is counted (a
  // clip across the end of a download cut short ended its last picture at the window's end less the window's part
  // past the cut on the file's timeline, but more on the demuxer's).
  if (const auto window = stream.cut->demuxer_window()) {
    const auto start = static_cast<GstClockTime>(stream.cut->start_ns());
    const GstClockTime origin = window->first > start ? window->first - start : 0;
    time = time > origin ? time - origin : 0;
  }
  stream.cut->note_media(static_cast<gint64>(time), false);
}

// Whether `stream` ends at `buffer`, the window's end being `stop` on the buffer's clock: a picture decoded after
// it (every picture shown within the window is decoded before it), or sound that starts at or after it.
bool ends_the_window(DemuxedStream& stream, GstBuffer* buffer, GstClockTime stop) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const GstClockTime dts = GST_BUFFER_DTS(buffer);
  if (!stream.video) return GST_CLOCK_TIME_IS_VALID(pts) && pts >= stop;
  if (GST_CLOCK_TIME_IS_VALID(dts)) return dts >= stop;
  // Given only presentation times, a picture that comes later may still be shown within the window, and refer
  // to this one (of a sparse recording's pictures at 0, 1 and 9 s, the one at 1 s comes after the one at 9 s):
  // the stream ends at the first key picture past the window's end, or after a decoder's reordering depth of
  // pictures past it.
  return GST_CLOCK_TIME_IS_VALID(pts) && pts >= stop + kReorderMargin &&
         (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) ||
          ++stream.past_window > utils::detail::kMostHeldPictures);
}

// Whether `buffer` of a seeked MP4 or QuickTime sound stream whose caps are whole starts at or after the window's
// end, on its stream's time. qtdemux hands on the first packet of a track's edit that starts past the seek's stop
// on some runs (sound that comes in after an empty edit, which the window holds none of): a clip then held that one
// packet after a silence instead of the window's silent track. Such a packet is dropped, and the stream goes on as
// on the runs where qtdemux gives none.
bool stated_sound_past_window(const DemuxedStream& stream, GstBuffer* buffer) {
  if (!stream.quicktime_sound_stated || stream.cut->demuxer_window() || stream.given.format != GST_FORMAT_TIME ||
      !GST_BUFFER_PTS_IS_VALID(buffer)) {
    return false;
  }
  guint64 time = 0;
  if (gst_segment_to_stream_time_full(&stream.given, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer), &time) != 1) {
    return false;
  }
  return time >= static_cast<GstClockTime>(stream.cut->end_ns());
}

GstPadProbeReturn on_demuxed(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& stream = context_of<DemuxedStream>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!stream.cut->from_start()) {
      // A file that is seeked is watched: where its pictures and its sound end, whichever runs longer. tsdemux
      // reads on past the seek's stop (to the file's end, or tens of seconds on), decoding all it reads: each
      // stream of a transport stream ends at the window's end on the demuxer's clock (its segment's stop), and
      // the demuxer stops reading once every stream has. Only once the stream has given media before that end
      // since the seek: a seek that landed past the window is held and sent again (TransportKeySeek), and
      // streams ended there would end the run before its window.
      note_media(stream, buffer);
      if (stream.cut->counts_from_origin() && stream.given.format == GST_FORMAT_TIME &&
          GST_CLOCK_TIME_IS_VALID(stream.given.stop)) {
        if (!ends_the_window(stream, buffer, stream.given.stop)) {
          stream.before_end = true;
        } else if (stream.before_end) {
          return end_stream(info);
        }
      } else if (stated_sound_past_window(stream, buffer)) {
        return GST_PAD_PROBE_DROP;
      }
      return GST_PAD_PROBE_OK;
    }
    if (!GST_CLOCK_TIME_IS_VALID(stream.start)) return GST_PAD_PROBE_OK;
    note_media(stream, buffer);
    if (ends_the_window(stream, buffer, stream.stop)) return end_stream(info);
    if (stream.video) return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // A buffer without a time goes on from the one before it (a transport stream's packet whose time was damaged:
    // StreamOrigin), and lies where that one lies: it goes with it.
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return stream.dropped_last ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    const GstClockTime ends =
        pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : kUnknownSoundReach);
    stream.dropped_last = ends + kSoundLeadIn <= stream.start;
    return stream.dropped_last ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    // The demuxer read the file to its end, or to the window's (a stream cut there has reached the window).
    stream.cut->note_ended();
    // A file read from its start that ends before the window ends the run here: its decoders may be given no
    // picture (a parser drops what lies outside the window), and a decoder that never learns its format never
    // shows its stream, which the pipeline would wait for.
    if (stream.cut->from_start() && stream.cut->ended_before_window()) {
      const auto demuxer = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
      GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "the file ends before the window");
      if (demuxer) {
        (void)gst_element_post_message(demuxer.get(), gst_message_new_error(GST_OBJECT(demuxer.get()), error, nullptr));
      }
      g_error_free(error);
    }
    return GST_PAD_PROBE_OK;
  }
  if (!stream.cut->from_start()) {
    // What the demuxer gave before the seek (its preroll from the file's start) is not the window's.
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      stream.cut->forget_media();
      stream.past_window = 0;
      stream.before_end = false;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (caps != nullptr && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        stream.video = gst_callbacks::is_picture_stream(gst_structure_get_name(s));
        gint version = 0;
        const bool mpeg_audio = gst_structure_has_name(s, "audio/mpeg") != FALSE &&
                                gst_structure_get_int(s, "mpegversion", &version) != FALSE && version == 1;
        const auto demuxer = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
        stream.quicktime_sound_stated = demuxer && gst_callbacks::factory_name(demuxer.get()) == "qtdemux" &&
                                        gst_structure_has_name(s, "audio/x-raw") == FALSE && !stream.video &&
                                        std::string_view(gst_structure_get_name(s)).starts_with("audio/") &&
                                        !mpeg_audio;
      }
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment* given = nullptr;
      gst_event_parse_segment(event, &given);
      gst_segment_copy_into(given, &stream.given);
      const auto window = stream.cut->demuxer_window();
      // Either end may differ: a Matroska seek is sent wider than its window at both ends, and one of a window
      // from the file's start only at its end (its start cannot go before 0); a demuxer seeked without a stop
      // (flvdemux) gives a segment without one, which gets the window's end.
      if (window && given->format == GST_FORMAT_TIME && given->rate == 1.0 &&
          (given->start != window->first || given->stop != window->second)) {
        stream.given.start = window->first;
        stream.given.stop = window->second;
        stream.given.time = window->first;
        stream.given.position = window->first;
        gst_callbacks::replace_probe_event(info, gst_event_new_segment(&stream.given));
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps != nullptr && gst_caps_get_size(caps) > 0) {
      stream.video = gst_callbacks::is_picture_stream(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
  // The stream's first time is where a player's clock starts (an MPEG stream's first time is rarely 0); a
  // transport stream's is its origin.
  const GstClockTime first =
      stream.cut->origin().value_or(GST_CLOCK_TIME_IS_VALID(given->start) ? given->start : GstClockTime{0});
  GstSegment window;
  gst_segment_init(&window, GST_FORMAT_TIME);
  window.rate = given->rate;
  window.applied_rate = given->applied_rate;
  window.base = given->base;
  window.start = first + static_cast<GstClockTime>(stream.cut->start_ns());
  window.stop = first + static_cast<GstClockTime>(stream.cut->end_ns());
  window.time = static_cast<GstClockTime>(stream.cut->start_ns());
  window.position = window.start;
  stream.first = first;
  stream.start = window.start;
  stream.stop = window.stop;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&window));
  return GST_PAD_PROBE_OK;
}

void on_cut_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  const auto& cut = *static_cast<std::shared_ptr<const WindowCut>*>(data);
  guarded(cut->logger(), "demuxer pad-added", [&] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto stream = std::make_shared<DemuxedStream>();
    stream->cut = cut;
    cut->note_stream();
    gst_segment_init(&stream->given, GST_FORMAT_UNDEFINED);
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      on_demuxed, share(std::move(stream)), gst_callbacks::release_data<DemuxedStream>);
  });
}

// ---- one video decoder ----

struct DecodedPictures {
  std::shared_ptr<const WindowCut> cut;
  GstPad* sink = nullptr;  // the decoder's pads, alive while their probes are
  // The decoder's input thread.
  std::deque<GstBuffer*> coded;  // from the keyframe decoding starts at (files without an index)
  std::deque<std::size_t> keys;  // where each keyframe among them is
  std::size_t coded_bytes = 0;
  bool coded_released = false;
  bool feeding = false;  // the held coded pictures are being handed to the decoder
  // Shared by both sides (the decoder may hand pictures on from another thread).
  std::mutex lock;
  GstSegment segment{};  // the segment the decoder was given by its source
  bool have_segment = false;
  // The decoder's output thread.
  GstBuffer* before = nullptr;   // the last picture that ends before the window's start
  GstBuffer* pending = nullptr;  // the last picture passed on, held until the next one or the end
  bool started = false;          // a picture at or after the window's start has gone on
  bool pushing = false;
  GstSegment sent{};  // the segment last passed on downstream (FORMAT_UNDEFINED: none yet)

  DecodedPictures() {
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_segment_init(&sent, GST_FORMAT_UNDEFINED);
  }
  ~DecodedPictures() {
    drop_coded();
    reset_output();
  }
  DecodedPictures(const DecodedPictures&) = delete;
  DecodedPictures& operator=(const DecodedPictures&) = delete;

  void drop_coded() {
    for (GstBuffer* b : coded) gst_buffer_unref(b);
    coded.clear();
    keys.clear();
    coded_bytes = 0;
  }
  // Lets the first `n` coded pictures go.
  void drop_first(std::size_t n) {
    n = std::min(n, coded.size());
    for (std::size_t i = 0; i < n; ++i) {
      coded_bytes -= gst_buffer_get_size(coded.front());
      gst_buffer_unref(coded.front());
      coded.pop_front();
    }
    while (!keys.empty() && keys.front() < n) keys.pop_front();
    for (auto& key : keys) key -= n;
  }
  void reset_output() {
    gst_buffer_replace(&before, nullptr);
    gst_buffer_replace(&pending, nullptr);
    started = false;
    gst_segment_init(&sent, GST_FORMAT_UNDEFINED);
  }
  GstSegment source_segment() {
    const std::lock_guard held(lock);
    return segment;
  }
  // The picture on screen when the window starts (the last one before it) becomes the next to pass on,
  // shown from the window's start `start` until `until`.
  void show_before(GstClockTime start, GstClockTime until) {
    GstBuffer* shown = gst_buffer_make_writable(std::exchange(before, nullptr));
    GST_BUFFER_PTS(shown) = start;
    GST_BUFFER_DTS(shown) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(shown) = until - start;
    pending = shown;
  }
};

// Hands the held coded pictures to the decoder, in order.
void feed_coded(GstPad* pad, DecodedPictures& pictures) {
  pictures.coded_released = true;
  pictures.feeding = true;
  while (!pictures.coded.empty()) {
    GstBuffer* next = pictures.coded.front();
    pictures.coded.pop_front();
    if (gst_pad_chain(pad, next) != GST_FLOW_OK) break;
  }
  pictures.feeding = false;
  pictures.drop_coded();
  pictures.coded_bytes = 0;
}

GstPadProbeReturn on_cut_decoder_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& pictures = context_of<DecodedPictures>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (pictures.feeding || pictures.coded_released || !pictures.cut->from_start()) return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime start = pictures.source_segment().start;
    if (!GST_CLOCK_TIME_IS_VALID(pts) && pictures.coded.empty()) return GST_PAD_PROBE_DROP;  // before any keyframe
    if (GST_CLOCK_TIME_IS_VALID(pts) && pts >= start) {
      feed_coded(pad, pictures);  // the pictures before it first, then this one
      return GST_PAD_PROBE_OK;
    }
    // Before the window: kept from the keyframe decoding starts at, the earlier ones let go undecoded. That is
    // its last keyframe, or, where that is a recovery point of H.264 refreshed a stripe at a time, up to
    // kRecoveryLeads keyframes before it, as the decoding plan's seek starts there.
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
      if (!starts_refresh(buffer, caps.get())) {
        pictures.drop_coded();
      } else if (pictures.keys.size() > static_cast<std::size_t>(kRecoveryLeads)) {
        pictures.drop_first(pictures.keys[1]);
      }
      pictures.keys.push_back(pictures.coded.size());
    }
    if (pictures.coded.empty() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      return GST_PAD_PROBE_DROP;  // no keyframe yet: it cannot be decoded
    }
    pictures.coded.push_back(gst_buffer_ref(buffer));
    pictures.coded_bytes += gst_buffer_get_size(buffer);
    if (pictures.coded_bytes > kHeldBytes) {
      GST_PAD_PROBE_INFO_DATA(info) = nullptr;
      gst_buffer_unref(buffer);
      feed_coded(pad, pictures);
      return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_DROP;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
      pictures.drop_coded();
      pictures.coded_released = false;
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS:
      if (!pictures.coded.empty()) feed_coded(pad, pictures);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_SEGMENT:
      break;
    default:
      return GST_PAD_PROBE_OK;
  }
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
  {
    const std::lock_guard held(pictures.lock);
    gst_segment_copy_into(given, &pictures.segment);
    pictures.have_segment = true;
  }
  // The decoder then drops nothing before the window: the output side does.
  GstSegment open;
  gst_segment_copy_into(given, &open);
  open.start = 0;
  open.position = 0;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&open));
  return GST_PAD_PROBE_OK;
}

// Whether two segments put every time at the same running time and stream time.
bool same_timeline(const GstSegment& a, const GstSegment& b) {
  return a.format == b.format && a.flags == b.flags && a.rate == b.rate && a.applied_rate == b.applied_rate &&
         a.base == b.base && a.offset == b.offset && a.start == b.start && a.stop == b.stop && a.time == b.time;
}

GstFlowReturn push_pending(GstPad* pad, DecodedPictures& pictures) {
  GstBuffer* buffer = std::exchange(pictures.pending, nullptr);
  if (buffer == nullptr) return GST_FLOW_OK;
  pictures.pushing = true;
  const GstFlowReturn flow = gst_pad_push(pad, buffer);
  pictures.pushing = false;
  return flow;
}

// How long a picture stream's end waits at its decoder for the demuxer to end the others, where the file's length
// is not stated (normally a moment: the demuxer ends them one after another).
constexpr std::chrono::milliseconds kEveryEndWait{5000};

// Where the file ends on its timeline, when known: where the demuxer's streams ended (its sound's, for a file that
// is seeked), once it has read them to their end; else the length its headers state; else, once the demuxer has
// ended every stream (waited for, within kEveryEndWait), where they ended, or, where its media reached the window's
// end first, where that media has reached (the file runs on at least that far); else the length the demuxer states.
std::optional<GstClockTime> file_end(const DecodedPictures& pictures) {
  const WindowCut& cut = *pictures.cut;
  if (const std::optional<gint64> end = cut.media_end()) return static_cast<GstClockTime>(*end);
  if (const std::optional<gint64> stated = cut.stated_end()) return static_cast<GstClockTime>(*stated);
  cut.wait_for_every_end(kEveryEndWait);
  if (const std::optional<gint64> end = cut.media_end()) return static_cast<GstClockTime>(*end);
  // The sound reached the window's end, and the demuxer has yet to end it (it does so right after, from its own
  // thread): the length the demuxer states meanwhile is a claim, and may fall short of the media already read.
  if (const std::optional<gint64> reached = cut.media_past_window()) return static_cast<GstClockTime>(*reached);
  gint64 length = -1;
  if (pictures.sink != nullptr && gst_pad_peer_query_duration(pictures.sink, GST_FORMAT_TIME, &length) != FALSE &&
      length > 0) {
    return static_cast<GstClockTime>(length);
  }
  return std::nullopt;
}

// The file's end as the picture stream's end finds it: file_end, asked once at most (its wait included).
class FileEnd {
 public:
  explicit FileEnd(const DecodedPictures& pictures) : pictures_(pictures) {}
  const std::optional<GstClockTime>& get() {
    if (!asked_) {
      end_ = file_end(pictures_);
      asked_ = true;
    }
    return end_;
  }

 private:
  const DecodedPictures& pictures_;
  bool asked_ = false;
  std::optional<GstClockTime> end_;
};

// Where the window's pictures stop on the decoder's timeline: its end, or the file's when that comes first.
// The window starts at the segment's start (where the clip's running time starts), also where the demuxer starts
// it at the picture track's end (qtdemux, for a window after the last picture). None for a window that starts
// at or after the file's end.
std::optional<GstClockTime> window_stop(const DecodedPictures& pictures, const GstSegment& segment,
                                        FileEnd& end_of_file) {
  const WindowCut& cut = *pictures.cut;
  auto last = static_cast<GstClockTime>(cut.end_ns());
  if (const auto& file = end_of_file.get()) last = std::min(last, *file);
  if (last <= static_cast<GstClockTime>(cut.start_ns())) return std::nullopt;
  return segment.start + (last - static_cast<GstClockTime>(cut.start_ns()));
}

// The last picture of the window is shown until the window's end, or the file's when that comes first.
void show_until_end(DecodedPictures& pictures, FileEnd& end_of_file) {
  if (pictures.pending == nullptr || !GST_BUFFER_PTS_IS_VALID(pictures.pending)) return;
  const GstSegment segment = pictures.source_segment();
  const std::optional<GstClockTime> end = window_stop(pictures, segment, end_of_file);
  const GstClockTime pts = GST_BUFFER_PTS(pictures.pending);
  if (!end || *end <= pts) return;
  const GstClockTime shown = GST_BUFFER_DURATION_IS_VALID(pictures.pending) ? GST_BUFFER_DURATION(pictures.pending) : 0;
  if (pts + shown >= *end) return;
  pictures.pending = gst_buffer_make_writable(pictures.pending);
  GST_BUFFER_DURATION(pictures.pending) = *end - pts;
}

// A window with no picture inside it (between two pictures of a sparse video, or after the last one while the
// sound runs on): the picture on screen at its start is shown from there to its end. Nothing for a window past
// the file's end.
void hold_through_window(DecodedPictures& pictures, FileEnd& end_of_file) {
  if (pictures.started || pictures.before == nullptr) return;
  const WindowCut& cut = *pictures.cut;
  // A file read from its start: none of it reaches the window.
  if (cut.from_start() && !cut.reached()) return;
  const GstSegment segment = pictures.source_segment();
  const std::optional<GstClockTime> stop = window_stop(pictures, segment, end_of_file);
  if (!stop) return;
  pictures.show_before(segment.start, *stop);
  pictures.started = true;
}

GstPadProbeReturn on_decoder_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& pictures = context_of<DecodedPictures>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (pictures.pushing) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const GstSegment segment = pictures.source_segment();
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!pictures.started) {
      // A picture that states no length (vp9dec's and av1dec's of an MP4 track) is taken to end where it starts:
      // the next picture ends it, and only the last before the window is shown from the window's start.
      const GstClockTime ends = pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
      if (ends <= segment.start && pts < segment.start) {
        // Before the window: only the last such picture can be on screen at its start.
        gst_buffer_replace(&pictures.before, buffer);
        return GST_PAD_PROBE_DROP;
      }
      if (GST_CLOCK_TIME_IS_VALID(segment.stop) && pts >= segment.stop) return GST_PAD_PROBE_DROP;
      pictures.started = true;
      if (pictures.before != nullptr && pts > segment.start) {
        pictures.show_before(segment.start, pts);  // until this one
      } else if (pts > segment.start && pictures.cut->counts_from_origin()) {
        // No picture before the window (a transport stream whose video starts after its sound): the first one
        // is shown from its start.
        buffer = gst_buffer_make_writable(buffer);
        if (GST_BUFFER_DURATION_IS_VALID(buffer)) GST_BUFFER_DURATION(buffer) += pts - segment.start;
        GST_BUFFER_PTS(buffer) = segment.start;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
      }
      gst_buffer_replace(&pictures.before, nullptr);
    } else if (GST_CLOCK_TIME_IS_VALID(segment.stop) && pts >= segment.stop) {
      return GST_PAD_PROBE_DROP;
    }
    // This picture waits for the next one (or the end); the one before goes on now.
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = push_pending(pad, pictures);
    pictures.pending = buffer;
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    return GST_PAD_PROBE_HANDLED;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      pictures.reset_output();
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS: {
      FileEnd end_of_file(pictures);
      hold_through_window(pictures, end_of_file);
      show_until_end(pictures, end_of_file);
      // The pad already counts as ended here (a source pad stores its end before its probes see it): the
      // last picture goes straight to the pad downstream.
      if (GstBuffer* last = std::exchange(pictures.pending, nullptr); last != nullptr) {
        const auto peer = orva_core::GstPadRef::adopt(gst_pad_get_peer(pad));
        if (peer) {
          (void)gst_pad_chain(peer.get(), last);
        } else {
          gst_buffer_unref(last);
        }
      }
      gst_buffer_replace(&pictures.before, nullptr);
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_SEGMENT: {
      // Downstream counts from the window's start again: the segment the decoder was given by its source.
      const GstSegment* given = nullptr;
      gst_event_parse_segment(event, &given);
      GstSegment source;
      bool have_source = false;
      if (given->format == GST_FORMAT_TIME) {
        const std::lock_guard held(pictures.lock);
        source = pictures.segment;
        have_source = pictures.have_segment;
      }
      if (!have_source) {
        (void)push_pending(pad, pictures);
        return GST_PAD_PROBE_OK;
      }
      // Pictures from the segment's stop on are dropped above; the last one may be shown past it (a muxer would
      // cut it there).
      source.stop = GST_CLOCK_TIME_NONE;
      // A segment that puts the pictures where downstream already has them (a second one of the window, as a
      // Matroska clip gets after its first picture) leaves the picture waiting: it may be the window's last, which
      // is shown until the window's end.
      if (!same_timeline(pictures.sent, source)) (void)push_pending(pad, pictures);
      gst_segment_copy_into(&source, &pictures.sent);
      gst_callbacks::replace_probe_event(info, gst_event_new_segment(&source));
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
      (void)push_pending(pad, pictures);
      return GST_PAD_PROBE_OK;
    default:
      return GST_PAD_PROBE_OK;
  }
}

// A picture parser's output format, on its source pad: where it is a byte stream, the parser puts the stream's
// parameter sets before every keyframe. A stream that stays packetized (avc1, hvc1) carries them in its caps, which
// every decoder reads, and gets none: h265parse puts them inside the first picture of a Matroska stream whose
// parameter sets came with an SEI (x265 writes its settings in one), where the decoder reads the picture's NAL
// lengths from the SEI's text and decodes grey smears until the next keyframe.
GstPadProbeReturn keyframes_carry_settings(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const gchar* format = caps != nullptr && gst_caps_get_size(caps) > 0
                            ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format")
                            : nullptr;
  const bool byte_stream = format != nullptr && std::string_view(format) == "byte-stream";
  const auto parser = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  // -1: before every keyframe; 0: never but where the stream has them.
  if (parser) g_object_set(parser.get(), "config-interval", byte_stream ? gint{-1} : gint{0}, nullptr);
  return GST_PAD_PROBE_OK;
}

void on_cut_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
  const auto& cut = *static_cast<std::shared_ptr<const WindowCut>*>(data);
  guarded(cut->logger(), "deep-element-added", [&] {
    // matroskademux restarts a stream's segment at a gap between two pictures longer than this (2 s): a sparse
    // video's pictures would then lose their place on the window's timeline.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-gap-time") != nullptr) {
      g_object_set(element, "max-gap-time", guint64{0}, nullptr);
    }
    // A file read from its start: the coded pictures before the keyframe that precedes the window are dropped
    // on their way to the decoder, and with them the parameter sets a parser that turns a Matroska or MP4
    // stream into a byte stream (for openh264dec) puts before the first picture only. Such a parser then puts
    // them before every keyframe, so that the one the window starts from carries them (keyframes_carry_settings).
    if (GParamSpec* every = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "config-interval");
        cut->from_start() && every != nullptr && G_IS_PARAM_SPEC_INT(every) && G_PARAM_SPEC_INT(every)->minimum <= -1) {
      if (const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "src"))) {
        gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, keyframes_carry_settings, nullptr, nullptr);
      }
    }
    if (gst_callbacks::is_demuxer(element)) {
      g_signal_connect_data(element, "pad-added", G_CALLBACK(on_cut_demuxer_pad), share(cut),
                            gst_callbacks::release<const WindowCut>, static_cast<GConnectFlags>(0));
      return;
    }
    if (!gst_callbacks::decodes_pictures(element)) return;
    const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
    const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "src"));
    if (!sink || !src) return;
    auto pictures = std::make_shared<DecodedPictures>();
    pictures->cut = cut;
    pictures->sink = sink.get();
    const auto watched = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    gst_pad_add_probe(sink.get(), watched, on_cut_decoder_input, share(pictures),
                      gst_callbacks::release_data<DecodedPictures>);
    gst_pad_add_probe(src.get(), watched, on_decoder_output, share(std::move(pictures)),
                      gst_callbacks::release_data<DecodedPictures>);
  });
}

// The bytes of a transport stream read at a time at either end to find its first or last presentation time, and
// the most read there. A constant-rate capture pads its stream with null packets, so that its last 64 KiB may
// hold no time (9 ms of a 60 Mbit/s capture); a stream carries one at least every 0.7 s, as its standard asks,
// which 16 MiB hold up to some 190 Mbit/s.
constexpr std::size_t kTimeChunkBytes = 64U << 10U;
constexpr std::size_t kTimeSearchBytes = 16U << 20U;

// The first presentation time of the transport stream open as `fd` (`size` bytes, its packets in `layout`), or
// its last with `from_end`: read a chunk at a time from that end, each from a packet's start, kTimeSearchBytes
// at most. None when no packet there has one.
std::optional<std::int64_t> time_at_end(int fd, std::size_t size, const utils::detail::TransportStreamLayout& layout,
                                        bool from_end) {
  const std::size_t chunk = kTimeChunkBytes / layout.stride * layout.stride;
  std::vector<std::uint8_t> bytes(chunk);
  // The first chunk from the end runs to the file's end, a part of a packet included; the others end where the
  // one after them starts.
  std::size_t end = from_end ? size : 0;
  for (std::size_t read = 0; read < kTimeSearchBytes; read += chunk) {
    std::size_t from = 0;
    std::size_t to = 0;
    if (from_end) {
      if (end == 0) return std::nullopt;
      from = end == size ? (size > chunk ? size - chunk + layout.stride - 1 : 0) / layout.stride * layout.stride
                         : (end > chunk ? end - chunk : 0);
      to = end;
      end = from;
    } else {
      from = read;
      if (from >= size) return std::nullopt;
      to = std::min(size, from + chunk);
    }
    const std::size_t got = utils::detail::read_at(fd, from, std::span(bytes).first(to - from));
    if (got == 0) return std::nullopt;
    const std::span<const std::uint8_t> span(bytes.data(), got);
    const std::optional<std::int64_t> time = from_end ? utils::detail::last_presentation_time(span, layout)
                                                      : utils::detail::first_presentation_time(span, layout);
    if (time) return time;
  }
  return std::nullopt;
}

// Whether the clock of the transport stream open as `fd`, whose first bytes are `head`, wraps, by its first
// presentation time or clock reference and its last presentation time (time_at_end).
bool clock_wraps(int fd, std::span<const std::uint8_t> head) {
  const auto layout = utils::detail::transport_stream_layout(head);
  struct stat status {};
  if (!layout || ::fstat(fd, &status) != 0 || status.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::optional<std::int64_t> first = time_at_end(fd, size, *layout, false);
  if (!first) return false;
  const std::optional<std::int64_t> last = time_at_end(fd, size, *layout, true);
  const std::optional<std::int64_t> reference = utils::detail::first_clock_reference(head, *layout);
  return last && (utils::detail::clock_wrapped(*first, *last) ||
                  (reference && utils::detail::clock_wrapped(*reference, *last)));
}

}  // namespace

bool seeks_without_index(const std::string& path, gint64 start_ns, const PacketClock& clock,
                         std::span<const std::uint8_t> transport_head) noexcept {
  try {
    const utils::detail::FileHead head = utils::detail::open_file_head(path, 64U << 10U);
    const orva_core::FileDescriptor& file = head.file;
    if (head.bytes.size() < 4) return false;
    const std::span<const std::uint8_t> bytes(head.bytes);
    constexpr std::array<std::uint8_t, 4> kPackHeader{0x00, 0x00, 0x01, 0xBA};
    if (std::equal(kPackHeader.begin(), kPackHeader.end(), bytes.begin())) return true;
    if (const std::optional<double> lead = utils::detail::read_transport_stream_sound_lead(bytes)) {
      // A transport stream whose clock wraps: tsdemux places the times after a seek by the clock references it has
      // met so far, and across the wrap it guesses them from the bitrate when the first reference it has not yet
      // met comes after it. How far it read before the seek (its pause) then moves the window's times, and a
      // clip holds pictures twice. Read from its start, it meets every reference in order.
      if (clock_wraps(file.get(), bytes)) return true;
      // A transport stream whose clock references are sparse, or whose clock jumps: tsdemux lands a seek by its own
      // count of the clock, which bridges each spacing and each jump; its times are taken from its packets, read
      // from its start.
      if (clock) return true;
      // A transport stream whose pictures are not H.264 and whose key pictures lie further apart than a seek
      // reaches back: tsdemux starts an accurate seek some 2.5 s before its time and takes the first picture it
      // meets there for a key picture (it looks for one in H.264 only), so a clip of HEVC or MPEG-2 at two pictures
      // a second, a key picture every 5 s, held grey pictures decoded without their reference.
      std::vector<std::uint8_t> read_here;
      if (transport_head.empty()) {
        read_here = read_file_head(path, utils::detail::kKeyPicturesHeadBytes);
        transport_head = read_here;
      }
      if (const auto keys = utils::detail::read_transport_stream_key_pictures(transport_head);
          keys && keys->stream_type != utils::detail::kH264StreamType && keys->widest_spacing > kSeekReach) {
        return true;
      }
      // A transport stream whose sound starts before its first clock reference: a window that starts before the
      // sound a seek reaches would lose the sound before it.
      return static_cast<double>(std::max<gint64>(start_ns, 0)) < *lead * static_cast<double>(GST_SECOND);
    }
    if (!utils::detail::starts_with_ebml(bytes)) return false;
    // A recorder's stream has no index; a file's index starts at its first keyframe, and a seek to a time
    // before it (video that starts after the sound) lands there, losing the sound before it.
    const std::optional<std::uint64_t> cue = utils::detail::first_cue_ns(bytes, utils::detail::reader_of(file.get()));
    return !cue || static_cast<std::uint64_t>(std::max<gint64>(start_ns, 0)) < *cue;
  } catch (...) {
    return false;
  }
}

bool seeks_by_clusters(const std::string& path) noexcept {
  return utils::detail::starts_with_ebml(read_file_head(path, utils::detail::kEbmlIdBytes));
}

std::optional<gint64> stated_length_ns(const std::string& path) noexcept {
  try {
    if (const std::optional<double> seconds = utils::detail::read_iso_media_length_seconds(path)) {
      return static_cast<gint64>(*seconds * static_cast<double>(GST_SECOND));
    }
    const auto ns = utils::detail::matroska_duration_ns(read_file_head(path, kHeadBytes));
    if (!ns || *ns > static_cast<std::uint64_t>(std::numeric_limits<gint64>::max())) return std::nullopt;
    return static_cast<gint64>(*ns);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<GstClockTime> WindowCut::origin() const noexcept {
  const gint64 origin = origin_.load();
  if (origin < 0) return std::nullopt;
  return static_cast<GstClockTime>(origin);
}

void WindowCut::note_media(gint64 ends_at, bool reaches) const noexcept {
  if (reaches) reached_.store(true);
  gint64 known = media_end_.load();
  while (ends_at > known && !media_end_.compare_exchange_weak(known, ends_at)) {
  }
  if (known < end_ && ends_at >= end_) tell_waiter();
}

void WindowCut::tell_waiter() const noexcept {
  { const std::lock_guard held(ends_lock_); }  // a waiter between its look and its sleep sees the change
  ends_.notify_all();
}

std::optional<gint64> WindowCut::stated_end() const noexcept {
  const gint64 stated = stated_end_.load();
  if (stated <= 0) return std::nullopt;
  return stated;
}

void WindowCut::wait_for_every_end(std::chrono::milliseconds most) const {
  std::unique_lock held(ends_lock_);
  ends_.wait_for(held, most, [&] { return ended_.load() || media_end_.load() >= end_; });
}

void WindowCut::forget_media() const noexcept {
  media_end_.store(0);
  streams_ended_.store(0);
  ended_.store(false);
}

void WindowCut::note_ended() const noexcept {
  const int ended = ++streams_ended_;
  if (from_start_ || ended >= streams_.load()) {
    ended_.store(true);
    tell_waiter();
  }
}

void WindowCut::seek_on_demuxer_clock(gint64 start_ns, gint64 end_ns) noexcept {
  demuxer_end_.store(end_ns);
  demuxer_start_.store(start_ns);
}

std::optional<std::pair<GstClockTime, GstClockTime>> WindowCut::demuxer_window() const noexcept {
  const gint64 start = demuxer_start_.load();
  const gint64 end = demuxer_end_.load();
  if (start < 0 || end <= start) return std::nullopt;
  return std::pair{static_cast<GstClockTime>(start), static_cast<GstClockTime>(end)};
}

std::optional<gint64> WindowCut::media_end() const noexcept {
  if (!ended_.load()) return std::nullopt;
  const gint64 end = media_end_.load();
  // A file that is seeked and whose sound gave no time: its end is not known from its streams.
  if (!from_start_ && end <= 0) return std::nullopt;
  return end;
}

std::optional<gint64> WindowCut::media_past_window() const noexcept {
  const gint64 end = media_end_.load();
  if (end < end_) return std::nullopt;
  return end;
}

std::optional<double> WindowCut::ended_before_window() const noexcept {
  if (!ended_.load()) return std::nullopt;
  const gint64 end = media_end_.load();
  if (from_start_ ? reached_.load() : end <= 0 || end > start_) return std::nullopt;
  return static_cast<double>(end) / static_cast<double>(GST_SECOND);
}

std::shared_ptr<WindowCut> WindowCut::attach(GstElement* decodebin, gint64 start_ns, gint64 end_ns, bool from_start,
                                             orva_core::LoggerPtr logger) {
  std::shared_ptr<WindowCut> cut(new WindowCut(start_ns, end_ns, from_start, std::move(logger)));
  g_signal_connect_data(decodebin, "deep-element-added", G_CALLBACK(on_cut_element_added),
                        share(std::shared_ptr<const WindowCut>(cut)), gst_callbacks::release<const WindowCut>,
                        static_cast<GConnectFlags>(0));
  return cut;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
