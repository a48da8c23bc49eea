// The engine's shared file-transcode recipe: decodebin pad discovery, the video branch, the audio
// branches, pad routing and the routing hooks offered to backends. The recipe runs on a worker thread;
// every signal handler runs on a GStreamer streaming thread, keeps the processor alive through its
// context, and never lets an exception reach GStreamer.
#include <fmt/format.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../../utils/detail/iso_media.hpp"
#include "../../../utils/detail/video_frame_size.hpp"
#include "demuxer_errors.hpp"
#include "edit_lists.hpp"
#include "flv_times.hpp"
#include "frame_bound.hpp"
#include "gst_callbacks.hpp"
#include "input_headers.hpp"
#include "late_sound.hpp"
#include "muxer_gaps.hpp"
#include "opus_priming.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
#include "parser_gaps.hpp"
#include "picture_orientation.hpp"
#include "private_sound.hpp"
#include "rate_end.hpp"
#include "sound_priming.hpp"
#include "stream_origin.hpp"
#include "track_spans.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

using exceptions::exception_debug_info;
using exceptions::MediaBackendUnavailableError;
using exceptions::MediaOperationFailedError;
using orva_core::GCharPtr;
using orva_core::GstCapsPtr;
using orva_core::GstPadRef;
using orva_core::Json;

void unref_element(GstElement* element) noexcept {
  gst_object_unref(element);
}

using gst_callbacks::context_of;
using gst_callbacks::guarded;
using gst_callbacks::make_element;
using gst_callbacks::release;
using gst_callbacks::share;
using gst_callbacks::starts_with;

bool gst_callbacks::is_picture_stream(std::string_view caps_name) {
  return starts_with(caps_name, "video/") || starts_with(caps_name, "image/");
}

namespace {

// Caps that no demuxer takes.
bool no_demuxer_takes(GstCaps* caps) {
  static GList* const demuxers =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DEMUXER, GST_RANK_MARGINAL);
  GList* fits = gst_element_factory_list_filter(demuxers, caps, GST_PAD_SINK, FALSE);
  const bool container = fits != nullptr;
  gst_plugin_feature_list_free(fits);
  return !container;
}

}  // namespace

bool gst_callbacks::is_elementary_video(GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return false;
  if (!is_picture_stream(gst_structure_get_name(gst_caps_get_structure(caps, 0)))) return false;
  return no_demuxer_takes(caps);
}

bool gst_callbacks::is_elementary_audio(GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return false;
  if (!starts_with(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/")) return false;
  return no_demuxer_takes(caps);
}

namespace {

constexpr const char* kDiscardSinkName = "discarded_pad_fakesink";
// Decoded video held between the decoder and the encoder (46 720p or 21 1080p I420 pictures).
constexpr guint kVideoQueueBytes = 64U << 20U;
// Pictures held there when the rate is set (only the pictures the encoder takes are queued).
constexpr guint kNewRateQueuePictures = 16U;
// x264's rate factor: its own (and ffmpeg's) default quality, CRF 23. Below the ceiling the bits follow the
// picture's detail.
constexpr guint kVideoRateFactor = 23U;
// The ceiling on the bits a second: 2 Mbit/s at 1280x720 and 25 fps, which is all a model reading the pictures
// needs, as bits for each pixel of each picture. At ultrafast a constant quality alone costs far more on grain
// and fine detail (22 Mbit/s for a grainy 720p camera); 8K gets its pixels' share (72 Mbit/s).
constexpr double kCeilingBitsPerPixel = 2e6 / (1280.0 * 720.0 * 25.0);
// Below 25 pictures a second the ceiling stays that of 25: a sample at 1 fps changes most of its picture from one
// to the next, and a 25th of the bits leaves each 720p picture a smear of blocks.
constexpr double kCeilingLeastPicturesPerSecond = 25.0;
// Nor is it below 2 Mbit/s: a picture's share of the bits does not shrink with its pixels (its headers, its
// blocks' own costs), and 42 kbit/s, a 160x120 picture's share, smears its colours. Pictures below 720p mostly stay
// under 2 Mbit/s at their constant quality.
constexpr double kCeilingLeastBits = 2e6;
// The encoder's buffer holds a second of the ceiling, so a key picture (a few times a P picture) fits in it at
// every size: the element's own 0.6 s of 2 Mbit/s is less than one 8K picture needs.
constexpr guint kCeilingBufferMilliseconds = 1000U;
// x264 encodes on one thread. Under a ceiling, its rate control on several threads (slices or whole pictures)
// reads how full the buffer is as the other threads happen to leave it, so the same input gives other pictures
// and sizes from run to run, and with one slice a core, other sizes on other machines. The decoder and the muxer
// still run beside it on threads of their own.
constexpr guint kEncoderThreads = 1U;
// At most 250 pictures from one key picture to the next, x264's and ffmpeg's own spacing. x264enc's automatic
// spacing is ten seconds of pictures, which at 1 fps makes every tenth picture of a sample a key picture: an
// hour of slides then costs twice the bits.
constexpr guint kMostPicturesBetweenKeys = 250U;
// A source of at most a fifth of the pixels a second of 720p at 25 fps (320x240 at 30 fps, 1080p slides at 1 fps)
// is clipped at x264's "faster" preset, with its lookahead, and without B pictures, so the pictures keep the order
// and times of ultrafast's, which the clip's start and its edit list are built on. At ultrafast and zero latency
// such a clip took 2 to 3 times the bits of ffmpeg's default x264 settings, often more than its source; at
// "faster" the encoder's work a second of video stays below ultrafast's on 720p at 25 fps (10 s of 320x240 at
// 30 fps: 0.75 CPU-s, of 720p at 1.7). A sample keeps ultrafast at any size: it encodes the whole video, and on
// an hour's 1 fps 720p lecture "faster" doubled the run's time.
constexpr double kFewPixelsPerSecond = 1280.0 * 720.0 * 25.0 / 5.0;
constexpr const char* kFewPixelsPreset = "faster";
// x264 looks ten pictures ahead there, half the preset's 20: each picture held costs its frame and its analysis
// (1080p slides at 20: 166 MB more at the peak than ultrafast, at 10: 85 MB), and the sizes are the same.
constexpr gint kFewPixelsLookahead = 10;

bool few_pixels_a_second(const SourcePictures& source) {
  return source.pixels > 0 && source.per_second > 0 && source.pixels * source.per_second <= kFewPixelsPerSecond;
}

// A clip of more pixels a second than 1080p at 30 fps (1080p at 60, 1440p, 4K, 8K) gets the fewer bits for each
// pixel the more pixels it has (its ceiling grows with the pixels a second to the power 0.75 from 1080p30's, 5.4
// Mbit/s: 25.7 Mbit/s at 2160p60), and x264's "superfast" preset at zero latency, which keeps the order and times
// of ultrafast's pictures. At ultrafast under the ceiling of 720p's bits for each pixel (43.2 Mbit/s), 10 s of
// 2160p60 came out at 46.8 Mbit/s (43.9 dB PSNR): above its 40.9 Mbit/s source, and 1.95 times ffmpeg's default
// CRF 23 (24.1 Mbit/s, 42.8 dB). At 25.7 Mbit/s superfast makes 27.2 Mbit/s (42.1 dB) for 4 % more of the
// encoder's time; ultrafast under 27 Mbit/s made 29.3 Mbit/s at 41.1 dB. A sample keeps ultrafast and the ceiling
// of 720p's bits for each pixel.
constexpr double kManyPixelsPerSecond = 1920.0 * 1080.0 * 30.0;
constexpr double kManyPixelsCeilingPower = 0.75;
constexpr const char* kManyPixelsPreset = "superfast";

bool many_pixels_a_second(const SourcePictures& source) {
  return source.pixels > 0 && source.per_second > 0 && source.pixels * source.per_second > kManyPixelsPerSecond;
}

std::string q_name(std::string_view text) {
  return orva_core::py_repr(text);
}

std::string name_of(GstElement* element) {
  if (element == nullptr) return "unknown";
  const GCharPtr name(gst_element_get_name(element));
  return name ? name.get() : "unknown";
}

std::string name_of(GstPad* pad) {
  const GCharPtr name(gst_pad_get_name(pad));
  return name ? name.get() : "unknown";
}

// The name of the element that owns `pad`, or "unknown".
std::string owner_name(GstPad* pad) {
  auto parent = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  return parent ? name_of(parent.get()) : "unknown";
}

std::string caps_text(const GstCaps* caps) {
  const GCharPtr text(gst_caps_to_string(caps));
  return text ? text.get() : "";
}

std::string link_result(GstPadLinkReturn result) {
  switch (result) {
    case GST_PAD_LINK_OK:
      return "OK";
    case GST_PAD_LINK_WRONG_HIERARCHY:
      return "WRONG_HIERARCHY";
    case GST_PAD_LINK_WAS_LINKED:
      return "WAS_LINKED";
    case GST_PAD_LINK_WRONG_DIRECTION:
      return "WRONG_DIRECTION";
    case GST_PAD_LINK_NOFORMAT:
      return "NOFORMAT";
    case GST_PAD_LINK_NOSCHED:
      return "NOSCHED";
    case GST_PAD_LINK_REFUSED:
      return "REFUSED";
  }
  return std::to_string(static_cast<int>(result));
}

// ['a', 'b']
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += q_name(n);
  }
  return out + "]";
}

// Adds `element` to `pipeline` (which takes its own reference) and brings it to the pipeline's state.
bool add_running(GstElement* pipeline, GstElement* element) {
  if (gst_bin_add(GST_BIN(pipeline), element) == FALSE) return false;
  gst_element_sync_state_with_parent(element);
  return true;
}

// A stream that was to be written and could not be wired ends the run with an error on the pipeline's bus:
// a muxer left with a pad that never gets data writes a track without samples, which nothing can play.
void fail_run(const orva_core::LoggerPtr& logger, GstElement* pipeline, const std::string& what) {
  logger->error("%s", what);
  const orva_core::GErrorPtr error(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_PAD, what.c_str()));
  gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error.get(), nullptr));
}

// The most a sound encoder's priming starts a Matroska file's pictures after its sound: ffmpeg counts the file from
// the sound's first sample, which the encoder's priming puts before the first picture (5 ms of AC-3, 10 ms of MP2
// as ffmpeg writes them). Pictures that start later are late in their own right (a camera's, 2 s into the sound).
constexpr double kMostSoundPriming = 0.1;

GstPadProbeReturn drop_data(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_DROP;
}

// Copied sound whose demuxer gives its packets no length: matroskademux times each block of AAC, MP3, MP2 or AC-3
// and gives it none, and the MP4 muxer, which gives each sample the time to the next, then gives the last one
// none: a clip's sound ended a packet short of its window (21 to 32 ms). A packet without a length lasts as long
// as the least step between the packets before it (the gap before sound that resumes is no packet's length).
// Opus states each packet's length in its table of contents, which the muxer's own probe reads (opus_priming).
// A frame that starts more than half its length before the one before it ends is dropped: two recordings joined
// with `cat` each keep their sound with their own pictures, and the first's last frame runs on past its pictures
// into the second's first (an AC-3 frame of 35 ms by 31 ms). A muxer that times each sample by the next one's start
// writes both whole, and every sample after them then plays that much late: a clip across the join held 2.04 s of
// sound for 2 s. What is dropped lies under the frame kept before it.
struct CopiedSound {
  GstClockTime last = GST_CLOCK_TIME_NONE;
  GstClockTime step = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;  // where the last frame handed on ends
  bool opus = false;
};

