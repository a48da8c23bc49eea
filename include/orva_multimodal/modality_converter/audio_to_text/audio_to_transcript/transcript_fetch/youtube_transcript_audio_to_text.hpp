// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/
// youtube_transcript_audio_to_text.hpp: the transcript YouTube publishes for a video, as segments.
//   FetchBasedYouTubeAudioToText yt({.preferred_lang_ids = {"en"}, .allow_auto_generated_transcripts = true});
//   auto segments = co_await yt.convert(std::string("https://youtu.be/dQw4w9WgXcQ"));
// No speech is recognised: the video's listed transcripts are read, one language is chosen (the preferred
// ones first, hand-made before generated) and that transcript is fetched. Only links on the video
// service's hosts are ever contacted. The blocking steps (the video-page extractor, the listing, the
// fetch) run one after the other on the worker pool.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_clients/youtube.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/transcript_fetch_audio_to_transcript.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch {

inline constexpr std::string_view VALID_YOUTUBE_URL =
    "Provide the URL of a YouTube video, for example https://www.youtube.com/watch?v=<video id>.";
// The video service's main, privacy-enhanced and kids domains, and its short-link host.
inline constexpr std::array<std::string_view, 3> YOUTUBE_DOMAINS{"youtube.com", "youtube-nocookie.com",
                                                                 "youtubekids.com"};
inline constexpr std::string_view SHORT_LINK_HOST = "youtu.be";
// A video's watch page; "{video_id}" is replaced by the id.
inline constexpr std::string_view WATCH_URL = "https://www.youtube.com/watch?v={video_id}";
inline constexpr std::string_view FETCH_TASK = "YouTube transcript fetch";
inline constexpr std::string_view USE_SPEECH_TO_TEXT = "Use a speech-to-text converter for this video.";
inline constexpr std::string_view RETRY_OR_SPEECH_TO_TEXT =
    "Try again later, or use a speech-to-text converter for this video.";
inline constexpr std::array<std::string_view, 2> DEFAULT_LANG_IDS{"id", "en"};
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;
inline constexpr std::array<std::string_view, 6> PROXY_SCHEMES{"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};

// True when `source` (white space trimmed; "https://" assumed without a scheme) is an http(s) link whose
// host is the short-link host or one of YOUTUBE_DOMAINS or a sub-domain of one. No network access.
bool _is_youtube_url(std::string_view source);
// True for a text without white space that splits as a URL with a scheme of PROXY_SCHEMES, a host and a
// port of 0..65535 when one is written. Never throws.
bool _is_proxy_url(const orva_core::Json& proxy) noexcept;
// `session`'s send as the transcript client's request operation, with `timeout` seconds for every request
// that sets no time limit of its own.
orva_clients::RequestOperation _with_default_timeout(std::shared_ptr<orva_clients::HttpSession> session,
                                                     double timeout);
// Whether `error` is one of the kinds that reading a response of unexpected shape raises: a missing key or
// an index out of range (std::out_of_range, the JSON library's out_of_range), a value of the wrong type
// (the JSON library's type_error, std::bad_variant_access, std::bad_optional_access), or an unacceptable
// value (std::invalid_argument).
bool is_response_shape_error(const std::exception& error) noexcept;

// The constructor's options, as a caller or the converter factory passes them (checked by the
// constructor, whatever their JSON kind).
struct YouTubeFetchOptions {
  orva_core::Json preferred_lang_ids = nullptr;  // a list of language codes; none or empty: "id", "en"
  orva_core::Json allow_non_preferred_lang_ids = false;
  orva_core::Json allow_auto_generated_transcripts = false;
  orva_core::Json proxy = nullptr;  // a proxy URL; none: direct
  orva_core::Json timeout = DEFAULT_TIMEOUT_SECONDS;  // seconds per request, a finite number above 0
};

class FetchBasedYouTubeAudioToText : public TranscriptFetchAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "FetchBasedYouTubeAudioToText";
  static constexpr std::array<orva_core::Parameter, 6> kParameters{{
      {"self", orva_core::ParameterKind::positional_or_keyword, false},
      {"preferred_lang_ids", orva_core::ParameterKind::positional_or_keyword, true},
      {"allow_non_preferred_lang_ids", orva_core::ParameterKind::positional_or_keyword, true},
      {"allow_auto_generated_transcripts", orva_core::ParameterKind::positional_or_keyword, true},
      {"proxy", orva_core::ParameterKind::positional_or_keyword, true},
      {"timeout", orva_core::ParameterKind::positional_or_keyword, true},
  }};

  // Checks the options in order (ComponentConfigError naming the first bad one), then that the transcript
  // client is available (MediaBackendUnavailableError "YouTube transcript"), and builds the client.
  explicit FetchBasedYouTubeAudioToText(YouTubeFetchOptions options = {});
  // The same from keyword options (orva_core::TypeError for an unknown or misplaced name).
  static std::shared_ptr<FetchBasedYouTubeAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // Only a YouTube link is accepted.
  [[nodiscard]] std::string_view valid_input_hint() const noexcept override { return VALID_YOUTUBE_URL; }
  [[nodiscard]] std::string_view empty_bytes_hint() const noexcept override { return VALID_YOUTUBE_URL; }

  std::vector<std::string> preferred_lang_ids;
  bool allow_non_preferred_lang_ids = false;
  bool allow_auto_generated_transcripts = false;
  std::optional<std::string> proxy;
  double timeout = DEFAULT_TIMEOUT_SECONDS;
  std::shared_ptr<const orva_clients::YouTubeTranscriptClient> transcript_client;

  // The id of the video `audio_source` links to: asked of the video-page extractor when it is installed,
  // else read from the link. MediaInputInvalidError for a link off the service's hosts (before any
  // contact) or without an id. Blocking.
  [[nodiscard]] std::string _extract_video_id(std::string_view audio_source) const;
  // The language to fetch: a preferred hand-made transcript, then (when allowed) any hand-made one, then
  // a preferred generated one, then any generated one. Blocking.
  [[nodiscard]] std::string _select_best_transcript_lang_id(const std::string& video_id) const;
  // The transcript in `lang_id`, one segment per snippet. Blocking.
  [[nodiscard]] std::vector<orva_core::AudioTranscript> _get_transcript(const std::string& video_id,
                                                                         const std::string& lang_id) const;
  // The taxonomy error that stands for a failure of the listing or the fetch; holds only the failure's
  // class name and HTTP status, never its text. Raise it with no cause.
  [[nodiscard]] std::unique_ptr<exceptions::MultimodalError> _translate_fetch_error(const std::exception_ptr& error,
                                                                                    std::string_view video_id) const;

  [[nodiscard]] static std::vector<std::string> _validate_preferred_lang_ids(const orva_core::Json& value);
  [[nodiscard]] static std::optional<std::string> _validate_proxy(const orva_core::Json& value);
  [[nodiscard]] static double _validate_timeout(const orva_core::Json& value);

 protected:
  orva_core::Task<std::vector<orva_core::AudioTranscript>> _convert(ConverterSource audio_source,
                                                                    orva_core::Kwargs kwargs) override;
};

// Older names of the same class.
using TranscriptFetchBasedYouTubeAudioToText = FetchBasedYouTubeAudioToText;
using YouTubeTranscriptAudioToText = FetchBasedYouTubeAudioToText;

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch
