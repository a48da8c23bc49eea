/*
 * Stops a picture decoder from receiving a frame whose declared size exceeds kMaxImagePixels.
 * Attaching connects to a bin's signal for added elements, and each picture decoder that joins
 * afterwards gets a probe on its sink pad, so attach before the decoders are built. The probe
 * takes sizes from caps and from JPEG or VP8 headers and has them judged by one shared FrameBound.
 * The first refusal is latched there: it posts an error on the bus, and from then on the probes
 * drop what reaches them. The caller later turns that state into an exception.
 */
#include "frame_bound.hpp"

#include <stdexcept>
#include <string_view>

#include "gst_callbacks.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "../../../utils/detail/pixel_limit.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace {

using gst_callbacks::guarded;
using gst_callbacks::starts_with;
using utils::detail::kMaxImagePixels;

// Walks the marker segments from just after the start marker (FF D8) until a frame header gives
// the size; malformed or truncated data gives nullopt.
std::optional<FrameSize> jpeg_frame_size(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan data or the end before any frame header
    // C4, C8 and CC lie in the same range but are not frame headers: Huffman tables, a reserved
    // marker and arithmetic coding conditions.
    const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (start_of_frame) {
      // Nine bytes reach the end of the width: marker (2), length (2), precision (1), height (2),
      // width (2). Height comes first.
      if (i + 9 > d.size()) return std::nullopt;
      return FrameSize{.width = (std::uint32_t{d[i + 7]} << 8U) | d[i + 8],
                       .height = (std::uint32_t{d[i + 5]} << 8U) | d[i + 6]};
    }
    // The length counts its own two bytes but not the marker's: FF E0 00 10 at i = 2 moves i to 2
    // + 2 + 16 = 20. Even a length of 0 moves on by 2, so the loop ends.
    i += 2 + ((std::size_t{d[i + 2]} << 8U) | d[i + 3]);
  }
  return std::nullopt;
}

std::optional<FrameSize> vp8_frame_size(std::span<const std::uint8_t> d) {
  // A key frame: bit 0 of the frame tag clear, then the start code 9d 01 2a and two 14-bit sizes.
  if (d.size() < 10 || (d[0] & 1U) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
  // Sizes are little-endian, and the top two bits of each pair hold a scaling hint, which the mask
  // removes: bytes 80 42 read 0x4280, masked to 0x0280, or 640.
  return FrameSize{.width = ((std::uint32_t{d[7]} << 8U) | d[6]) & 0x3FFFU,
                   .height = ((std::uint32_t{d[9]} << 8U) | d[8]) & 0x3FFFU};
}

// One decoder's input pad: the codec its caps name, and the bound it reports to.
struct PadContext {
  std::shared_ptr<FrameBound> bound;
  orva_core::LoggerPtr logger;
  // Set by the caps event and read for each buffer after it.
  std::atomic<int> codec{0};  // 0 other, 1 JPEG, 2 VP8
};

// GST_PAD_PROBE_HANDLED tells GStreamer that the probe has taken over the data, so the reference
// is dropped and the pointer cleared here. The flow value is what the pusher gets back.
GstPadProbeReturn refuse(GstPadProbeInfo* info, GstFlowReturn flow) {
  if (GST_PAD_PROBE_INFO_DATA(info) != nullptr) gst_mini_object_unref(GST_MINI_OBJECT(GST_PAD_PROBE_INFO_DATA(info)));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
  return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn on_bound_decoder_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& ctx = **static_cast<std::shared_ptr<PadContext>*>(data);
  // The bound is shared, so a refusal at one decoder also stops the others attached to it.
  if (ctx.bound->refused()) return refuse(info, GST_FLOW_ERROR);
  // Stays true when no size can be read, so such data passes on unchanged.
  bool admitted = true;
  guarded(ctx.logger, "decoder input", [&] {
    const auto element = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(pad));
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
      GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
      if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return;
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const std::string_view name = gst_structure_get_name(s);
      // Stored before the caps' size is looked at, as caps may carry none; the buffers' own
      // headers are then read by this codec.
      ctx.codec.store(name == "image/jpeg" ? 1 : name == "video/x-vp8" ? 2 : 0);
      gint width = 0;
      gint height = 0;
      if (gst_structure_get_int(s, "width", &width) != FALSE && gst_structure_get_int(s, "height", &height) != FALSE &&
          width > 0 && height > 0) {
        admitted = ctx.bound->admit(element.get(), static_cast<std::uint64_t>(width),
                                    static_cast<std::uint64_t>(height));
      }
      return;
    }
    const int codec = ctx.codec.load();
    if (codec == 0) return;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buffer == nullptr || gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) return;
    const auto size = declared_frame_size(codec == 1 ? "image/jpeg" : "video/x-vp8", {map.data, map.size});
    // The size was copied out as numbers, so the mapping can end before it is judged.
    gst_buffer_unmap(buffer, &map);
    if (size) admitted = ctx.bound->admit(element.get(), size->width, size->height);
  });
  if (admitted) return GST_PAD_PROBE_OK;
  return refuse(info, (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0 ? GST_FLOW_ERROR
                                                                                        : GST_FLOW_NOT_NEGOTIATED);
}

