/*
 * Checks helpers that decide whether a transcript time is plain seconds or minutes and seconds
 * written as one number, such as 130 for 1:30. Single values come first, without and then with a
 * duration or an earlier time as context. Whole transcripts follow, where each decision can depend
 * on the times before it or on the batch as a whole. The remaining tests cover times written as
 * minutes.seconds, the share of one span that lies inside another, and the refusal of non-finite
 * input.
 */
#include "orva_multimodal/utils/time_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace orva_multimodal::utils;
using orva_core::AudioTranscript;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto none = std::nullopt;

TEST(TimeUtils, DecodeWithoutContext) {
  struct Case {
    double t, decoded;
    bool round_minute;
    double auto_detected;
  };
  // From 100 up, the last two digits are read as seconds if they are below 60: 159.5 is 1 minute
  // 59.5 and gives 119.5, while 160 has no such reading and stays. Detection without context also
  // keeps the whole hundreds from 300 up in this table, so 300 stays 300, yet 200 becomes 120.
  const Case cases[] = {
      {-5, -5, false, -5},
      {59, 59, false, 59},
      {99.9, 99.9, false, 99.9},
      {100, 60, false, 60},
      {105, 65, false, 65},
      {159.5, 119.5, false, 119.5},
      {160, 160, false, 160},
      {165, 165, false, 165},
      {200, 120, false, 120},
      {230, 150, false, 150},
      {300, 180, true, 300},
      {305, 185, false, 185},
      {1000, 600, true, 1000},
      {-kInf, -kInf, false, -kInf},
      // Far beyond any integer type: the minute count is still exact enough to decode.
      {1e30, 6e29, true, 1e30},
      {1e300, 6e299, true, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(decode_timestamp_to_seconds(c.t), c.decoded);
    EXPECT_EQ(orva_multimodal::utils::detail::_looks_like_absolute_round_minute(c.t), c.round_minute);
    EXPECT_EQ(auto_detect_timestamp_to_seconds(c.t), c.auto_detected);
  }
}

TEST(TimeUtils, AutoDetectWithContext) {
  struct Case {
    double t;
    std::optional<double> duration, reference;
    double expected;
  };
  // 130 reads as 90 when decoded. A reference of 91 still accepts that, being one second later,
  // but 91.5 does not and 130 stays. A given duration is looked at before the reference: 130
  // exceeds 100 and is decoded even against a reference of 200, while a duration of 130 keeps it.
  const Case cases[] = {
      {130, none, 95, 130},   {130, none, 91, 90}, {130, none, 91.5, 130}, {130, none, 80, 90},
      {130, 100, none, 90},   {130, 100, 200, 90}, {130, 130, none, 130},  {230, 100, 0, 150},
      {300, none, none, 300}, {300, none, 0, 180}, {300, 600, none, 300},  {300, none, 400, 300},
  };
  for (const auto& c : cases) {
    // An absent duration or reference shows as -1 in the trace.
    SCOPED_TRACE(testing::Message() << c.t << " " << c.duration.value_or(-1) << " " << c.reference.value_or(-1));
    EXPECT_EQ(auto_detect_timestamp_to_seconds(c.t, c.duration, c.reference), c.expected);
  }
}

TEST(TimeUtils, FlatMmsOverflow) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::optional<double> duration;
    bool expected;
  };
  // The answer is yes only if the largest time lies beyond the duration and each time from 100 up
  // can be decoded. 165 has no reading, so {105, 165} is refused although it exceeds 100.
  const Case cases[] = {
      {"empty", {}, 10, false},
      {"no duration", {0, 130}, none, false},
      {"nothing from 100 up", {0, 50, 99}, 10, false},
      {"a candidate without reading", {105, 165}, 100, false},
      {"largest equals duration", {0, 130}, 130, false},
      {"overflow", {0, 130}, 100, true},
      {"zero duration counts as given", {0, 100}, 0, true},
      {"NaN is no candidate", {kNan, 130}, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_multimodal::utils::detail::_transcript_has_flat_mms_overflow(c.times, c.duration), c.expected);
  }
}

// Numbers the texts, so that a lost or reordered segment shows up when output and input are
// compared.
std::vector<AudioTranscript> segments(std::initializer_list<std::pair<double, double>> spans) {
  std::vector<AudioTranscript> out;
  int i = 0;
  for (auto [s, e] : spans) out.push_back({"seg " + std::to_string(i++), s, e, "id"});
  return out;
}

