// The recipe's choice of video decoders: a per-pipeline plan applied through decodebin's signals.
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../../utils/detail/hevc_record.hpp"
#include "../../../utils/detail/processor_load.hpp"
#include "gst_callbacks.hpp"
#include "intra_refresh.hpp"
#include "mpeg_video_rate.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::guarded;
using gst_callbacks::release;
using gst_callbacks::share;

struct PlanContext {
  VideoDecodePlan plan;
  orva_core::LoggerPtr logger;
  std::atomic<bool> avi_input{false};  // an AVI demuxer was plugged
};

std::string_view factory_name(GstElementFactory* factory) {
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// VP8 and VP9 that carry an alpha channel beside their pictures (WebM with alpha_mode=1, as screen and overlay
// tools write it) are offered first to a bin of two decoders whose pictures a combiner pairs into one with
// alpha. The pictures go on to an encoder without alpha, as ffmpeg's own decoder gives them: the colour
// pictures alone, read by the stream's plain decoder, which leaves the alpha data beside each picture unread.
// That decodes half as much, and the combiner never runs: it pairs the pictures of its two decoders one for
// one, and reads a partner that is not there (ending the host process) when a window's cut holds or drops a
// picture on one side only.
bool decodes_alpha_beside(std::string_view factory) {
  return factory == "vp8alphadecodebin" || factory == "vp9alphadecodebin";
}

// GValueArray is decodebin's signal type; GLib marks it deprecated.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GValueArray* on_autoplug_sort(GstElement* /*decodebin*/, GstPad* /*pad*/, GstCaps* /*caps*/, GValueArray* factories,
                              gpointer data) {
  const auto& ctx = context_of<PlanContext>(data);
  GValueArray* sorted = nullptr;
  guarded(ctx.logger, "autoplug-sort", [&] {
    if (factories == nullptr) return;
    const auto name_at = [&](guint i) {
      return factory_name(static_cast<GstElementFactory*>(g_value_get_object(g_value_array_get_nth(factories, i))));
    };
    guint alpha = 0;
    for (guint i = 0; i < factories->n_values; ++i) {
      if (decodes_alpha_beside(name_at(i))) ++alpha;
    }
    // The alpha bins leave only where a decoder of the colour pictures stays.
    if (alpha == 0 || alpha >= factories->n_values) return;
    sorted = g_value_array_new(factories->n_values);
    for (guint i = 0; i < factories->n_values; ++i) {
      if (!decodes_alpha_beside(name_at(i))) g_value_array_append(sorted, g_value_array_get_nth(factories, i));
    }
  });
  return sorted;  // decodebin owns it; none keeps its own order
}
G_GNUC_END_IGNORE_DEPRECATIONS

// What a demuxer's pad states, made what the parsers and decoders after it read right.
//
// DNxHR is a profile of the DNxHD (VC-3) codec that libav's decoder reads, but qtdemux names its sample
// entry ("AVdh") by the raw fourcc, for which no decoder is found: decodebin then waits for a stream that
// never comes. Its caps are renamed as DNxHD's, keeping their fields.
//
// x265 writes its settings in an SEI beside the parameter sets, and ffmpeg's MP4 and Matroska writers keep that SEI
// in the stream's configuration record (hvcC). h265parse takes the SEI's place in the record for a place in the
// first picture it parses, and where it puts the parameter sets before that picture (the first after a seek's
// flush, which in Matroska it does) it puts them there, inside the picture's slice: the decoder then reads the
// slice's NAL lengths from the SEI's text and gives grey smears until the next key picture, or no picture at all
// (a slide show whose one key picture is its first). The record goes to the parser without its SEI arrays, which
// hold nothing a decoder needs; the parser writes the decoder a record of its own from the parameter sets.
constexpr const char* kDnxhrCaps = "video/x-gst-fourcc-AVdh";

GstCaps* decodable_caps(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return nullptr;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, kDnxhrCaps) != FALSE) {
    GstCaps* renamed = gst_caps_copy(caps);
    gst_structure_set_name(gst_caps_get_structure(renamed, 0), "video/x-dnxhd");
    return renamed;
  }
  if (gst_structure_has_name(s, "video/x-h265") == FALSE) return nullptr;
  const GValue* value = gst_structure_get_value(s, "codec_data");
  if (value == nullptr || !GST_VALUE_HOLDS_BUFFER(value)) return nullptr;
  GstBuffer* record = gst_value_get_buffer(value);
  GstMapInfo map{};
  if (record == nullptr || gst_buffer_map(record, &map, GST_MAP_READ) == FALSE) return nullptr;
  std::optional<std::vector<std::uint8_t>> kept = utils::detail::without_sei_arrays(std::span(map.data, map.size));
  gst_buffer_unmap(record, &map);
  if (!kept) return nullptr;
  GstBuffer* without = gst_buffer_new_memdup(kept->data(), kept->size());
  GstCaps* stripped = gst_caps_copy(caps);
  gst_structure_set(gst_caps_get_structure(stripped, 0), "codec_data", GST_TYPE_BUFFER, without, nullptr);
  gst_buffer_unref(without);
  return stripped;
}

