#include "video_frame_size.hpp"

#include <MediaInfo/MediaInfo.h>
#include <ZenLib/Ztring.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_head.hpp"
#include "matroska.hpp"

namespace orva_multimodal::utils::detail {

VideoHeader read_video_header(const std::string& path) {
  MediaInfoLib::MediaInfo info;
  info.Option(__T("ParseSpeed"), __T("0"));
  ZenLib::Ztring wide_path;
  wide_path.From_UTF8(path);
  if (info.Open(wide_path) == 0) return {};
  const ZenLib::Ztring width = info.Get(MediaInfoLib::Stream_Video, 0, __T("Width"));
  const ZenLib::Ztring height = info.Get(MediaInfoLib::Stream_Video, 0, __T("Height"));
  const ZenLib::Ztring rate = info.Get(MediaInfoLib::Stream_Video, 0, __T("FrameRate"));
  info.Close();
  VideoHeader header;
  if (!width.empty() && !height.empty()) {
    header.width = width.To_int64u();
    header.height = height.To_int64u();
  }
  if (!rate.empty()) {
    const double stated = rate.To_float64();
    if (std::isfinite(stated) && stated > 0) header.frame_rate = stated;
  }
  return header;
}

double read_matroska_video_lead_seconds(const std::string& path) noexcept {
  try {
    if (!starts_with_ebml(read_file_head(path, kEbmlIdBytes))) return 0.0;
    MediaInfoLib::MediaInfo info;
    // At the least speed the parser reads the headers only; at this one it reads the first blocks of each
    // track, whose times give each track's delay in milliseconds.
    info.Option(__T("ParseSpeed"), __T("0.5"));
    ZenLib::Ztring wide_path;
    wide_path.From_UTF8(path);
    if (info.Open(wide_path) == 0) return 0.0;
    const ZenLib::Ztring video = info.Get(MediaInfoLib::Stream_Video, 0, __T("Delay"));
    if (video.empty()) return 0.0;
    double least = video.To_float64();
    for (std::size_t i = 0; i < info.Count_Get(MediaInfoLib::Stream_Audio); ++i) {
      const ZenLib::Ztring audio = info.Get(MediaInfoLib::Stream_Audio, i, __T("Delay"));
      if (!audio.empty()) least = std::min(least, audio.To_float64());
    }
    const double lead = (video.To_float64() - least) / 1000.0;
    return std::isfinite(lead) && lead > 0.0 ? lead : 0.0;
  } catch (...) {
    return 0.0;
  }
}

namespace {

// The bytes of an FLV file read for its first tags (a few script, sound and picture tags lie in its first kilobytes).
constexpr std::size_t kFlvHeadBytes = std::size_t{64} << 10U;
constexpr std::uint8_t kFlvSound = 8;
constexpr std::uint8_t kFlvPicture = 9;
constexpr std::uint8_t kFlvH264 = 7;  // a picture tag's codec id
constexpr std::uint8_t kFlvAac = 10;  // a sound tag's format

}  // namespace

FlvStart read_flv_start(const std::string& path) noexcept {
  try {
    const std::vector<std::uint8_t> head = read_file_head(path, kFlvHeadBytes);
    // The header: "FLV", a version, the streams' flags, then its own length (9), each tag after the 4-byte length
    // of the one before: its type, its data's length (3 bytes), its time in milliseconds (3 bytes, then the high
    // byte), the stream id (3 bytes), then its data.
    if (head.size() < 9 || head[0] != 'F' || head[1] != 'L' || head[2] != 'V') return {};
    const auto be = [&](std::size_t at, std::size_t width) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < width; ++i) value = (value << 8U) | head[at + i];
      return value;
    };
    FlvStart start{.flv = true};
    std::optional<std::uint32_t> picture;
    std::optional<std::uint32_t> sound;
    for (std::size_t at = std::size_t{be(5, 4)} + 4; at + 11 <= head.size() && !(picture && sound);) {
      const std::uint8_t type = head[at] & 0x1FU;
      const std::uint32_t ms = be(at + 4, 3) | (std::uint32_t{head[at + 7]} << 24U);
      const std::size_t size = be(at + 1, 3);
      // A codec's setup (H.264's parameter sets, AAC's configuration: a packet type of 0 after the codec's byte)
      // comes at 0 before the media; it is no picture and no sound.
      const bool setup = size >= 2 && at + 13 <= head.size() && head[at + 12] == 0 &&
                         ((type == kFlvPicture && (head[at + 11] & 0x0FU) == kFlvH264) ||
                          (type == kFlvSound && (head[at + 11] >> 4U) == kFlvAac));
      if (!setup && type == kFlvPicture && !picture) picture = ms;
      if (!setup && type == kFlvSound && !sound) sound = ms;
      at += 11 + size + 4;
    }
    if (picture && sound && *picture > *sound) start.lead_seconds = static_cast<double>(*picture - *sound) / 1000.0;
    return start;
  } catch (...) {
    return {};
  }
}

// The decoder allocates a whole frame (and the frame reader or videoconvert a copy) before any pixel could be
// checked, so the bound is applied to what the headers declare.
void check_video_frame_size(const VideoHeader& header) {
  const std::uint64_t w = header.width;
  const std::uint64_t h = header.height;
  if (w != 0 && h != 0 && w > kMaxImagePixels / h) {
    throw std::invalid_argument("Video frame size " + std::to_string(w) + "x" + std::to_string(h) +
                                " exceeds the limit of " + std::to_string(kMaxImagePixels) + " pixels.");
  }
}

}  // namespace orva_multimodal::utils::detail
