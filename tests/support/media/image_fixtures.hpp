// tests/support/media/image_fixtures.hpp: small images made at run time with libvips and exiv2.
//   auto gps = orva_test::jpeg_with_exif({orva_test::gps_latitude("52/1 30/1 0/1"), ...});
//   auto big = orva_test::noise_jpeg(1800, 1800);                       // about 10 MB
//   orva_test::expect_metadata_or_documented_error(cut);                // damaged input: no other error
// Plain images without metadata: media_fixtures::make_image (support/media/fixtures.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orva_test {

using ImageBytes = std::vector<std::uint8_t>;

// A width x height JPEG of random pixels, which JPEG cannot compress away (for sized fixtures).
ImageBytes noise_jpeg(int width, int height);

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

// Reads the GPS metadata of `bytes` (utils::get_image_metadata) and expects an object or one of the errors
// it documents: the EXIF reader's own, or the range or value error of a malformed coordinate, which names
// its tag. Anything else (an allocation failure, a library's range error) fails the calling test.
void expect_metadata_or_documented_error(const ImageBytes& bytes);

}  // namespace orva_test
