// intra_refresh.hpp over GStreamer's buffers and caps; the NAL units are read by utils::detail::key_picture_of.
#include "intra_refresh.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace orva_multimodal::media_toolkit::processor::backends {

int nal_length_of(const GstCaps* caps) noexcept {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return -1;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, "video/x-h264") == FALSE) return -1;
  const gchar* format = gst_structure_get_string(s, "stream-format");
  // Caps that name no stream format are taken as a byte stream, whose NAL units are set apart by
  // start codes, hence a length size of 0.
  if (format == nullptr || std::string_view(format) == "byte-stream") return 0;
  const GValue* codec_data = gst_structure_get_value(s, "codec_data");
  if (codec_data == nullptr || !GST_VALUE_HOLDS_BUFFER(codec_data)) return -1;
  guint8 config[5];
  if (gst_buffer_extract(gst_value_get_buffer(codec_data), 0, config, sizeof config) != sizeof config) return -1;
  // The low two bits of the configuration's fifth byte hold the length size less one: 0xFF & 3 is
  // 3, so each NAL unit follows a 4-byte length.
  return (config[4] & 3) + 1;
}

bool starts_refresh(GstBuffer* key, const GstCaps* caps) noexcept {
  const int nal_length = nal_length_of(caps);
  // A length size of 0 is a valid byte stream, so only negative values are turned away here,
  // before the buffer is mapped.
  if (nal_length < 0 || key == nullptr) return false;
  GstMapInfo map;
  if (gst_buffer_map(key, &map, GST_MAP_READ) == FALSE) return false;
  const KeyPicture picture = key_picture_of(std::span<const std::uint8_t>(map.data, map.size), nal_length);
  gst_buffer_unmap(key, &map);
  return picture.starts_refresh();
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