GstPadProbeReturn make_caps_decodable(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (GstCaps* decodable = decodable_caps(caps)) {
    gst_callbacks::replace_probe_event(info, gst_event_new_caps(decodable));
    gst_caps_unref(decodable);
  }
  return GST_PAD_PROBE_OK;
}

// A demuxer's new pad, before decodebin looks at its caps (this handler is connected first): the caps it already
// holds, and any it sends later.
void on_decoding_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const orva_core::GstCapsPtr current(gst_pad_get_current_caps(pad));
  if (GstCaps* decodable = decodable_caps(current.get())) {
    GstEvent* event = gst_event_new_caps(decodable);
    gst_pad_store_sticky_event(pad, event);  // the pad takes its own reference
    gst_event_unref(event);
    gst_caps_unref(decodable);
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, make_caps_decodable, nullptr, nullptr);
}

// ---- MPEG-4 Part 2 and MPEG-2 pictures from AVI ----

// AVI stores its pictures in decoding order and times each one by its place there: a picture's time is its
// decoding time. avidemux stamps a key picture's presentation time with it and leaves the others without
// one; mpeg4videoparse and mpegvideoparse then give each picture its decoding time. Where B-pictures follow a key
// picture (DivX and Xvid with B-frames, MPEG-2 with B-pictures in open groups of pictures, as ffmpeg's and DVD
// encoders write it), the key picture is shown later than it is decoded: the decoder's base class got a time that
// runs backwards, held it at the last one it gave (a time carried twice) and counted the pictures after it one frame
// late, a picture more in a clip for each key picture in it. Both codecs reorder by one reference picture, so the
// decoder's input is timed here, before the decoder reads it:
// - a B-picture is shown right after the pictures decoded before it but the reference picture still held:
//   at the decoding time of the picture decoded just before it;
// - a reference picture (I, P or S) is shown after the B-pictures that follow it in decoding order: at the
//   decoding time of the picture decoded just before the next reference picture (or the end of the stream).
//   It enters with its own decoding time, right where no B-picture follows it, and once the next reference
//   picture (or the end) arrives, the decoder still holds it and it is given its time there.
// After a seek the first B-pictures refer to a picture before the key picture and are dropped by the
// decoder; the key picture still gets its time from them.
constexpr guint8 kVopStartCode = 0xB6;
constexpr int kBVop = 2;
constexpr guint8 kMpeg2PictureStartCode = 0x00;
constexpr int kMpeg2BPicture = 3;

enum class ReorderedCodec { mpeg4_part2, mpeg2 };

struct DecodeOrderTimes {
  GstClockTime previous = GST_CLOCK_TIME_NONE;   // the decoding time of the picture given last
  GstClockTime reference = GST_CLOCK_TIME_NONE;  // that of the last reference picture, until it is timed
};
struct DisplayOrder {
  ReorderedCodec codec = ReorderedCodec::mpeg4_part2;
  DecodeOrderTimes times;
};

// Whether the first picture in `buffer` is a B-picture: an MPEG-4 Part 2 VOP's coding type (0 I, 1 P, 2 B, 3 S), an
// MPEG-2 picture header's (after its 10-bit temporal reference: 1 I, 2 P, 3 B). None where it holds no picture.
std::optional<bool> b_picture(GstBuffer* buffer, ReorderedCodec codec) {
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) return std::nullopt;
  std::optional<bool> b;
  for (gsize i = 0; i + 5 < map.size; ++i) {
    if (map.data[i] != 0 || map.data[i + 1] != 0 || map.data[i + 2] != 1) continue;
    if (codec == ReorderedCodec::mpeg4_part2 && map.data[i + 3] == kVopStartCode) {
      b = (map.data[i + 4] >> 6U) == kBVop;
      break;
    }
    if (codec == ReorderedCodec::mpeg2 && map.data[i + 3] == kMpeg2PictureStartCode) {
      b = ((map.data[i + 5] >> 3U) & 7U) == kMpeg2BPicture;
      break;
    }
  }
  gst_buffer_unmap(buffer, &map);
  return b;
}

