#include "sound_length.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace orva_multimodal::utils::detail {

namespace {

std::uint32_t le_uint(std::span<const std::uint8_t> d, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8U) | d[at + i - 1];
  return value;
}

bool holds_text_at(std::span<const std::uint8_t> d, std::size_t at, std::string_view text) {
  if (d.size() < at || d.size() - at < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (d[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// Format tags whose length the data's size and the byte rate give exactly: PCM, IEEE float, A-law, mu-law, and
// the extensible header (which holds one of these in practice).
bool plain_samples(std::uint32_t tag) {
  return tag == 0x0001 || tag == 0x0003 || tag == 0x0006 || tag == 0x0007 || tag == 0xFFFE;
}

// A compressed WAVE's samples over its rate, from its "fmt " and "fact" chunks.
std::optional<double> wave_fact_seconds(std::span<const std::uint8_t> d) {
  if (!holds_text_at(d, 0, "RIFF") || !holds_text_at(d, 8, "WAVE")) return std::nullopt;
  std::optional<std::uint32_t> tag;
  std::uint32_t rate = 0;
  std::optional<std::uint32_t> samples;
  std::size_t at = 12;
  // The format and the count come before the data; a walk of a few chunks finds them.
  for (int chunks = 0; chunks < 64 && d.size() - at >= 8 && !(tag && samples); ++chunks) {
    const std::uint32_t size = le_uint(d, at + 4, 4);
    const std::size_t body = at + 8;
    if (size > d.size() - body) break;
    if (holds_text_at(d, at, "fmt ") && size >= 8) {
      tag = le_uint(d, body, 2);
      rate = le_uint(d, body + 4, 4);
    } else if (holds_text_at(d, at, "fact") && size >= 4) {
      samples = le_uint(d, body, 4);
    } else if (holds_text_at(d, at, "data")) {
      break;
    }
    at = body + size + (size & 1U);
    if (at > d.size()) break;
  }
  if (!tag || plain_samples(*tag) || !samples || *samples == 0 || rate == 0) return std::nullopt;
  return static_cast<double>(*samples) / rate;
}

// The bytes of an AMR frame after its one-byte header, by frame type; -1 for a reserved type. Types 0-7 (8 for
// wide band) are speech, the next one silence (SID), 14 a lost frame and 15 no data.
constexpr std::array<int, 16> kNarrowBandFrame{12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, 0, 0};
constexpr std::array<int, 16> kWideBandFrame{17, 23, 32, 36, 40, 46, 50, 58, 60, 5, -1, -1, -1, -1, 0, 0};
constexpr double kAmrFrameSeconds = 0.02;

std::optional<double> amr_seconds(std::span<const std::uint8_t> d) {
  const bool wide = holds_text_at(d, 0, "#!AMR-WB\n");
  if (!wide && !holds_text_at(d, 0, "#!AMR\n")) return std::nullopt;
  const auto& sizes = wide ? kWideBandFrame : kNarrowBandFrame;
  std::size_t at = wide ? 9 : 6;
  std::uint64_t frames = 0;
  while (at < d.size()) {
    const int payload = sizes[(d[at] >> 3U) & 0x0FU];
    if (payload < 0 || (d[at] & 0x80U) != 0) break;                    // a reserved type, or no storage frame header
    if (static_cast<std::size_t>(payload) + 1 > d.size() - at) break;  // a frame cut short
    at += static_cast<std::size_t>(payload) + 1;
    ++frames;
  }
  if (frames == 0) return std::nullopt;
  return static_cast<double>(frames) * kAmrFrameSeconds;
}

}  // namespace

std::optional<double> sound_file_seconds(std::span<const std::uint8_t> bytes) noexcept {
  if (auto seconds = wave_fact_seconds(bytes)) return seconds;
  return amr_seconds(bytes);
}

}  // namespace orva_multimodal::utils::detail
