/*
 * Checks the rich-metadata probe from the inside out: single parser values are converted first,
 * then one container's fields are read through a fake parser, then whole files go through the
 * complete probe. FakeMetadata stands in for the parser in the container tests, so values and read
 * errors can be set field by field. The later tests pass generated media and a MIME type to
 * extract_rich_media_metadata, where images have a path of their own and other media go to the
 * container parser. Several compare the dumped JSON, which also fixes the key order and shows that
 * unknown facts are left out. ScopedOptionalPackage hides the container parser for as long as the
 * object lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/fixtures.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::utils;
using detail::MetadataValue;
using detail::TimeSpan;

// A parser result with fixed values; a field mapped to an exception pointer throws it when read.
class FakeMetadata : public detail::ContainerMetadata {
 public:
  // std::less<> lets find take the string_view argument directly, without building a std::string
  // for each lookup.
  std::map<std::string, MetadataValue, std::less<>> values;
  // A field listed here still counts as present in has, and its exception wins over a value of the
  // same name.
  std::map<std::string, std::exception_ptr, std::less<>> failures;

  [[nodiscard]] bool has(std::string_view f) const override {
    return values.find(f) != values.end() || failures.find(f) != failures.end();
  }
  [[nodiscard]] MetadataValue get(std::string_view f) const override {
    if (auto it = failures.find(f); it != failures.end()) std::rethrow_exception(it->second);
    // Needs has(f) to have returned true: a name in neither map has no entry to dereference.
    return values.find(f)->second;
  }
};

TEST(RichProbeConversions, WholeNumbers) {
  struct Case {
    const char* name;
    MetadataValue in;
    std::optional<std::int64_t> out;
  };
  // Reals lose their fraction toward zero, but text must already be a whole number: 1920.9 gives
  // 1920 while "1920.0" gives nothing. Text may carry one sign and surrounding blanks.
  const Case cases[] = {
      {"int", std::int64_t{1920}, 1920},
      {"real truncates", 1920.9, 1920},
      {"negative real truncates toward zero", -3.7, -3},
      {"text", std::string(" 1920 "), 1920},
      {"text with Unicode blanks", std::string("\u00a01920\u2003"), 1920},
      {"signed text", std::string("+7"), 7},
      {"decimal text", std::string("1920.0"), std::nullopt},
      {"words", std::string("wide"), std::nullopt},
      {"double sign", std::string("+-3"), std::nullopt},
      {"nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"inf", std::numeric_limits<double>::infinity(), std::nullopt},
      {"time span", TimeSpan(3.0), std::nullopt},
      {"none", std::monostate{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::metadata_int(c.in), c.out);
  }
}

TEST(RichProbeConversions, BoundedReals) {
  struct Case {
    const char* name;
    MetadataValue in;
    double maximum;
    std::optional<double> out;
  };
  // The range excludes zero and includes the maximum: 1000.0 passes, 0.0 and 1000.5 don't. Text is
  // read as decimal, so "0x10" isn't taken for 16, and NaN is refused both as a real and as text.
  const Case cases[] = {
      {"unrounded", 29.97, 1000, 29.97},
      {"limit passes", 1000.0, 1000, 1000.0},
      {"over limit", 1000.5, 1000, std::nullopt},
      {"zero", 0.0, 1000, std::nullopt},
      {"negative", std::int64_t{-1}, 1000, std::nullopt},
      {"text", std::string(" 25 "), 1000, 25.0},
      {"nan text", std::string("nan"), 1000, std::nullopt},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 1000, std::nullopt},
      {"inf", std::numeric_limits<double>::infinity(), 1000, std::nullopt},
      {"hex text", std::string("0x10"), 1000, std::nullopt},
      {"time span", TimeSpan(3.0), 1000, std::nullopt},
      {"none", std::monostate{}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so a converter that rounded 29.97 would fail.
    EXPECT_EQ(detail::positive_float(c.in, c.maximum), c.out);
  }
}

TEST(RichProbeContainer, ReadsSixBoundedFieldsInOrder) {
  FakeMetadata m;
  // The fields stand here in the reverse of the output order, and the map sorts them by name, so
  // the expected key order can only come from the reader.
  m.values = {{"nb_channel", std::int64_t{2}}, {"sample_rate", std::int64_t{768000}}, {"frame_rate", 29.97},
              {"duration", TimeSpan(90.5)},    {"height", std::string("1080")},       {"width", 1920.9}};
  const auto out = detail::read_container_metadata(m);
  EXPECT_EQ(out.to_json().dump(),
            R"({"width":1920,"height":1080,"duration_seconds":90.5,"fps":29.97,"sample_rate_hz":768000,"channels":2})");

  struct Bound {
    const char* field;
    MetadataValue value;
    // The output key can differ from the parser's field name: nb_channel is written as channels.
    const char* key;
    bool kept;
  };
  // A value out of range drops its key and isn't clamped: 64 channels are kept, 65 leave no
  // "channels" at all.
  const Bound bounds[] = {
      {"duration", 1000000000.0, "duration_seconds", true},
      {"duration", 1000000000.5, "duration_seconds", false},
      {"duration", std::int64_t{0}, "duration_seconds", false},
      {"sample_rate", std::int64_t{768001}, "sample_rate_hz", false},
      {"nb_channel", std::int64_t{64}, "channels", true},
      {"nb_channel", std::int64_t{65}, "channels", false},
      {"nb_channel", std::int64_t{0}, "channels", false},
      {"width", std::int64_t{100001}, "width", false},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(std::string(b.field));
    FakeMetadata one;
    one.values = {{b.field, b.value}};
    EXPECT_EQ(detail::read_container_metadata(one).to_json().contains(b.key), b.kept);
  }
}

TEST(RichProbeContainer, UnreadableFieldIsLeftOutButOtherErrorsEscape) {
  FakeMetadata m;
  m.values = {{"width", std::int64_t{640}}, {"height", std::int64_t{480}}, {"duration", 2.0}};
  // These three exception types cost only their own field; the reader goes on and keeps the other
  // three.
  m.failures = {{"frame_rate", std::make_exception_ptr(std::out_of_range("frame_rate"))},
                {"sample_rate", std::make_exception_ptr(orva_core::TypeError("not a number"))},
                {"nb_channel", std::make_exception_ptr(std::invalid_argument("bad"))}};
  EXPECT_EQ(detail::read_container_metadata(m).to_json().dump(),
            R"({"width":640,"height":480,"duration_seconds":2.0})");

  // The values are still readable, yet the whole read now fails: a std::runtime_error isn't
  // treated as a missing field.
  m.failures = {{"frame_rate", std::make_exception_ptr(std::runtime_error("parser crashed"))}};
  EXPECT_THROW((void)detail::read_container_metadata(m), std::runtime_error);
}

TEST(RichProbe, ImageHeaderGivesDimensionsWithoutTheContainerParser) {
  const auto png = media_fixtures::make_image(640, 480, ".png");
  // With the container parser gone, only the image path can answer.
  std::optional<orva_core::testing::ScopedOptionalPackage> absent(std::in_place, "mediainfo", false);
  const auto out = detail::extract_rich_media_metadata(png, "image/png");
  // Ends the simulated absence before the assertion; holding the guard in an optional allows that
  // without an extra block.
  absent.reset();
  EXPECT_EQ(out.to_json().dump(), R"({"width":640,"height":480})");
}

TEST(RichProbe, DimensionLimitOnBothPaths) {
  // The width sits exactly on the limit, and a height of 1 keeps the bitmap at 100000 pixels.
  const auto at_limit = media_fixtures::make_image(100000, 1, ".png");
  EXPECT_EQ(detail::extract_rich_media_metadata(at_limit, "image/png").to_json().dump(),
            R"({"width":100000,"height":1})");
  // One pixel wider: the image path refuses and the container parser judges each dimension by itself.
  const auto too_wide = media_fixtures::make_image(100001, 1, ".png");
  EXPECT_TRUE(detail::extract_image_dimensions(too_wide).empty());
  EXPECT_EQ(detail::extract_rich_media_metadata(too_wide, "image/png").to_json().dump(), R"({"height":1})");
}

TEST(RichProbe, VideoContainerFacts) {
  const auto mp4 = media_fixtures::make_video(2.0, 320, 240, 25, "mp4");
  const auto out = detail::extract_rich_media_metadata(mp4, "video/mp4");
  // Stops the test if a fact is missing, because the lines below dereference every one of these
  // optionals.
  ASSERT_TRUE(out.width && out.height && out.duration_seconds && out.fps && out.sample_rate_hz && out.channels)
      << out.to_json().dump();
  EXPECT_EQ(*out.width, 320);
  EXPECT_EQ(*out.height, 240);
  EXPECT_NEAR(*out.duration_seconds, 2.0, 0.1);
  EXPECT_DOUBLE_EQ(*out.fps, 25.0);
  EXPECT_EQ(*out.sample_rate_hz, 44100);
  EXPECT_EQ(*out.channels, 2);

  const auto webm = media_fixtures::make_video(1.0, 160, 120, 10, "webm");
  const auto w = detail::extract_rich_media_metadata(webm, "video/webm");
  // Comparing the optional itself with a number simply fails when it is empty, so no assertion is
  // needed first.
  EXPECT_EQ(w.width, 160);
  EXPECT_EQ(w.height, 120);
  EXPECT_TRUE(w.duration_seconds.has_value()) << w.to_json().dump();
}

TEST(RichProbe, AudioThroughTheContainerPathWhateverTheType) {
  // 16000 frames at 8000 Hz play for 16000 / 8000 = 2 s, the duration expected below.
  const auto wav = media_fixtures::make_wav(16000, 8000, 2);
  const auto out = detail::extract_rich_media_metadata(wav, "application/octet-stream");
  EXPECT_EQ(out.sample_rate_hz, 8000);
  EXPECT_EQ(out.channels, 2);
  ASSERT_TRUE(out.duration_seconds.has_value());
  EXPECT_NEAR(*out.duration_seconds, 2.0, 0.01);
}

TEST(RichProbe, NothingKnownYieldsEmpty) {
  const auto mp4 = media_fixtures::make_video(1.0, 160, 120, 10, "mp4", false);
  struct Case {
    const char* name;
    media_fixtures::Bytes bytes;
    const char* mime;
  };
  // Sixty-four bytes are too few to hold a track index. The last row is twelve copies of 0x89,
  // which start like a PNG signature but don't continue as one.
  const Case cases[] = {
      {"empty", {}, "video/mp4"},
      {"garbage", media_fixtures::to_bytes("definitely not media, just some words"), "text/plain"},
      {"truncated video", media_fixtures::Bytes(mp4.begin(), mp4.begin() + 64), "video/mp4"},
      {"truncated image", media_fixtures::Bytes(12, 0x89), "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(detail::extract_rich_media_metadata(c.bytes, c.mime).empty())
        << detail::extract_rich_media_metadata(c.bytes, c.mime).to_json().dump();
  }
  {
    // Without the parser the answer is empty, not an error. The block ends the absence before the
    // check that follows it.
    orva_core::testing::ScopedOptionalPackage absent("mediainfo", false);
    EXPECT_TRUE(detail::probe_stream_metadata(mp4).empty());
  }
  // The same bytes yield facts once the parser is back, so the empty answer above came from its
  // absence and not from the file.
  EXPECT_FALSE(detail::probe_stream_metadata(mp4).empty());
}

TEST(RichProbe, SizeLimitIsInclusive) {
  auto padded = media_fixtures::make_image(32, 16, ".png");
  // Zeros after the end of the PNG leave its header readable, so only the size differs between the
  // two checks.
  padded.resize(MAX_PROBE_INPUT_BYTES, 0);
  EXPECT_EQ(detail::extract_rich_media_metadata(padded, "image/png").width, 32);
  padded.push_back(0);
  // One byte over the limit gives an empty result, not an exception, although the header still
  // states 32 x 16.
  EXPECT_TRUE(detail::extract_rich_media_metadata(padded, "image/png").empty());
}

}  // namespace