// The rate of AAC-LC whose configuration (`config`, an AudioSpecificConfig) says in so many words that it holds no
// SBR: the sync extension after its own fields names SBR with its flag of presence unset, as ffmpeg writes AAC in
// Matroska. matroskademux reads the extension's type alone and states twice the rate (96 kHz for 48 kHz), which the
// MP4 muxer writes into the track: ffmpeg then skipped twice the clip's lead-in (the part of its first packet before
// the window), its beep 20 ms early. None for any other configuration, which the caps' rate is left to state.
std::optional<int> rate_without_sbr(std::span<const std::uint8_t> config) {
  std::size_t bit = 0;
  const auto read = [&](unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
      v = (v << 1U) | ((config[bit / 8] >> (7U - bit % 8)) & 1U);
    }
    return v;
  };
  // Object type 2 (5 bits), a rate of the table (4 bits), channels as a layout (4 bits), GASpecificConfig's three
  // flags (3 bits), then the sync word (11 bits), SBR's object type (5 bits) and its flag of presence: 5 bytes.
  if (config.size() < 5) return std::nullopt;
  constexpr std::array<int, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
  const unsigned type = read(5);
  const unsigned index = read(4);
  const unsigned channels = read(4);
  if (type != 2 || index >= kRates.size() || channels == 0) return std::nullopt;
  if (read(2) != 0) return std::nullopt;  // a frame length of 960, or a core coder
  (void)read(1);                          // the extension flag (no extension fields for AAC-LC)
  if (config.size() * 8 - bit < 17 || read(11) != 0x2B7 || read(5) != 5 || read(1) != 0) return std::nullopt;
  return kRates[index];
}

GstPadProbeReturn on_copied_sound(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& sound = context_of<CopiedSound>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) sound.last = GST_CLOCK_TIME_NONE;
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP || GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      sound.end = GST_CLOCK_TIME_NONE;
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = caps != nullptr && gst_caps_get_size(caps) == 1 ? gst_caps_get_structure(caps, 0) : nullptr;
    sound.opus = s != nullptr && gst_structure_has_name(s, "audio/x-opus");
    int mpeg = 0;
    int rate = 0;
    const GValue* config = s != nullptr ? gst_structure_get_value(s, "codec_data") : nullptr;
    if (s == nullptr || !gst_structure_has_name(s, "audio/mpeg") || !gst_structure_get_int(s, "mpegversion", &mpeg) ||
        mpeg != 4 || !gst_structure_get_int(s, "rate", &rate) || config == nullptr || !GST_VALUE_HOLDS_BUFFER(config)) {
      return GST_PAD_PROBE_OK;
    }
    GstMapInfo map;
    GstBuffer* bytes = gst_value_get_buffer(config);
    if (bytes == nullptr || gst_buffer_map(bytes, &map, GST_MAP_READ) == FALSE) return GST_PAD_PROBE_OK;
    const std::optional<int> stated = rate_without_sbr({map.data, map.size});
    gst_buffer_unmap(bytes, &map);
    if (!stated || *stated == rate) return GST_PAD_PROBE_OK;
    GstCaps* fixed = gst_caps_copy(caps);
    gst_caps_set_simple(fixed, "rate", G_TYPE_INT, *stated, nullptr);
    gst_callbacks::replace_probe_event(info, gst_event_new_caps(fixed));
    gst_caps_unref(fixed);
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
  const auto length = [&] { return GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : sound.step; };
  if (GST_CLOCK_TIME_IS_VALID(length()) && GST_CLOCK_TIME_IS_VALID(sound.end) && pts + length() / 2 < sound.end) {
    return GST_PAD_PROBE_DROP;
  }
  if (GST_CLOCK_TIME_IS_VALID(sound.last) && pts > sound.last &&
      (!GST_CLOCK_TIME_IS_VALID(sound.step) || pts - sound.last < sound.step)) {
    sound.step = pts - sound.last;
  }
  sound.last = pts;
  if (GST_CLOCK_TIME_IS_VALID(length())) sound.end = pts + length();
  if (sound.opus || GST_BUFFER_DURATION_IS_VALID(buffer) || !GST_CLOCK_TIME_IS_VALID(sound.step)) {
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_DURATION(buffer) = sound.step;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

// ---- the channels an encoder gets ----

// 5.1: what sound of more channels is mixed down to for an encoder that takes no more (avenc_aac).
constexpr int kSurroundChannels = 6;

// The channel count of raw audio `caps`, or 0.
int channels_of(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return 0;
  int channels = 0;
  return gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels) != FALSE ? channels : 0;
}

// The most channels sound of `source` channels keeps in an encoder that takes `takes(n)`: all of them, else
// a 5.1 down-mix of more (7.1 into an encoder of up to six), else a stereo one; 0 where it takes none of these.
template <class Takes>
int channels_kept(int source, Takes takes) {
  if (source > 0 && takes(source)) return source;
  if (source > kSurroundChannels && takes(kSurroundChannels)) return kSurroundChannels;
  if (source > 2 && takes(2)) return 2;
  return 0;
}

// Where no channel count is forced, a capsfilter that gives the encoder the channels channels_kept gives
// the sound on `pad`; none where it takes none of these. Left to itself audioconvert settles on the first
// count an encoder lists, which is mono for LAME and voaacenc, and mixes 5.1 sound down to mono.
template <class Takes>
OwnedElement channel_keeper(GstPad* pad, Takes takes) {
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  const int kept = channels_kept(channels_of(caps.get()), takes);
  if (kept == 0) return {};
  OwnedElement filter = make_element("capsfilter", nullptr);
  if (!filter) return {};
  const GstCapsPtr fixed(gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, kept, nullptr));
  g_object_set(filter.get(), "caps", fixed.get(), nullptr);
  return filter;
}

// ---- the samples an encoder takes ----

GstPadProbeReturn on_counted_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& samples = context_of<std::atomic<std::uint64_t>>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) samples.store(0);
    return GST_PAD_PROBE_OK;
  }
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstAudioInfo audio;
  if (!caps || gst_audio_info_from_caps(&audio, caps.get()) == FALSE || GST_AUDIO_INFO_BPF(&audio) <= 0) {
    return GST_PAD_PROBE_OK;
  }
  samples.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) /
                    static_cast<std::uint64_t>(GST_AUDIO_INFO_BPF(&audio)));
  return GST_PAD_PROBE_OK;
}

// Counts into the run's state what the extract branch's encoder ("a_enc") takes, once per run; a run
// whose encoder is not found counts nothing and says so (`counting_encoded` stays false).
void count_encoder_input(GstElement* pipeline, TranscodeRunState& state) {
  const auto encoder = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "a_enc"));
  if (!encoder) return;
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(encoder.get(), "sink"));
  if (!sink || state.counting_encoded.exchange(true)) return;
  gst_pad_add_probe(
      sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      on_counted_input, share(state.encoded_samples), gst_callbacks::release_data<std::atomic<std::uint64_t>>);
}

// ---- an encoder that drops the end of the sound ----

// voaacenc encodes whole frames of 1024 samples and drops what is left at the end of the sound: up to 128 ms
// of 8 kHz sound. Silence fills the last frame up, as ffmpeg's AAC encoder pads its own. Nor does voaacenc or
// LAME give out the samples its priming holds back (the last 33 ms, and 7 ms, of the sound): where the muxer
// declares the priming and the sound's length (sound_priming.hpp), that much more silence follows the sound,
// and the file's edit list ends it where the sound ends.
constexpr guint64 kAacFrameSamples = 1024;

struct FrameFill {
  std::atomic<guint64> samples{0};
  std::atomic<GstClockTime> end{GST_CLOCK_TIME_NONE};
  // The window the segment asks for (a clip's), where it has an end.
  std::atomic<GstClockTime> window_start{GST_CLOCK_TIME_NONE};
  std::atomic<GstClockTime> window_stop{GST_CLOCK_TIME_NONE};
};

// Whether `encoder` writes into a muxer that declares its priming and the sound's length.
bool feeds_declaring_muxer(GstElement* encoder) {
  const auto src = GstPadRef::adopt(gst_element_get_static_pad(encoder, "src"));
  const auto peer = src ? GstPadRef::adopt(gst_pad_get_peer(src.get())) : GstPadRef{};
  const auto mux =
      peer ? orva_core::GstElementRef::adopt(gst_pad_get_parent_element(peer.get())) : orva_core::GstElementRef{};
  const std::string_view factory = mux ? gst_callbacks::factory_name(mux.get()) : std::string_view{};
  return factory == "mp4mux" || factory == "qtmux";
}

// The silence `encoder` is given after the `taken` samples of the sound, at its end.
guint64 silence_after(GstElement* encoder, guint64 taken) {
  const guint64 held_back = feeds_declaring_muxer(encoder) ? encoder_priming(encoder).value_or(0) : 0;
  if (gst_callbacks::factory_name(encoder) != "voaacenc") return held_back;
  const guint64 wanted = taken + held_back;
  return (wanted + kAacFrameSamples - 1) / kAacFrameSamples * kAacFrameSamples - taken;
}

GstPadProbeReturn on_encoder_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& fill = context_of<FrameFill>(data);
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstAudioInfo audio;
  if (!caps || gst_audio_info_from_caps(&audio, caps.get()) == FALSE || GST_AUDIO_INFO_BPF(&audio) <= 0) {
    return GST_PAD_PROBE_OK;
  }
  const auto frame_bytes = static_cast<guint64>(GST_AUDIO_INFO_BPF(&audio));
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    fill.samples.fetch_add(gst_buffer_get_size(buffer) / frame_bytes);
    if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)) {
      fill.end.store(GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
    }
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    fill.samples.store(0);
    fill.end.store(GST_CLOCK_TIME_NONE);
    fill.window_start.store(GST_CLOCK_TIME_NONE);
    fill.window_stop.store(GST_CLOCK_TIME_NONE);
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
    // The decoder has already cut the sound to the segment; the encoder would cut the silence after it.
    const GstSegment* given = nullptr;
    gst_event_parse_segment(event, &given);
    if (given->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(given->stop)) return GST_PAD_PROBE_OK;
    fill.window_start.store(given->start);
    fill.window_stop.store(given->stop);
    GstSegment open;
    gst_segment_copy_into(given, &open);
    open.stop = GST_CLOCK_TIME_NONE;
    gst_callbacks::replace_probe_event(info, gst_event_new_segment(&open));
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  if (fill.samples.load() == 0) {
    // A window that holds none of the sound (before a stream that starts late, past one that ends early) keeps
    // its sound track, silent for the window, as a copied track keeps it as an empty edit.
    const GstClockTime start = fill.window_start.load();
    const GstClockTime stop = fill.window_stop.load();
    if (!GST_CLOCK_TIME_IS_VALID(start) || !GST_CLOCK_TIME_IS_VALID(stop) || stop <= start) return GST_PAD_PROBE_OK;
    const guint64 window = gst_util_uint64_scale_round(stop - start, static_cast<guint64>(audio.rate), GST_SECOND);
    GstBuffer* whole = window > 0 ? silence_of(audio, window, start) : nullptr;
    if (whole == nullptr) return GST_PAD_PROBE_OK;
    (void)gst_pad_chain(pad, whole);  // counted as it passes this probe
    if (fill.samples.load() == 0) return GST_PAD_PROBE_OK;
  }
  GstElement* encoder = GST_PAD_PARENT(pad);
  const guint64 missing = silence_after(encoder, fill.samples.load());
  if (missing == 0) return GST_PAD_PROBE_OK;
  const GstClockTime end = fill.end.load();
  GstBuffer* silence = silence_of(audio, missing, end);
  if (silence == nullptr) return GST_PAD_PROBE_OK;
  fill.samples.fetch_add(missing);
  count_padding(encoder, missing);
  (void)gst_pad_chain(pad, silence);  // before the end of stream, on the thread that brings it
  return GST_PAD_PROBE_OK;
}

void fill_last_frame(GstElement* encoder) {
  const std::string_view factory = gst_callbacks::factory_name(encoder);
  if (factory != "voaacenc" && factory != "lamemp3enc") return;
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(encoder, "sink"));
  if (!sink) return;
  gst_pad_add_probe(sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    on_encoder_input, share(std::make_shared<FrameFill>()), gst_callbacks::release_data<FrameFill>);
}

// ---- the channel layout of a WAV file ----

// wavenc writes WAVE_FORMAT_EXTENSIBLE for more than two channels but leaves its channel mask 0, which
// players and ffprobe read as an unknown layout. The positions of the sound it is given are written there,
// as ffmpeg writes them (5.1: 0x3f, 7.1: 0x63f). WAVE's speaker bit of each GStreamer position (-1: none);
// the samples stay in GStreamer's order, which is WAVE's where the bits rise with the positions.
constexpr std::array<int, 21> kWaveSpeakerBit{0,  1,  2,  3,  4,  5,  6,  7,  8,  -1, 9,
                                              10, 12, 14, 13, 11, 15, 17, -1, -1, 16};

