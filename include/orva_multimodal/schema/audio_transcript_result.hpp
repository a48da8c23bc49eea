// orva_multimodal/schema/audio_transcript_result.hpp: the segments of a transcript, as result metadata.
//   auto m = AudioTranscriptMetadata::model_validate(orva_core::Json{{"segments", {{{"text", "hi"},
//            {"start_time", 0}, {"end_time", 1}}}}});
#pragma once

#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/schema/multimodal.hpp"

namespace orva_multimodal::schema {

struct AudioTranscriptMetadata {
  std::vector<orva_core::AudioTranscript> segments;

  static constexpr std::string_view kClassName = "AudioTranscriptMetadata";
  static AudioTranscriptMetadata model_validate(const orva_core::Json& data);
  [[nodiscard]] orva_core::Json model_dump() const;
  bool operator==(const AudioTranscriptMetadata&) const = default;
};

}  // namespace orva_multimodal::schema
