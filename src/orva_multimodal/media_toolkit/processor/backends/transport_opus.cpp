#include "transport_opus.hpp"

#include <gst/audio/audio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "../../../utils/detail/opus_packet.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

constexpr int kOpusRate = 48000;

// One pad of the demuxer: whether it carries Opus (decided at its first data, once its caps are set), and its clock.
struct OpusPad {
  std::mutex lock;  // the streaming thread's data and a flush from the thread that seeks
  std::optional<bool> opus;
  OpusPacketClock clock;
};

GstPadProbeReturn on_demuxer_data(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& state = gst_callbacks::context_of<OpusPad>(data);
  const std::lock_guard held(state.lock);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  if ((type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) state.clock = {};
    return GST_PAD_PROBE_OK;
  }
  if (!state.opus) state.opus = carries_opus(pad);
  if (!*state.opus) return GST_PAD_PROBE_OK;
  if ((type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    // A writable list lets each of its buffers be replaced by a writable one in its place.
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint /*index*/, gpointer clock) -> gboolean {
          *buffer = gst_buffer_make_writable(*buffer);
          time_opus_packet(*buffer, *static_cast<OpusPacketClock*>(clock));
          return TRUE;
        },
        &state.clock);
    return GST_PAD_PROBE_OK;
  }
  if ((type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    time_opus_packet(buffer, state.clock);
  }
  return GST_PAD_PROBE_OK;
}

void on_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  constexpr auto kWatched = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                         GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  gst_pad_add_probe(pad, kWatched, on_demuxer_data, gst_callbacks::share(std::make_shared<OpusPad>()),
                    gst_callbacks::release_data<OpusPad>);
}

}  // namespace

void time_opus_packet(GstBuffer* buffer, OpusPacketClock& clock) {
  if (GstAudioClippingMeta* trim = gst_buffer_get_audio_clipping_meta(buffer)) {
    gst_buffer_remove_meta(buffer, &trim->meta);
  }
  if (!GST_BUFFER_DURATION_IS_VALID(buffer)) {
    std::array<std::uint8_t, 2> toc{};
    const gsize got = gst_buffer_extract(buffer, 0, toc.data(), toc.size());
    const std::uint64_t samples = utils::detail::opus_packet_samples(std::span<const std::uint8_t>(toc.data(), got));
    if (samples != 0) GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(samples, GST_SECOND, kOpusRate);
  }
  if (!GST_BUFFER_PTS_IS_VALID(buffer) && clock.next) {
    GST_BUFFER_PTS(buffer) = *clock.next;
    if (!GST_BUFFER_DTS_IS_VALID(buffer)) GST_BUFFER_DTS(buffer) = *clock.next;
  }
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return;
  clock.next = GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
}

void time_opus_packets(GstElement* demuxer) {
  // After every other handler of the pad: StreamOrigin's probe, where it times the stream by its packets, then
  // sees the packets as tsdemux gives them (the first of each PES timed, the others not) and comes first.
  g_signal_connect_data(demuxer, "pad-added", G_CALLBACK(on_demuxer_pad), nullptr, nullptr, G_CONNECT_AFTER);
}

bool carries_opus(GstPad* pad) {
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  return caps && gst_caps_get_size(caps.get()) > 0 &&
         std::string_view(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))) == "audio/x-opus";
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