struct BinContext {
  std::shared_ptr<FrameBound> bound;
  orva_core::LoggerPtr logger;
};

void on_bound_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
  const auto& ctx = gst_callbacks::context_of<BinContext>(data);
  guarded(ctx.logger, "deep-element-added", [&] {
    if (!gst_callbacks::decodes_pictures(element)) return;
    const auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
    if (!sink) return;
    // One context per decoder, since the codec belongs to the pad; the bound inside it is common
    // to all.
    auto pad_context = std::make_shared<PadContext>();
    pad_context->bound = ctx.bound;
    pad_context->logger = ctx.logger;
    gst_pad_add_probe(sink.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_bound_decoder_input, gst_callbacks::share(std::move(pad_context)),
                      gst_callbacks::release_data<PadContext>);
  });
}

}  // namespace

std::optional<FrameSize> declared_frame_size(std::string_view codec, std::span<const std::uint8_t> data) {
  if (codec == "image/jpeg") return jpeg_frame_size(data);
  if (codec == "video/x-vp8") return vp8_frame_size(data);
  return std::nullopt;
}

std::shared_ptr<FrameBound> FrameBound::attach(GstElement* decodebin, orva_core::LoggerPtr logger) {
  auto bound = std::make_shared<FrameBound>();
  // Copied here because the logger itself is moved into the signal's context below.
  bound->logger_ = logger;
  g_signal_connect_data(decodebin, "deep-element-added", G_CALLBACK(on_bound_element_added),
                        gst_callbacks::share(std::make_shared<BinContext>(BinContext{bound, std::move(logger)})),
                        gst_callbacks::release<BinContext>, static_cast<GConnectFlags>(0));
  return bound;
}

bool FrameBound::admit(GstElement* element, std::uint64_t width, std::uint64_t height) {
  // The limit is inclusive. Callers pass values of at most 31 bits, so the 64-bit product cannot
  // overflow.
  if (width * height <= kMaxImagePixels) return true;
  bool expected = false;
  // Only the first caller to flip the flag goes on to record the size, log and post; later ones
  // just get false, so one bound reports one error.
  if (!refused_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  width_.store(width);
  height_.store(height);
  if (logger_) {
    logger_->warning("Refusing a %sx%s frame before decoding (limit %s pixels).", std::to_string(width),
                     std::to_string(height), std::to_string(kMaxImagePixels));
  }
  if (element != nullptr) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE,
                                        "The frame exceeds the decoded-frame limit.");
    // The message keeps its own copy of the error, so ours is freed after posting.
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
    g_error_free(error);
  }
  return false;
}

// Does nothing unless a frame was refused, so it can be called after any run.
void FrameBound::raise_if_refused(const orva_core::Json& context) const {
  if (!refused()) return;
  orva_core::Json ctx = context;
  ctx["stage"] = "decode";
  // Never thrown itself: it only supplies the description for the debug information of the error
  // thrown below.
  const std::invalid_argument described("Video frame size " + std::to_string(width_.load()) + "x" +
                                        std::to_string(height_.load()) + " exceeds the decoded-frame limit of " +
                                        std::to_string(kMaxImagePixels) + " pixels.");
  throw exceptions::MediaInputInvalidError(
      {.valid_input = "Provide a video whose frames hold at most " + std::to_string(kMaxImagePixels) + " pixels.",
       .debug_info = exceptions::exception_debug_info(described, ctx)});
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