// The WAVE channel mask of raw audio `caps`, or 0 where its positions have none or another order.
std::uint32_t wave_channel_mask(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return 0;
  guint64 positions = 0;
  if (gst_structure_get(gst_caps_get_structure(caps, 0), "channel-mask", GST_TYPE_BITMASK, &positions, nullptr) ==
      FALSE) {
    return 0;
  }
  std::uint32_t mask = 0;
  int last = -1;
  for (std::size_t position = 0; position < 64; ++position) {
    if ((positions & (guint64{1} << position)) == 0) continue;
    if (position >= kWaveSpeakerBit.size() || kWaveSpeakerBit[position] <= last) return 0;
    last = kWaveSpeakerBit[position];
    mask |= std::uint32_t{1} << static_cast<unsigned>(last);
  }
  return mask;
}

// wavenc's output (`data`: wavenc, which holds the pad): its header, written first and again at the end.
GstPadProbeReturn on_wave_header(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  constexpr std::size_t kRiffHead = 12;  // "RIFF" (or "RF64"), its size, "WAVE"
  std::array<std::uint8_t, kRiffHead> head{};
  if (gst_buffer_extract(buffer, 0, head.data(), head.size()) != head.size() ||
      std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return GST_PAD_PROBE_OK;
  }
  // The "fmt " chunk among the header's chunks ("ds64" comes first in RF64).
  const gsize size = gst_buffer_get_size(buffer);
  gsize at = kRiffHead;
  std::array<std::uint8_t, 8> chunk{};
  while (at + chunk.size() <= size && gst_buffer_extract(buffer, at, chunk.data(), chunk.size()) == chunk.size() &&
         std::memcmp(chunk.data(), "fmt ", 4) != 0) {
    const gsize length = chunk[4] | (gsize{chunk[5]} << 8U) | (gsize{chunk[6]} << 16U) | (gsize{chunk[7]} << 24U);
    at += chunk.size() + length + (length & 1U);
  }
  // WAVE_FORMAT_EXTENSIBLE holds its channel mask 20 bytes into its format data.
  constexpr gsize kMaskAt = 20;
  std::array<std::uint8_t, kMaskAt + 4> format{};
  const gsize start = at + chunk.size();
  if (start + format.size() > size || gst_buffer_extract(buffer, start, format.data(), format.size()) != format.size() ||
      format[0] != 0xFE || format[1] != 0xFF || (format[20] | format[21] | format[22] | format[23]) != 0) {
    return GST_PAD_PROBE_OK;
  }
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(static_cast<GstElement*>(data), "sink"));
  const GstCapsPtr caps(sink ? gst_pad_get_current_caps(sink.get()) : nullptr);
  const std::uint32_t mask = wave_channel_mask(caps.get());
  if (mask == 0) return GST_PAD_PROBE_OK;
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8U),
                                          static_cast<std::uint8_t>(mask >> 16U), static_cast<std::uint8_t>(mask >> 24U)};
  buffer = gst_buffer_make_writable(buffer);
  gst_buffer_fill(buffer, start + kMaskAt, bytes.data(), bytes.size());
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void write_wave_channel_mask(GstElement* encoder) {
  if (gst_callbacks::factory_name(encoder) != "wavenc") return;
  const auto src = GstPadRef::adopt(gst_element_get_static_pad(encoder, "src"));
  if (!src) return;
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_wave_header, encoder, nullptr);
}

// ---- decodebin's queue when only the sound is kept ----

constexpr guint kExposedQueueBytes = 1U << 20U;
constexpr guint64 kExposedQueueTime = GST_SECOND / 2;

