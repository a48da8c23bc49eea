// Private to the GStreamer processors: the decoded-frame bound of a decodebin. A video or image decoder
// allocates a whole picture as soon as it has read a frame header (GstVideoDecoder even allocates it when
// downstream refuses the caps), so the size is checked on the decoder's input, before the decoder sees the
// frame: the caps its parser gives (H.264, H.265, VP9, AV1, MPEG ...) and, for streams that reach their
// decoder unparsed, the frame header itself (JPEG, VP8). A container's own header may lie about either.
//   auto bound = FrameBound::attach(dbin, logger_);   // before the pipeline starts
//   ... run ...                                         // a refused frame ends the run with an ERROR
//   bound->raise_if_refused(context);                   // MediaInputInvalidError naming the limit
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "orva_core/json.hpp"
#include "orva_core/logger_manager.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// The frame size a JPEG (its first start-of-frame segment) or a VP8 key frame declares, if the bytes
// hold one. `codec` is the caps name ("image/jpeg", "video/x-vp8"); any other codec gives none.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<FrameSize> declared_frame_size(std::string_view codec, std::span<const std::uint8_t> data);

class FrameBound {
 public:
  // Watches every video or image decoder that `decodebin` (or a bin inside it) builds from now on. A frame
  // larger than utils::detail::kMaxImagePixels never reaches its decoder: the refusal is recorded and an
  // ERROR message posted, which ends the pipeline's bus wait.
  static std::shared_ptr<FrameBound> attach(GstElement* decodebin, orva_core::LoggerPtr logger);

  [[nodiscard]] bool refused() const noexcept { return refused_.load(std::memory_order_acquire); }
  // MediaInputInvalidError ("Provide a video whose frames hold at most N pixels.") when a frame was
  // refused; `context` holds the diagnostics of the run (its stage becomes "decode").
  void raise_if_refused(const orva_core::Json& context) const;

  // Streaming threads: true when the frame is within the bound; otherwise records it (first refusal wins)
  // and posts the ERROR from `element`.
  bool admit(GstElement* element, std::uint64_t width, std::uint64_t height);

 private:
  orva_core::LoggerPtr logger_;
  std::atomic<bool> refused_{false};
  std::atomic<std::uint64_t> width_{0};
  std::atomic<std::uint64_t> height_{0};
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