// Gives the reference picture the decoder holds, which entered with its decoding time, the time it is
// shown at, once the B-pictures after it have entered.
void time_held_reference(GstPad* pad, DecodeOrderTimes& times, bool untimed_references) {
  if (!GST_CLOCK_TIME_IS_VALID(times.reference) || times.previous == times.reference) return;
  auto* decoder = GST_VIDEO_DECODER(GST_PAD_PARENT(pad));
  GList* frames = gst_video_decoder_get_frames(decoder);
  GST_VIDEO_DECODER_STREAM_LOCK(decoder);
  for (GList* l = frames; l != nullptr; l = l->next) {
    auto* frame = static_cast<GstVideoCodecFrame*>(l->data);
    const bool entered = frame->pts == times.reference || (untimed_references && !GST_CLOCK_TIME_IS_VALID(frame->pts));
    if (frame->dts == times.reference && entered) frame->pts = times.previous;
  }
  GST_VIDEO_DECODER_STREAM_UNLOCK(decoder);
  g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
}

GstPadProbeReturn time_in_display_order(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& order = context_of<DisplayOrder>(data);
  DecodeOrderTimes& times = order.times;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (type == GST_EVENT_EOS) time_held_reference(pad, times, order.codec == ReorderedCodec::mpeg2);
    if (type == GST_EVENT_EOS || type == GST_EVENT_FLUSH_STOP) times = DecodeOrderTimes{};
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstClockTime decoded = GST_BUFFER_DTS(buffer);
  const std::optional<bool> b = b_picture(buffer, order.codec);
  if (!GST_CLOCK_TIME_IS_VALID(decoded) || !b) return GST_PAD_PROBE_OK;
  GstClockTime shown = decoded;
  if (*b) {
    if (GST_CLOCK_TIME_IS_VALID(times.previous)) shown = times.previous;
  } else {
    time_held_reference(pad, times, order.codec == ReorderedCodec::mpeg2);
    times.reference = decoded;
    // An MPEG-2 reference picture enters as the parser gives it (a key picture with its decoding time, the others
    // with none), so that a stream without B-pictures reaches the decoder untouched; the held one is timed above
    // once B-pictures have followed it.
    if (order.codec == ReorderedCodec::mpeg2) shown = GST_BUFFER_PTS(buffer);
  }
  times.previous = decoded;
  if (GST_BUFFER_PTS(buffer) != shown) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = shown;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

void time_avi_reordered_input(GstElement* decoder, ReorderedCodec codec) {
  if (!GST_IS_VIDEO_DECODER(decoder)) return;
  const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(decoder, "sink"));
  if (!sink) return;
  gst_pad_add_probe(sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    time_in_display_order, share(std::make_shared<DisplayOrder>(DisplayOrder{.codec = codec})),
                    gst_callbacks::release_data<DisplayOrder>);
}

// A seek into AVI lands on the key picture whose decoding time is at or before the seek's start. The
// B-pictures decoded right after it are shown before it and refer to the reference picture decoded before
// it: a window that starts among them (between the key picture's decoding time and the time it is shown)
// would lose them, as the decoder drops a B-picture whose earlier reference it never got. So a seek on an AVI
// that holds MPEG-4 Part 2 pictures goes this much earlier: it then lands on a key picture at least that far
// before, and the demuxer's segment still starts at the seek's own start, where the pictures before it are
// decoded but not shown and the sound before it is cut. The lead covers up to 14 B-pictures in a row at 30
// pictures a second.
constexpr GstClockTime kAviSeekLead = GST_SECOND / 2;

struct AviSeekLead {
  std::atomic<bool> mpeg4{false};  // a stream of MPEG-4 Part 2 pictures was announced
  std::mutex lock;
  guint32 seqnum = GST_SEQNUM_INVALID;  // of the seek sent earlier
  GstClockTime asked = GST_CLOCK_TIME_NONE;
  GstClockTime sent = GST_CLOCK_TIME_NONE;
};

bool is_mpeg4_part2(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, "video/x-divx") != FALSE || gst_structure_has_name(s, "video/x-xvid") != FALSE) {
    return true;
  }
  gint version = 0;
  return gst_structure_has_name(s, "video/mpeg") != FALSE &&
         gst_structure_get_int(s, "mpegversion", &version) != FALSE && version == 4;
}

