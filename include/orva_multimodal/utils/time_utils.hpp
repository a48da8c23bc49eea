// orva_multimodal/utils/time_utils.hpp: times written by language models turned into seconds.
//   convert_mmss_to_seconds(1.55)                 // 115: MM.SS, one minute 55 seconds
//   auto fixed = normalize_transcript_timestamps(segments);   // flat MMS (105 = 1:05) repaired
//   calculate_time_iob(10, 20, 15, 30)            // 0.5 of the span lies in the reference
// Pure functions; safe from any thread. A time that is not finite fails with std::invalid_argument
// where a whole minute count is needed.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orva_core/schema/multimodal.hpp"

namespace orva_multimodal::utils {

// Lower bound of the seconds slot; first reference time of a normalisation; the score of no overlap.
inline constexpr double ZERO_SECONDS = 0.0;
// The score of a zero-length span that lies inside the reference span.
inline constexpr double FULL_OVERLAP_SCORE = 1.0;
inline constexpr int SECONDS_PER_MINUTE = 60;
// Weight of the minutes in flat MMS, and the smallest value that can be flat MMS.
inline constexpr int FLAT_MMS_BASE = 100;
// Absolute tolerance of every test for zero.
inline constexpr double ROUNDING_ABS_TOLERANCE = 1e-09;
// How far a decoded time may lie before its reference; also the length given to an empty segment.
inline constexpr double REFERENCE_TIME_GRACE_SECONDS = 1.0;
// Decimal places of the MM.SS seconds part kept before it is compared with 60.
inline constexpr int MMSS_ROUNDING_DIGITS = 6;
// The smallest minute count of the round-minute rule.
inline constexpr int ABSOLUTE_ROUND_MINUTE_MINUTES = 3;

// Share (0 to 1) of [span_start, span_end] that lies inside [reference_start, reference_end].
double calculate_time_iob(double span_start, double span_end, double reference_start, double reference_end);

// The flat-MMS reading of `t` in seconds (105 -> 65), or `t` unchanged when it has none.
double decode_timestamp_to_seconds(double t);

// Best-effort absolute seconds for one raw time, decided from the video's length and the time before it.
double auto_detect_timestamp_to_seconds(double t, std::optional<double> video_duration = std::nullopt,
                                        std::optional<double> reference_time = std::nullopt);

// New copies of the segments with both times normalised; same length and order, inputs unchanged.
std::vector<orva_core::AudioTranscript> normalize_transcript_timestamps(
    std::span<const orva_core::AudioTranscript> transcripts, std::optional<double> video_duration = std::nullopt);

// The transcript times of a model asked for absolute seconds, given the audio's length when it is known:
// a batch whose times never decrease and end within the audio (REFERENCE_TIME_GRACE_SECONDS of rounding
// allowed) is taken as written, since reading its times as flat MMS could only shrink them (100, 130,
// 170 would become 60, 90, 170); any other batch, and every batch of audio of unknown length, goes through
// normalize_transcript_timestamps with that length.
//   normalize_transcript_timestamps_within(segments, 170.0)   // (0,50) (50,100) (100,130) (130,170) kept
std::vector<orva_core::AudioTranscript> normalize_transcript_timestamps_within(
    std::span<const orva_core::AudioTranscript> transcripts, std::optional<double> audio_duration);

// MM.SS to seconds (1.55 -> 115), unrounded and unchecked; none gives none.
std::optional<double> convert_mmss_to_seconds(std::optional<double> value);

// Whether the seconds part of an MM.SS value, rounded to six places, is below 60.
bool is_valid_mmss(double value);

namespace detail {
// (whole minutes, seconds slot) when t >= 100 and the slot is below 60; none otherwise. The minute
// count is a whole number held as a double, so that times beyond any integer type still decode.
std::optional<std::pair<double, double>> _flat_mms_parts(double t);
// Whether t is taken to be absolute seconds on an exact multiple of 100 from 300 upward.
bool _looks_like_absolute_round_minute(double t);
// Whether a batch of raw times overflows the video's length in a way only flat MMS explains.
bool _transcript_has_flat_mms_overflow(std::span<const double> timestamps, std::optional<double> video_duration);
}  // namespace detail

}  // namespace orva_multimodal::utils
