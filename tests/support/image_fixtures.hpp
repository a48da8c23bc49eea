// tests/support/image_fixtures.hpp: small images made at run time with libvips and exiv2.
//   auto jpeg = orva_test::encode_image(".jpg");                       // 16x16 black, no metadata
//   auto gps = orva_test::jpeg_with_exif({orva_test::gps_latitude("52/1 30/1 0/1"), ...});
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orva_test {

using ImageBytes = std::vector<std::uint8_t>;

// A width x height black image encoded by libvips for `suffix` (".jpg", ".png", ".gif", ".webp"), stripped
// of metadata. `noise` fills it with random pixels instead, so that JPEG cannot compress it away.
ImageBytes encode_image(const char* suffix, int width = 16, int height = 16, bool noise = false);

// One EXIF entry: key, exiv2 type id, and the value's text form.
struct ExifEntry {
  std::string key;
  int type_id;
  std::string value;
};

// A 16x16 JPEG carrying `entries` (and the tag Exif.Image.Make).
ImageBytes jpeg_with_exif(const std::vector<ExifEntry>& entries);

ExifEntry gps_latitude(const std::string& rationals);
ExifEntry gps_latitude_ref(const std::string& ref);
ExifEntry gps_longitude(const std::string& rationals);
ExifEntry gps_longitude_ref(const std::string& ref);

}  // namespace orva_test