GstPadProbeReturn lead_avi_seek(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& lead = context_of<AviSeekLead>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    if (!lead.mpeg4.load()) return GST_PAD_PROBE_OK;
    gst_callbacks::SeekFields seek = gst_callbacks::SeekFields::of(event);
    if (seek.format != GST_FORMAT_TIME || seek.rate <= 0.0 || seek.start_type != GST_SEEK_TYPE_SET || seek.start <= 0) {
      return GST_PAD_PROBE_OK;
    }
    const auto asked = static_cast<GstClockTime>(seek.start);
    const GstClockTime sent = asked > kAviSeekLead ? asked - kAviSeekLead : 0;
    {
      const std::lock_guard held(lead.lock);
      lead.seqnum = gst_event_get_seqnum(event);
      lead.asked = asked;
      lead.sent = sent;
    }
    seek.start = static_cast<gint64>(sent);
    GstEvent* earlier = seek.to_event();
    gst_callbacks::replace_probe_event(info, earlier);
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (is_mpeg4_part2(caps)) lead.mpeg4.store(true);
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  GstClockTime asked = GST_CLOCK_TIME_NONE;
  {
    const std::lock_guard held(lead.lock);
    if (lead.seqnum == GST_SEQNUM_INVALID || gst_event_get_seqnum(event) != lead.seqnum) return GST_PAD_PROBE_OK;
    if (given->format != GST_FORMAT_TIME || given->start != lead.sent) return GST_PAD_PROBE_OK;
    asked = lead.asked;
  }
  // The window starts where the seek asked: what comes before it is decoded, not shown.
  GstSegment window;
  gst_segment_copy_into(given, &window);
  window.time += asked - window.start;
  window.position = asked;
  window.start = asked;
  if (GST_CLOCK_TIME_IS_VALID(window.stop) && window.stop < asked) window.stop = asked;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&window));
  return GST_PAD_PROBE_OK;
}

void on_avi_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto& lead = *static_cast<std::shared_ptr<AviSeekLead>*>(data);
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (is_mpeg4_part2(caps.get())) lead->mpeg4.store(true);
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      lead_avi_seek, share(lead), gst_callbacks::release_data<AviSeekLead>);
}

// ---- H.264 refreshed a stripe at a time (intra refresh) ----

// Low-latency encoders, game capture and many IP cameras write one IDR picture at the start and then refresh
// the picture a stripe at a time; the container marks the first picture of each refresh (a recovery point, named
// by an SEI message) as a key picture. Decoding that starts there gives pictures that are grey where the refresh
// has not reached yet, until it has swept the whole picture, within one key interval: libav marks those pictures
// corrupt and the decoder hands on none of them, as it drops the pictures of a recording cut inside a group of
// pictures. So a seek that lands on such a recovery point is sent again, to a picture before it: the demuxer then
// starts at the key picture before, a whole refresh earlier. libav takes a picture as whole only once it has
// passed a second recovery point after a flush (3.4 s after the first, at 25 pictures a second and a key picture
// every 2 s), so a seek is sent again up to kRecoveryLeads times (intra_refresh.hpp), stopping early at an IDR
// picture: the pictures from the asked time on are whole. The segment still starts where the seek asked; what
// the demuxer gave before the last seek is dropped. A file read from its start keeps its coded pictures from as
// far back by the same rule (window_cut.cpp).
//
// The same holds for the key picture qtdemux lands a seek on in MP4 and QuickTime: the one decoded by the asked
// time, in any codec. In an open group of pictures (x265's default) the key picture is shown after the pictures
// that lead it, which are decoded after it but from the group before; decoding that starts at the key picture
// cannot give them (libav drops them), and a window that starts on one of them would open on the key picture.
// Such a seek is sent again once, before the key picture, and lands on the key picture before.

struct RecoveryLead {
  std::mutex lock;
  guint32 seqnum = GST_SEQNUM_INVALID;  // of the caller's last seek
  gst_callbacks::SeekFields asked;      // as the caller sent it
  bool awaiting = false;                // its first picture is still to come
  // Counts the caller's seeks: a pad's buffer is one of the last seek's only once that seek's flush has passed
  // the pad. Until then the demuxer may still hand on what it read before the seek reached it.
  int asks = 0;
  int leads = 0;                             // times it was sent again, earlier
  GstClockTime sent = GST_CLOCK_TIME_NONE;   // the start the seek was sent again with
  guint32 sent_seqnum = GST_SEQNUM_INVALID;  // its own: the demuxer drops a seek it has already done
  // Raised when the seek is sent again: each pad drops what it is given until that seek's flush passes it.
  std::atomic<int> generation{0};
  std::atomic<int> flushed{0};      // the generation whose flush some pad has passed
  std::atomic<bool> failed{false};  // sending it again failed: nothing more is dropped
  // The demuxer lands a seek on the key picture decoded by the asked time (qtdemux), which with pictures shown
  // out of their decoding order may be shown after it.
  bool lands_by_decoding_time = false;
  GstClockTime landed = GST_CLOCK_TIME_NONE;  // the stream time of the key picture the last seek landed on
  orva_core::LoggerPtr logger;
};

// The blocking probe that parks a pad's streaming thread at its next buffer until the seek sent again has
// flushed it (0: none).
using ParkedPad = std::shared_ptr<std::atomic<gulong>>;

void unpark(GstPad* pad, const ParkedPad& parked) {
  if (const gulong id = parked->exchange(0); id != 0) gst_pad_remove_probe(pad, id);
}

GstPadProbeReturn park_buffer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_OK;  // stays blocked until the probe is removed or the pad flushes
}

