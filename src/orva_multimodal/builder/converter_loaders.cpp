// The loaders of the audio converters, by dotted path: each checks its provider's optional package (the
// name the converter's own availability check uses; a host may declare it absent) and gives the class
// descriptor. Add a converter here when it joins the build.
#include <type_traits>

#include "orva_core/imports.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/lm_based_audio_to_transcript.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"

namespace orva_multimodal::builder {

namespace {

namespace att = modality_converter::audio_to_text::audio_to_transcript;
using modality_converter::converter_class;
using orva_core::Kwargs;

// The descriptor of a language-model transcriber: its from_preset takes the invoker and prompt-builder
// mappings and, of the constructor's options, "postprocessors" (a Postprocessors object).
template <class C>
ConverterClass lm_transcriber_class() {
  // Starts from the ordinary descriptor of C and replaces its from_preset alone; the other fields
  // stay as converter_class set them.
  ConverterClass cls = converter_class<C>();
  // The lambda captures nothing: the class is fixed by the template argument, so the descriptor
  // can be copied and kept freely.
  cls.from_preset = [](const std::string& preset, const Kwargs& kwargs) -> ConverterPtr {
    // Splits the one mapping into the invoker's part, the prompt builder's part and the remaining
    // options, which the reader below handles.
    auto [invoker, prompt, further] = modality_converter::detail::split_preset_kwargs(kwargs, C::kClassName);
    static constexpr std::array<orva_core::Parameter, 1> kFurther{
        {{"postprocessors", orva_core::ParameterKind::positional_or_keyword, true}}};
    const std::string name = std::string(C::kClassName) + ".from_preset";
    // The reader gets the leftover options together with the one parameter accepted among them,
    // postprocessors.
    orva_core::KwargsReader reader(name, kFurther, further);
    auto postprocessors = att::lm_based::read_postprocessors(reader);
    // Finishing comes after postprocessors has been read and before any transcriber is built.
    reader.finish();
    // The two kinds of from_preset take different arguments. With if constexpr the branch not
    // chosen is not instantiated, so C has to support just its own form.
    if constexpr (std::is_same_v<C, att::lm_based::LMBasedGeminiAudioToText>) {
      // The Gemini class takes its postprocessors inside an options struct, after one more
      // optional argument that is left empty here. The invoker and prompt mappings are locals
      // passed by address, valid for the length of the call.
      return C::from_preset(preset, &invoker, &prompt, std::nullopt,
                            att::lm_based::GeminiAudioToTextOptions{.postprocessors = std::move(postprocessors)});
    } else {
      return C::from_preset(preset, &invoker, &prompt, std::move(postprocessors));
    }
  };
  return cls;
}

// A loader that needs `packages`, then gives `make()`.
template <class Make>
ConverterLoaders::Loader needing(std::vector<std::string> packages, Make make) {
  // The package list and make are stored in the loader, and the check runs each time the loader is
  // called, not at registration. A missing package therefore stops the converter that needs it,
  // while the others can still be registered and loaded.
  return [packages = std::move(packages), make] {
    if (!packages.empty()) orva_core::check_optional_packages(packages, "audio");
    return make();
  };
}

}  // namespace

// Registers one loader per converter path; no descriptor is made until a loader is called.
void register_builtin_converter_loaders(ConverterLoaders& loaders) {
  loaders.add(std::string(WHISPER_PATH), needing({"openai"}, [] {
                return converter_class<att::asr::promptable_asr::ASRBasedOpenAIAudioToText>();
              }));
  // The package name comes from the constant in the shared ASR header, so this check and other
  // users of the constant stay in step.
  loaders.add(std::string(QWEN_ASR_PATH), needing({std::string(att::asr::OPENAI_PACKAGE)}, [] {
                return converter_class<att::asr::promptable_asr::ASRBasedQwenAudioToText>();
              }));
  // An empty list means the loader skips the package check and goes straight to the descriptor.
  loaders.add(std::string(PROSA_PATH),
              needing({}, [] { return converter_class<att::asr::ASRBasedProsaAudioToText>(); }));
  loaders.add(std::string(GOOGLE_CLOUD_PATH), needing({std::string(att::asr::GOOGLE_CLOUD_PACKAGE)}, [] {
                return converter_class<att::asr::ASRBasedGoogleCloudAudioToText>();
              }));
  loaders.add(std::string(SNOWFLAKE_PATH), needing({std::string(att::asr::SNOWFLAKE_PACKAGE)}, [] {
                return converter_class<att::asr::ASRBasedSnowflakeAudioToText>();
              }));
  // The two language-model transcribers go through lm_transcriber_class rather than
  // converter_class, because their preset options have to be split first.
  loaders.add(std::string(LM_BASED_PATH),
              needing({}, [] { return lm_transcriber_class<att::lm_based::LMBasedAudioToTranscript>(); }));
  loaders.add(std::string(GEMINI_CLASS_PATH),
              needing({}, [] { return lm_transcriber_class<att::lm_based::LMBasedGeminiAudioToText>(); }));
  loaders.add(std::string(YOUTUBE_PATH), needing({"youtube-transcript"}, [] {
                return converter_class<att::transcript_fetch::FetchBasedYouTubeAudioToText>();
              }));
}

}  // namespace orva_multimodal::builder
