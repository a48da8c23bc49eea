/*
 * Makes JPEG test images in memory and checks how the metadata reader copes with them. Pixels come
 * from libvips, either as random noise or as a small plain picture, and exiv2 then writes the EXIF
 * entries a test asks for into the plain one. The GPS helpers pair a tag with its value type, so a
 * test supplies the text alone, well formed or not. The resulting bytes, whole or damaged by the
 * test, go to the expectation at the end.
 */
#include "support/media/image_fixtures.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vips/vips8>

#include "orva_core/exceptions.hpp"
#include "orva_multimodal/utils/image_metadata_utils.hpp"
#include "support/media/fixtures.hpp"

namespace orva_test {

ImageBytes noise_jpeg(int width, int height) {
  if (VIPS_INIT("orva_tests") != 0) throw vips::VError();
  auto noise = [&] {
    // Noise at sigma 60 around 128 often passes 0 or 255; the cast to UCHAR below clips it to that
    // range.
    return vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("mean", 128.0)->set("sigma", 60.0));
  };
  // Three separate calls give three unrelated bands. One band used three times would be grey and
  // compress much better.
  vips::VImage img = noise().bandjoin({noise(), noise()}).cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("strip", true));
  ImageBytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  // libvips allocated the buffer with GLib, so g_free must release it, after the copy.
  g_free(buf);
  return out;
}

ImageBytes jpeg_with_exif(const std::vector<ExifEntry>& entries) {
  const ImageBytes plain = media_fixtures::make_image(16, 16, ".jpg");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
#pragma GCC diagnostic pop
  image->readMetadata();
  Exiv2::ExifData exif;
  // This tag is set first, so an empty `entries` still yields a file with EXIF data.
  exif["Exif.Image.Make"] = "orva";
  for (const auto& entry : entries) {
    auto value = Exiv2::Value::create(static_cast<Exiv2::TypeId>(entry.type_id));
    value->read(entry.value);
    // add appends without replacing, so a key listed twice is written twice.
    exif.add(Exiv2::ExifKey(entry.key), value.get());
  }
  image->setExifData(exif);
  image->writeMetadata();
  auto& io = image->io();
  // Reading starts at the current position, so go back to the first byte to get the whole file.
  io.seek(0, Exiv2::BasicIo::beg);
  const auto data = io.read(static_cast<long>(io.size()));
  return ImageBytes(data.pData_, data.pData_ + data.size_);
}

ExifEntry gps_latitude(const std::string& v) {
  return {"Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, v};
}
ExifEntry gps_latitude_ref(const std::string& v) {
  return {"Exif.GPSInfo.GPSLatitudeRef", Exiv2::asciiString, v};
}
ExifEntry gps_longitude(const std::string& v) {
  return {"Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, v};
}
ExifEntry gps_longitude_ref(const std::string& v) {
  return {"Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, v};
}

void expect_metadata_or_documented_error(const ImageBytes& bytes) {
  try {
    // An exception of a type not caught here, such as std::bad_alloc, leaves the function and
    // fails the test.
    EXPECT_TRUE(orva_multimodal::utils::get_image_metadata(bytes).is_object());
  } catch (const Exiv2::Error&) {
  } catch (const std::logic_error& e) {
    // Other logic errors, such as std::length_error, fail here. The message must match too: a bare
    // "stod" from the standard library is refused, although its type fits.
    const bool coordinate_error = dynamic_cast<const std::out_of_range*>(&e) != nullptr ||
                                  dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
    EXPECT_TRUE(coordinate_error && std::string_view(e.what()).starts_with("EXIF tag GPS "))
        << orva_core::type_name(e) << ": " << e.what();
  }
}

}  // namespace orva_test
