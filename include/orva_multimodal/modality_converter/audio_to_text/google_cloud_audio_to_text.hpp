// orva_multimodal/modality_converter/audio_to_text/google_cloud_audio_to_text.hpp: the older include of the
// Google Cloud Speech-to-Text converter (the same class under both names).
#pragma once

#include <array>
#include <string_view>

#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::google_cloud_audio_to_text {

using audio_to_transcript::asr::ASRBasedGoogleCloudAudioToText;
using audio_to_transcript::asr::GoogleCloudAudioToText;

inline constexpr std::array<std::string_view, 2> PUBLIC_NAMES{"ASRBasedGoogleCloudAudioToText",
                                                              "GoogleCloudAudioToText"};

}  // namespace orva_multimodal::modality_converter::audio_to_text::google_cloud_audio_to_text
