// orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp: the root of every audio converter.
//   class MyTranscriber : public BaseAudioToTranscript {
//    public:
//     static constexpr std::string_view kClassName = "MyTranscriber";
//     std::string_view class_name() const noexcept override { return kClassName; }
//    protected:
//     Task<Transcripts> _convert(ConverterSource audio_source, Kwargs kwargs) override; };
//   Transcripts segments = co_await t.convert(std::string("call.wav"), {{"language", "en"}});
//   TextResult text = co_await t.convert_to_text_result(std::string("call.wav"));   // tag "transcript"
// convert checks the caller's source before any work, logs its label and awaits the hook _convert, which
// resolves, loads and transcribes it and translates its own failures. The source may also be given as the
// keyword option "source" (a text, or bytes as a JSON binary value) when no positional source is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/component.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"

namespace orva_multimodal::modality_converter::audio_to_text {

using orva_core::AudioTranscript;
using Transcripts = std::vector<AudioTranscript>;
using orva_multimodal::schema::TextResult;

// The default accepted-input hints of the input errors.
inline constexpr std::string_view VALID_SOURCE = "Provide the audio as bytes or as a non-empty string source.";
inline constexpr std::string_view VALID_BYTES = "Provide non-empty audio bytes, or a non-empty string source.";
// The next step of _run without an "audio_source" option (followed by a blank and the input hint).
inline constexpr std::string_view MISSING_SOURCE = "Pass the audio as the audio_source argument.";

class BaseAudioToText : public BaseModalityConverter, public orva_core::Component<Transcripts> {
 public:
  static constexpr std::string_view kClassName = "BaseAudioToText";

  // The transcript segments of the source, as the hook returns them. The source is `audio_source` when
  // given, else the keyword option "source" (text, or bytes as a JSON binary value); that option never
  // reaches the hook. Throws MediaInputInvalidError, before any work, for a missing source or one of
  // another kind (source kind "other"), blank text ("string") and empty bytes ("bytes", size 0). Every
  // other keyword option reaches _convert unchanged, and so does every error of the hook.
  virtual orva_core::Task<Transcripts> convert(std::optional<ConverterSource> audio_source = std::nullopt,
                                               orva_core::Kwargs kwargs = {});

  // convert's segments as a TextResult tagged "transcript" (see transcripts_to_text_result).
  orva_core::Task<TextResult> convert_to_text_result(ConverterSource source, orva_core::Kwargs kwargs = {}) override;

  // The accepted-input hints of the input errors; a converter that accepts fewer forms overrides them.
  [[nodiscard]] virtual std::string_view valid_input_hint() const noexcept { return VALID_SOURCE; }
  [[nodiscard]] virtual std::string_view empty_bytes_hint() const noexcept { return VALID_BYTES; }

 protected:
  // The transcription: the checked source (non-blank text or non-empty bytes) and the call's keyword
  // options. The base throws orva_core::NotImplementedError.
  virtual orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs);

  // Component hooks. _run reads only "audio_source" (text, or bytes as a JSON binary value); without one
  // it throws MediaOperationConfigError.
  [[nodiscard]] std::string_view component_name() const noexcept override { return class_name(); }
  orva_core::Task<Transcripts> _run(orva_core::Kwargs kwargs) override;
  // "[Start 'Class'] Converting audio to text from: 'a.wav'" (bytes are shown as <bytes>).
  [[nodiscard]] std::string _format_input_event(const orva_core::Kwargs& input_dict) const override;
  // "[Finished 'Class'] Converted audio to text: 3 audio transcript(s)".
  [[nodiscard]] std::string _format_output_event(const Transcripts& output) const override;
};

}  // namespace orva_multimodal::modality_converter::audio_to_text
