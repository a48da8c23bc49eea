// orva_multimodal/constants.hpp: the shared string enumerations and constant holders.
//   auto m = orva_multimodal::from_string<Modality>("image");   // Modality::IMAGE
//   std::string_view v = to_string(ConverterResultTag::CAPTION);   // "captions"
//   if (ModelProvider::GOOGLE_CLOUD == ModalityConverterApproach::GOOGLE_CLOUD) { ... }   // same value
// A member compares equal to its value text and to members of other enumerations with the same value;
// formatting or serialising it gives the value. Everything here is constant; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "orva_core/exceptions.hpp"
#include "orva_core/json.hpp"
#include "orva_core/text_format.hpp"

namespace orva_multimodal {

// The default embedding model of the router configuration and of the standard image transformer.
inline constexpr std::string_view DEFAULT_ROUTER_EMBEDDING_MODEL = "twelvelabs/marengo3.0";

// One member of a string enumeration: the member, its name and its value text.
template <class E>
struct StrEnumEntry {
  E member;
  std::string_view name;
  std::string_view value;
};

// Specialised once per string enumeration with `type_name` and `entries` (in declaration order).
template <class E>
struct str_enum_traits;

// An enumeration whose members are texts.
template <class E>
concept StrEnum = std::is_enum_v<E> && requires {
  { str_enum_traits<E>::type_name } -> std::convertible_to<std::string_view>;
  str_enum_traits<E>::entries;
};

// The members of `E`, in declaration order.
template <StrEnum E>
constexpr std::span<const StrEnumEntry<E>> members() noexcept {
  return str_enum_traits<E>::entries;
}

// The value text of a member.
template <StrEnum E>
constexpr std::string_view to_string(E member) noexcept {
  for (const auto& entry : members<E>()) {
    if (entry.member == member) return entry.value;
  }
  return {};
}

// The member whose value is `value` (exact, letter case counts), or none.
template <StrEnum E>
constexpr std::optional<E> try_from_string(std::string_view value) noexcept {
  for (const auto& entry : members<E>()) {
    if (entry.value == value) return entry.member;
  }
  return std::nullopt;
}

// The member whose value is `value`; std::invalid_argument "'x' is not a valid E" for any other text.
template <StrEnum E>
E from_string(std::string_view value) {
  if (auto member = try_from_string<E>(value)) return *member;
  throw orva_core::OptionValueError("'" + std::string(value) + "' is not a valid " +
                                    std::string(str_enum_traits<E>::type_name));
}

// The member named `name` (as in `E::NAME`); std::out_of_range naming the text otherwise.
template <StrEnum E>
E from_name(std::string_view name) {
  for (const auto& entry : members<E>()) {
    if (entry.name == name) return entry.member;
  }
  throw std::out_of_range("'" + std::string(name) + "'");
}

// The debug form of a member, as a list of members is written in messages: "<Modality.IMAGE: 'image'>".
template <StrEnum E>
std::string debug_repr(E member) {
  for (const auto& entry : members<E>()) {
    if (entry.member == member) return orva_core::py_enum_repr(str_enum_traits<E>::type_name, entry.name, entry.value);
  }
  return {};
}

// A member equals its value text.
template <StrEnum E>
constexpr bool operator==(E member, std::string_view text) noexcept {
  return to_string(member) == text;
}

// Members of two enumerations are equal when their values are.
template <StrEnum A, StrEnum B>
requires(!std::same_as<A, B>) constexpr bool operator==(A a, B b) noexcept {
  return to_string(a) == to_string(b);
}

template <StrEnum E>
std::ostream& operator<<(std::ostream& out, E member) {
  return out << to_string(member);
}

// JSON form: the value text; reading an unknown text fails like from_string.
template <StrEnum E>
void to_json(orva_core::Json& json, E member) {
  json = std::string(to_string(member));
}
template <StrEnum E>
void from_json(const orva_core::Json& json, E& member) {
  member = from_string<E>(json.get_ref<const std::string&>());
}

// A small constant mapping from text to text that keeps its order.
template <std::size_t N>
struct StringMap {
  std::array<std::pair<std::string_view, std::string_view>, N> entries;

