// orva_core/schema/multimodal.hpp: the shared multimodal result records (transcripts, video captions).
//   auto t = AudioTranscript::model_validate({{"text", "hi"}, {"start_time", 0}, {"end_time", 1.5}});
//   auto moved = t.model_copy({{"start_time", 2.0}});   // a new record; t is unchanged
// Validation failures throw orva_core::ValidationError with field-located issues ("missing" for an absent
// required field). Every time is a finite number of seconds: infinities and NaN (also as numeric text)
// are refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_core {

// One transcript segment; times in seconds.
struct AudioTranscript {
  std::string text;
  double start_time = 0.0;
  double end_time = 0.0;
  std::optional<std::string> lang_id;

  static AudioTranscript model_validate(const Json& data);
  [[nodiscard]] Json model_dump() const;
  // A new record with the fields of `update` replaced and all others copied.
  [[nodiscard]] AudioTranscript model_copy(const Json& update) const;
  bool operator==(const AudioTranscript&) const = default;
};

// One keyframe of a video segment: its offset in seconds (required) and its caption.
struct Keyframe {
  double time_offset = 0.0;
  std::string caption;

  static Keyframe model_validate(const Json& data);
  [[nodiscard]] Json model_dump() const;
  bool operator==(const Keyframe&) const = default;
};

// One captioned span of a video: its bounds (each may be unknown: none, dumped as null), the speech in
// it, its captions and its keyframes.
struct VideoSegment {
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::vector<AudioTranscript> transcripts;
  std::vector<std::string> segment_caption;
  std::vector<Keyframe> keyframes;

  static VideoSegment model_validate(const Json& data);
  [[nodiscard]] Json model_dump() const;
  bool operator==(const VideoSegment&) const = default;
};

// The caption metadata of a whole video.
struct VideoCaptionMetadata {
  std::string video_summary;
  std::vector<VideoSegment> segments;

  static VideoCaptionMetadata model_validate(const Json& data);
  [[nodiscard]] Json model_dump() const;
  bool operator==(const VideoCaptionMetadata&) const = default;
};

}  // namespace orva_core