void bound_queues(GstElement* decodebin, gpointer /*data*/) {
  g_object_set(decodebin, "max-size-bytes", kExposedQueueBytes, "max-size-time", kExposedQueueTime, nullptr);
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(decodebin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (gst_callbacks::factory_name(element) == "multiqueue") {
      g_object_set(element, "max-size-bytes", kExposedQueueBytes, "max-size-time", kExposedQueueTime, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(children);
}

// Audio alone: the discarded video runs ahead of the encoder in decodebin's queue, which then holds more of
// it the longer the file is. Small limits keep it flat once decodebin has exposed its streams; they are
// hard limits, so the video's sink drops what reaches it and never waits (see _link_pad_to_fakesink).
// Before that decodebin keeps its own, larger ones: it exposes no stream until each has its format, which
// a sound decoder learns from its first data, and video read before the sound (the pictures from the key
// picture before an edit list's start, a late sound track) would fill small limits first and stall the run.
void bound_queues_once_exposed(GstElement* decodebin) {
  g_signal_connect(decodebin, "no-more-pads", G_CALLBACK(bound_queues), nullptr);
}

// ---- pad discovery ----

struct DiscoveryContext {
  orva_core::LoggerPtr logger;
  PadHandler handler;
};

struct CapsWatch {
  std::shared_ptr<DiscoveryContext> discovery;
  std::atomic<bool> handled{false};
};

void on_caps_notify(GstPad* pad, GParamSpec* /*spec*/, gpointer data) {
  auto& watch = context_of<CapsWatch>(data);
  guarded(watch.discovery->logger, "caps notification", [&] {
    if (watch.handled.load() || gst_pad_is_linked(pad) != FALSE) return;
    const GstCapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps) return;
    if (watch.handled.exchange(true)) return;  // one-shot across concurrent notifications
    watch.discovery->handler(pad);
  });
}

// Hands `pad` to the discovery's handler now when its caps are known, else once at the first caps
// notification that finds it still unlinked.
void handle_when_caps_known(const std::shared_ptr<DiscoveryContext>& discovery, GstPad* pad) {
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (caps) {
    discovery->handler(pad);
    return;
  }
  auto watch = std::make_shared<CapsWatch>();
  watch->discovery = discovery;
  g_signal_connect_data(pad, "notify::caps", G_CALLBACK(on_caps_notify), share(std::move(watch)), release<CapsWatch>,
                        static_cast<GConnectFlags>(0));
}

void on_discovered_pad(GstElement* /*decodebin*/, GstPad* pad, gpointer data) {
  const auto& discovery = *static_cast<std::shared_ptr<DiscoveryContext>*>(data);
  guarded(discovery->logger, "pad-added", [&] { handle_when_caps_known(discovery, pad); });
}

// ---- the recipe's decodebin handlers ----

// False (stop autoplugging) for audio caps in "passthrough" mode.
bool autoplug_predicate(GstCaps* caps, std::string_view audio_mode) {
  if (audio_mode != "passthrough") return true;
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return true;
  return !starts_with(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
}

// True when some sink template of `mux` takes `caps` as they are: every field the template asks for is given
// and fits. Caps that leave one out (MP3 without its layer, 96 kHz AAC without its rate, as qtdemux reads them
// from MP4) would be refused when they reach the muxer; decodebin goes on to its parser, which fills them in,
// or else to a decoder, and the sound is encoded anew.
bool muxer_accepts(GstElement* mux, GstCaps* caps) {
  for (const GList* t = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(mux)); t != nullptr;
       t = t->next) {
    auto* templ = static_cast<GstPadTemplate*>(t->data);
    if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SINK) continue;
    const GstCapsPtr accepted(gst_pad_template_get_caps(templ));
    if (gst_caps_is_subset(caps, accepted.get()) != FALSE) return true;
  }
  return false;
}

// The muxer of the pipeline that holds `element` (the first element whose class names "Muxer"), or none for
// an element outside a pipeline or a pipeline without one.
orva_core::GstElementRef muxer_beside(GstElement* element) {
  if (element == nullptr) return {};
  auto top = orva_core::GstObjectRef<>::retain(GST_OBJECT(element));
  while (GstObject* parent = gst_object_get_parent(top.get())) top = orva_core::GstObjectRef<>::adopt(parent);
  if (!GST_IS_BIN(top.get())) return {};
  orva_core::GstElementRef found;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(top.get()));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* candidate = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(candidate);
    const char* klass =
        factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (klass != nullptr && std::string_view(klass).find("Muxer") != std::string_view::npos) {
      found = orva_core::GstElementRef::retain(candidate);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

struct AutoplugContext {
  orva_core::LoggerPtr logger;
  std::string audio_mode;
  bool drop_video = false;
  GstElement* mux = nullptr;       // owned by the pipeline
  GstElement* pipeline = nullptr;  // the run's pipeline, alive while its decodebin signals
};

gboolean on_recipe_autoplug(GstElement* /*decodebin*/, GstPad* /*pad*/, GstCaps* caps, gpointer data) {
  const auto& ctx = context_of<AutoplugContext>(data);
  gboolean answer = TRUE;
  guarded(ctx.logger, "autoplug-continue", [&] {
    if (gst_caps_get_size(caps) == 0) return;
    // Dropped video need not be decoded: stop at an elementary video stream (never at a container).
    if (ctx.drop_video && gst_callbacks::is_elementary_video(caps)) {
      answer = FALSE;
      return;
    }
    // Dropped audio need not be decoded: stop at an elementary audio stream (never at a container).
    if (ctx.audio_mode == "drop" && gst_callbacks::is_elementary_audio(caps)) {
      answer = FALSE;
      return;
    }
    // Audio stays encoded only where the output muxer takes it as it is; other audio is decoded. So is sound
    // with holes, filled with silence where it is encoded anew.
    if (!autoplug_predicate(caps, ctx.audio_mode)) {
      answer = ctx.mux != nullptr && muxer_accepts(ctx.mux, caps) && !StreamOrigin::sound_has_holes(ctx.pipeline)
                   ? FALSE
                   : TRUE;
    }
  });
  return answer;
}

struct RunContext {
  orva_core::LoggerPtr logger;
  TranscodeRunStatePtr state;
  GstElement* pipeline = nullptr;  // the run's pipeline, alive while its decodebin signals
  bool end_without_audio = false;  // audio-only extraction: end the run when decodebin exposed no audio
  bool end_without_video = false;  // a video output: end the run when decodebin exposed no video
};

// True when every source pad of `decodebin` has its caps and none is a picture stream.
bool exposed_no_video(GstElement* decodebin) {
  bool video = false;
  bool complete = true;
  GstIterator* pads = gst_element_iterate_src_pads(decodebin);
  GValue item = G_VALUE_INIT;
  while (!video && complete && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    const GstCapsPtr caps(gst_pad_get_current_caps(GST_PAD(g_value_get_object(&item))));
    if (!caps || gst_caps_is_any(caps.get()) != FALSE || gst_caps_is_empty(caps.get()) != FALSE) {
      complete = false;
    } else {
      video = gst_callbacks::is_picture_stream(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  return complete && !video;
}

void on_unknown_type(GstElement* /*decodebin*/, GstPad* /*pad*/, GstCaps* caps, gpointer data) {
  auto& ctx = context_of<RunContext>(data);
  guarded(ctx.logger, "unknown-type", [&] {
    if (starts_with(caps_text(caps), "audio/")) ctx.state->audio_seen.store(true);
  });
}

void on_no_more_pads(GstElement* decodebin, gpointer data) {
  auto& ctx = context_of<RunContext>(data);
  guarded(ctx.logger, "no-more-pads", [&] {
    if (ctx.end_without_video && exposed_no_video(decodebin)) {
      // The video branch would wait for pictures that never come; the caller reports the missing track.
      ctx.state->video_missing.store(true);
      gst_element_post_message(ctx.pipeline, gst_message_new_eos(GST_OBJECT(ctx.pipeline)));
      return;
    }
    if (!ctx.end_without_audio || ctx.state->audio_linked.linked() || ctx.state->audio_linked.claimed()) return;
    // Nothing will ever feed the output: without this end of stream the run would wait for its time limit.
    ctx.logger->debug("No audio stream was linked; ending the run.");
    gst_element_post_message(ctx.pipeline, gst_message_new_eos(GST_OBJECT(ctx.pipeline)));
  });
}

// ---- the sound track a player plays ----

// Whether the stream on `pad` is marked as one a player picks: a demuxer sets GST_STREAM_FLAG_SELECT on the
// stream-start event of a track its file marks as default (Matroska's FlagDefault).
bool marked_default(GstPad* pad) {
  GstEvent* start = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0);
  if (start == nullptr) return false;
  GstStreamFlags flags = GST_STREAM_FLAG_NONE;
  gst_event_parse_stream_flags(start, &flags);
  gst_event_unref(start);
  return (flags & GST_STREAM_FLAG_SELECT) != 0;
}

// Whether some demuxer inside `decodebin` has a sound track marked default.
bool has_default_sound_track(GstElement* decodebin) {
  bool found = false;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(decodebin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (gst_callbacks::is_demuxer(element)) {
      GstIterator* pads = gst_element_iterate_src_pads(element);
      GValue pad_item = G_VALUE_INIT;
      while (!found && gst_iterator_next(pads, &pad_item) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&pad_item));
        const GstCapsPtr caps(gst_pad_get_current_caps(pad));
        found = caps && starts_with(caps_text(caps.get()), "audio/") && marked_default(pad);
        g_value_reset(&pad_item);
      }
      g_value_unset(&pad_item);
      gst_iterator_free(pads);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

// True when the sound on decodebin's `pad` is not the track a player plays: the file marks another one as
// default and not this one (a screen recording whose first track, the microphone, is not the default).
// Where no sound track is marked, or every one is, the first is played.
bool passed_over_for_default(GstPad* pad) {
  if (marked_default(pad)) return false;
  const auto decodebin = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  return decodebin && GST_IS_BIN(decodebin.get()) && has_default_sound_track(decodebin.get());
}

// ---- the video head ----

enum class VideoLink { linked, taken, failed };

// Links a decoded raw video pad into the video head's sink pad: `taken` when another video stream has it,
// `failed` (logged as an error) when the link is refused. The link itself finds out whether the head is free
// (under both pads' locks): a look before it could be overtaken by another streaming thread's link.
VideoLink link_to_video_head(const orva_core::LoggerPtr& logger, GstPad* pad, GstElement* v_head) {
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(v_head, "sink"));
  const GstPadLinkReturn result = sink ? gst_pad_link(pad, sink.get()) : GST_PAD_LINK_REFUSED;
  if (result == GST_PAD_LINK_WAS_LINKED && gst_pad_is_linked(pad) == FALSE) {
    logger->debug("Video pad already linked, skipping.");
    return VideoLink::taken;
  }
  if (result != GST_PAD_LINK_OK) {
    logger->error("Failed to link video pad %s to element %s sink pad (Gst.PadLinkReturn=%s).", q_name(name_of(pad)),
                  q_name(name_of(v_head)), link_result(result));
    return VideoLink::failed;
  }
  logger->debug("Video stream linked successfully.");
  return VideoLink::linked;
}

// Sets the video track's units on the muxer pad `encoder` feeds, where the muxer has them (the MP4 and QuickTime
// muxers; AVI counts frames and needs none): the finest that states `longest_seconds`, 90 kHz when unknown.
void use_fine_video_timescale(GstElement* encoder, std::optional<double> longest_seconds) {
  const auto src = GstPadRef::adopt(gst_element_get_static_pad(encoder, "src"));
  const auto peer = src ? GstPadRef::adopt(gst_pad_get_peer(src.get())) : GstPadRef();
  if (peer && g_object_class_find_property(G_OBJECT_GET_CLASS(peer.get()), "trak-timescale") != nullptr) {
    g_object_set(peer.get(), "trak-timescale",
                 longest_seconds ? video_timescale_for(*longest_seconds) : kVideoTimescale, nullptr);
  }
}

// More pictures a second than any camera records (phones' slow motion records 240): such a frame rate is the
// tick rate of a clock, not a rate of pictures. H.264 written with a 90 kHz time base (Android's muxer, tools that
// remux from MPEG-TS) states 90000 pictures a second in its sequence header, which the parser hands on when the
// container's caps give no rate (qtdemux gives none for a variable-rate track it reads to the movie's length).
constexpr int kMostPicturesPerSecond = 480;

// An encoder shares its bitrate out by its caps' frame rate: at 90000 pictures a second x264 gives each picture a
// few bytes and every picture comes out flat grey. A rate past any camera's reaches the encoder as unknown
// (0/1), which encoders take as a variable rate timed by the pictures' own times.
GstPadProbeReturn on_encoder_caps(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  gint n = 0;
  gint d = 0;
  if (caps == nullptr || gst_caps_get_size(caps) == 0 ||
      gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d) == FALSE || d <= 0 ||
      n / d <= kMostPicturesPerSecond) {
    return GST_PAD_PROBE_OK;
  }
  GstCaps* variable = gst_caps_copy(caps);
  gst_caps_set_simple(variable, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  gst_callbacks::replace_probe_event(info, gst_event_new_caps(variable));
  gst_caps_unref(variable);
  return GST_PAD_PROBE_OK;
}

void keep_tick_rates_from_encoder(GstElement* encoder) {
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(encoder, "sink"));
  if (sink) gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_encoder_caps, nullptr, nullptr);
}

// x264's ceiling in kbit/s for pictures of `width` x `height` at `rate` pictures a second (0 when variable); for a
// clip, `clip`, fewer bits for each pixel past kManyPixelsPerSecond.
guint x264_ceiling_kbits(gint width, gint height, double rate, bool clip) {
  const double pixels = static_cast<double>(width) * height * std::max(rate, kCeilingLeastPicturesPerSecond);
  const double share = clip && pixels > kManyPixelsPerSecond
                           ? kManyPixelsPerSecond * std::pow(pixels / kManyPixelsPerSecond, kManyPixelsCeilingPower)
                           : pixels;
  const double bits = std::max(kCeilingLeastBits, kCeilingBitsPerPixel * share);
  return static_cast<guint>(std::clamp(std::ceil(bits / 1000.0), 1.0, 2048000.0));  // the element's range
}

// What the pictures' caps set before the encoder and the muxer take them: x264's ceiling, from the picture's size
// and rate, and the video track's units, from how long the output can last. That is the caller's bound (a clip's
// window) or the source's length as its demuxer states it; the track's spans are still checked after the run.
struct EncodedPictures {
  bool x264 = false;
  bool clip = false;                  // the source's rate kept: x264_ceiling_kbits's clip
  bool within_source = false;         // the ceiling also at most the source's coded pictures' rate (SourceRate)
  double stated_pixels_a_second = 0;  // as the source's headers state them (SourcePictures), 0 unsaid
  std::optional<double> longest_seconds;
};

// What the encoder's ceiling is made of, on the encoder's streaming thread: the picture's ceiling (from its caps)
// and the source's rate as measured so far (SourceRate's events); 0 for what has not come yet.
//
// Within the source's rate the clip keeps a budget: the source's rate over the clip's length. Each picture the
// encoder is given the ceiling that spends what is left of it over what is left of the clip, and one more second,
// the buffer x264 may still hold (full at the start: x264 opens it nine tenths full, at the ceiling of the caps,
// before any rate is measured, and a smaller ceiling keeps it full). So the pictures it took above the rate (the
// key picture) are taken from the later ones, and those below it leave them more. x264 encodes each picture as it
// is given (zero latency, one thread), so what it has written is known at the next one. With the source's rate
// less the buffer alone, a 3 s window of 1080p60 at 4 Mbit/s came out 4 % above it, and of 720p30 at 1 Mbit/s 9 %.
// The ceiling never goes below a quarter of the source's rate, where a budget spent early would starve the pictures.
constexpr double kLeastShareOfSource = 0.25;
constexpr double kCeilingStep = 0.02;  // a ceiling that moves by less is not set again

struct EncoderCeiling {
  EncodedPictures pictures;
  guint picture_kbits = 0;
  guint source_kbits = 0;
  bool many_pixels = false;                    // more pixels a second than kFewPixelsPerSecond
  std::optional<double> longest_seconds;       // of the output: its window, or the source's stated length if shorter
  GstClockTime first = GST_CLOCK_TIME_NONE;    // the first picture's time
  GstClockTime at = GST_CLOCK_TIME_NONE;       // the picture's given now
  std::atomic<std::uint64_t> written_bits{0};  // by the encoder (its output, pushed as it takes each picture)
  guint set_kbits = 0;

  void apply(GstElement* encoder) {
    if (picture_kbits == 0) return;
    const guint kbits = ceiling();
    if (kbits == set_kbits) return;
    if (set_kbits != 0 && kbits != picture_kbits &&
        std::abs(static_cast<double>(kbits) - set_kbits) < kCeilingStep * set_kbits) {
      return;
    }
    set_kbits = kbits;
    g_object_set(encoder, "bitrate", kbits, nullptr);
  }
  [[nodiscard]] guint ceiling() const {
    if (source_kbits == 0 || !many_pixels) return picture_kbits;
    const double rate = static_cast<double>(source_kbits) * 1000.0;
    double bits = rate;
    if (longest_seconds && *longest_seconds > 0) {
      const double seconds = *longest_seconds;
      const double elapsed = GST_CLOCK_TIME_IS_VALID(first) && GST_CLOCK_TIME_IS_VALID(at) && at > first
                                 ? static_cast<double>(at - first) / GST_SECOND
                                 : 0.0;
      const double buffer = static_cast<double>(kCeilingBufferMilliseconds) / 1000.0;
      const double left = rate * seconds - static_cast<double>(written_bits.load());
      bits = std::max(left / (std::max(seconds - elapsed, 0.0) + buffer), kLeastShareOfSource * rate);
    }
    return std::clamp(static_cast<guint>(std::floor(bits / 1000.0)), 1U, picture_kbits);
  }
};

// A clip takes no more bits a second than its source's coded pictures: under the picture's ceiling alone, 10 s of
// 2160p60 at 15 Mbit/s came out at more than its source (the ceiling there is 25.7 Mbit/s). The rate is measured,
// not read from a header (a stated bitrate or length is a claim): each picture decoder's input is counted, its
// bytes over the span of its pictures' times, from the key picture the decoder starts at, so the window's own key
// picture is counted too. That first key picture is shared out over at least two seconds: over the pictures' span
// alone it made most of the first rate and the clip took more than its source (a window from 1 s of 720p30 at
// 1 Mbit/s with its key picture at 0: 9 % more), and all of them over two seconds held a 40 Mbit/s source's clip
// well below its ceiling for its first second (24.0 Mbit/s where it had 27.2). The rate is
// sent down with the decoded pictures, as an event before the picture it was measured at, and the encoder is
// given it as that picture reaches it: the encoder's ceiling changes at the same picture on every run, whatever
// the threads (the decoder pushes from its input's thread). It is sent again when it moves by a twentieth.
constexpr const char* kSourceRateEvent = "orva-source-rate";
constexpr GstClockTime kKeyPictureSpan = 2 * GST_SECOND;
constexpr double kSourceRateStep = 0.05;

struct SourceRate {
  // A coded picture read but not counted yet: it is counted once a picture shown at or after its time comes out of
  // the decoder, so that what is counted at a picture is the same whatever the decoder holds back (its threads
  // follow the machine's load, and so does how many pictures it is given before it gives one).
  struct Coded {
    GstClockTime start = 0;
    GstClockTime end = 0;
    std::uint64_t bytes = 0;
  };
  std::mutex mutex;             // the decoder's input and output threads
  std::uint64_t key_bytes = 0;  // the first picture's (the key picture the decoder starts at)
  std::uint64_t bytes = 0;      // the others'
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GstClockTime last_end = GST_CLOCK_TIME_NONE;
  std::vector<Coded> waiting;  // in the order read; as many as the decoder holds back
  guint sent_kbits = 0;        // the output's

  void reset() {
    const std::scoped_lock lock(mutex);
    key_bytes = 0;
    bytes = 0;
    first = GST_CLOCK_TIME_NONE;
    last_end = GST_CLOCK_TIME_NONE;
    waiting.clear();
    sent_kbits = 0;
  }
  void count(GstBuffer* buffer) {
    const GstClockTime start = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(start)) return;
    const GstClockTime end = start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
    const std::scoped_lock lock(mutex);
    if (key_bytes == 0 && !GST_CLOCK_TIME_IS_VALID(first)) {
      add(start, end, gst_buffer_get_size(buffer));
    } else {
      waiting.push_back({start, end, gst_buffer_get_size(buffer)});
    }
  }
  // The kbit/s to send as the decoder gives the picture shown at `shown`, or 0 when it has not moved: the pictures
  // after the first over their span, and the first over at least kKeyPictureSpan, of those read that start by then.
  guint to_send(GstClockTime shown) {
    const std::scoped_lock lock(mutex);
    std::erase_if(waiting, [&](const Coded& coded) {
      if (GST_CLOCK_TIME_IS_VALID(shown) && coded.start > shown) return false;
      add(coded.start, coded.end, coded.bytes);
      return true;
    });
    if (key_bytes == 0 || last_end <= first) return 0;
    const double span = static_cast<double>(last_end - first) / GST_SECOND;
    const double key_span = std::max(span, static_cast<double>(kKeyPictureSpan) / GST_SECOND);
    const double kbits =
        std::ceil((static_cast<double>(bytes) / span + static_cast<double>(key_bytes) / key_span) * 8.0 / 1000.0);
    const auto rate = static_cast<guint>(std::clamp(kbits, 1.0, 2048000.0));  // the element's range
    if (sent_kbits != 0 && std::abs(static_cast<double>(rate) - sent_kbits) < kSourceRateStep * sent_kbits) return 0;
    sent_kbits = rate;
    return rate;
  }

 private:
  void add(GstClockTime start, GstClockTime end, std::uint64_t size) {
    (GST_CLOCK_TIME_IS_VALID(first) ? bytes : key_bytes) += size;
    first = GST_CLOCK_TIME_IS_VALID(first) ? std::min(first, start) : start;
    last_end = GST_CLOCK_TIME_IS_VALID(last_end) ? std::max(last_end, end) : end;
  }
};

GstPadProbeReturn on_measured_input(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto& rate = context_of<SourceRate>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    rate.count(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
    rate.reset();
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_measured_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const guint kbits = context_of<SourceRate>(data).to_send(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  if (kbits != 0) {
    (void)gst_pad_push_event(
        pad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                  gst_structure_new(kSourceRateEvent, "kbits", G_TYPE_UINT, kbits, nullptr)));
  }
  return GST_PAD_PROBE_OK;
}

// "deep-element-added" of the pipeline: a picture decoder of decodebin, not started yet.
void on_measured_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer /*data*/) {
  guarded(nullptr, "deep-element-added", [&] {
    if (!gst_callbacks::decodes_pictures(element)) return;
    const auto sink = GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
    const auto src = GstPadRef::adopt(gst_element_get_static_pad(element, "src"));
    if (!sink || !src) return;
    auto rate = std::make_shared<SourceRate>();
    gst_pad_add_probe(sink.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      on_measured_input, share(rate), gst_callbacks::release_data<SourceRate>);
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_measured_output, share(std::move(rate)),
                      gst_callbacks::release_data<SourceRate>);
  });
}

