// orva_multimodal/utils/audio_to_text_utils.hpp: audio checks, measures and conversions for the speech
// converters, and resolution of an audio source (bytes, path, base64, URL, video link) into audio bytes.
//   auto bytes = resolve_audio_source("/data/call.wav");          // or base64 text, a URL, a video link
//   double seconds = get_audio_duration(bytes);
//   auto flac = convert_audio_to_mono_flac(bytes);                 // one channel, 24-bit FLAC
// All functions are synchronous and block the calling thread; run them through orva_core::asyncify from
// a coroutine. They keep no state between calls and are safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_source.hpp"

namespace orva_multimodal::utils {

// A failure of libsndfile to decode or encode audio; the text is libsndfile's own.
class AudioCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when libsndfile decodes the whole of `audio_binary_data`; false (with a debug log) otherwise.
bool is_binary_data_audio(std::span<const std::uint8_t> audio_binary_data) noexcept;

// Length of the audio in seconds (frames / sample rate). Throws orva_core::ImportError when the audio
// component is unavailable, AudioCodecError when the bytes do not decode.
double get_audio_duration(std::span<const std::uint8_t> audio_binary_data);

// Re-encodes decodable audio as single-channel FLAC with 24-bit samples at its own sample rate; several
// channels are averaged frame by frame. Throws orva_core::ImportError or AudioCodecError.
std::vector<std::uint8_t> convert_audio_to_mono_flac(std::span<const std::uint8_t> input_audio_bytes);

// The container format of audio bytes in lower case ("wav", "flac", "ogg", "mp3", ...), or none.
std::optional<std::string> detect_audio_format(std::span<const std::uint8_t> audio_binary_data) noexcept;

// Lower-cases a format label and maps the aliases "mpeg" -> "mp3" and "oga" -> "ogg".
std::string normalize_audio_format(std::string_view audio_format);

// The normalised format named by a path's extension ("/data/Clip.MPEG" -> "mp3"), or none without one.
std::optional<std::string> infer_audio_format_from_path(std::string_view file_path);

// Audio bytes from a source. Raw bytes come back unchanged (unchecked). Text is tried, in this order, as
// a local file path, strict base64, a URL answering 200 with audio, and a video-page link fetched by the
// audio downloader; the first that yields audio wins. Throws std::invalid_argument naming the source only
// by its log-safe label when none does, and MediaSourceReadTimeoutError when the downloader ran out of time.
std::vector<std::uint8_t> resolve_audio_source(std::vector<std::uint8_t> audio_source,
                                               std::optional<std::string> youtube_proxy_url = std::nullopt);
std::vector<std::uint8_t> resolve_audio_source(std::string_view audio_source,
                                               std::optional<std::string> youtube_proxy_url = std::nullopt);
// The same for a source already parsed (the converters hand theirs over, the text moved in).
std::vector<std::uint8_t> resolve_audio_source(ParsedSource audio_source,
                                               std::optional<std::string> youtube_proxy_url = std::nullopt);

// The content of the file at `audio_source` when it is audio; none otherwise (never throws).
std::optional<std::vector<std::uint8_t>> get_audio_from_file_path(std::string_view audio_source) noexcept;
// Strict base64 (standard alphabet, exact padding, nothing else) decoded, when it is audio; none otherwise.
std::optional<std::vector<std::uint8_t>> get_audio_from_base64(std::string_view audio_source) noexcept;
// How long the download of an audio URL may take, in seconds (resolve_audio_source, the speech converters).
inline constexpr int AUDIO_URL_TIMEOUT_SECONDS = 60;
// The body of one GET of `audio_source` when it answers 200 with audio within `timeout` seconds (at least 1,
// as get_file_from_url); none otherwise.
std::optional<std::vector<std::uint8_t>> get_audio_from_downloadable_url(
    std::string_view audio_source, int timeout = AUDIO_URL_TIMEOUT_SECONDS) noexcept;
// The audio track of a video page, fetched by the audio downloader ("yt-dlp" on PATH) into a private
// temporary folder that is removed before returning; none when anything else fails. A downloader killed at
// its limit (detail::video_downloader_limit()) is a MediaSourceReadTimeoutError ("Reading the YouTube URL
// timed out. ...") whose cause is the detail::VideoDownloaderTimeoutError; a download folder that cannot be
// made or written is a MediaOperationFailedError naming the file and the cause.
std::optional<std::vector<std::uint8_t>> get_audio_from_youtube_url(std::string_view audio_source,
                                                                    std::optional<std::string> proxy = std::nullopt);

namespace detail {

// The optional-component name of libsndfile and of the video-page audio downloader.
inline constexpr std::string_view AUDIO_CODEC_COMPONENT = "soundfile";
inline constexpr std::string_view VIDEO_DOWNLOADER_COMPONENT = "yt-dlp";

// Checks that an optional audio component is available; throws orva_core::ImportError naming the
// "audio" extra otherwise.
void get_optional_audio_module(std::string_view module_name);

// Language codes through ICU (the speech converters' segment languages); thread-safe, the name table is
// built once on first use.
// The ISO 639 code of a language named in English, in any letter case ("English" -> "en", "Cantonese" ->
// "yue"): the two-letter code where the language has one, else the three-letter one. An ISO code given
// as it is comes back lower-cased ("EN" -> "en"). None when unknown.
std::optional<std::string> language_name_to_code(std::string_view name);
// The language subtag of a BCP-47 tag ("en-GB" -> "en"); none when ICU rejects the tag as malformed or
// it names no language.
std::optional<std::string> bcp47_language_subtag(std::string_view tag);

// Mono FLAC in memory, the stream libsndfile writes for the same samples byte for byte (libFLAC at
// compression level 5, 4096-sample blocks, STREAMINFO with the samples' MD5, the vendor comment). A long
// signal is cut into runs of whole blocks that separate encoders compress at once (orva_core::parallel_for);
// their frames are renumbered (header CRC-8 and frame CRC-16 recomputed) and joined behind one set of
// metadata. Full-scale floats become 24-bit samples as libsndfile converts them: scaled by 2^23, rounded to
// nearest, clipped to the 24-bit range (NaN becomes 0). None as soon as the stream is known to be larger
// than `stop_above` bytes. Throws AudioCodecError for a rate FLAC cannot store (above 655350 Hz) or when
// the encoder fails.
//   auto flac = detail::encode_mono_flac24(samples, 48000, limit);   // none once above `limit` bytes
std::optional<std::vector<std::uint8_t>> encode_mono_flac24(
    std::span<const float> samples, int rate, std::int64_t stop_above = std::numeric_limits<std::int64_t>::max());
std::optional<std::vector<std::uint8_t>> encode_mono_flac16(
    std::span<const std::int16_t> samples, int rate,
    std::int64_t stop_above = std::numeric_limits<std::int64_t>::max());

// encode_mono_flac24 for samples that arrive in blocks: the same stream, byte for byte, while only a window
// of the samples is held (32 runs of 64 blocks, 32 MiB of floats), each window's runs encoded at once as it
// fills. The stream is kept while it is at most `keep_up_to` bytes long; past that its bytes are dropped as
// they are made and only their number is kept (size()), so that a caller with an upload limit holds no
// more than the limit. Throws AudioCodecError as encode_mono_flac24 does.
//   MonoFlac24Writer flac(44100, limit);  flac.append(block);  ...;
//   std::optional<std::vector<std::uint8_t>> bytes = flac.finish();   // none past `limit`; flac.size() counts
class MonoFlac24Writer {
 public:
  explicit MonoFlac24Writer(int rate, std::int64_t keep_up_to = std::numeric_limits<std::int64_t>::max());
  ~MonoFlac24Writer();
  MonoFlac24Writer(const MonoFlac24Writer&) = delete;
  MonoFlac24Writer& operator=(const MonoFlac24Writer&) = delete;

