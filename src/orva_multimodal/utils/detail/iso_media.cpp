#include "iso_media.hpp"

#include <optional>
#include <string_view>

namespace orva_multimodal::utils::detail {

namespace {

struct Box {
  std::string_view type;
  std::span<const std::uint8_t> body;
};

std::uint64_t be(std::span<const std::uint8_t> bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8U) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

// The box that starts at `at`, or none when its header or size does not fit in `bytes`.
std::optional<Box> box_at(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t& next) {
  if (bytes.size() - at < 8) return std::nullopt;
  std::uint64_t size = be(bytes, at, 4);
  std::size_t header = 8;
  if (size == 1) {
    if (bytes.size() - at < 16) return std::nullopt;
    size = be(bytes, at + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = bytes.size() - at;  // to the end of the file
  }
  if (size < header || size > bytes.size() - at) return std::nullopt;
  const auto* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
  next = at + static_cast<std::size_t>(size);
  return Box{std::string_view(type, 4), bytes.subspan(at + header, static_cast<std::size_t>(size) - header)};
}

// The first child box of `type` inside `body`.
std::optional<Box> child(std::span<const std::uint8_t> body, std::string_view type) {
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < body.size()) {
    const auto box = box_at(body, at, next);
    if (!box) return std::nullopt;
    if (box->type == type) return box;
    at = next;
  }
  return std::nullopt;
}

}  // namespace

IsoMediaTracks iso_media_tracks(std::span<const std::uint8_t> bytes) noexcept {
  IsoMediaTracks tracks;
  const auto moov = child(bytes, "moov");
  if (!moov) return tracks;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < moov->body.size()) {
    const auto box = box_at(moov->body, at, next);
    if (!box) break;
    at = next;
    if (box->type != "trak") continue;
    const auto mdia = child(box->body, "mdia");
    const auto hdlr = mdia ? child(mdia->body, "hdlr") : std::nullopt;
    // A full box: version and flags (4 bytes), pre_defined (4), then the handler type.
    if (!hdlr || hdlr->body.size() < 12) continue;
    const std::string_view handler(reinterpret_cast<const char*>(hdlr->body.data() + 8), 4);
    if (handler == "vide") {
      ++tracks.video;
    } else if (handler == "soun") {
      ++tracks.audio;
    } else {
      ++tracks.other;
    }
  }
  return tracks;
}

bool iso_media_has_audio_only(std::span<const std::uint8_t> bytes) noexcept {
  const IsoMediaTracks tracks = iso_media_tracks(bytes);
  return tracks.audio > 0 && tracks.video == 0;
}

}  // namespace orva_multimodal::utils::detail