struct RecoveryPad {
  std::shared_ptr<RecoveryLead> lead;
  int nal_length = -1;   // of the H.264 stream this pad gives; -1 for any other
  bool video = false;    // the pad gives pictures
  int flushed = 0;       // the lead's generation at this pad's last flush
  int flushed_asks = 0;  // the lead's count of the caller's seeks at this pad's last flush
  GstSegment segment{};
  ParkedPad parked = std::make_shared<std::atomic<gulong>>(0);
};

struct EarlierSeek {
  orva_core::GstPadRef pad;
  GstEvent* seek = nullptr;
  std::shared_ptr<RecoveryLead> lead;
  ParkedPad parked;
};

// Holds the state lock of each bin that holds `element`, outermost first as a change of state takes them, for as
// long as it lives.
class HoldersStateLock {
 public:
  explicit HoldersStateLock(GstElement* element) {
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    while (parent != nullptr) {
      GstObject* next = gst_object_get_parent(parent);
      bins_.push_back(orva_core::GstElementRef::adopt(GST_ELEMENT(parent)));
      parent = next;
    }
    for (auto bin = bins_.rbegin(); bin != bins_.rend(); ++bin) GST_STATE_LOCK(bin->get());
  }
  HoldersStateLock(const HoldersStateLock&) = delete;
  HoldersStateLock& operator=(const HoldersStateLock&) = delete;
  ~HoldersStateLock() {
    for (const auto& bin : bins_) GST_STATE_UNLOCK(bin.get());
  }

 private:
  std::vector<orva_core::GstElementRef> bins_;
};

void send_earlier_seek(GstElement* demuxer, gpointer data) {
  auto& earlier = *static_cast<EarlierSeek*>(data);
  GstEvent* seek = std::exchange(earlier.seek, nullptr);
  // The caller's seek goes to the pads of the bin it is sent to one after another, under that bin's state lock
  // (PausedSeek::seek), and the first picture after it, which sent this call, may come before it has reached
  // them all. Sent then, this seek's flush leaves the other streams' pads flushing, and they refuse the caller's
  // seek on its way to the demuxer (a seek the caller is told failed); a demuxer that gets the caller's seek
  // after this one does it once more. So this one waits until the caller's seek has gone to every pad.
  const HoldersStateLock settled(demuxer);
  // qtdemux may answer FALSE for a seek it has done: only one that flushed nothing failed.
  if (gst_pad_send_event(earlier.pad.get(), seek) == FALSE &&
      earlier.lead->flushed.load() < earlier.lead->generation.load()) {
    earlier.lead->failed.store(true);
    unpark(earlier.pad.get(), earlier.parked);
    earlier.lead->logger->warning(
        "The seek before an intra-refresh recovery point was refused: the pictures up to the end of its refresh "
        "are left out.");
  }
}

void free_earlier_seek(gpointer data) {
  auto* earlier = static_cast<EarlierSeek*>(data);
  if (earlier->seek != nullptr) gst_event_unref(earlier->seek);
  delete earlier;
}

// How far before a recovery point the seek sent again asks for at least, where the key picture states no duration.
constexpr GstClockTime kLeastSeekBack = 20 * GST_MSECOND;

