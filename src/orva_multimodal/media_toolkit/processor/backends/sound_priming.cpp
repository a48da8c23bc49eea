// The encoder's count and the first packet's clipping are kept on the elements and pads they belong to (GObject
// data), so the probe on the muxer's output finds them from its own sink pads when the movie header passes.
#include "sound_priming.hpp"

#include <gst/audio/audio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "edit_lists.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::context_of;
using gst_callbacks::share;

// The priming of the encoders the processors pick, in samples whatever the rate: what ffmpeg's decoders of
// their output yield before the first sample (measured; LAME's 576 with the MP3 decoder's 529).
struct KnownPriming {
  std::string_view encoder;
  std::uint64_t samples;
};
constexpr std::array<KnownPriming, 3> kKnownPriming{{{"voaacenc", 1600}, {"avenc_aac", 1024}, {"lamemp3enc", 1105}}};

struct EncodedSound {
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> padding{0};
};

GQuark encoded_sound_quark() {
  static const GQuark quark = g_quark_from_static_string("orva-encoded-sound");
  return quark;
}

GQuark window_samples_quark() {
  static const GQuark quark = g_quark_from_static_string("orva-window-samples");
  return quark;
}

GQuark mid_stream_quark() {
  static const GQuark quark = g_quark_from_static_string("orva-mid-stream");
  return quark;
}

GQuark first_clipping_quark() {
  static const GQuark quark = g_quark_from_static_string("orva-first-clipping");
  return quark;
}

EncodedSound* encoded_sound_of(GstElement* encoder) {
  auto* held =
      static_cast<std::shared_ptr<EncodedSound>*>(g_object_get_qdata(G_OBJECT(encoder), encoded_sound_quark()));
  return held != nullptr ? held->get() : nullptr;
}

GstPadProbeReturn on_counted_sound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& sound = context_of<EncodedSound>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      sound.samples.store(0);
      sound.padding.store(0);
    }
    return GST_PAD_PROBE_OK;
  }
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstAudioInfo audio;
  if (!caps || gst_audio_info_from_caps(&audio, caps.get()) == FALSE || GST_AUDIO_INFO_BPF(&audio) <= 0) {
    return GST_PAD_PROBE_OK;
  }
  sound.samples.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) /
                          static_cast<std::uint64_t>(GST_AUDIO_INFO_BPF(&audio)));
  return GST_PAD_PROBE_OK;
}

// The rate of the sound on `pad`, 0 when it has none.
std::uint32_t sound_rate_on(GstPad* pad) {
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  int rate = 0;
  if (!caps || gst_caps_get_size(caps.get()) == 0 ||
      gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "rate", &rate) == FALSE || rate <= 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(rate);
}

// Where the segment on `pad` starts, or none.
std::optional<GstClockTime> segment_start_on(GstPad* pad) {
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (sticky == nullptr) return std::nullopt;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(sticky, &segment);
  const std::optional<GstClockTime> start =
      segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->start) ? std::optional(segment->start)
                                                                                    : std::nullopt;
  gst_event_unref(sticky);
  return start;
}

// Whether `buffer` on `pad` starts its stream (stream time 0): the packet a stream's pre-skip belongs to. A
// demuxer also clips the first packet after a seek (a decoder settles there too): that clipping is not the clip's.
bool starts_its_stream(GstPad* pad, GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return false;
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (sticky == nullptr) return false;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(sticky, &segment);
  const bool first = segment->format == GST_FORMAT_TIME &&
                     gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)) == 0;
  gst_event_unref(sticky);
  return first;
}

// The first packets a muxer's sink pad takes. The packet that starts its stream: the samples its clipping drops
// from the stream's start, kept on the pad. A clip's window starts inside its stream, and the muxer drops every
// packet that starts before it, the one that straddles its start too (the window's first 14 ms of a 20 ms Opus
// packet, played as silence). The sound's segment then starts with that packet, and the samples of it before the
// window are its clipping, which the edit declares, as for a stream's first packet. A packet that states no duration
// (matroskademux's Opus) ends where the next one starts: the last one before the window is held until then.
struct FirstSound {
  GstBuffer* held = nullptr;  // a packet without a duration that starts before the window
  bool passing = false;       // the held packet is on its way into the muxer
  FirstSound() = default;
  FirstSound(const FirstSound&) = delete;
  FirstSound& operator=(const FirstSound&) = delete;
  ~FirstSound() { gst_buffer_replace(&held, nullptr); }
};

