/*
 * Converts timestamps written as minutes and seconds packed into one number to plain seconds, and
 * scores how much of one time span lies inside another. A value is split into minutes and seconds,
 * a heuristic then picks the packed or the plain reading, and the transcript functions apply that
 * choice segment by segment, in order, because each result is the reference for the next. The
 * fractional minutes.seconds form has its own converter and check, which share only the
 * finite-value guard with the rest. Nothing is kept between calls.
 */
#include "orva_multimodal/utils/time_utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace orva_multimodal::utils {

namespace {

// The whole minute count needs a finite time; NaN and infinities have none.
double whole_part(double t, double (*round)(double)) {
  if (std::isnan(t)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(t)) throw std::invalid_argument("cannot convert float infinity to integer");
  return round(t);
}

bool is_zero(double v) {
  return std::fabs(v) <= ROUNDING_ABS_TOLERANCE;
}

// `value` rounded to `digits` decimal places, correctly rounded from its binary value (ties to even),
// so that 59.99999999999996 (the seconds part of 10.6) reads as 60.
double round_decimal(double value, int digits) {
  // Fixed notation of the largest finite double takes 309 digits before the point, so 400
  // characters leave room for the sign, the point and a modest number of decimals. If the text
  // does not fit, the value comes back unrounded.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (written.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buffer, written.ptr, out);
  return out;
}

}  // namespace

namespace detail {

// Gives none when the value is below the base or its remainder is a minute or more, since such a
// number cannot be a packed time. NaN passes the first comparison and makes whole_part throw, as
// infinity does.
std::optional<std::pair<double, double>> _flat_mms_parts(double t) {
  if (t < FLAT_MMS_BASE) return std::nullopt;
  const double minutes = whole_part(t / FLAT_MMS_BASE, std::floor);
  const double seconds = t - minutes * FLAT_MMS_BASE;
  if (seconds >= ZERO_SECONDS && seconds < SECONDS_PER_MINUTE) {
    return std::pair{minutes, seconds};
  }
  return std::nullopt;
}

bool _looks_like_absolute_round_minute(double t) {
  const auto parts = _flat_mms_parts(t);
  if (!parts) return false;
  return parts->first >= ABSOLUTE_ROUND_MINUTE_MINUTES && is_zero(parts->second);
}

bool _transcript_has_flat_mms_overflow(std::span<const double> timestamps, std::optional<double> video_duration) {
  if (timestamps.empty() || !video_duration) return false;
  bool any = false;
  double largest = 0.0;
  for (double t : timestamps) {
    if (!(t >= FLAT_MMS_BASE)) continue;
    // One large value that cannot be packed shows that the batch is in plain seconds, whatever the
    // other values say.
    if (!_flat_mms_parts(t)) return false;
    largest = any ? std::max(largest, t) : t;
    any = true;
  }
  return any && largest > *video_duration;
}

}  // namespace detail

// The score is the share of the span that is covered, not a symmetric ratio: span 0 to 10 against
// reference 5 to 20 gives 5 / 10 = 0.5. An empty or reversed span is judged by its start alone.
double calculate_time_iob(double span_start, double span_end, double reference_start, double reference_end) {
  const double span_duration = std::max(ZERO_SECONDS, span_end - span_start);
  if (is_zero(span_duration)) {
    return reference_start <= span_start && span_start <= reference_end ? FULL_OVERLAP_SCORE : ZERO_SECONDS;
  }
  const double intersection =
      std::max(ZERO_SECONDS, std::min(span_end, reference_end) - std::max(span_start, reference_start));
  return intersection / span_duration;
}

double decode_timestamp_to_seconds(double t) {
  if (t < 0) return t;
  const auto parts = detail::_flat_mms_parts(t);
  if (!parts) return t;
  return parts->first * SECONDS_PER_MINUTE + parts->second;
}

double auto_detect_timestamp_to_seconds(double t, std::optional<double> video_duration,
                                        std::optional<double> reference_time) {
  const double decoded = decode_timestamp_to_seconds(t);
  if (decoded == t) return t;
  // The order of the tests matters: a duration that only the decoded value fits settles it before
  // the reference time is looked at.
  if (video_duration && t > *video_duration && decoded <= *video_duration) return decoded;
  if (reference_time) {
    return decoded >= *reference_time - REFERENCE_TIME_GRACE_SECONDS && decoded < t ? decoded : t;
  }
  if (!video_duration) return detail::_looks_like_absolute_round_minute(t) ? t : decoded;
  return t;
}

std::vector<orva_core::AudioTranscript> normalize_transcript_timestamps(
    std::span<const orva_core::AudioTranscript> transcripts, std::optional<double> video_duration) {
  std::vector<double> raw;
  raw.reserve(transcripts.size() * 2);
  for (const auto& segment : transcripts) {
    raw.push_back(segment.start_time);
    raw.push_back(segment.end_time);
  }
  // A duration decides single values only when the batch as a whole overflows it.
  const std::optional<double> duration_context =
      detail::_transcript_has_flat_mms_overflow(raw, video_duration) ? video_duration : std::nullopt;

  std::vector<orva_core::AudioTranscript> out;
  out.reserve(transcripts.size());
  double previous_end = ZERO_SECONDS;
  for (const auto& segment : transcripts) {
    const double start = auto_detect_timestamp_to_seconds(segment.start_time, duration_context, previous_end);
    double end = auto_detect_timestamp_to_seconds(segment.end_time, duration_context, start);
    // Keeps every segment longer than zero, and the adjusted end becomes the next segment's
    // reference.
    if (end <= start) end = start + REFERENCE_TIME_GRACE_SECONDS;
    out.push_back(segment.model_copy({{"start_time", start}, {"end_time", end}}));
    previous_end = end;
  }
  return out;
}

std::vector<orva_core::AudioTranscript> normalize_transcript_timestamps_within(
    std::span<const orva_core::AudioTranscript> transcripts, std::optional<double> audio_duration) {
  if (audio_duration && std::isfinite(*audio_duration)) {
    double previous = ZERO_SECONDS;
    bool in_order = true;
    for (const auto& segment : transcripts) {
      for (const double t : {segment.start_time, segment.end_time}) {
        in_order = in_order && std::isfinite(t) && t >= previous;
        previous = t;
      }
    }
    // With the values in order, the last one is also the largest, so this single comparison bounds
    // them all.
    if (in_order && previous <= *audio_duration + REFERENCE_TIME_GRACE_SECONDS) {
      return {transcripts.begin(), transcripts.end()};
    }
  }
  return normalize_transcript_timestamps(transcripts, audio_duration);
}

// For 2.5 the minutes are 2 and the seconds 0.5 * 100 = 50, giving 170. Truncation keeps the sign
// on both parts, so -2.5 gives -170.
std::optional<double> convert_mmss_to_seconds(std::optional<double> value) {
  if (!value) return std::nullopt;
  const double minutes = whole_part(*value, std::trunc);
  const double seconds = (*value - minutes) * 100;
  return minutes * SECONDS_PER_MINUTE + seconds;
}

bool is_valid_mmss(double value) {
  const double seconds = (value - whole_part(value, std::trunc)) * 100;
  // Without the rounding, 10.6 would pass as just under 60 seconds; rounded, it reads as 60 and is
  // rejected.
  return round_decimal(seconds, MMSS_ROUNDING_DIGITS) < SECONDS_PER_MINUTE;
}

}  // namespace orva_multimodal::utils