  [[nodiscard]] constexpr std::size_t size() const noexcept { return N; }
  [[nodiscard]] constexpr auto begin() const noexcept { return entries.begin(); }
  [[nodiscard]] constexpr auto end() const noexcept { return entries.end(); }
  // The value under `key`, or none.
  [[nodiscard]] constexpr std::optional<std::string_view> get(std::string_view key) const noexcept {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  [[nodiscard]] constexpr bool contains(std::string_view key) const noexcept { return get(key).has_value(); }
  // The value under `key`; std::out_of_range naming the key otherwise.
  [[nodiscard]] std::string_view at(std::string_view key) const {
    if (auto v = get(key)) return *v;
    throw std::out_of_range("'" + std::string(key) + "'");
  }
};

// The model providers of the converters.
enum class ModelProvider { GOOGLE, OPENAI, OPENAI_CHAT_COMPLETIONS, PROSA, GOOGLE_CLOUD, QWEN, YOUTUBE, SNOWFLAKE };
template <>
struct str_enum_traits<ModelProvider> {
  static constexpr std::string_view type_name = "ModelProvider";
  static constexpr StrEnumEntry<ModelProvider> entries[] = {
      {ModelProvider::GOOGLE, "GOOGLE", "google"},
      {ModelProvider::OPENAI, "OPENAI", "openai"},
      {ModelProvider::OPENAI_CHAT_COMPLETIONS, "OPENAI_CHAT_COMPLETIONS", "openai-chat-completions"},
      {ModelProvider::PROSA, "PROSA", "prosa"},
      {ModelProvider::GOOGLE_CLOUD, "GOOGLE_CLOUD", "google_cloud"},
      {ModelProvider::QWEN, "QWEN", "qwen"},
      {ModelProvider::YOUTUBE, "YOUTUBE", "youtube"},
      {ModelProvider::SNOWFLAKE, "SNOWFLAKE", "snowflake"},
  };
};

// Prompt keys of the image and video captioners.
struct ImageToTextConstants {
  // Deprecated in favour of CaptionConstants::NOT_GIVEN.
  static constexpr std::string_view NOT_GIVEN = "not_given";
  // The key that carries the media's file name to the prompt.
  static constexpr std::string_view FILENAME = "filename";
  // The value under FILENAME when the media has no file name.
  static constexpr std::string_view NO_IMAGE_FILENAME = "no_image_filename";
};

// Keys of the caption options and their defaults.
struct CaptionConstants {
  // Default key of the captions in a language model's JSON reply.
  static constexpr std::string_view CAPTION_DEFAULT_JSON_KEY = "captions";
  static constexpr std::string_view DOMAIN_KNOWLEDGE = "domain_knowledge";
  static constexpr std::string_view MEDIA_METADATA = "media_metadata";
  static constexpr std::string_view TEXT_CONTEXT = "text_context";
  static constexpr std::string_view TEXT_ONE_LINER = "text_one_liner";
  static constexpr std::string_view NUMBER_OF_CAPTIONS = "number_of_captions";
  static constexpr std::string_view MULTIMODAL_CONTEXT = "multimodal_context";
  // Deprecated, replaced by MULTIMODAL_CONTEXT.
  static constexpr std::string_view ATTACHMENTS_CONTEXT = "attachments_context";
  static constexpr std::string_view IS_STRUCTURED_CAPTION = "is_structured_caption";
  // The value of an option that was not given.
  static constexpr std::string_view NOT_GIVEN = "not_given";
  // Deprecated, replaced by TEXT_CONTEXT.
  static constexpr std::string_view IMAGE_DESCRIPTION = "image_description";
  // Deprecated, replaced by MEDIA_METADATA.
  static constexpr std::string_view IMAGE_METADATA = "image_metadata";
  // Deprecated, replaced by TEXT_ONE_LINER.
  static constexpr std::string_view IMAGE_ONE_LINER = "image_one_liner";
  static constexpr int DEFAULT_NUMBER_OF_CAPTIONS = 5;
};

// EXIF GPS tag names, the hemisphere references that make a coordinate negative, and the location keys.
struct ExifConstants {
  static constexpr std::string_view GPS_LATITUDE = "GPS GPSLatitude";
  static constexpr std::string_view GPS_LATITUDE_REF = "GPS GPSLatitudeRef";
  static constexpr std::string_view GPS_LONGITUDE = "GPS GPSLongitude";
  static constexpr std::string_view GPS_LONGITUDE_REF = "GPS GPSLongitudeRef";
  static constexpr std::string_view GPS_SOUTH = "S";
  static constexpr std::string_view GPS_WEST = "W";
  static constexpr std::string_view LATITUDE = "latitude";
  static constexpr std::string_view LONGITUDE = "longitude";
};

// The modalities of sources and targets.
enum class Modality { IMAGE, TEXT, AUDIO, VIDEO };
template <>
struct str_enum_traits<Modality> {
  static constexpr std::string_view type_name = "Modality";
  static constexpr StrEnumEntry<Modality> entries[] = {
      {Modality::IMAGE, "IMAGE", "image"},
      {Modality::TEXT, "TEXT", "text"},
      {Modality::AUDIO, "AUDIO", "audio"},
      {Modality::VIDEO, "VIDEO", "video"},
  };
};

// The approach of a converter: three kinds of approach, then seven providers or model families.
enum class ModalityConverterApproach {
  LM_BASED,
  ASR,
  TRANSCRIPT_FETCH,
  WHISPER,
  GEMINI,
  GOOGLE_CLOUD,
  PROSA,
  YOUTUBE,
  QWEN,
  SNOWFLAKE,
};
template <>
struct str_enum_traits<ModalityConverterApproach> {
  static constexpr std::string_view type_name = "ModalityConverterApproach";
  static constexpr StrEnumEntry<ModalityConverterApproach> entries[] = {
      {ModalityConverterApproach::LM_BASED, "LM_BASED", "lm_based"},
      {ModalityConverterApproach::ASR, "ASR", "asr"},
      {ModalityConverterApproach::TRANSCRIPT_FETCH, "TRANSCRIPT_FETCH", "transcript_fetch"},
      {ModalityConverterApproach::WHISPER, "WHISPER", "whisper"},
      {ModalityConverterApproach::GEMINI, "GEMINI", "gemini"},
      {ModalityConverterApproach::GOOGLE_CLOUD, "GOOGLE_CLOUD", "google_cloud"},
      {ModalityConverterApproach::PROSA, "PROSA", "prosa"},
      {ModalityConverterApproach::YOUTUBE, "YOUTUBE", "youtube"},
      {ModalityConverterApproach::QWEN, "QWEN", "qwen"},
      {ModalityConverterApproach::SNOWFLAKE, "SNOWFLAKE", "snowflake"},
  };
};

// The task of a converter.
enum class ModalityConverterTask { CAPTIONING, MERMAID, TRANSCRIPT, AUTO };
template <>
struct str_enum_traits<ModalityConverterTask> {
  static constexpr std::string_view type_name = "ModalityConverterTask";
  static constexpr StrEnumEntry<ModalityConverterTask> entries[] = {
      {ModalityConverterTask::CAPTIONING, "CAPTIONING", "captioning"},
      {ModalityConverterTask::MERMAID, "MERMAID", "mermaid"},
      {ModalityConverterTask::TRANSCRIPT, "TRANSCRIPT", "transcript"},
      {ModalityConverterTask::AUTO, "AUTO", "auto"},
  };
};

// The keys used when reading a Whisper transcription response.
struct WhisperResponseKeys {
  static constexpr std::string_view SEGMENTS = "segments";
  static constexpr std::string_view WORDS = "words";
  static constexpr std::string_view LANGUAGE = "language";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view AUDIO_TRANSCRIPTS = "audio_transcripts";
};

// How a caption converter's output is formatted.
enum class CaptionOutputFormattingStrategy { TEXT, STRUCTURED };
template <>
struct str_enum_traits<CaptionOutputFormattingStrategy> {
  static constexpr std::string_view type_name = "CaptionOutputFormattingStrategy";
  static constexpr StrEnumEntry<CaptionOutputFormattingStrategy> entries[] = {
      {CaptionOutputFormattingStrategy::TEXT, "TEXT", "text"},
      {CaptionOutputFormattingStrategy::STRUCTURED, "STRUCTURED", "structured"},
  };
};

// How a converter is constructed from its configuration.
enum class ModalityConverterBuildStrategy { PRESET, LMRP, KWARGS };
template <>
struct str_enum_traits<ModalityConverterBuildStrategy> {
  static constexpr std::string_view type_name = "ModalityConverterBuildStrategy";
  static constexpr StrEnumEntry<ModalityConverterBuildStrategy> entries[] = {
      {ModalityConverterBuildStrategy::PRESET, "PRESET", "preset"},
      {ModalityConverterBuildStrategy::LMRP, "LMRP", "lmrp"},
      {ModalityConverterBuildStrategy::KWARGS, "KWARGS", "kwargs"},
  };
};

// The kinds of modality transformer.
enum class ModalityTransformerType { STANDARD, GENERIC };
template <>
struct str_enum_traits<ModalityTransformerType> {
  static constexpr std::string_view type_name = "ModalityTransformerType";
  static constexpr StrEnumEntry<ModalityTransformerType> entries[] = {
      {ModalityTransformerType::STANDARD, "STANDARD", "standard"},
      {ModalityTransformerType::GENERIC, "GENERIC", "generic"},
  };
};

// The media processing backends; the backend key of every media toolkit processor family.
enum class MediaBackend { GSTREAMER };
template <>
struct str_enum_traits<MediaBackend> {
  static constexpr std::string_view type_name = "MediaBackend";
  static constexpr StrEnumEntry<MediaBackend> entries[] = {
      {MediaBackend::GSTREAMER, "GSTREAMER", "gstreamer"},
  };
};

// The router presets of the modality transformers.
enum class ModalityTransformerRouterPreset { MULTIMODAL, DOMAIN_SPECIFIC };
template <>
struct str_enum_traits<ModalityTransformerRouterPreset> {
  static constexpr std::string_view type_name = "ModalityTransformerRouterPreset";
  static constexpr StrEnumEntry<ModalityTransformerRouterPreset> entries[] = {
      {ModalityTransformerRouterPreset::MULTIMODAL, "MULTIMODAL", "multimodal"},
      {ModalityTransformerRouterPreset::DOMAIN_SPECIFIC, "DOMAIN_SPECIFIC", "domain_specific"},
  };
};

// The tags of converter results (CAPTION has the plural value "captions").
enum class ConverterResultTag { CAPTION, MERMAID, STRUCTURED_CAPTION, OCR };
template <>
struct str_enum_traits<ConverterResultTag> {
  static constexpr std::string_view type_name = "ConverterResultTag";
  static constexpr StrEnumEntry<ConverterResultTag> entries[] = {
      {ConverterResultTag::CAPTION, "CAPTION", "captions"},
      {ConverterResultTag::MERMAID, "MERMAID", "mermaid"},
      {ConverterResultTag::STRUCTURED_CAPTION, "STRUCTURED_CAPTION", "structured_caption"},
      {ConverterResultTag::OCR, "OCR", "ocr"},
  };
};

// The document types of the OCR converter's media loading.
struct DocumentConstants {
  // "image/" names the whole family of image types.
  static constexpr std::array<std::string_view, 2> ALLOWED_MIME_TYPES{"image/", "application/pdf"};
};

// Audio MIME types, format names, format aliases and the format-to-MIME-type map.
struct AudioFormatConstants {
  static constexpr std::string_view MIME_MPEG = "audio/mpeg";
  static constexpr std::string_view MIME_WAV = "audio/wav";
  static constexpr std::string_view MIME_OGG = "audio/ogg";
  static constexpr std::string_view MIME_MP4 = "audio/mp4";
  static constexpr std::string_view MIME_FLAC = "audio/flac";
  static constexpr std::string_view MIME_WEBM = "audio/webm";
  static constexpr std::string_view FORMAT_MP3 = "mp3";
  static constexpr std::string_view FORMAT_MPEG = "mpeg";
  static constexpr std::string_view FORMAT_MPGA = "mpga";
  static constexpr std::string_view FORMAT_M4A = "m4a";
  static constexpr std::string_view FORMAT_WAV = "wav";
  static constexpr std::string_view FORMAT_WAVE = "wave";
  static constexpr std::string_view FORMAT_FLAC = "flac";
  static constexpr std::string_view FORMAT_OGG = "ogg";
  static constexpr std::string_view FORMAT_OGA = "oga";
  static constexpr std::string_view FORMAT_WEBM = "webm";
  // Alias format name -> canonical name.
  static constexpr StringMap<2> FORMAT_ALIASES{{{
      {FORMAT_MPEG, FORMAT_MP3},
      {FORMAT_OGA, FORMAT_OGG},
  }}};
  // Every format name, aliases included -> its MIME type.
  static constexpr StringMap<10> FORMAT_TO_MIME_TYPE{{{
      {FORMAT_MP3, MIME_MPEG},
      {FORMAT_MPEG, MIME_MPEG},
      {FORMAT_MPGA, MIME_MPEG},
      {FORMAT_M4A, MIME_MP4},
      {FORMAT_WAV, MIME_WAV},
      {FORMAT_WAVE, MIME_WAV},
      {FORMAT_FLAC, MIME_FLAC},
      {FORMAT_OGG, MIME_OGG},
      {FORMAT_OGA, MIME_OGG},
      {FORMAT_WEBM, MIME_WEBM},
  }}};
};

}  // namespace orva_multimodal

// Formatting a member writes its value.
template <orva_multimodal::StrEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(E member, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(orva_multimodal::to_string(member), ctx);
  }
};