// The packet that straddles the window's start on `pad`, from `pts`: the sound's segment then starts there, so its
// running time starts with that packet, a little before the pictures', and the samples of it before the window are
// kept on the pad as its clipping, with the window's length.
void start_with_straddling_packet(GstPad* pad, GstClockTime pts, std::uint32_t rate) {
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (sticky == nullptr) return;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(sticky, &given);
  GstSegment moved;
  gst_segment_copy_into(given, &moved);
  gst_event_unref(sticky);
  const GstClockTime before = moved.start - pts;
  const std::uint64_t clipped = gst_util_uint64_scale_round(before, rate, GST_SECOND);
  if (GST_CLOCK_TIME_IS_VALID(moved.stop)) {
    const std::uint64_t window = gst_util_uint64_scale_round(moved.stop - moved.start, rate, GST_SECOND);
    g_object_set_qdata(G_OBJECT(pad), window_samples_quark(), GSIZE_TO_POINTER(static_cast<gsize>(window)));
  }
  moved.time -= std::min(moved.time, before);
  moved.start = pts;
  moved.position = pts;
  (void)gst_pad_send_event(pad, gst_event_new_segment(&moved));
  if (clipped > 0) {
    g_object_set_qdata(G_OBJECT(pad), first_clipping_quark(), GSIZE_TO_POINTER(static_cast<gsize>(clipped)));
  }
}

