// orva_multimodal/modality_converter/video_to_text/video_to_text.hpp: where every video conversion enters.
//   class MyConverter : public BaseVideoToText {
//    public:
//     MyConverter() : BaseVideoToText(preset_checked<MyConverter>()) {}
//     static std::shared_ptr<MyConverter> from_preset(std::optional<std::string> = "default");
//    protected:
//     Task<TextResult> _convert(VideoSource source, Kwargs kw) override; };
//   TextResult r = co_await converter.convert(mp4_bytes, {{"language", "English"}});
// convert refuses an empty source, checks that bytes are a video (one libmagic sniff, off the event loop),
// wraps them as an Attachment, runs the `transform` components over it in order and hands the result to
// the hook _convert; a text source (a path, URL, base64 ...) reaches the hook as the caller wrote it.
// Nothing is caught or translated here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"

namespace orva_multimodal::modality_converter::video_to_text {

using media_toolkit::MediaValue;
using media_toolkit::ToolkitPtr;
using orva_inference::Attachment;
using orva_inference::SharedBytes;
using schema::TextResult;

// What the hook receives: the caller's text unchanged, or what the transform chain made of the bytes (an
// attachment, or whatever the last component returned).
using VideoSource = std::variant<std::string, MediaValue>;

// The media toolkit components of a converter's transform chain.
using Transforms = std::vector<ToolkitPtr>;

// Every concrete video converter offers a preset constructor callable with no arguments.
template <class C>
concept HasVideoPreset = requires { C::from_preset(); };

class BaseVideoToText : public BaseModalityConverter {
 public:
  static constexpr std::string_view kClassName = "BaseVideoToText";

  // Proof that the concrete class has from_preset: only preset_checked<C>() makes one, and it does not
  // compile for a class without it, so a converter without a preset constructor cannot be built.
  class ConcreteClass {
   public:
    // The concrete class's name, for what the constructors log (class_name() is not callable yet).
    [[nodiscard]] std::string_view name() const noexcept { return name_; }

   private:
    template <class C>
    friend ConcreteClass preset_checked();
    explicit ConcreteClass(std::string_view name) : name_(name) {}
    std::string_view name_;
  };

  // Rejects a source that is empty or blank (MediaInputInvalidError) and bytes whose content is not a
  // video (MediaInputUnsupportedError, or MediaProfilingError when no format is recognised); then runs the
  // transforms on the attachment made from bytes and returns the hook's result unchanged. Every keyword
  // option goes to the hook, none to a transform. Errors of the transforms and the hook pass unchanged.
  orva_core::Task<TextResult> convert(ConverterSource source, orva_core::Kwargs kwargs = {});

  orva_core::Task<TextResult> convert_to_text_result(ConverterSource source, orva_core::Kwargs kwargs = {}) final {
    return convert(std::move(source), std::move(kwargs));
  }

  // The components run on a video before captioning, in order; none or empty for none. Read at each call.
  std::optional<Transforms> transform;

  // The source kind of diagnostics: "bytes", "string", "attachment", or "other" (a list from a transform).
  [[nodiscard]] static std::string_view _source_kind(const ConverterSource& source) noexcept;
  [[nodiscard]] static std::string_view _source_kind(const VideoSource& source) noexcept;

  // Returns when `video_binary` profiles as a video; else MediaInputUnsupportedError (supported "video/*")
  // with `source_kind` in its diagnostics. Profiling errors pass unchanged. Blocking (one libmagic sniff).
  static void _ensure_video(std::span<const std::uint8_t> video_binary, std::string_view source_kind);

 protected:
  BaseVideoToText(ConcreteClass /*checked*/, std::optional<Transforms> transform = std::nullopt)
      : transform(std::move(transform)) {}

  // The conversion itself: the caller's text, or the transformed attachment; every keyword option.
  virtual orva_core::Task<TextResult> _convert(VideoSource source, orva_core::Kwargs kwargs) = 0;

  // _ensure_video, then the attachment over the same bytes with the sniffed MIME type (one sniff in all).
  // Blocking.
  static Attachment _checked_video_attachment(SharedBytes video_binary, std::optional<std::string> filename,
                                              std::string_view source_kind);
};

template <class C>
BaseVideoToText::ConcreteClass preset_checked() {
  static_assert(HasVideoPreset<C>,
                "a concrete video converter declares a static from_preset callable without arguments");
  return BaseVideoToText::ConcreteClass(C::kClassName);
}

}  // namespace orva_multimodal::modality_converter::video_to_text