GstPadProbeReturn on_encoded_caps(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& ceiling = context_of<EncoderCeiling>(data);
  const EncodedPictures& pictures = ceiling.pictures;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    if (!GST_CLOCK_TIME_IS_VALID(ceiling.first)) ceiling.first = GST_BUFFER_PTS(buffer);
    ceiling.at = GST_BUFFER_PTS(buffer);
    const auto encoder = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
    if (encoder) ceiling.apply(encoder.get());
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The clip starts over (the window's seek, after pictures the pipeline took before it): x264enc opens its encoder
  // again as it flushes, at the ceiling it is given now, which is the picture's again, as at its first opening, and
  // not whatever the pictures before the seek left; the source's rate comes again from the decoder.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    ceiling.first = GST_CLOCK_TIME_NONE;
    ceiling.at = GST_CLOCK_TIME_NONE;
    ceiling.written_bits.store(0);
    ceiling.source_kbits = 0;
    ceiling.set_kbits = 0;
    const auto encoder = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
    if (encoder) ceiling.apply(encoder.get());
    return GST_PAD_PROBE_OK;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, kSourceRateEvent)) {
    guint kbits = 0;
    if (pictures.within_source && gst_structure_get_uint(gst_event_get_structure(event), "kbits", &kbits) != FALSE &&
        kbits > 0) {
      const auto encoder = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
      ceiling.source_kbits = kbits;
      if (encoder) ceiling.apply(encoder.get());
    }
    return GST_PAD_PROBE_DROP;  // the encoder's own, no element's after it
  }
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  const auto encoder = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  if (!encoder) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (pictures.x264 && caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* shape = gst_caps_get_structure(caps, 0);
    gint width = 0;
    gint height = 0;
    gint n = 0;
    gint d = 0;
    const double rate =
        gst_structure_get_fraction(shape, "framerate", &n, &d) != FALSE && d > 0 ? static_cast<double>(n) / d : 0;
    if (gst_structure_get_int(shape, "width", &width) != FALSE &&
        gst_structure_get_int(shape, "height", &height) != FALSE && width > 0 && height > 0) {
      ceiling.picture_kbits = x264_ceiling_kbits(width, height, rate, pictures.clip);
      // As the pictures come, where the headers did not say (a transport stream's: 320x240 at 25 fps keeps the
      // picture's ceiling); at a variable rate, as the headers state it.
      ceiling.many_pixels = (rate > 0 ? static_cast<double>(width) * height * rate : pictures.stated_pixels_a_second) >
                            kFewPixelsPerSecond;
    }
  }
  std::optional<double> longest = pictures.longest_seconds;
  gint64 source = -1;
  if (gst_pad_peer_query_duration(pad, GST_FORMAT_TIME, &source) != FALSE && source > 0) {
    const double stated = static_cast<double>(source) / GST_SECOND;
    longest = longest ? std::min(*longest, stated) : stated;
  }
  ceiling.longest_seconds = longest;
  if (pictures.x264) ceiling.apply(encoder.get());
  use_fine_video_timescale(encoder.get(), longest);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_encoded_output(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  context_of<EncoderCeiling>(data).written_bits.fetch_add(8U * gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
  return GST_PAD_PROBE_OK;
}

void set_by_encoded_caps(GstElement* pipeline, GstElement* encoder, EncodedPictures pictures) {
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(encoder, "sink"));
  if (!sink) return;
  auto ceiling = std::make_shared<EncoderCeiling>();
  ceiling->pictures = pictures;
  auto watched = GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM;
  if (pictures.within_source) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_measured_element_added), nullptr);
    const auto src = GstPadRef::adopt(gst_element_get_static_pad(encoder, "src"));
    if (src) {
      gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_encoded_output, share(ceiling),
                        gst_callbacks::release_data<EncoderCeiling>);
      watched = static_cast<GstPadProbeType>(watched | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    }
  }
  gst_pad_add_probe(sink.get(), watched, on_encoded_caps, share(std::move(ceiling)),
                    gst_callbacks::release_data<EncoderCeiling>);
}

// How much of one stream the muxer lets wait at its pad for the others. The muxer writes in time order, so
// copied sound waits there for the pictures, which the decoder, the queue and the encoder hold back by several
// frames. Without a hold (an aggregator's default latency of 0) a pad takes one buffer: the sound's queue hands
// over one AAC frame, waits until the muxer takes it, and the muxer wakes for each one, two thread switches per
// 23 ms of sound. At 1 fps those switches cost more than the pictures (an hour of slides: 155,000 sound frames
// against 3,600 pictures). Held a few seconds deep, each side runs in bursts; what the file holds is unchanged,
// since the muxer still takes the earliest buffer once every stream has one.
constexpr guint64 kMuxerPadHold = 5 * GST_SECOND;

void let_streams_wait_at_muxer(GstElement* mux) {
  const GType aggregator = g_type_from_name("GstAggregator");
  if (aggregator == 0 || g_type_is_a(G_OBJECT_TYPE(mux), aggregator) == FALSE) return;  // avimux collects its own way
  g_object_set(mux, "latency", kMuxerPadHold, nullptr);
}

// ---- the pictures an encoder takes ----

// The picture format every player plays: 8-bit 4:2:0. An encoder that takes it is given it whatever the source
// holds (x264enc otherwise keeps the source's: High 10 from a 10-bit source, High 4:2:2 from ProRes 422 or a
// webcam's MJPEG, High 4:4:4 from 4:4:4), which browsers and many services do not play.
constexpr const char* kPlayedFormat = "video/x-raw,format=I420";

bool takes_played_format(GstElement* encoder) {
  GstElementFactory* factory = gst_element_get_factory(encoder);
  const GstCapsPtr played(gst_caps_from_string(kPlayedFormat));
  return factory != nullptr && played && gst_element_factory_can_sink_any_caps(factory, played.get()) != FALSE;
}

// 4:2:0 pictures have an even width and height (x264enc refuses 853x480, a browser tab's capture: "width not
// divisible by 2"). Each size the crop is given sets it to drop the last column or row of an odd one: the
// pixels keep their shape, and the picture its shape but for that one line.
GstPadProbeReturn on_crop_caps(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  int width = 0;
  int height = 0;
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* shape = gst_caps_get_structure(caps, 0);
  if (gst_structure_get_int(shape, "width", &width) == FALSE ||
      gst_structure_get_int(shape, "height", &height) == FALSE) {
    return GST_PAD_PROBE_OK;
  }
  const auto crop = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  if (crop) g_object_set(crop.get(), "right", width % 2, "bottom", height % 2, nullptr);
  return GST_PAD_PROBE_OK;
}

void crop_to_even_size(GstElement* videocrop) {
  const auto sink = GstPadRef::adopt(gst_element_get_static_pad(videocrop, "sink"));
  if (sink) gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_crop_caps, nullptr, nullptr);
}

Json transcode_context(const FileTranscodeOptions& opts) {
  const bool audio = opts.audio_mode == "extract" || opts.audio_mode == "reencode" || opts.audio_mode == "passthrough";
  const bool video = opts.video_mode == "encode";
  return Json{{"operation", "media_toolkit.process"},
              {"stage", "process"},
              {"modality", audio && video ? "mixed"
                           : audio        ? "audio"
                           : video        ? "video"
                                          : "unknown"},
              {"source_kind", "attachment"},
              {"backend", GST_BACKEND}};
}

}  // namespace

// ---- pad discovery ----

void BaseGstreamerProcessor::_connect_decodebin_pads(GstElement* decodebin, PadHandler handler) {
  auto discovery = std::make_shared<DiscoveryContext>();
  discovery->logger = logger_;
  discovery->handler = std::move(handler);
  g_signal_connect_data(decodebin, "pad-added", G_CALLBACK(on_discovered_pad), share(std::move(discovery)),
                        release<DiscoveryContext>, static_cast<GConnectFlags>(0));
}

// ---- video branch ----

