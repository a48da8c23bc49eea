#include "opus_priming.hpp"

#include <gst/pbutils/codec-utils.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "../../../utils/detail/byte_patch.hpp"
#include "../../../utils/detail/mp4_boxes.hpp"
#include "../../../utils/detail/opus_packet.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"
#include "sound_priming.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using utils::detail::BoxSource;
using utils::detail::BoxWalk;
using utils::detail::Mp4Box;

// An audio sample entry's fields before its boxes: 28 bytes, 16 more in a QuickTime sound description of
// version 1 and 36 more in one of version 2.
constexpr std::uint64_t kSoundEntryFields = 28;
constexpr std::uint64_t kSoundEntryVersionAt = 8;
// The dOps fields: version, output channel count, pre-skip (16 bits), input rate (32), output gain (16).
constexpr std::uint64_t kPreSkipAt = 2;
constexpr std::uint64_t kInputRateAt = 4;
constexpr std::uint64_t kOutputGainAt = 8;
constexpr std::uint64_t kOpusFieldsEnd = 10;

// The dOps box of the Opus sample entry `entry`, or none.
std::optional<Mp4Box> opus_header_box(BoxWalk& walk, const BoxSource& source, const Mp4Box& entry) {
  std::array<std::uint8_t, kSoundEntryVersionAt + 2> fields{};
  if (!utils::detail::read_body(source, entry, fields)) return std::nullopt;
  const std::uint64_t version = utils::detail::read_be(fields, kSoundEntryVersionAt, 2);
  const std::uint64_t boxes = entry.body + kSoundEntryFields + (version == 1 ? 16 : version == 2 ? 36 : 0);
  if (boxes >= entry.end) return std::nullopt;
  std::optional<Mp4Box> found;
  (void)walk.children(boxes, entry.end, [&](const Mp4Box& box) {
    if (box.is("dOps")) found = box;
    return !found;
  });
  return found;
}

// The Opus header of the one Opus stream `mux` takes, or none (no Opus stream, or more than one).
std::optional<OpusPriming> muxed_opus_priming(GstElement* mux) {
  const std::vector<OpusPriming> found =
      gst_callbacks::sink_pad_findings<OpusPriming>(mux, [](GstPad* pad) -> std::optional<OpusPriming> {
        const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
        std::optional<OpusPriming> priming = caps ? opus_priming_of(caps.get()) : std::nullopt;
        // A clip that starts inside the stream: the pre-skip belongs to the stream's first packet, which the clip
        // does not hold (the edit declares what the clip's first packet skips).
        if (priming && starts_inside_its_stream(pad)) priming->pre_skip = 0;
        return priming;
      });
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// A movie header on its way from the muxer: its Opus header written with the stream's values.
GstPadProbeReturn on_muxer_output(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!gst_callbacks::opens_movie_box(buffer)) return GST_PAD_PROBE_OK;
  const auto mux = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
  const std::optional<OpusPriming> priming = mux ? muxed_opus_priming(mux.get()) : std::nullopt;
  if (!priming) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE) == FALSE) return GST_PAD_PROBE_OK;
  (void)write_opus_priming(std::span<std::uint8_t>(map.data, map.size), *priming);
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

// An Opus packet on its way into the muxer without a duration (matroskademux states none): the muxer takes a
// packet's length from the next one's time, and gives the last one none, losing it from the track's length.
GstPadProbeReturn on_opus_packet(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0 ||
      std::string_view(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))) != "audio/x-opus") {
    return GST_PAD_PROBE_OK;
  }
  std::array<std::uint8_t, 2> toc{};
  const gsize got = gst_buffer_extract(buffer, 0, toc.data(), toc.size());
  const std::uint64_t samples = utils::detail::opus_packet_samples(std::span<const std::uint8_t>(toc.data(), got));
  if (samples == 0) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(samples, GST_SECOND, 48000);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void on_opus_pad_added(GstElement* /*mux*/, GstPad* pad, gpointer /*data*/) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_opus_packet, nullptr, nullptr);
}

}  // namespace

std::optional<OpusPriming> opus_priming_of(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return std::nullopt;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (std::string_view(gst_structure_get_name(structure)) != "audio/x-opus") return std::nullopt;
  guint32 rate = 0;
  guint8 channels = 0;
  guint8 family = 0;
  guint8 streams = 0;
  guint8 coupled = 0;
  std::array<guint8, 256> mapping{};
  guint16 pre_skip = 0;
  gint16 gain = 0;
  const GValue* headers = gst_structure_get_value(structure, "streamheader");
  if (headers != nullptr && GST_VALUE_HOLDS_ARRAY(headers) && gst_value_array_get_size(headers) > 0) {
    const GValue* first = gst_value_array_get_value(headers, 0);
    GstBuffer* header = G_VALUE_HOLDS(first, GST_TYPE_BUFFER) ? gst_value_get_buffer(first) : nullptr;
    if (header == nullptr || gst_codec_utils_opus_parse_header(header, &rate, &channels, &family, &streams, &coupled,
                                                               mapping.data(), &pre_skip, &gain) == FALSE) {
      return std::nullopt;
    }
  } else if (gst_codec_utils_opus_parse_caps(caps, &rate, &channels, &family, &streams, &coupled, mapping.data()) ==
             FALSE) {
    return std::nullopt;
  }
  return OpusPriming{.pre_skip = pre_skip, .input_rate = rate, .output_gain = gain};
}

std::size_t write_opus_priming(std::span<std::uint8_t> moov, const OpusPriming& priming) noexcept {
  const BoxSource source(moov);
  BoxWalk walk(source);
  const std::optional<Mp4Box> movie = walk.top_child("moov");
  if (!movie) return 0;
  std::size_t written = 0;
  (void)walk.children(*movie, [&](const Mp4Box& trak) {
    if (!trak.is("trak")) return;
    std::optional<Mp4Box> box = walk.child(trak, "mdia");
    for (const std::string_view inner : {"minf", "stbl", "stsd"}) {
      if (box) box = walk.child(*box, inner);
    }
    // The sample descriptions follow the box's version, flags and entry count.
    if (!box || box->body + 8 > box->end) return;
    (void)walk.children(box->body + 8, box->end, [&](const Mp4Box& entry) {
      if (!entry.is("Opus")) return;
      const std::optional<Mp4Box> dops = opus_header_box(walk, source, entry);
      if (!dops || dops->body_size() < kOpusFieldsEnd) return;
      const auto at = static_cast<std::size_t>(dops->body);
      utils::detail::write_be(moov, at + kPreSkipAt, 2, priming.pre_skip);
      utils::detail::write_be(moov, at + kInputRateAt, 4, priming.input_rate);
      utils::detail::write_be(moov, at + kOutputGainAt, 2, static_cast<std::uint16_t>(priming.output_gain));
      ++written;
    });
  });
  return written;
}

void keep_opus_priming(GstElement* mux) {
  const std::string_view factory = gst_callbacks::factory_name(mux);
  if (factory != "mp4mux" && factory != "qtmux") return;
  g_signal_connect_data(mux, "pad-added", G_CALLBACK(on_opus_pad_added), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
  const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(mux, "src"));
  if (src) gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_muxer_output, nullptr, nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
