// The loaders of the audio converters, by dotted path. Add a converter here when it joins the build:
//   loaders.add(std::string(WHISPER_PATH), [] {
//     orva_core::check_optional_packages({"openai"}, "audio");   // a host may declare the SDK absent
//     return modality_converter::converter_class<ASRBasedOpenAIAudioToText>();
//   });
#include "orva_core/imports.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"

namespace orva_multimodal::builder {

void register_builtin_converter_loaders(ConverterLoaders& loaders) {
  (void)loaders;
}

}  // namespace orva_multimodal::builder
