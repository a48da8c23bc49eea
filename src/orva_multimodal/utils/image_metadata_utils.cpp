/*
 * Reads the GPS position from an encoded image's EXIF data and returns it as decimal degrees in a
 * JSON object. get_image_metadata has read_gps_tags parse the bytes into a map of tags, then calls
 * extract_gps_coordinate for latitude and for longitude, so one can be present without the other.
 * Missing tags and data of an unknown image type give an empty object, while a malformed
 * coordinate or another Exiv2 failure throws. Exiv2's process-wide log handler and level are set
 * before the first parse.
 */
#include "orva_multimodal/utils/image_metadata_utils.hpp"

// Exiv2 0.27 still hands images out as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

namespace {

// One EXIF value as a fraction; whole numbers have denominator 1. `numeric` is false for values
// (text, undefined bytes) that have no number.
struct ExifNumber {
  // A double holds every 32-bit integer exactly, so the parts of a rational stay unrounded until
  // to_double divides them.
  double numerator = 0;
  double denominator = 1;
  bool numeric = true;
};

// The coordinate arithmetic uses `values`; the hemisphere reference, being text, is compared
// through `printable`.
struct ExifTag {
  std::vector<ExifNumber> values;
  std::string printable;
};

using ExifTags = std::map<std::string, ExifTag, std::less<>>;

orva_core::LogLevel to_level(int exiv2_level) {
  switch (exiv2_level) {
    case Exiv2::LogMsg::debug:
      return orva_core::LogLevel::debug;
    case Exiv2::LogMsg::info:
      return orva_core::LogLevel::info;
    case Exiv2::LogMsg::warn:
      return orva_core::LogLevel::warning;
    default:
      return orva_core::LogLevel::error;
  }
}

// Levels without a counterpart become error, so Exiv2's errors still reach the handler when the
// logger's own level is higher.
Exiv2::LogMsg::Level to_exiv2(orva_core::LogLevel level) {
  switch (level) {
    case orva_core::LogLevel::debug:
      return Exiv2::LogMsg::debug;
    case orva_core::LogLevel::info:
      return Exiv2::LogMsg::info;
    case orva_core::LogLevel::warning:
      return Exiv2::LogMsg::warn;
    default:
      return Exiv2::LogMsg::error;
  }
}

void forward_exiv2_log(int level, const char* message) {
  // A string_view must not be built from a null pointer, so null becomes an empty message.
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The reader's messages may quote the image's own metadata (comments, XMP packets): caller text.
  orva_core::LoggerManager().get_logger()->log(to_level(level), redact_text(text));
}

// Routes Exiv2's messages to the default logger and copies that logger's level, once per process.
void prepare_exiv2() {
  // Concurrent first callers wait here until the set-up is done. Later changes to the logger's
  // level are not passed on to Exiv2.
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();  // makes later XMP parsing thread-safe
    Exiv2::LogMsg::setHandler(&forward_exiv2_log);
    Exiv2::LogMsg::setLevel(to_exiv2(orva_core::LoggerManager().get_logger()->level()));
  });
}