GstPadProbeReturn on_first_sound_packet(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& first = context_of<FirstSound>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (first.passing || buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const std::uint32_t rate = sound_rate_on(pad);
  if (starts_its_stream(pad, buffer)) {
    const auto* clipping = gst_buffer_get_audio_clipping_meta(buffer);
    std::uint64_t start = 0;
    if (clipping != nullptr && clipping->format == GST_FORMAT_DEFAULT) start = clipping->start;
    if (clipping != nullptr && clipping->format == GST_FORMAT_TIME) {
      start = gst_util_uint64_scale_round(clipping->start, rate, GST_SECOND);
    }
    if (start > 0) {
      g_object_set_qdata(G_OBJECT(pad), first_clipping_quark(), GSIZE_TO_POINTER(static_cast<gsize>(start)));
    }
    return GST_PAD_PROBE_REMOVE;
  }
  if (rate == 0) return GST_PAD_PROBE_REMOVE;  // not sound
  g_object_set_qdata(G_OBJECT(pad), mid_stream_quark(), GINT_TO_POINTER(1));
  const std::optional<GstClockTime> window = segment_start_on(pad);
  if (!window) return GST_PAD_PROBE_REMOVE;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (first.held != nullptr) {
    GstBuffer* held = std::exchange(first.held, nullptr);
    if (pts > *window) {
      start_with_straddling_packet(pad, GST_BUFFER_PTS(held), rate);
      first.passing = true;
      GST_PAD_PROBE_INFO_FLOW_RETURN(info) = gst_pad_chain(pad, held);
      first.passing = false;
    } else {
      gst_buffer_unref(held);
    }
  }
  if (pts >= *window) return GST_PAD_PROBE_REMOVE;
  if (!GST_BUFFER_DURATION_IS_VALID(buffer)) {
    first.held = gst_buffer_ref(buffer);
    return GST_PAD_PROBE_DROP;
  }
  if (pts + GST_BUFFER_DURATION(buffer) <= *window) return GST_PAD_PROBE_OK;  // before the window: the muxer drops it
  start_with_straddling_packet(pad, pts, rate);
  return GST_PAD_PROBE_REMOVE;
}

void on_sound_pad_added(GstElement* /*mux*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_sound_packet, share(std::make_shared<FirstSound>()),
                    gst_callbacks::release_data<FirstSound>);
}

// What the sound stream on the muxer's sink pad `pad` asks its edit to declare, or none.
std::optional<SoundEdit> sound_edit_of(GstPad* pad) {
  const std::uint32_t rate = sound_rate_on(pad);
  if (rate == 0) return std::nullopt;
  const auto peer = orva_core::GstPadRef::adopt(gst_pad_get_peer(pad));
  const auto upstream =
      peer ? orva_core::GstElementRef::adopt(gst_pad_get_parent_element(peer.get())) : orva_core::GstElementRef{};
  if (upstream) {
    if (const EncodedSound* sound = encoded_sound_of(upstream.get())) {
      const std::optional<std::uint64_t> priming = encoder_priming(upstream.get());
      if (!priming) return std::nullopt;
      const std::uint64_t taken = sound->samples.load();
      const std::uint64_t padding = std::min(sound->padding.load(), taken);
      return SoundEdit{.priming = *priming, .samples = taken - padding, .rate = rate};
    }
  }
  const gsize clipped = GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(pad), first_clipping_quark()));
  if (clipped == 0) return std::nullopt;
  // A clip that starts with the packet straddling its window's start lasts the window at most.
  const gsize window = GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(pad), window_samples_quark()));
  return SoundEdit{
      .priming = clipped, .samples = window > 0 ? std::optional<std::uint64_t>(window) : std::nullopt, .rate = rate};
}

// The edits of the sound streams `mux` takes (only sound pads carry one).
std::vector<SoundEdit> sound_edits_of(GstElement* mux) {
  return gst_callbacks::sink_pad_findings<SoundEdit>(mux, [](GstPad* pad) { return sound_edit_of(pad); });
}

// A movie header on its way from the muxer: its sound track's edit declared.
GstPadProbeReturn on_sound_movie_header(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!gst_callbacks::opens_movie_box(buffer)) return GST_PAD_PROBE_OK;
  const auto mux = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  const std::vector<SoundEdit> edits = mux ? sound_edits_of(mux.get()) : std::vector<SoundEdit>{};
  if (edits.size() != 1) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE) == FALSE) return GST_PAD_PROBE_OK;
  (void)write_sound_edit(std::span<std::uint8_t>(map.data, map.size), edits.front());
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::optional<std::uint64_t> encoder_priming(GstElement* encoder) {
  const std::string_view factory = gst_callbacks::factory_name(encoder);
  for (const KnownPriming& known : kKnownPriming) {
    if (known.encoder == factory) return known.samples;
  }
  if (GST_IS_AUDIO_ENCODER(encoder)) {
    const gint lookahead = gst_audio_encoder_get_lookahead(GST_AUDIO_ENCODER(encoder));
    if (lookahead > 0) return static_cast<std::uint64_t>(lookahead);
  }
  return std::nullopt;
}

void count_encoded_sound(GstElement* encoder) {
  if (encoder == nullptr || !GST_IS_AUDIO_ENCODER(encoder) || encoded_sound_of(encoder) != nullptr) return;
  const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(encoder, "sink"));
  if (!sink) return;
  auto sound = std::make_shared<EncodedSound>();
  g_object_set_qdata_full(G_OBJECT(encoder), encoded_sound_quark(), share(sound),
                          gst_callbacks::release_data<EncodedSound>);
  gst_pad_add_probe(sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    on_counted_sound, share(std::move(sound)), gst_callbacks::release_data<EncodedSound>);
}

void count_padding(GstElement* encoder, std::uint64_t samples) {
  if (EncodedSound* sound = encoder != nullptr ? encoded_sound_of(encoder) : nullptr) sound->padding.fetch_add(samples);
}

bool starts_inside_its_stream(GstPad* pad) {
  if (g_object_get_qdata(G_OBJECT(pad), mid_stream_quark()) == nullptr) return false;
  // Sound encoded anew starts its own stream, whatever its times.
  const auto peer = orva_core::GstPadRef::adopt(gst_pad_get_peer(pad));
  const auto upstream =
      peer ? orva_core::GstElementRef::adopt(gst_pad_get_parent_element(peer.get())) : orva_core::GstElementRef{};
  return !(upstream && GST_IS_AUDIO_ENCODER(upstream.get()));
}

void declare_sound_priming(GstElement* mux) {
  const std::string_view factory = gst_callbacks::factory_name(mux);
  if (factory != "mp4mux" && factory != "qtmux") return;
  g_signal_connect_data(mux, "pad-added", G_CALLBACK(on_sound_pad_added), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(mux, "src"));
  if (src) gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_sound_movie_header, nullptr, nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