GstElement* BaseGstreamerProcessor::_build_video_branch(GstElement* pipeline, GstElement* mux,
                                                        const std::string& input_path, std::int64_t timeout_seconds,
                                                        bool preserve_fps, std::optional<int> target_fps,
                                                        std::optional<SeekWindow> window, SourcePictures source) {
  std::vector<std::pair<OwnedElement, std::string>> chain;
  const bool new_rate = !preserve_fps && target_fps;
  // What the branch needs of the input's headers, read in one bounded read. An MP4 edit list, a Matroska file's
  // first video block or an FLV file's first picture tag may start the pictures after the sound (each file is one
  // format or another: at most one of the readers finds a lead); a transport stream's pictures start after its origin,
  // which its demuxer's streams give while it runs. The display matrix lays the pictures.
  struct InputPictures {
    bool transport_stream = false;
    PacketClock clock;  // packet_clock's
    bool flv = false;
    bool primed_matroska = false;  // Matroska or WebM whose pictures start after its sound by its priming
    double lead_seconds = 0;
    utils::detail::Orientation orientation = utils::detail::Orientation::identity;
  };
  const InputPictures input = read_input_headers(timeout_seconds, "video", [input_path, new_rate] {
    InputPictures read;
    if (new_rate) {
      read.transport_stream = is_transport_stream(input_path);
      if (read.transport_stream) read.clock = packet_clock(input_path);
      const utils::detail::FlvStart flv = utils::detail::read_flv_start(input_path);
      read.flv = flv.flv;
      const double matroska_lead = utils::detail::read_matroska_video_lead_seconds(input_path);
      read.primed_matroska = matroska_lead > 0 && matroska_lead < kMostSoundPriming;
      read.lead_seconds =
          std::max({utils::detail::read_video_lead_seconds(input_path), matroska_lead, flv.lead_seconds});
    }
    read.orientation = utils::detail::read_video_orientation(input_path);
    return read;
  });
  if (new_rate) {
    // The rate is set before pictures are queued or converted: the queue then holds only pictures the
    // encoder will take, so what it holds does not grow with the video (a 20-minute 640x360 video to 1 fps
    // filled it to its bound of 64 MB), and pictures that are dropped are never converted.
    chain.emplace_back(make_element("videorate", "v_rate"), "videorate");
    if (chain.back().first) {
      // An FLV file is counted from its earliest first time as a transport stream is: flvdemux starts its segment at
      // the first picture shown, after the sound's priming that ffmpeg's writer puts before it.
      std::shared_ptr<const StreamOrigin> origin;
      if (input.transport_stream || input.flv) {
        origin = StreamOrigin::attach(pipeline, logger_, /*from_zero=*/true, input.clock);
      }
      end_rate_with_its_source(chain.back().first.get(), *target_fps, input.lead_seconds, std::move(origin),
                               /*nearest_frame_end=*/input.transport_stream || input.flv || input.primed_matroska);
    }
    OwnedElement caps_filter = make_element("capsfilter", "v_caps");
    if (caps_filter) {
      const GstCapsPtr caps(gst_caps_from_string(fmt::format("video/x-raw,framerate={}/1", *target_fps).c_str()));
      g_object_set(caps_filter.get(), "caps", caps.get(), nullptr);
    }
    chain.emplace_back(std::move(caps_filter), "capsfilter");
  }
  chain.emplace_back(make_element("queue", "v_queue"), "queue");
  if (chain.back().first) {
    // Decoded pictures wait here while the encoder works on one of them. The default bound (10 MB, seven
    // 720p pictures) stops the decoder for most of every encode; bounded by bytes alone the decoder runs on.
    // At a reduced rate the decoder offers a picture only every few decodes, so a few suffice.
    g_object_set(chain.back().first.get(), "max-size-buffers", new_rate ? kNewRateQueuePictures : 0U, "max-size-time",
                 guint64{0}, "max-size-bytes", kVideoQueueBytes, nullptr);
  }
  chain.emplace_back(make_element("videoconvert", "v_conv"), "videoconvert");
  const std::string encoder = video_encoder_info_ ? video_encoder_info_->encoder : std::string("x264enc");
  OwnedElement enc = make_element(encoder, "v_enc");
  if (enc && takes_played_format(enc.get())) {
    OwnedElement played = make_element("capsfilter", "v_format");
    if (played) {
      const GstCapsPtr caps(gst_caps_from_string(kPlayedFormat));
      g_object_set(played.get(), "caps", caps.get(), nullptr);
    }
    chain.emplace_back(std::move(played), "capsfilter");
  }
  // Pictures are laid as the source's display matrix asks (a phone held upright, a mirrored camera): the
  // muxers write no orientation of their own, so the output shows them as the source does. Upright pictures
  // get no videoflip (needs_videoflip), which would copy each one: 1.4 MB a 720p picture on the encoder's thread,
  // 0.46 s of an hour's 1 fps sample.
  if (needs_videoflip(input.orientation)) {
    chain.emplace_back(make_element("videoflip", "v_flip"), "videoflip");
    if (chain.back().first) orient_as_shown(chain.back().first.get(), input.orientation);
  }
  // After the turn, which may swap the width and the height. An even picture passes untouched.
  chain.emplace_back(make_element("videocrop", "v_even"), "videocrop");
  if (chain.back().first) crop_to_even_size(chain.back().first.get());
  if (enc && encoder == "x264enc") {
    if (!new_rate && few_pixels_a_second(source)) {
      gst_util_set_object_arg(G_OBJECT(enc.get()), "speed-preset", kFewPixelsPreset);
      g_object_set(enc.get(), "bframes", 0U, "rc-lookahead", kFewPixelsLookahead, nullptr);
    } else if (!new_rate && many_pixels_a_second(source)) {
      gst_util_set_object_arg(G_OBJECT(enc.get()), "speed-preset", kManyPixelsPreset);
      gst_util_set_object_arg(G_OBJECT(enc.get()), "tune", "zerolatency");
    } else {
      gst_util_set_object_arg(G_OBJECT(enc.get()), "speed-preset", "ultrafast");
      gst_util_set_object_arg(G_OBJECT(enc.get()), "tune", "zerolatency");
    }
    // A constant rate factor under a ceiling that follows the picture (set as the pictures' caps come): a fixed
    // rate starves large pictures, and a constant quality alone spends on grain what a model never reads.
    gst_util_set_object_arg(G_OBJECT(enc.get()), "pass", "qual");
    g_object_set(enc.get(), "quantizer", kVideoRateFactor, "vbv-buf-capacity", kCeilingBufferMilliseconds, "threads",
                 kEncoderThreads, "key-int-max", kMostPicturesBetweenKeys, nullptr);
  }
  chain.emplace_back(std::move(enc), encoder);

  for (const auto& [element, factory] : chain) {
    if (!element) {
      throw std::runtime_error("Failed to create GStreamer element '" + factory +
                               "'. Please ensure GStreamer plugins are correctly installed.");
    }
    gst_bin_add(GST_BIN(pipeline), element.get());
  }
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i].first.get(), chain[i + 1].first.get());
  gst_element_link(chain.back().first.get(), mux);
  // A clip lasts no longer than its window.
  const std::optional<double> longest =
      window && window->second > window->first ? std::optional(window->second - window->first) : std::nullopt;
  use_fine_video_timescale(chain.back().first.get(), longest);
  keep_tick_rates_from_encoder(chain.back().first.get());
  // A clip of a small or slow source keeps the picture's ceiling alone: its window's key picture is most of its
  // bits, and the source's rate, which counts fewer of them a second, would starve it.
  set_by_encoded_caps(pipeline, chain.back().first.get(),
                      {.x264 = encoder == "x264enc",
                       .clip = !new_rate,
                       .within_source = encoder == "x264enc" && !new_rate && !few_pixels_a_second(source),
                       .stated_pixels_a_second = source.pixels * source.per_second,
                       .longest_seconds = longest});
  return chain.front().first.get();  // the pipeline holds it
}

// ---- audio branches ----

namespace {

// Fills each hole in the sound's times with silence from its first sample on (StreamOrigin::keeps_sound_holes);
// a run without the element fails as one without any other element of its branch.
OwnedElement sound_hole_filler() {
  OwnedElement rate = make_element("audiorate", nullptr);
  if (rate) g_object_set(rate.get(), "skip-to-first", TRUE, nullptr);
  return rate;
}

}  // namespace

std::vector<OwnedElement> BaseGstreamerProcessor::_build_audio_reencode_elements(
    std::optional<int> sample_rate, std::optional<int> channels, std::optional<std::string> chosen_encoder) {
  const std::string encoder = chosen_encoder        ? *std::move(chosen_encoder)
                              : audio_encoder_info_ ? audio_encoder_info_->encoder
                                                    : std::string("voaacenc");
  std::vector<std::pair<OwnedElement, std::string>> chain;
  chain.emplace_back(make_element("queue", "a_queue"), "queue");
  chain.emplace_back(make_element("audioconvert", "a_conv"), "audioconvert");
  chain.emplace_back(make_element("audioresample", "a_resample"), "audioresample");
  std::string caps = "audio/x-raw";
  if (sample_rate && *sample_rate != 0) caps += ",rate=" + std::to_string(*sample_rate);
  if (channels && *channels != 0) caps += ",channels=" + std::to_string(*channels);
  // A forced rate or channel count that cannot be applied is a missing element, never silently dropped.
  if (caps != "audio/x-raw") {
    OwnedElement caps_filter = make_element("capsfilter", "a_caps");
    const GstCapsPtr parsed(gst_caps_from_string(caps.c_str()));
    if (caps_filter && parsed) {
      g_object_set(caps_filter.get(), "caps", parsed.get(), nullptr);
    } else {
      caps_filter.reset();
    }
    chain.emplace_back(std::move(caps_filter), "capsfilter");
  }
  chain.emplace_back(make_element(encoder, "a_enc"), encoder);

  std::vector<std::string> missing;
  for (const auto& [element, factory] : chain) {
    if (!element) missing.push_back(factory);
  }
  if (!missing.empty()) {
    logger_->warning("Could not create audio branch element(s) %s; selected audio encoder is %s.", name_list(missing),
                     q_name(encoder));
    return {};
  }
  std::vector<OwnedElement> elements;
  elements.reserve(chain.size());
  for (auto& entry : chain) elements.push_back(std::move(entry.first));
  return elements;
}

bool BaseGstreamerProcessor::_link_audio_element_chain(GstPad* pad, const std::vector<OwnedElement>& elements,
                                                       GstElement* downstream, GstElement* pipeline) {
  if (elements.empty()) return false;
  for (const auto& element : elements) add_running(pipeline, element.get());
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (gst_element_link(elements[i].get(), elements[i + 1].get()) == FALSE) {
      fail_run(logger_, pipeline,
               fmt::format("Failed to link {} \u2192 {}", name_of(elements[i].get()), name_of(elements[i + 1].get())));
      return false;
    }
  }
  if (gst_element_link(elements.back().get(), downstream) == FALSE) {
    fail_run(logger_, pipeline,
             fmt::format("Failed to link audio encoder element {} to downstream element {}.",
                         q_name(name_of(elements.back().get())), q_name(name_of(downstream))));
    return false;
  }
  const auto head = GstPadRef::adopt(gst_element_get_static_pad(elements.front().get(), "sink"));
  const GstPadLinkReturn result = head ? gst_pad_link(pad, head.get()) : GST_PAD_LINK_REFUSED;
  if (result != GST_PAD_LINK_OK) {
    fail_run(logger_, pipeline,
             fmt::format("Failed to link audio pad {} from element {} to queue element {} (Gst.PadLinkReturn={}).",
                         q_name(name_of(pad)), q_name(owner_name(pad)), q_name(name_of(elements.front().get())),
                         link_result(result)));
    return false;
  }
  return true;
}

void BaseGstreamerProcessor::_link_audio_extract_branch(GstPad* pad, GstElement* downstream, GstElement* pipeline,
                                                        AudioLinkFlag& audio_linked, std::optional<int> sample_rate,
                                                        std::optional<int> channels) {
  if (!audio_linked.try_claim()) {
    logger_->debug("Audio branch already linked, ignoring additional pad.");
    return;
  }
  bool linked = false;
  try {
    // The sound's own channel count picks the encoder where none is forced: 5.1 goes to one that writes it.
    const bool forced = channels && *channels != 0;
    const GstCapsPtr caps(gst_pad_get_current_caps(pad));
    std::optional<int> wanted = forced ? channels : std::optional<int>(channels_of(caps.get()));
    // Sound of more channels than any encoder of the format takes goes to one that takes 5.1, mixed down to
    // it (7.1 into M4A: avenc_aac takes up to six), rather than to a stereo mix.
    if (!forced && wanted && *wanted > kSurroundChannels &&
        !_encoder_takes(_audio_encoder_for(wanted), std::nullopt, wanted) &&
        _encoder_takes(_audio_encoder_for(kSurroundChannels), std::nullopt, kSurroundChannels)) {
      wanted = kSurroundChannels;
    }
    auto elements = _build_audio_reencode_elements(sample_rate, channels, _audio_encoder_for(wanted));
    if (!elements.empty() && StreamOrigin::keeps_sound_holes(pipeline)) {
      OwnedElement filler = sound_hole_filler();
      if (filler) {
        elements.insert(elements.end() - 1, std::move(filler));
      } else {
        logger_->warning("Could not create audio branch element(s) %s.", q_name("audiorate"));
        elements.clear();
      }
    }
    if (!elements.empty()) {
      fill_last_frame(elements.back().get());
      count_encoded_sound(elements.back().get());
      write_wave_channel_mask(elements.back().get());
    }
    if (!elements.empty() && !forced) {
      const std::string encoder(gst_callbacks::factory_name(elements.back().get()));
      const auto takes = [&](int n) { return _encoder_takes(encoder, std::nullopt, n); };
      if (OwnedElement keeper = channel_keeper(pad, takes)) {
        elements.insert(elements.end() - 1, std::move(keeper));
      }
    }
    if (elements.size() >= 2) keep_late_sound_in_place(pipeline, elements[elements.size() - 2].get());
    linked = !elements.empty() && _link_audio_element_chain(pad, elements, downstream, pipeline);
  } catch (...) {
    audio_linked.release();
    throw;
  }
  if (!linked) {
    audio_linked.release();
    return;
  }
  audio_linked.set_linked();
  logger_->info("Audio branch linked successfully.");
}