TEST(TimeUtils, NormaliseBatches) {
  struct Case {
    const char* name;
    std::vector<AudioTranscript> input;
    std::optional<double> duration;
    std::vector<std::pair<double, double>> expected;
  };
  // Without an overflow, each time is judged against the one before it: after 70, 105 would decode
  // to 65, which is too early, so it stays. With a duration of 80, 118 overflows and the whole
  // batch is decoded, giving 65 and 78 despite the step back. An end that is not after its start
  // becomes the start plus one second.
  const Case cases[] = {
      {"flat MMS in order",
       segments({{0, 5}, {5, 12}, {12, 105}, {105, 130}}),
       none,
       {{0, 5}, {5, 12}, {12, 65}, {65, 90}}},
      {"absolute seconds kept", segments({{90, 95}, {100, 130}}), none, {{90, 95}, {100, 130}}},
      {"no overflow without duration",
       segments({{0, 50}, {50, 70}, {105, 118}}),
       none,
       {{0, 50}, {50, 70}, {105, 118}}},
      {"overflow decodes", segments({{0, 50}, {50, 70}, {105, 118}}), 80, {{0, 50}, {50, 70}, {65, 78}}},
      {"duration without overflow has no effect",
       segments({{0, 50}, {50, 70}, {105, 118}}),
       500,
       {{0, 50}, {50, 70}, {105, 118}}},
      {"candidate without reading",
       segments({{50, 70}, {95, 130}, {130, 165}}),
       120,
       {{50, 70}, {95, 130}, {130, 165}}},
      {"empty segment", segments({{65, 65}}), none, {{65, 66}}},
      {"reversed segment", segments({{90, 60}}), none, {{90, 91}}},
      {"lone round minute decodes against zero", segments({{300, 310}}), none, {{180, 190}}},
      {"empty list", {}, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.input;
    const auto out = normalize_transcript_timestamps(c.input, c.duration);
    // Stops the test on a wrong size, because the loop indexes both lists by the output's length.
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].start_time, c.expected[i].first) << i;
      EXPECT_EQ(out[i].end_time, c.expected[i].second) << i;
      EXPECT_EQ(out[i].text, c.input[i].text);
      EXPECT_EQ(out[i].lang_id, c.input[i].lang_id);
    }
    EXPECT_EQ(c.input, before);
  }
}

TEST(TimeUtils, Mmss) {
  struct Case {
    double value, seconds;
    bool valid;
  };
  // The fraction counts hundredths as seconds, so 1.5 means 1:50, or 110 s, and not 1:05. A
  // seconds part of 60 still converts but is not valid, and 59.99999999 already counts as 60 while
  // 59.99995 does not. A minus sign applies to the whole: -1.3 is -(60 + 30).
  const Case cases[] = {
      {1.55, 115, true},
      {1.5, 110, true},
      {0.3, 30, true},
      {2.0, 120, true},
      {1.59, 119, true},
      {1.6, 120, false},
      {10.6, 660, false},
      {1.5999999999, 119.99999999, false},
      {1.5999995, 119.99995, true},
      {-1.3, -90, true},
      {12.05, 725.0000000000001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // This comparison allows a few units in the last place, so the exact result for 12.05 is
    // checked separately below.
    EXPECT_DOUBLE_EQ(*convert_mmss_to_seconds(c.value), c.seconds);
    EXPECT_EQ(is_valid_mmss(c.value), c.valid);
  }
  EXPECT_EQ(convert_mmss_to_seconds(12.05), 725.0000000000001);  // the input's binary error is kept
  EXPECT_EQ(convert_mmss_to_seconds(none), none);
}

TEST(TimeUtils, TimeIob) {
  struct Case {
    double s, e, rs, re, expected;
  };
  // The overlap is divided by the first span's own length: 10-16 shares 4 of its 6 seconds with
  // 12-30. A span of no length has nothing to divide by, so it gives 1 inside the reference or on
  // its edge and 0 outside; a reversed span gives 0.
  const Case cases[] = {
      {10, 20, 15, 30, 0.5}, {10, 16, 12, 30, 0.6666666666666666},
      {10, 20, 0, 100, 1.0}, {10, 20, 25, 30, 0.0},
      {12, 12, 10, 20, 1.0}, {20, 20, 10, 20, 1.0},
      {10, 10, 10, 20, 1.0}, {21, 21, 10, 20, 0.0},
      {20, 10, 0, 15, 0.0},  {10, 10.0000000005, 11, 20, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << "-" << c.e << " in " << c.rs << "-" << c.re);
    EXPECT_EQ(calculate_time_iob(c.s, c.e, c.rs, c.re), c.expected);
  }
}

TEST(TimeUtils, NonFiniteTimesFail) {
  for (double t : {kNan, kInf}) {
    SCOPED_TRACE(t);
    EXPECT_THROW((void)decode_timestamp_to_seconds(t), std::invalid_argument);
    EXPECT_THROW((void)orva_multimodal::utils::detail::_looks_like_absolute_round_minute(t), std::invalid_argument);
    EXPECT_THROW((void)auto_detect_timestamp_to_seconds(t), std::invalid_argument);
    EXPECT_THROW((void)normalize_transcript_timestamps(segments({{0, t}})), std::invalid_argument);
    EXPECT_THROW((void)convert_mmss_to_seconds(t), std::invalid_argument);
    EXPECT_THROW((void)is_valid_mmss(t), std::invalid_argument);
  }
  // Negative infinity is refused here, although decoding returns it unchanged like other values
  // below 100.
  EXPECT_THROW((void)is_valid_mmss(-kInf), std::invalid_argument);
  // Infinity counts as a time from 100 up and is refused, whereas NaN is passed over in the
  // overflow table above.
  const std::vector<double> with_inf{0, kInf};
  EXPECT_THROW((void)orva_multimodal::utils::detail::_transcript_has_flat_mms_overflow(with_inf, 10),
               std::invalid_argument);
}

}  // namespace
