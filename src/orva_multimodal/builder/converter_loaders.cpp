// The loaders of the audio converters, by dotted path: each checks its provider's optional package (a host
// may declare it absent) and gives the class descriptor. Add a converter here when it joins the build.
#include "orva_core/imports.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"

namespace orva_multimodal::builder {

namespace {

namespace asr = modality_converter::audio_to_text::audio_to_transcript::asr;
using modality_converter::converter_class;

// A loader that needs `packages` (the names the converter's own availability check uses).
template <class C>
ConverterLoaders::Loader needing(std::vector<std::string> packages) {
  return [packages = std::move(packages)] {
    if (!packages.empty()) orva_core::check_optional_packages(packages, "audio");
    return converter_class<C>();
  };
}

}  // namespace

void register_builtin_converter_loaders(ConverterLoaders& loaders) {
  loaders.add(std::string(WHISPER_PATH), needing<asr::promptable_asr::ASRBasedOpenAIAudioToText>({"openai"}));
}

}  // namespace orva_multimodal::builder