// The first picture after the caller's seek: a recovery point that starts a refresh sends the seek again, to a
// picture's time before it. True when it did, and the picture is to be dropped.
bool lead_before_recovery_point(GstPad* pad, RecoveryPad& rp, GstBuffer* buffer) {
  RecoveryLead& lead = *rp.lead;
  GstEvent* earlier = nullptr;
  {
    const std::lock_guard held(lead.lock);
    // A buffer read before the seek reached the demuxer says nothing of where the seek landed.
    if (!lead.awaiting || rp.flushed_asks != lead.asks) return false;
    lead.awaiting = false;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) || !GST_BUFFER_PTS_IS_VALID(buffer) ||
        rp.segment.format != GST_FORMAT_TIME) {
      return false;
    }
    bool refresh = false;
    if (rp.nal_length >= 0) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) return false;
      refresh = key_picture_of(std::span<const std::uint8_t>(map.data, map.size), rp.nal_length).starts_refresh();
      gst_buffer_unmap(buffer, &map);
    }
    // Before its decoding time too: qtdemux lands a seek on the key picture decoded by then, which with B-frames
    // is shown later. The key picture comes before the segment's start (the asked time), where the plain
    // conversion gives none.
    const GstClockTime key = GST_BUFFER_DTS_IS_VALID(buffer) ? std::min(GST_BUFFER_DTS(buffer), GST_BUFFER_PTS(buffer))
                                                             : GST_BUFFER_PTS(buffer);
    guint64 at = 0;
    if (gst_segment_to_stream_time_full(&rp.segment, GST_FORMAT_TIME, key, &at) != 1 || at == 0 ||
        static_cast<gint64>(at) > lead.asked.start) {
      return false;
    }
    // A key picture decoded by the asked time but shown after it: the pictures on screen from the asked time to
    // it are decoded from an earlier key picture (the previous group's last pictures, or those that lead an open
    // group of HEVC, which libav drops when decoding starts at their key picture). Once is enough for a key
    // picture: a seek sent again that lands on it again has no earlier one to reach.
    guint64 shown = 0;
    bool shown_late = false;
    if (lead.lands_by_decoding_time && rp.video &&
        gst_segment_to_stream_time_full(&rp.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer), &shown) == 1) {
      shown_late = static_cast<gint64>(shown) > lead.asked.start && shown != lead.landed;
      lead.landed = shown;
    }
    if (!(refresh || shown_late) || lead.leads >= kRecoveryLeads) return false;
    // Before it by a picture's time: a demuxer counts a seek's time in its track's units, rounded up (1/12800 s in
    // ffmpeg's MP4 at 25 fps, 1/600 s in QuickTime's), so a nanosecond before the key picture lands on it again.
    const GstClockTime back =
        std::max(GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : GstClockTime{0}, kLeastSeekBack);
    const GstClockTime earlier_start = at > back ? at - back : 0;
    gst_callbacks::SeekFields again = lead.asked;
    again.start = static_cast<gint64>(earlier_start);
    // The end stays the one the demuxer has: only the start moves.
    again.stop_type = GST_SEEK_TYPE_NONE;
    again.stop = -1;
    lead.sent = earlier_start;
    earlier = again.to_event();
    lead.sent_seqnum = gst_event_get_seqnum(earlier);
    ++lead.leads;
    lead.awaiting = true;  // where the seek sent again lands is looked at too
    ++lead.generation;
  }
  auto* call = new EarlierSeek{orva_core::GstPadRef::adopt(GST_PAD(gst_object_ref(pad))), earlier, rp.lead, rp.parked};
  const auto demuxer = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  if (!demuxer) {
    free_earlier_seek(call);
    lead.failed.store(true);
    return false;
  }
  // Until that seek comes (it waits for the caller's to have reached every stream), the demuxer goes no further
  // than its next buffer: media it went on to give would be dropped here, and the streams' ends, which pass,
  // would let the muxer write a clip that the seek then flushes.
  unpark(pad, rp.parked);
  rp.parked->store(gst_pad_add_probe(pad,
                                     static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                                  GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                     park_buffer, nullptr, nullptr));
  // A flushing seek cannot be sent from the streaming thread it stops.
  gst_element_call_async(demuxer.get(), send_earlier_seek, call, free_earlier_seek);
  return true;
}

// Whether a demuxer's pad of `caps` gives pictures.
bool gives_pictures(const GstCaps* caps) {
  return caps != nullptr && gst_caps_get_size(caps) > 0 &&
         std::string_view(gst_structure_get_name(gst_caps_get_structure(caps, 0))).starts_with("video/");
}