bool BaseGstreamerProcessor::_link_audio_pad(GstPad* pad, const std::string& caps_str, GstElement* mux,
                                             GstElement* pipeline, bool force_reencode) {
  const bool raw = starts_with(caps_str, "audio/x-raw");
  if (mux == nullptr) {
    logger_->warning("No muxer receives audio stream %s; it stays unlinked.", q_name(name_of(pad)));
    return false;
  }
  if (!force_reencode && config_->audio_passthrough && !raw) {
    // Linked straight into the muxer: decodebin's multiqueue already gives the stream a thread of its own, and
    // the muxer's pad holds seconds of it (let_streams_wait_at_muxer). A queue between them cost a third thread
    // switch per AAC frame (an hour's 155,000 of them: 0.7 s of CPU at 1 fps).
    const auto sink = GstPadRef::adopt(gst_element_get_compatible_pad(mux, pad, nullptr));
    const GstPadLinkReturn result = sink ? gst_pad_link(pad, sink.get()) : GST_PAD_LINK_NOFORMAT;
    if (result != GST_PAD_LINK_OK) {
      if (sink && GST_PAD_PAD_TEMPLATE(sink.get()) != nullptr &&
          GST_PAD_TEMPLATE_PRESENCE(GST_PAD_PAD_TEMPLATE(sink.get())) == GST_PAD_REQUEST) {
        gst_element_release_request_pad(mux, sink.get());
      }
      fail_run(logger_, pipeline,
               fmt::format("Failed to link passthrough audio pad {} from element {} to mux element {} "
                           "(Gst.PadLinkReturn={}).",
                           q_name(name_of(pad)), q_name(owner_name(pad)), q_name(name_of(mux)), link_result(result)));
      return false;
    }
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      on_copied_sound, share(std::make_shared<CopiedSound>()),
                      gst_callbacks::release_data<CopiedSound>);
    logger_->debug("Audio stream linked successfully (passthrough).");
    return true;
  }
  if (raw && audio_encoder_info_) {
    const std::string& encoder = audio_encoder_info_->encoder;
    std::vector<std::pair<OwnedElement, std::string>> chain;
    chain.emplace_back(make_element("queue", "audio_reencode_queue"), "queue");
    chain.emplace_back(make_element("audioconvert", "audio_reencode_convert"), "audioconvert");
    chain.emplace_back(make_element("audioresample", "audio_reencode_resample"), "audioresample");
    if (StreamOrigin::keeps_sound_holes(pipeline)) chain.emplace_back(sound_hole_filler(), "audiorate");
    chain.emplace_back(make_element(encoder, "audio_reencode_encoder"), encoder);
    std::vector<std::string> missing;
    for (const auto& [element, factory] : chain) {
      if (!element) missing.push_back(factory);
    }
    if (!missing.empty()) {
      logger_->warning("Could not create audio re-encode element(s) %s; selected audio encoder is %s.",
                       name_list(missing), q_name(encoder));
      return false;
    }
    fill_last_frame(chain.back().first.get());
    count_encoded_sound(chain.back().first.get());
    const std::string encoder_name(gst_callbacks::factory_name(chain.back().first.get()));
    const auto takes = [&](int n) { return _encoder_takes(encoder_name, std::nullopt, n); };
    if (OwnedElement keeper = channel_keeper(pad, takes)) {
      chain.insert(chain.end() - 1, {std::move(keeper), "capsfilter"});
    }
    for (const auto& entry : chain) add_running(pipeline, entry.first.get());
    for (std::size_t i = 0; i < chain.size(); ++i) {
      GstElement* up = chain[i].first.get();
      GstElement* down = i + 1 < chain.size() ? chain[i + 1].first.get() : mux;
      if (gst_element_link(up, down) == FALSE) {
        fail_run(logger_, pipeline,
                 fmt::format("Failed to link audio re-encode element {} to element {}; selected encoder is {}.",
                             q_name(name_of(up)), q_name(name_of(down)), q_name(encoder)));
        return false;
      }
    }
    const auto sink = GstPadRef::adopt(gst_element_get_static_pad(chain.front().first.get(), "sink"));
    const GstPadLinkReturn result = gst_pad_link(pad, sink.get());
    if (result != GST_PAD_LINK_OK) {
      fail_run(logger_, pipeline,
               fmt::format("Failed to link raw audio pad {} from element {} to queue element {} for encoder {} "
                           "(Gst.PadLinkReturn={}).",
                           q_name(name_of(pad)), q_name(owner_name(pad)), q_name(name_of(chain.front().first.get())),
                           q_name(encoder), link_result(result)));
      return false;
    }
    logger_->debug("Audio stream linked successfully (re-encoded).");
    return true;
  }
  logger_->debug("Ignoring unsupported audio caps: %s...", caps_str.substr(0, 80));
  return false;
}

// ---- routing ----

void BaseGstreamerProcessor::_link_pad_to_fakesink(GstPad* pad, GstElement* pipeline) {
  const std::string source = owner_name(pad);
  // Every dropped pad gets a sink of its own: the first under the usual name, later ones after their pad.
  const auto taken = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), kDiscardSinkName));
  const std::string name = taken ? std::string(kDiscardSinkName) + "_" + source + "_" + name_of(pad) : kDiscardSinkName;
  OwnedElement sink = make_element("fakesink", name.c_str());
  if (!sink) {
    logger_->warning("Could not create GStreamer element 'fakesink' for discarded pad %s from element %s.",
                     q_name(name_of(pad)), q_name(source));
    return;
  }
  // A discarded stream never holds the others: its buffers are dropped before the sink, which then has no
  // preroll to wait for (async=false). A sink that prerolled on one would block its stream's thread until
  // PLAYING, and with the kept stream still to come (video starting after the sound, a 1 fps video's
  // seconds of sound between two pictures) decodebin's small queue of it filled and stopped the demuxer.
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  const auto sink_pad = GstPadRef::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_add_probe(sink_pad.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data,
                    nullptr, nullptr);
  if (!add_running(pipeline, sink.get())) {
    logger_->warning("Could not add GStreamer element %s for discarded pad %s.", q_name(name), q_name(name_of(pad)));
    return;
  }
  const GstPadLinkReturn result = gst_pad_link(pad, sink_pad.get());
  if (result != GST_PAD_LINK_OK) {
    logger_->warning("Failed to link discarded pad %s from element %s to element %s (Gst.PadLinkReturn=%s).",
                     q_name(name_of(pad)), q_name(source), q_name(name), link_result(result));
    return;
  }
  logger_->debug("Pad linked to fakesink.");
}

void BaseGstreamerProcessor::_route_transcode_pad(GstPad* pad, GstElement* pipeline, GstElement* mux,
                                                  GstElement* v_head, GstElement* file_sink,
                                                  const FileTranscodeOptions& options, TranscodeRunState& state) {
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) return;
  const std::string text = caps_text(caps.get());
  logger_->debug("Processing pad with caps: %s...", text.substr(0, 100));
  if (starts_with(text, "audio/")) state.audio_seen.store(true);
  if (starts_with(text, "audio/") && passed_over_for_default(pad)) {
    logger_->debug("Audio pad %s is not the file's default sound track; dropping it.", q_name(name_of(pad)));
    _link_pad_to_fakesink(pad, pipeline);
    return;
  }

  if (starts_with(text, "video/x-raw") && options.video_mode == "encode" && v_head != nullptr) {
    // The output holds one video track: a later video stream is drained, never left unlinked.
    const VideoLink linked = link_to_video_head(logger_, pad, v_head);
    if (linked == VideoLink::taken) _link_pad_to_fakesink(pad, pipeline);
    if (linked == VideoLink::failed) fail_run(logger_, pipeline, "The video stream could not be linked to the output.");
  } else if (gst_callbacks::is_picture_stream(text) && options.video_mode == "drop") {
    _link_pad_to_fakesink(pad, pipeline);
  } else if (starts_with(text, "audio/") && options.audio_mode == "drop") {
    _link_pad_to_fakesink(pad, pipeline);
  } else if (starts_with(text, "audio/x-raw") && options.audio_mode == "extract") {
    _link_audio_extract_branch(pad, mux != nullptr ? mux : file_sink, pipeline, state.audio_linked, options.sample_rate,
                               options.channels);
    if (state.audio_linked.linked()) {
      state.audio_written.store(true);
      // Before this handler returns no sample of the pad has reached the encoder.
      count_encoder_input(pipeline, state);
    }
  } else if (starts_with(text, "audio/") && (options.audio_mode == "passthrough" || options.audio_mode == "reencode") &&
             mux != nullptr) {
    // The output keeps the first audio stream; later ones are drained.
    if (!state.audio_linked.try_claim()) {
      logger_->debug("An audio stream is already written; dropping audio pad %s.", q_name(name_of(pad)));
      _link_pad_to_fakesink(pad, pipeline);
      return;
    }
    if (_link_audio_pad(pad, text, mux, pipeline, options.audio_mode == "reencode")) {
      state.audio_linked.set_linked();
      state.audio_written.store(true);
    } else {
      state.audio_linked.release();
    }
  } else {
    logger_->debug("Ignoring stream with caps: %s...", text.substr(0, 50));
  }
}

std::pair<OwnedElement, std::string> BaseGstreamerProcessor::_make_muxer_and_output_path(
    const std::string& output_path) {
  const std::string factory = video_encoder_info_ ? video_encoder_info_->muxer : std::string("mp4mux");
  OwnedElement mux = make_element(factory, "mux");
  if (!mux) {
    Json context = transcode_context(FileTranscodeOptions{});
    context["component"] = factory;
    const std::runtime_error described("Selected video muxer " + q_name(factory) + " is unavailable.");
    throw MediaBackendUnavailableError(
        {.backend = std::string(GST_BACKEND),
         .next_step = "Install the selected video muxer plugin or choose another video encoder.",
         .debug_info = exception_debug_info(described, context)});
  }
  // What the muxers write is mended on its way to the file by five files of backends/, each for one fault of
  // GStreamer 1.22's muxers that players and ffmpeg read:
  //   opus_priming    the Opus header's pre-skip, rate and gain, written little-endian in the movie header;
  //   sound_priming   the sound track's edit (the encoder's priming, the sound's length), through edit_lists'
  //                   write_sound_edit;
  //   edit_lists      the edit-list reading of the movie box that qtdemux is given (input side) and the sound
  //                   edit written for sound_priming;
  //   track_spans     the 32-bit lengths of the movie, its tracks and samples: a file longer than they can
  //                   state is refused (TrackSpans, attached in _run_recipe);
  //   mp3_info_frame  the Xing frame of an extracted MP3 (its frame count, bytes and seek table), written by the
  //                   audio extraction over its output once the encoder has finished.
  let_streams_wait_at_muxer(mux.get());
  // Opus copied as it is keeps its pre-skip as players read it (the muxer writes its header the wrong way round).
  keep_opus_priming(mux.get());
  // Sound encoded anew, or Opus copied from its first packet, plays from its place for its length.
  declare_sound_priming(mux.get());
  // An encoder passes on gaps before its segment, which the muxer cannot clip.
  drop_gaps_before_segment(mux.get());
  std::string path = output_path;
  // Only the final ".mp4" names the container: a folder such as "x.mp4dir" stays as it is.
  if (video_encoder_info_ && video_encoder_info_->extension != "mp4" && path.size() >= 4 &&
      path.compare(path.size() - 4, 4, ".mp4") == 0) {
    path.replace(path.size() - 4, 4, "." + video_encoder_info_->extension);
  }
  return {std::move(mux), std::move(path)};
}

bool BaseGstreamerProcessor::_should_autoplug_continue(GstCaps* caps, std::string_view audio_mode) {
  return autoplug_predicate(caps, audio_mode);
}

