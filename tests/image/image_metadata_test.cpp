/*
 * Checks how get_image_metadata turns the GPS entries of an image's EXIF data into decimal
 * degrees. Most tests build a small JPEG from a list of entries, pass its bytes in and compare the
 * returned JSON object, which is empty when there is nothing to report. The others cover the
 * errors for malformed coordinates, files cut short, and the passing of Exiv2's own messages to
 * the library's logger. Deprecation warnings are silenced around the Exiv2 header alone, and the
 * pop brings them back for the rest.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "orva_core/json.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/image_metadata_utils.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/image_fixtures.hpp"
namespace {

using Bytes = std::vector<std::uint8_t>;
using orva_core::Json;
using orva_multimodal::utils::get_image_metadata;

using Entry = orva_test::ExifEntry;
using orva_test::jpeg_with_exif;
Bytes encode(const char* suffix) {
  return media_fixtures::make_image(16, 16, suffix);
}
// The text holds degrees, minutes and seconds as three fractions: "52/1 30/1 0/1" is 52 + 30/60 =
// 52.5.
Entry lat(const std::string& v) {
  return orva_test::gps_latitude(v);
}
Entry lat_ref(const std::string& v) {
  return orva_test::gps_latitude_ref(v);
}
Entry lon(const std::string& v) {
  return orva_test::gps_longitude(v);
}
Entry lon_ref(const std::string& v) {
  return orva_test::gps_longitude_ref(v);
}

TEST(ImageMetadata, ReadsDecimalDegreesWithHemispheres) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Json expected;
  };
  // The longitude of the first case is 106 + 49/60 + 37.8/3600, with 378/10 standing for 37.8
  // seconds. The expected numbers keep their last rounding digits, as in -6.175000000000001,
  // because the comparison is exact. A coordinate without its reference is left out while the
  // other is still returned.
  const Case cases[] = {
      {"north east",
       {lat("52/1 30/1 0/1"), lat_ref("N"), lon("106/1 49/1 378/10"), lon_ref("E")},
       Json{{"latitude", 52.5}, {"longitude", 106.82716666666666}}},
      {"south sums before the sign", {lat("6/1 10/1 30/1"), lat_ref("S")}, Json{{"latitude", -6.175000000000001}}},
      {"west", {lon("10/1 0/1 0/1"), lon_ref("W")}, Json{{"longitude", -10.0}}},
      {"zero is kept", {lat("0/1 0/1 0/1"), lat_ref("N")}, Json{{"latitude", 0.0}}},
      {"coordinate without reference",
       {lat("1/1 0/1 0/1"), lon("2/1 0/1 0/1"), lon_ref("E")},
       Json{{"longitude", 2.0}}},
      {"lower-case s is no southern reference", {lat("1/1 0/1 0/1"), lat_ref("s")}, Json{{"latitude", 1.0}}},
      {"S and a blank is no southern reference", {lat("1/1 0/1 0/1"), lat_ref("S ")}, Json{{"latitude", 1.0}}},
      {"whole numbers",
       {{"Exif.GPSInfo.GPSLatitude", Exiv2::unsignedShort, "1 30 0"}, lat_ref("N")},
       Json{{"latitude", 1.5}}},
      {"no GPS directory", {}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = get_image_metadata(jpeg_with_exif(c.entries));
    // Comparing the dumped text is stricter than comparing the values: nlohmann treats 0 and 0.0
    // as equal, but they are written differently, as are 0.0 and -0.0.
    EXPECT_EQ(got.dump(), c.expected.dump());
  }
}

TEST(ImageMetadata, ImagesWithoutExifAndNonImagesGiveNothing) {
  for (const char* suffix : {".jpg", ".png", ".gif", ".webp"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(get_image_metadata(encode(suffix)), Json::object());
  }
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(get_image_metadata(text), Json::object());
  EXPECT_EQ(get_image_metadata(Bytes{}), Json::object());
}

TEST(ImageMetadata, MalformedCoordinatesRaiseNamingTheTag) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // True expects std::out_of_range, for too few values; false expects std::invalid_argument, for
    // values that cannot be used as numbers.
    bool out_of_range;
  };
  const Case cases[] = {
      {"zero denominator", {lat("52/0 30/1 0/1"), lat_ref("N")}, false},
      {"two values", {lat("52/1 30/1"), lat_ref("N")}, true},
      {"text instead of numbers", {{"Exif.GPSInfo.GPSLatitude", Exiv2::asciiString, "north"}, lat_ref("N")}, false},
      {"text of three parts", {{"Exif.GPSInfo.GPSLatitude", Exiv2::undefined, "1 2 3"}, lat_ref("N")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = jpeg_with_exif(c.entries);
    try {
      get_image_metadata(bytes);
      // Reached only when the call returns normally. ADD_FAILURE records the failure without
      // throwing, so the remaining cases still run.
      ADD_FAILURE() << "expected an error";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range) << e.what();
      EXPECT_NE(std::string(e.what()).find("GPS GPSLatitude"), std::string::npos) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << e.what();
      EXPECT_NE(std::string(e.what()).find("GPS GPSLatitude"), std::string::npos) << e.what();
    }
  }
  // Absurd but well-formed values are computed, not refused.
  const Json huge = get_image_metadata(jpeg_with_exif({lat("4294967295/1 4294967295/1 4294967295/1"), lat_ref("N")}));
  // 4294967295 is the largest unsigned 32-bit number. The minutes and seconds add a 60th and a
  // 3600th of it to the degrees, so the sum must be strictly greater.
  EXPECT_GT(huge["latitude"].get<double>(), 4294967295.0);
}

TEST(ImageMetadata, TruncatedJpegWithExifDoesNotCrash) {
  Bytes bytes = jpeg_with_exif({lat("52/1 30/1 0/1"), lat_ref("N")});
  // No length may exceed the size of the JPEG, since the copy below runs from begin() to begin() +
  // keep.
  for (std::size_t keep : {std::size_t{4}, std::size_t{30}, bytes.size() / 2}) {
    SCOPED_TRACE(keep);
    // The EXIF reader may refuse a cut file with its own error; nothing else may leave the call.
    orva_test::expect_metadata_or_documented_error(
        Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
}

TEST(ImageMetadata, ExifReaderMessagesGoToTheDefaultLogger) {
  // Runs the library once before Exiv2 is written to directly, so that the message routing is in
  // place by then. It comes ahead of the capture, so that its own records are not counted.
  get_image_metadata(encode(".jpg"));
  orva_core::testing::LogCapture logs;
  // The LogMsg temporary hands over its text when it is destroyed at the end of the statement, so
  // the record exists before the next line runs.
  Exiv2::LogMsg(Exiv2::LogMsg::warn).os() << "probe from the EXIF reader\n";
  Exiv2::LogMsg(Exiv2::LogMsg::debug).os() << "below the default level\n";
  const auto records = logs.records();
  // Only the warning arrives; the debug message falls below Exiv2's level and is dropped.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].logger, "orva");
  EXPECT_EQ(records[0].level, orva_core::LogLevel::warning);
  // The message was sent with a line break at its end, which the record must not contain.
  EXPECT_EQ(records[0].message, "probe from the EXIF reader");
}

}  // namespace
