#include "video_frame_size.hpp"

#include <MediaInfo/MediaInfo.h>
#include <ZenLib/Ztring.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_patch.hpp"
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
constexpr std::uint8_t kFlvH264 = 7;          // a picture tag's codec id
constexpr std::uint8_t kFlvAac = 10;          // a sound tag's format
constexpr std::uint8_t kFlvCommandFrame = 5;  // a picture tag's frame type that carries no picture

// One tag of an FLV file that carries a picture or sound, as its header and its codec's first bytes state it.
struct FlvMedia {
  bool picture = false;
  std::int64_t decoded_ms = 0;  // the tag's time: a picture's decoding, a sound frame's start
  std::int64_t shown_ms = 0;    // a picture's time plus its composition time (H.264); a sound frame's start
  bool whole = true;            // the tag ends within the bytes read (the last of a file's first bytes may not)
};

// Calls `each` with every media tag of `bytes` (an FLV file's first bytes or all of them) in the file's order, the
// last one read to its codec's first bytes, whole or not; false when `bytes` is no FLV. The header: "FLV", a version,
// the streams' flags, then its own length (9), each tag after the 4-byte length of the one before: its type, its data's
// length (3 bytes), its time in milliseconds (3 bytes, then the high byte), the stream id (3 bytes), then its data. A
// codec's setup (H.264's parameter sets and the end of its sequence, AAC's configuration: a packet type other than 1
// after the codec's byte) and a picture tag's command frame are neither picture nor sound.
template <typename Each>
bool walk_flv_media(std::span<const std::uint8_t> bytes, Each&& each) {
  if (bytes.size() < 9 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') return false;
  for (std::size_t at = std::size_t{read_be(bytes, 5, 4)} + 4; at + 11 <= bytes.size();) {
    const std::uint8_t type = bytes[at] & 0x1FU;
    const auto size = static_cast<std::size_t>(read_be(bytes, at + 1, 3));
    const bool whole = at + 11 + size <= bytes.size();
    // The codec's first bytes of the tag's data: as many as its kind reads, and no more than it holds.
    const std::size_t known = std::min({size, std::size_t{5}, bytes.size() - (at + 11)});
    const auto ms = static_cast<std::int64_t>(read_be(bytes, at + 4, 3) | (std::uint64_t{bytes[at + 7]} << 24U));
    const std::size_t data = at + 11;
    if (type == kFlvPicture && known >= 1 && (bytes[data] >> 4U) != kFlvCommandFrame) {
      if ((bytes[data] & 0x0FU) != kFlvH264) {
        each(FlvMedia{.picture = true, .decoded_ms = ms, .shown_ms = ms, .whole = whole});
      } else if (known >= 2 && bytes[data + 1] == 1) {
        // The composition time: a signed 24-bit count of milliseconds.
        auto composition = known >= 5 ? static_cast<std::int64_t>(read_be(bytes, data + 2, 3)) : 0;
        if (composition >= (std::int64_t{1} << 23U)) composition -= std::int64_t{1} << 24U;
        each(FlvMedia{.picture = true, .decoded_ms = ms, .shown_ms = ms + composition, .whole = whole});
      }
    } else if (type == kFlvSound && known >= 1 &&
               ((bytes[data] >> 4U) != kFlvAac || (known >= 2 && bytes[data + 1] == 1))) {
      each(FlvMedia{.picture = false, .decoded_ms = ms, .shown_ms = ms, .whole = whole});
    }
    if (!whole) break;
    at += 11 + size + 4;
  }
  return true;
}

}  // namespace

FlvStart read_flv_start(const std::string& path) noexcept {
  try {
    const std::vector<std::uint8_t> head = read_file_head(path, kFlvHeadBytes);
    std::optional<std::int64_t> picture;
    std::optional<std::int64_t> sound;
    FlvStart start;
    start.flv = walk_flv_media(head, [&](const FlvMedia& media) {
      std::optional<std::int64_t>& first = media.picture ? picture : sound;
      if (!first) first = media.decoded_ms;
    });
    if (picture && sound && *picture > *sound) start.lead_seconds = static_cast<double>(*picture - *sound) / 1000.0;
    return start;
  } catch (...) {
    return {};
  }
}

std::optional<FlvTiming> read_flv_timing(std::span<const std::uint8_t> bytes) noexcept {
  std::optional<std::int64_t> earliest;
  // Per stream: where its latest frame is shown, the time of its last tag and the least step between two tags.
  struct Stream {
    std::optional<std::int64_t> latest;
    std::optional<std::int64_t> last_tag;
    std::optional<std::int64_t> step;
  };
  Stream pictures;
  Stream sound;
  const bool flv = walk_flv_media(bytes, [&](const FlvMedia& media) {
    if (!media.whole) return;  // a download cut inside its last tag plays to the tag before
    Stream& stream = media.picture ? pictures : sound;
    earliest = std::min(earliest.value_or(media.shown_ms), media.shown_ms);
    stream.latest = std::max(stream.latest.value_or(media.shown_ms), media.shown_ms);
    if (stream.last_tag && media.decoded_ms > *stream.last_tag) {
      stream.step =
          std::min(stream.step.value_or(media.decoded_ms - *stream.last_tag), media.decoded_ms - *stream.last_tag);
    }
    stream.last_tag = media.decoded_ms;
  });
  if (!flv || !earliest) return std::nullopt;
  // Each stream's last frame lasts its least step (one picture's or sound frame's time): ffmpeg shows a sparse
  // video's last picture as long as its quickest one.
  const auto end_of = [&](const Stream& stream) -> std::optional<double> {
    if (!stream.latest) return std::nullopt;
    return static_cast<double>(*stream.latest + stream.step.value_or(0) - *earliest) / 1000.0;
  };
  FlvTiming timing;
  timing.pictures_end = end_of(pictures);
  timing.seconds = std::max(timing.pictures_end.value_or(0.0), end_of(sound).value_or(0.0));
  return timing;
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