  void append(std::span<const float> samples);
  // The whole stream, or none when it is longer than `keep_up_to` bytes; the writer takes no more samples
  // afterwards.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> finish();
  // The stream's length in bytes, kept or not (complete once finish() has returned).
  [[nodiscard]] std::uint64_t size() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// convert_audio_to_mono_flac, the stream kept only while it is at most `keep_up_to` bytes long: `bytes` is
// none past that, and `size` is the stream's length either way. Throws as convert_audio_to_mono_flac does.
struct MeasuredFlac {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::uint64_t size = 0;
};
MeasuredFlac convert_audio_to_mono_flac_up_to(std::span<const std::uint8_t> input_audio_bytes, std::int64_t keep_up_to);

// The Fourier resampler (FFTW): the whole signal resampled to exactly `m` values, as its spectrum
// truncated or zero-padded (the Nyquist bin split or joined), in place. Throws AudioCodecError when it
// cannot be planned.
//   detail::resample_rate(samples, 48000, 16000);   // floor(n * 16000 / 48000) values
void fourier_resample(std::vector<float>& samples, std::size_t m);
// Samples at `from` Hz resampled to `to` Hz by the Fourier method: floor(n * to / from) values. The signal
// is zero-padded to a length whose transform is fast, unless its own length is, and the result cut to size.
void resample_rate(std::vector<float>& samples, int from, int to);
// 16-bit samples of full-scale floats (x 32767): clamped to the 16-bit range, the fraction dropped toward
// zero, NaN as 0.
[[nodiscard]] std::vector<std::int16_t> to_pcm16(std::span<const float> samples);

// The video-page downloader ran and failed: a non-zero exit, no information record, or more output than
// it may print.
class VideoDownloaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The run passed its time limit; the program and everything it started were killed.
class VideoDownloaderTimeoutError : public VideoDownloaderError {
 public:
  using VideoDownloaderError::VideoDownloaderError;
};

// How long one downloader run may take when its caller names no limit: a video page's audio (minutes of
// it, converted to MP3) well within the media pipelines' own 300-second limit.
inline constexpr std::chrono::seconds VIDEO_DOWNLOADER_TIMEOUT{300};
// The limit of an audio download: VIDEO_DOWNLOADER_TIMEOUT, unless a testing::ScopedVideoDownloaderLimit
// is alive.
[[nodiscard]] std::chrono::milliseconds video_downloader_limit() noexcept;

// A private folder of one downloader run under the system's temporary directory, removed with its
// content when it ends. The proxy and the link reach the program through files in it, never on its
// command line (which every local user can read).
class DownloaderFolder {
 public:
  DownloaderFolder();
  ~DownloaderFolder();
  DownloaderFolder(const DownloaderFolder&) = delete;
  DownloaderFolder& operator=(const DownloaderFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The arguments naming a configuration file that sets `proxy` (none without a proxy).
  [[nodiscard]] std::vector<std::string> proxy_arguments(const std::optional<std::string>& proxy) const;
  // The arguments naming a batch file that holds `link`.
  [[nodiscard]] std::vector<std::string> link_arguments(std::string_view link) const;

 private:
  std::filesystem::path path_;
};

// Runs the downloader (argv[0], searched on PATH, no shell; its output bounded; killed with everything it
// started at its exit, once `limit` has passed, or at once when the caller of the job it runs in is cancelled)
// and returns the last JSON object it printed. Throws orva_core::ImportError when the program is not installed,
// VideoDownloaderTimeoutError past the limit, the cancellation when cancelled, VideoDownloaderError when the
// run fails and std::system_error when it cannot be started or watched.
orva_core::Json run_video_downloader(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit = VIDEO_DOWNLOADER_TIMEOUT);

}  // namespace detail

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// Sets the window of MonoFlac24Writer to `blocks` blocks of 4096 samples while alive (its runs a 32nd of
// it, at least one block), so that tests cross its boundaries with a few thousand samples; puts the old
// one back.
class ScopedFlacWindow {
 public:
  explicit ScopedFlacWindow(std::size_t blocks);
  ~ScopedFlacWindow();
  ScopedFlacWindow(const ScopedFlacWindow&) = delete;
  ScopedFlacWindow& operator=(const ScopedFlacWindow&) = delete;

 private:
  std::size_t previous_;
};

// Sets the limit of audio downloads while alive (tests of a downloader that hangs); puts the old one back.
class ScopedVideoDownloaderLimit {
 public:
  explicit ScopedVideoDownloaderLimit(std::chrono::milliseconds limit);
  ~ScopedVideoDownloaderLimit();
  ScopedVideoDownloaderLimit(const ScopedVideoDownloaderLimit&) = delete;
  ScopedVideoDownloaderLimit& operator=(const ScopedVideoDownloaderLimit&) = delete;

 private:
  std::int64_t previous_;
};
}  // namespace testing

}  // namespace orva_multimodal::utils
