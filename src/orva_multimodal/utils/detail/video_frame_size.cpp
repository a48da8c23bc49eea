#include "video_frame_size.hpp"

#include <MediaInfo/MediaInfo.h>
#include <ZenLib/Ztring.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orva_multimodal::utils::detail {

VideoHeader read_video_header(const std::string& path) {
  MediaInfoLib::MediaInfo info;
  info.Option(__T("ParseSpeed"), __T("0"));
  ZenLib::Ztring wide_path;
  wide_path.From_UTF8(path);
  if (info.Open(wide_path) == 0) return {};
  const ZenLib::Ztring width = info.Get(MediaInfoLib::Stream_Video, 0, __T("Width"));
  const ZenLib::Ztring height = info.Get(MediaInfoLib::Stream_Video, 0, __T("Height"));
  info.Close();
  VideoHeader header;
  if (!width.empty() && !height.empty()) {
    header.width = width.To_int64u();
    header.height = height.To_int64u();
  }
  return header;
}

// The decoder allocates a whole frame (and OpenCV or videoconvert a copy) before any pixel could be
// checked, so the bound is applied to what the headers declare.
void check_video_frame_size(const std::string& path) {
  check_video_frame_size(read_video_header(path));
}

void check_video_frame_size(const VideoHeader& header) {
  const std::uint64_t w = header.width;
  const std::uint64_t h = header.height;
  if (w != 0 && h != 0 && w > kMaxImagePixels / h) {
    throw std::invalid_argument("Video frame size " + std::to_string(w) + "x" + std::to_string(h) +
                                " exceeds the limit of " + std::to_string(kMaxImagePixels) + " pixels.");
  }
}

}  // namespace orva_multimodal::utils::detail