// `i` must be below value.count(). Rationals are read as a pair rather than through toFloat, so
// that a zero denominator survives for to_double to reject.
ExifNumber to_number(const Exiv2::Value& value, long i) {
  switch (value.typeId()) {
    case Exiv2::unsignedRational: {
      const auto& r = dynamic_cast<const Exiv2::URationalValue&>(value).value_.at(static_cast<std::size_t>(i));
      return {static_cast<double>(r.first), static_cast<double>(r.second)};
    }
    case Exiv2::signedRational: {
      const auto& r = dynamic_cast<const Exiv2::RationalValue&>(value).value_.at(static_cast<std::size_t>(i));
      return {static_cast<double>(r.first), static_cast<double>(r.second)};
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
      return {static_cast<double>(value.toLong(i)), 1};
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
      return {static_cast<double>(value.toFloat(i)), 1};
    default:
      return {0, 1, false};
  }
}

ExifTags read_gps_tags(std::span<const std::uint8_t> bytes) {
  ExifTags tags;
  if (bytes.empty()) return tags;
  prepare_exiv2();
  Exiv2::Image::AutoPtr image;
  try {
    image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
  } catch (const Exiv2::Error& e) {
    // Data that is no image the reader knows (too short to hold any format's signature included)
    // carries no tags.
    if (e.code() == Exiv2::kerMemoryContainsUnknownImageType || e.code() == Exiv2::kerInputDataReadFailed) {
      return tags;
    }
    throw;
  }
  // This stands outside the try block: an Exiv2::Error from a recognised image reaches the caller
  // instead of counting as an image without tags.
  image->readMetadata();
  for (const auto& datum : image->exifData()) {
    // Exiv2 calls the GPS directory "GPSInfo"; ExifConstants names its tags "GPS <TagName>".
    if (datum.groupName() != "GPSInfo") continue;
    ExifTag tag;
    const Exiv2::Value& value = datum.value();
    for (long i = 0; i < value.count(); ++i) tag.values.push_back(to_number(value, i));
    tag.printable = value.toString();
    // When a tag occurs twice, the later one replaces the earlier.
    tags.insert_or_assign("GPS " + datum.tagName(), std::move(tag));
  }
  return tags;
}

double to_double(const ExifNumber& n, std::string_view tag_name) {
  if (!n.numeric)
    throw std::invalid_argument("EXIF tag " + std::string(tag_name) + " holds a value that is no number.");
  // Floating-point division by zero would not throw but yield infinity or NaN, which would then
  // pass as a coordinate.
  if (n.denominator == 0) {
    throw std::invalid_argument("EXIF tag " + std::string(tag_name) + " holds a rational with a zero denominator.");
  }
  return n.numerator / n.denominator;
}

// Degrees, minutes and seconds to decimal degrees, summed left to right; no sign handling.
double convert_gps_coordinates(const std::vector<ExifNumber>& values, std::string_view tag_name) {
  if (values.size() < 3) {
    throw std::out_of_range("EXIF tag " + std::string(tag_name) + " holds " + std::to_string(values.size()) +
                            " values; degrees, minutes and seconds need 3.");
  }
  // For example, 40/1, 26/1 and 4614/100 give 40 + 0.43333 + 0.01282, about 40.44615. Values after
  // the third are ignored.
  const double degrees = to_double(values[0], tag_name);
  const double minutes = to_double(values[1], tag_name) / 60.0;
  const double seconds = to_double(values[2], tag_name) / 3600.0;
  return degrees + minutes + seconds;
}

std::optional<double> extract_gps_coordinate(const ExifTags& tags, std::string_view coordinate_tag,
                                             std::string_view reference_tag) {
  const auto coordinate = tags.find(coordinate_tag);
  const auto reference = tags.find(reference_tag);
  // Without its reference a coordinate has no known sign, so it is left out rather than assumed
  // positive.
  if (coordinate == tags.end() || reference == tags.end()) return std::nullopt;
  double value = convert_gps_coordinates(coordinate->second.values, coordinate_tag);
  const std::string& ref = reference->second.printable;
  // The match is exact, and any other reference text leaves the value positive.
  if (ref == ExifConstants::GPS_WEST || ref == ExifConstants::GPS_SOUTH) value = -value;
  return value;
}

}  // namespace

orva_core::Json get_image_metadata(std::span<const std::uint8_t> image_binary) {
  orva_core::Json result = orva_core::Json::object();
  const ExifTags tags = read_gps_tags(image_binary);
  // An absent coordinate adds no key, not a null. If either one throws, the caller gets no partial
  // result.
  if (const auto latitude =
          extract_gps_coordinate(tags, ExifConstants::GPS_LATITUDE, ExifConstants::GPS_LATITUDE_REF)) {
    result[std::string(ExifConstants::LATITUDE)] = *latitude;
  }
  if (const auto longitude =
          extract_gps_coordinate(tags, ExifConstants::GPS_LONGITUDE, ExifConstants::GPS_LONGITUDE_REF)) {
    result[std::string(ExifConstants::LONGITUDE)] = *longitude;
  }
  return result;
}

}  // namespace orva_multimodal::utils

#pragma GCC diagnostic pop
