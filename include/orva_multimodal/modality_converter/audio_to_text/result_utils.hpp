// orva_multimodal/modality_converter/audio_to_text/result_utils.hpp: transcript segments <-> TextResult.
//   TextResult r = transcripts_to_text_result(segments);    // r.tag == "transcript"
//   Transcripts back = resolve_audio_transcripts(r);         // the segments, from either form
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

// The tag of every TextResult built from transcript segments.
inline constexpr std::string_view TRANSCRIPT_RESULT_TAG = "transcript";

// result: the segment texts, each trimmed of Unicode white space, blank ones left out, joined by one
// blank, in list order; tag: "transcript"; metadata: AudioTranscriptMetadata holding every segment as given.
[[nodiscard]] orva_multimodal::schema::TextResult transcripts_to_text_result(
    const std::vector<orva_core::AudioTranscript>& transcripts);

// The segments of either form: a list is returned as it is; a TextResult gives the segments of its
// AudioTranscriptMetadata, or of a mapping's "segments" entry (each validated as an AudioTranscript;
// orva_core::ValidationError when one does not fit), or none for any other metadata.
[[nodiscard]] std::vector<orva_core::AudioTranscript> resolve_audio_transcripts(
    std::variant<std::vector<orva_core::AudioTranscript>, orva_multimodal::schema::TextResult> result);

}  // namespace orva_multimodal::modality_converter::audio_to_text