PipelineOutcome BaseGstreamerProcessor::_run_file_transcode(const std::string& input_path,
                                                            const std::string& output_path,
                                                            const std::optional<FileTranscodeOptions>& options,
                                                            TimeoutOverride timeout_override) {
  const FileTranscodeOptions opts = options.value_or(FileTranscodeOptions{});
  const Json context = transcode_context(opts);

  orva_core::GstPipelineGuard pipeline(gst_pipeline_new(opts.name.c_str()));
  if (!pipeline) {
    const std::runtime_error described("GStreamer could not create pipeline " + q_name(opts.name) + ".");
    throw MediaOperationFailedError(
        {.task = std::string(MEDIA_TASK),
         .reason = "the media pipeline could not be created",
         .next_step = "Check the GStreamer installation and available system resources, then retry.",
         .debug_info = exception_debug_info(described, context)});
  }
  GstBin* bin = GST_BIN(pipeline.get());
  OwnedElement src = make_element("filesrc", "src");
  OwnedElement dbin = make_element("decodebin", "dbin");
  OwnedElement sink = make_element("filesink", "sink");
  if (!src || !dbin || !sink) {
    std::string missing;
    for (const auto& [element, factory] :
         {std::pair{src.get(), "filesrc"}, std::pair{dbin.get(), "decodebin"}, std::pair{sink.get(), "filesink"}}) {
      if (element != nullptr) continue;
      if (!missing.empty()) missing += ", ";
      missing += factory;
    }
    const std::runtime_error described("Required GStreamer file elements are unavailable: " + missing + ".");
    throw MediaBackendUnavailableError(
        {.backend = std::string(GST_BACKEND),
         .next_step = "Install the GStreamer file source, decoder, and file sink plugins, then retry.",
         .debug_info = exception_debug_info(described, context)});
  }
  g_object_set(src.get(), "location", input_path.c_str(), nullptr);
  g_object_set(sink.get(), "location", output_path.c_str(), nullptr);

  std::string written = output_path;
  OwnedElement mux;
  GstElement* v_head = nullptr;
  if (opts.video_mode == "encode") {
    auto [muxer, path] = _make_muxer_and_output_path(output_path);
    mux = std::move(muxer);
    written = std::move(path);
    g_object_set(sink.get(), "location", written.c_str(), nullptr);
    gst_bin_add(bin, mux.get());
    v_head = _build_video_branch(pipeline.get(), mux.get(), input_path, _resolve_pipeline_timeout(timeout_override),
                                 opts.preserve_fps, opts.target_fps, opts.seek, opts.source_pictures);
    gst_bin_add_many(bin, src.get(), dbin.get(), sink.get(), nullptr);
    gst_element_link(src.get(), dbin.get());
    gst_element_link(mux.get(), sink.get());
  } else if (opts.audio_mode == "extract") {
    bound_queues_once_exposed(dbin.get());
    // The sound from its first sample: tsdemux starts its segment at the first picture it hands on, and flvdemux
    // at the first picture's presentation time, and the parser and the decoder drop the sound before it (an
    // FLV's AAC priming, which ffmpeg's writer puts before the first picture shown).
    const auto [from_zero, clock] =
        read_input_headers(_resolve_pipeline_timeout(timeout_override), "audio", [input_path] {
          const bool stream = is_transport_stream(input_path);
          return std::pair{stream || utils::detail::read_flv_start(input_path).flv,
                           stream ? packet_clock(input_path) : nullptr};
        });
    if (from_zero) (void)StreamOrigin::attach(pipeline.get(), logger_, /*from_zero=*/true, clock);
    // After the transport stream's origin, whose segments it reads: the sound keeps the file's clock.
    watch_file_start(pipeline.get(), logger_);
    const bool use_wavenc = audio_encoder_info_ && audio_encoder_info_->encoder == "wavenc" &&
                            (!opts.muxer_name || *opts.muxer_name == "wavenc");
    if (!use_wavenc) {
      std::optional<std::string> muxer_name;
      if (opts.muxer_name && !opts.muxer_name->empty()) {
        muxer_name = opts.muxer_name;
      } else if (audio_encoder_info_) {
        muxer_name = audio_encoder_info_->muxer;
      }
      if (muxer_name) mux = make_element(*muxer_name, "mux");
      if (mux) declare_sound_priming(mux.get());
      if (!mux) {
        Json missing_context = context;
        missing_context["component"] = muxer_name.value_or("audio muxer");
        const std::runtime_error described("Selected audio muxer " + q_name(muxer_name.value_or("")) +
                                           " is unavailable.");
        throw MediaBackendUnavailableError(
            {.backend = std::string(GST_BACKEND),
             .next_step = "Install the selected audio muxer plugin or choose another output format.",
             .debug_info = exception_debug_info(described, missing_context)});
      }
      gst_bin_add_many(bin, src.get(), dbin.get(), mux.get(), sink.get(), nullptr);
      gst_element_link(src.get(), dbin.get());
      gst_element_link(mux.get(), sink.get());
    } else {
      gst_bin_add_many(bin, src.get(), dbin.get(), sink.get(), nullptr);
      gst_element_link(src.get(), dbin.get());
    }
  } else {
    const std::invalid_argument described("Unsupported transcode modes: audio=" + q_name(opts.audio_mode) +
                                          ", video=" + q_name(opts.video_mode) + ".");
    throw MediaOperationFailedError({.task = std::string(MEDIA_TASK),
                                     .reason = "the selected transcode modes cannot be combined",
                                     .next_step = "Choose a supported audio or video output mode, then retry.",
                                     .debug_info = exception_debug_info(described, context)});
  }

  keep_demuxer_errors(dbin.get());
  hold_gaps_until_first_frame(dbin.get());
  expose_private_sound(dbin.get());
  note_undecodable_pictures(dbin.get());
  if (opts.video_mode == "encode") {
    const VideoDecodePlan plan = current_video_decode_plan();
    logger_->debug("Video decoding: %s libav thread(s).", std::to_string(plan.libav_threads));
    apply_video_decode_plan(dbin.get(), plan, logger_);
  }

  const auto state = _run_recipe(dbin.get(), pipeline.get(), mux.get(), v_head, sink.get(), opts,
                                 std::move(timeout_override), context);

  if ((opts.audio_mode == "passthrough" || opts.audio_mode == "reencode") && state->audio_seen.load() &&
      !state->audio_written.load()) {
    const std::runtime_error described("The input's audio stream reached no output branch.");
    throw MediaOperationFailedError(
        {.task = std::string(MEDIA_TASK),
         .reason = "the input's audio could not be written to the output",
         .next_step = "Install an audio encoder that the output container accepts, or enable audio re-encoding, "
                      "then retry.",
         .debug_info = exception_debug_info(described, context)});
  }
  // The flag also claims the one audio stream a video output keeps; only an extraction reports it.
  const bool extracted = opts.audio_mode == "extract" && state->audio_linked.linked();
  return {written, extracted,
          extracted && state->counting_encoded.load() ? std::optional(state->encoded_samples->load()) : std::nullopt};
}

TranscodeRunStatePtr BaseGstreamerProcessor::_run_recipe(GstElement* dbin, GstElement* pipeline, GstElement* mux,
                                                         GstElement* v_head, GstElement* file_sink,
                                                         const FileTranscodeOptions& opts,
                                                         TimeoutOverride timeout_override, const Json& context) {
  // First of the demuxer's watchers: an FLV's pictures keep their times, whatever their composition times.
  keep_flv_picture_times(dbin);
  // Whatever the pipeline decodes, no frame beyond the pixel bound reaches a decoder.
  const auto bound = FrameBound::attach(dbin, logger_);
  honour_edit_lists(dbin);
  auto state = std::make_shared<TranscodeRunState>();
  _connect_recipe_signals(dbin, pipeline, mux, opts, state);
  const auto spans = mux != nullptr ? TrackSpans::attach(mux) : nullptr;

  auto self = std::dynamic_pointer_cast<BaseGstreamerProcessor>(shared_from_this());
  _connect_decodebin_pads(dbin, [self, pipeline, mux, v_head, file_sink, opts, state](GstPad* pad) {
    self->_route_transcode_pad(pad, pipeline, mux, v_head, file_sink, opts, *state);
  });

  try {
    _run_bus_loop(pipeline, opts.seek, std::move(timeout_override));
  } catch (...) {
    bound->raise_if_refused(context);  // the refusal, not the ERROR it posted, is what the caller hears
    if (state->video_missing.load()) throw missing_video_track(pipeline, context);
    throw;
  }
  bound->raise_if_refused(context);
  if (state->video_missing.load()) {
    Json missing = context;
    missing["stage"] = "decode";
    throw missing_video_track(pipeline, std::move(missing));
  }
  if (const auto beyond = spans ? spans->beyond_header() : std::nullopt) {
    gchar* location = nullptr;
    g_object_get(file_sink, "location", &location, nullptr);
    const orva_core::GCharPtr written(location);
    const LongResultWords words = _long_result_words();
    Json result_context = context;
    result_context["stage"] = "result";
    throw longer_than_header(*beyond,
                             {.task = std::string(_output_task()),
                              .result = words.result,
                              .file_name = written ? std::string_view(written.get()) : std::string_view(),
                              .shorten = words.shorten,
                              .gaps = words.gaps},
                             std::move(result_context));
  }
  return state;
}

void BaseGstreamerProcessor::_connect_recipe_signals(GstElement* dbin, GstElement* pipeline, GstElement* mux,
                                                     const FileTranscodeOptions& opts,
                                                     const TranscodeRunStatePtr& state) {
  const bool drop_video = opts.video_mode == "drop";
  if (opts.audio_mode == "passthrough" || opts.audio_mode == "drop" || drop_video) {
    auto autoplug = std::make_shared<AutoplugContext>();
    autoplug->logger = logger_;
    autoplug->audio_mode = opts.audio_mode;
    autoplug->drop_video = drop_video;
    autoplug->mux = mux;
    autoplug->pipeline = pipeline;
    g_signal_connect_data(dbin, "autoplug-continue", G_CALLBACK(on_recipe_autoplug), share(std::move(autoplug)),
                          release<AutoplugContext>, static_cast<GConnectFlags>(0));
  }
  auto run = std::make_shared<RunContext>();
  run->logger = logger_;
  run->state = state;
  run->pipeline = pipeline;
  run->end_without_audio = drop_video && opts.audio_mode == "extract";
  run->end_without_video = opts.video_mode == "encode";
  g_signal_connect_data(dbin, "unknown-type", G_CALLBACK(on_unknown_type), share(run), release<RunContext>,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(dbin, "no-more-pads", G_CALLBACK(on_no_more_pads), share(run), release<RunContext>,
                        static_cast<GConnectFlags>(0));
}

// ---- routing hooks ----

bool BaseGstreamerProcessor::_on_autoplug_continue(GstElement* element, GstPad* /*pad*/, GstCaps* caps) const {
  if (_should_autoplug_continue(caps, config_->audio_passthrough ? "passthrough" : "reencode")) return true;
  // Encoded audio stays encoded only where the pipeline's muxer takes it as it is; without a muxer to ask, it
  // is decoded (and re-encoded when routed).
  const orva_core::GstElementRef mux = muxer_beside(element);
  return !mux || !muxer_accepts(mux.get(), caps);
}

void BaseGstreamerProcessor::_handle_new_stream(GstPad* pad, GstElement* v_head, GstElement* mux, GstElement* pipeline,
                                                TranscodeRunStatePtr state) {
  auto discovery = std::make_shared<DiscoveryContext>();
  discovery->logger = logger_;
  discovery->handler = [self = std::dynamic_pointer_cast<BaseGstreamerProcessor>(shared_from_this()), v_head, mux,
                        pipeline, state = std::move(state)](GstPad* p) {
    self->_link_pad_by_caps(p, v_head, mux, pipeline, *state);
  };
  guarded(logger_, "pad-added", [&] { handle_when_caps_known(discovery, pad); });
}

void BaseGstreamerProcessor::_link_pad_by_caps(GstPad* pad, GstElement* v_head, GstElement* mux, GstElement* pipeline,
                                               TranscodeRunState& state) {
  _route_transcode_pad(pad, pipeline, mux, v_head, nullptr,
                       FileTranscodeOptions{.video_mode = "encode",
                                            .audio_mode = config_->audio_passthrough ? "passthrough" : "reencode"},
                       state);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