GstPadProbeReturn lead_recovery_seek(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& rp = context_of<RecoveryPad>(data);
  RecoveryLead& lead = *rp.lead;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (rp.flushed < lead.generation.load() && !lead.failed.load()) {
      // A parked pad's buffer waits at the park, and goes with the flush.
      return rp.parked->load() != 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    if (rp.nal_length < 0 && !(lead.lands_by_decoding_time && rp.video)) return GST_PAD_PROBE_OK;
    return lead_before_recovery_point(pad, rp, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEEK: {
      const gst_callbacks::SeekFields seek = gst_callbacks::SeekFields::of(event);
      const std::lock_guard held(lead.lock);
      const guint32 seqnum = gst_event_get_seqnum(event);
      if (seqnum == lead.seqnum || seqnum == lead.sent_seqnum) return GST_PAD_PROBE_OK;  // on another pad, or ours
      lead.seqnum = seqnum;
      lead.asked = seek;
      lead.sent = GST_CLOCK_TIME_NONE;
      lead.sent_seqnum = GST_SEQNUM_INVALID;
      lead.leads = 0;
      lead.landed = GST_CLOCK_TIME_NONE;
      ++lead.asks;
      lead.awaiting = seek.format == GST_FORMAT_TIME && seek.rate > 0.0 && seek.start_type == GST_SEEK_TYPE_SET &&
                      seek.start > 0 && (seek.flags & GST_SEEK_FLAG_FLUSH) != 0;
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_FLUSH_STOP: {
      unpark(pad, rp.parked);
      rp.flushed = lead.generation.load();
      lead.flushed.store(rp.flushed);
      const std::lock_guard held(lead.lock);
      rp.flushed_asks = lead.asks;
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      rp.nal_length = nal_length_of(caps);
      rp.video = gives_pictures(caps);
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_SEGMENT:
      break;
    default:
      return GST_PAD_PROBE_OK;
  }
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  gst_segment_copy_into(given, &rp.segment);
  gint64 asked = -1;
  {
    const std::lock_guard held(lead.lock);
    if (!GST_CLOCK_TIME_IS_VALID(lead.sent) || gst_event_get_seqnum(event) != lead.sent_seqnum ||
        given->format != GST_FORMAT_TIME) {
      return GST_PAD_PROBE_OK;
    }
    asked = lead.asked.start;
  }
  // The window starts where the caller's seek asked: what comes before it is decoded, not shown. The demuxer's
  // segment counts in the track's own times (an edit list's shift included): the asked time is mapped through it.
  GstSegment window;
  gst_segment_copy_into(given, &window);
  const guint64 start = gst_segment_position_from_stream_time(&window, GST_FORMAT_TIME, static_cast<guint64>(asked));
  if (!GST_CLOCK_TIME_IS_VALID(start) || start < window.start) return GST_PAD_PROBE_OK;
  window.time = static_cast<guint64>(asked);
  window.position = start;
  window.start = start;
  if (GST_CLOCK_TIME_IS_VALID(window.stop) && window.stop < window.start) window.stop = window.start;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&window));
  return GST_PAD_PROBE_OK;
}

void on_recovery_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto rp = std::make_shared<RecoveryPad>();
  rp->lead = *static_cast<std::shared_ptr<RecoveryLead>*>(data);
  {
    // A pad announced after a seek gets no flush of it: all it gives comes after the seek.
    const std::lock_guard held(rp->lead->lock);
    rp->flushed_asks = rp->lead->asks;
  }
  gst_segment_init(&rp->segment, GST_FORMAT_UNDEFINED);
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  rp->nal_length = nal_length_of(caps.get());
  rp->video = gives_pictures(caps.get());
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    lead_recovery_seek, share(std::move(rp)), gst_callbacks::release_data<RecoveryPad>);
}

// ---- MPEG-2's picture rate ----

// mpegvideoparse misreads the rate an MPEG-2 stream states (mpeg_video_rate.hpp) and, where the container names
// none (a transport stream; a movie box whose lengths edit_lists.hpp rewrites), puts it in its caps and gives each
// picture a length of one frame of it: a picture a second lasts an eighth of a second, a slide show's last picture
// a sixth of a second instead of 1.33 s, and a sample or a clip ends that much early. So the parser's caps get the
// rate the stream states, and a length the parser gave in its own frames (a frame, or its halves for a repeated
// field) is given in the stated ones. A rate the container states (the parser's caps then hold it) stays, and
// with it every length the container gives.
struct StatedRate {
  GstClockTime misread_frame = GST_CLOCK_TIME_NONE;  // one frame at the parser's rate, while its caps are mended
  GstClockTime stated_frame = GST_CLOCK_TIME_NONE;   // one frame at the stream's
};

// The rate `caps` (mpegvideoparse's) should carry, where they carry the parser's misreading of it.
std::optional<Mpeg2Rate> misread_rate_of(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return std::nullopt;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint version = 0;
  gint n = 0;
  gint d = 0;
  const GValue* config = gst_structure_get_value(s, "codec_data");
  if (gst_structure_get_int(s, "mpegversion", &version) == FALSE || version != 2 ||
      gst_structure_get_fraction(s, "framerate", &n, &d) == FALSE || n <= 0 || d <= 0 || config == nullptr ||
      !GST_VALUE_HOLDS_BUFFER(config)) {
    return std::nullopt;
  }
  GstBuffer* bytes = gst_value_get_buffer(config);
  GstMapInfo map;
  if (bytes == nullptr || gst_buffer_map(bytes, &map, GST_MAP_READ) == FALSE) return std::nullopt;
  const auto rate = mpeg2_rate_of(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(bytes, &map);
  const PictureRate given{n, d};
  if (!rate || !rate->misread.same_as(given) || rate->stated.same_as(given)) return std::nullopt;
  return rate;
}

GstClockTime frame_of(const PictureRate& rate) {
  return gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(rate.d), static_cast<guint64>(rate.n));
}

GstPadProbeReturn state_mpeg2_rate(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& rate = context_of<StatedRate>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_CLOCK_TIME_IS_VALID(rate.misread_frame) || !GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const double halves =
        2.0 * static_cast<double>(GST_BUFFER_DURATION(buffer)) / static_cast<double>(rate.misread_frame);
    const auto whole = std::llround(halves);
    if (whole < 1 || whole > 6 || std::abs(halves - static_cast<double>(whole)) > 0.01) return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(rate.stated_frame, static_cast<guint64>(whole), 2);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const auto misread = misread_rate_of(caps);
  if (!misread) {
    rate = StatedRate{};
    return GST_PAD_PROBE_OK;
  }
  const std::int64_t common = std::gcd(misread->stated.n, misread->stated.d);
  GstCaps* stated = gst_caps_copy(caps);
  gst_caps_set_simple(stated, "framerate", GST_TYPE_FRACTION, static_cast<gint>(misread->stated.n / common),
                      static_cast<gint>(misread->stated.d / common), nullptr);
  gst_callbacks::replace_probe_event(info, gst_event_new_caps(stated));
  gst_caps_unref(stated);
  rate.misread_frame = frame_of(misread->misread);
  rate.stated_frame = frame_of(misread->stated);
  return GST_PAD_PROBE_OK;
}

// mpegvideoparse finds a picture's end at the next picture's start code, and a picture it is made to hand on
// before that (the new segment Matroska's demuxer sends once its sound's first packet comes before the first
// picture's time) goes without its picture type, as a delta picture. A stream's first I picture was then taken
// for a picture that cannot be decoded alone, and a clip read from the file's start dropped it with the pictures
// after it: a slide show whose one key picture is its first gave no picture at all. Each picture's own header
// says whether it is an I picture.
GstPadProbeReturn mark_intra_pictures(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) return GST_PAD_PROBE_OK;
  const bool intra = intra_picture(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (!intra) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void mend_mpeg_video_parser(GstElement* parser) {
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(parser, "src"));
  if (!src) return;
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, mark_intra_pictures, nullptr, nullptr);
  gst_pad_add_probe(src.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    state_mpeg2_rate, share(std::make_shared<StatedRate>()), gst_callbacks::release_data<StatedRate>);
}

void on_decoding_element_added(GstBin* /*decodebin*/, GstElement* element, gpointer data) {
  auto& ctx = context_of<PlanContext>(data);
  guarded(ctx.logger, "element-added", [&] {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (gst_callbacks::is_demuxer(element)) {
      if (factory != nullptr && factory_name(factory) == "avidemux") {
        ctx.avi_input.store(true);
        // Connected first: each pad gets its probe before decodebin links it.
        g_signal_connect_data(element, "pad-added", G_CALLBACK(on_avi_pad), share(std::make_shared<AviSeekLead>()),
                              release<AviSeekLead>, static_cast<GConnectFlags>(0));
      }
      g_signal_connect(element, "pad-added", G_CALLBACK(on_decoding_demuxer_pad), nullptr);
      auto lead = std::make_shared<RecoveryLead>();
      lead->logger = ctx.logger;
      lead->lands_by_decoding_time = factory != nullptr && factory_name(factory) == "qtdemux";
      g_signal_connect_data(element, "pad-added", G_CALLBACK(on_recovery_pad), share(std::move(lead)),
                            release<RecoveryLead>, static_cast<GConnectFlags>(0));
      return;
    }
    if (factory != nullptr && factory_name(factory) == "mpegvideoparse") {
      mend_mpeg_video_parser(element);
      return;
    }
    if (factory == nullptr || !factory_name(factory).starts_with("avdec_")) return;
    if (factory_name(factory) == "avdec_mpeg4" && ctx.avi_input.load()) {
      time_avi_reordered_input(element, ReorderedCodec::mpeg4_part2);
    }
    if (factory_name(factory) == "avdec_mpeg2video" && ctx.avi_input.load()) {
      time_avi_reordered_input(element, ReorderedCodec::mpeg2);
    }
    GObjectClass* klass = G_OBJECT_GET_CLASS(element);
    // A picture libav decodes without its reference (after a seek or a flush into the middle of a group of
    // pictures, where the parser already holds the stream's headers) is grey where the reference was, a
    // picture the source never shows; libav marks it corrupt, and ffmpeg drops it. The decoder hands on
    // only whole pictures.
    if (g_object_class_find_property(klass, "output-corrupt") != nullptr) {
      g_object_set(element, "output-corrupt", FALSE, nullptr);
    }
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
  return {.libav_threads = utils::detail::decoder_threads(spare_cores, usable_cores)};
}

VideoDecodePlan current_video_decode_plan() noexcept {
  return {.libav_threads = utils::detail::decoder_threads_now()};
}

void apply_video_decode_plan(GstElement* decodebin, const VideoDecodePlan& plan, orva_core::LoggerPtr logger) {
  auto ctx = std::make_shared<PlanContext>();
  ctx->plan = plan;
  ctx->logger = std::move(logger);
  g_signal_connect_data(decodebin, "autoplug-sort", G_CALLBACK(on_autoplug_sort), share(ctx), release<PlanContext>,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(decodebin, "element-added", G_CALLBACK(on_decoding_element_added), share(std::move(ctx)),
                        release<PlanContext>, static_cast<GConnectFlags>(0));
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
