/*
 * Fetches the captions of a YouTube video and returns them as timed transcript segments, without
 * processing any audio. _convert drives the steps in order: it refuses bytes and local files,
 * obtains the video id, picks a language from the transcript listing and fetches that transcript,
 * each result feeding the next step. The constructor validates the options and builds the client,
 * and the later steps only read that state. Both client calls run under a guard whose rows lead to
 * _translate_fetch_error, so client failures leave as multimodal errors.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "../../../../utils/detail/pcre.hpp"
#include "../../../../utils/detail/private_folder.hpp"
#include "../../../converter_support.hpp"
#include "orva_clients/errors.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text.hpp"
#include "orva_core/time_limit.hpp"
#include "orva_core/url.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch {

namespace ex = orva_multimodal::exceptions;
using orva_core::AudioTranscript;
using orva_core::Json;

namespace {

// The optional-package name of the transcript client.
constexpr std::string_view kTranscriptClientPackage = "youtube-transcript";

// The speech-recognition diagnostics: operation, stage, modality "audio", source kind, then `details`.
Json fetch_debug_info(std::string_view stage, std::string_view source_kind, Json details = Json::object()) {
  return asr::debug_info(stage, {.source_kind = source_kind, .details = std::move(details)});
}

// The source kind is "unknown" because options are checked at construction, before there is any
// source to describe.
ex::ComponentConfigError config_error(std::string parameter, std::string next_step) {
  return ex::ComponentConfigError({.component = std::string(FetchBasedYouTubeAudioToText::kClassName),
                                   .parameter = std::move(parameter),
                                   .next_step = std::move(next_step),
                                   .debug_info = fetch_debug_info("configure", "unknown")});
}

// Used both when the host test refuses a link and when no lookup finds an id in an accepted one.
// The error shows the expected form of a link, not the link that was passed.
ex::MediaInputInvalidError invalid_link() {
  return ex::MediaInputInvalidError(
      {.valid_input = std::string(VALID_YOUTUBE_URL), .debug_info = fetch_debug_info("validate", "string")});
}

// Steps by whole UTF-8 characters, since decode returns the number of bytes it consumed. Testing
// single bytes would miss white space that is encoded in several bytes.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    pos += orva_core::utf8::decode(text, pos, cp);
    if (orva_core::is_space(cp)) return true;
  }
  return false;
}

// The 10 is the length of the placeholder "{video_id}", braces included. WATCH_URL has to contain
// it: otherwise find returns npos and replace throws std::out_of_range.
std::string watch_url(std::string_view video_id) {
  std::string url(WATCH_URL);
  url.replace(url.find("{video_id}"), 10, video_id);
  return url;
}

// The two link patterns of the fallback, compiled once (UTF and Unicode word characters).
const utils::detail::Pattern& path_pattern() {
  static const utils::detail::Pattern p(
      R"((?:(?:youtube\.com|youtube-nocookie\.com|youtubekids\.com)/(?:watch\?v=|(?:embed|v|e|shorts)/)|youtu\.be/)([\w-]{11}))",
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return p;
}
// Covers links in which "v" is not the first parameter, such as
// "youtube.com/watch?list=x&v=abcdefghijk", which path_pattern does not match.
const utils::detail::Pattern& query_pattern() {
  // Greedy: of several "v" parameters the last one followed by eleven id characters is taken.
  static const utils::detail::Pattern p(
      R"((?:youtube\.com|youtube-nocookie\.com|youtubekids\.com)/.*[?&]v=([\w-]{11}))",
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return p;
}

// The error_code overload turns a file system failure, for example a name that is too long, into
// false instead of an exception, so such text goes on to the link check.
bool is_local_file(const std::string& text) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(text), ec);
}

}  // namespace

// Accepts the short-link host by exact match and the listed domains with their subdomains, over
// http or https. It looks at the host and scheme alone, so a true result does not mean that the
// link names a video.
bool _is_youtube_url(std::string_view source) {
  std::string text(orva_core::strip(source));
  // Without a scheme, "youtu.be/abc" would not split into a host and a path, so https is assumed.
  if (!orva_core::has_scheme_separator(text)) text.insert(0, "https://");
  const auto parts = utils::split_url(text);
  if (!parts) return false;
  const std::string& host = parts->host;
  bool service_host = host == SHORT_LINK_HOST;
  for (const auto domain : YOUTUBE_DOMAINS) {
    if (service_host) break;
    // The dot before the suffix separates subdomains from lookalikes: for the domain
    // "youtube.com", "m.youtube.com" matches and "notyoutube.com" does not. The size test comes
    // first because it keeps the index of that dot in range and requires at least one character
    // before it.
    service_host = host == domain || (host.size() > domain.size() + 1 &&
                                      host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                      host[host.size() - domain.size() - 1] == '.');
  }
  return service_host && (parts->scheme == "http" || parts->scheme == "https");
}

// Being noexcept, it has to absorb exceptions from parsing and allocation; each of them counts as
// "not a proxy URL". _validate_proxy turns a false result into the configuration error.
bool _is_proxy_url(const Json& proxy) noexcept {
  try {
    if (!proxy.is_string()) return false;
    const auto& text = proxy.get_ref<const std::string&>();
    if (has_white_space(text)) return false;
    const auto parts = utils::split_url(text);
    if (!parts || !parts->authority) return false;
    // The port: digits 0..65535 after the last ":" of the host part (a bracketed IPv6 host keeps its own).
    std::string_view authority = *parts->authority;
    // Drops the credentials first: in "user:pw@host" the only colon belongs to them, and "pw@host"
    // would otherwise be read as the port.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon counts as the port separator only after a closing bracket, if there is one. "[::1]"
    // therefore has no port, while "[::1]:8080" has 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      const std::string_view port = authority.substr(colon + 1);
      if (!port.empty()) {
        // Five digits at most keep std::stol within range whatever the input; the value test then
        // refuses figures such as 70000.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        if (std::stol(std::string(port)) > 65535) return false;
      }
    }
    const bool known_scheme =
        std::find(PROXY_SCHEMES.begin(), PROXY_SCHEMES.end(), parts->scheme) != PROXY_SCHEMES.end();
    return known_scheme && !parts->host.empty();
  } catch (...) {
    return false;
  }
}

// Wraps the session's send operation so that requests without a time-out of their own get the
// configured one. The limit applies to each request separately, not to a listing and a fetch
// together.
orva_clients::RequestOperation _with_default_timeout(std::shared_ptr<orva_clients::HttpSession> session,
                                                     double timeout) {
  auto send = orva_clients::session_request_operation(std::move(session));
  // Rounded up: a time-out of a fraction of a millisecond is one, never "none" (the transfer default).
  const auto limit = orva_core::limit_from_seconds(timeout);
  return [send = std::move(send), limit](const orva_clients::HttpRequest& request) {
    // A count of zero or less means that the caller set no time-out; a positive one is passed on
    // unchanged.
    if (request.timeout.count() > 0) return send(request);
    // The request is const and belongs to the caller, so the limit is set on a copy.
    orva_clients::HttpRequest with_limit = request;
    with_limit.timeout = limit;
    return send(with_limit);
  };
}

// Recognizes what reading an answer of unexpected structure throws, such as a missing key, a wrong
// JSON type or text that is not a number. The Json exceptions are listed beside the standard ones
// because they do not derive from them. Both fetch_failures and translate rely on this list, so a
// type added here changes both.
bool is_response_shape_error(const std::exception& error) noexcept {
  return dynamic_cast<const std::out_of_range*>(&error) != nullptr ||
         dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
         dynamic_cast<const Json::out_of_range*>(&error) != nullptr ||
         dynamic_cast<const Json::type_error*>(&error) != nullptr ||
         dynamic_cast<const std::bad_variant_access*>(&error) != nullptr ||
         dynamic_cast<const std::bad_optional_access*>(&error) != nullptr;
}

// ---- construction ------------------------------------------------------------------------------------

std::vector<std::string> FetchBasedYouTubeAudioToText::_validate_preferred_lang_ids(const Json& value) {
  // Null and [] both select the defaults. Without this branch an empty list would pass the all_of
  // test below, which is true for no elements, and leave no language to prefer.
  if (value.is_null() || (value.is_array() && value.empty())) {
    return {DEFAULT_LANG_IDS.begin(), DEFAULT_LANG_IDS.end()};
  }
  const bool valid = value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) {
                       return v.is_string() && !orva_core::is_blank(v.get_ref<const std::string&>());
                     });
  if (!valid) throw config_error("preferred_lang_ids", R"(Pass a list of language codes, for example ["en"].)");
  // The order of the list is kept, because _select_best_transcript_lang_id treats it as the
  // ranking.
  return value.get<std::vector<std::string>>();
}

std::optional<std::string> FetchBasedYouTubeAudioToText::_validate_proxy(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!_is_proxy_url(value)) {
    throw config_error("proxy", "Pass a proxy URL such as http://host:port, or leave proxy unset.");
  }
  // libcurl always speaks SOCKS, so every scheme of PROXY_SCHEMES is usable.
  return value.get<std::string>();
}

double FetchBasedYouTubeAudioToText::_validate_timeout(const Json& value) {
  static const std::string kNextStep = "Pass " + std::string(orva_core::TIME_LIMIT_RULE) + ", for example 30.";
  // The type is settled before get<double>, which throws a JSON error on a non-number. A boolean
  // is refused rather than taken as 0 or 1 second; the range is left to require_time_limit.
  if (value.is_boolean() || !value.is_number()) throw config_error("timeout", kNextStep);
  return modality_converter::detail::require_time_limit(kClassName, "timeout", value.get<double>(), kNextStep,
                                                        fetch_debug_info("configure", "unknown"));
}

FetchBasedYouTubeAudioToText::FetchBasedYouTubeAudioToText(YouTubeFetchOptions options)
    : preferred_lang_ids(_validate_preferred_lang_ids(options.preferred_lang_ids)),
      allow_non_preferred_lang_ids(orva_core::is_truthy(options.allow_non_preferred_lang_ids)),
      allow_auto_generated_transcripts(orva_core::is_truthy(options.allow_auto_generated_transcripts)),
      proxy(_validate_proxy(options.proxy)),
      timeout(_validate_timeout(options.timeout)) {
  // Runs after the member initializers, so an invalid option is reported ahead of a missing
  // package.
  asr::require_packages({std::string(kTranscriptClientPackage)}, "YouTube transcript");
  auto session = std::make_shared<orva_clients::HttpSession>();
  // Uses timeout and proxy as already validated. The client is held as const, and the conversion
  // steps share this one instance.
  transcript_client =
      std::make_shared<const orva_clients::YouTubeTranscriptClient>(_with_default_timeout(session, timeout), proxy);
}

std::shared_ptr<FetchBasedYouTubeAudioToText> FetchBasedYouTubeAudioToText::from_kwargs(
    const orva_core::Kwargs& kwargs) {
  // Values are read as raw JSON and not typed here, so the constructor's validators judge them and
  // both ways of construction follow the same rules. Absent keys get the defaults given below.
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  YouTubeFetchOptions o;
  o.preferred_lang_ids = r.get<Json>("preferred_lang_ids", nullptr);
  o.allow_non_preferred_lang_ids = r.get<Json>("allow_non_preferred_lang_ids", false);
  o.allow_auto_generated_transcripts = r.get<Json>("allow_auto_generated_transcripts", false);
  o.proxy = r.get<Json>("proxy", nullptr);
  o.timeout = r.get<Json>("timeout", DEFAULT_TIMEOUT_SECONDS);
  r.finish();
  return std::make_shared<FetchBasedYouTubeAudioToText>(std::move(o));
}

// ---- video id ----------------------------------------------------------------------------------------

std::string FetchBasedYouTubeAudioToText::_extract_video_id(std::string_view audio_source) const {
  // Works in two stages: the page extractor is asked first, and the link patterns are the
  // fallback. A missing extractor, a failed run and an answer without a usable id all lead to the
  // patterns, whereas a failure to create the private folder ends the lookup with an error.
  if (!_is_youtube_url(audio_source)) throw invalid_link();
  const auto log = _logger();
  try {
    // The result is not used. The call stands first so that an ImportError leaves the block before
    // a folder is created or a process is started.
    utils::detail::get_optional_audio_module(utils::detail::VIDEO_DOWNLOADER_COMPONENT);
    // Has to stay in scope until the run is over, since it supplies the proxy and link arguments.
    utils::detail::DownloaderFolder folder;
    // The lookup as a whole is bounded by the fetcher's time-out too, not only each of its reads.
    const auto limit = std::min<std::chrono::milliseconds>(orva_core::limit_from_seconds(std::max(timeout, 1.0)),
                                                           utils::detail::VIDEO_DOWNLOADER_TIMEOUT);
    // A read never waits longer than the whole lookup may take: a time-out too large to count (1e300 s)
    // reaches the extractor as that bound, a figure it can take.
    const double read_timeout = std::min(timeout, std::chrono::duration<double>(limit).count());
    // Page information only: no media is downloaded.
    std::vector<std::string> argv{std::string(utils::detail::VIDEO_DOWNLOADER_COMPONENT),
                                  "--no-playlist",
                                  "--quiet",
                                  "--skip-download",
                                  "--dump-json",
                                  "--socket-timeout",
                                  orva_core::dump_json(read_timeout)};
    for (auto& a : folder.proxy_arguments(proxy)) argv.push_back(std::move(a));
    for (auto& a : folder.link_arguments(audio_source)) argv.push_back(std::move(a));
    // The two limits differ for short time-outs: 0.5 gives each read 0.5 s but the whole run 1 s,
    // because the run is never given less than a second unless VIDEO_DOWNLOADER_TIMEOUT is
    // shorter.
    const Json info = utils::detail::run_video_downloader(argv, limit);
    const auto key = info.find("extractor_key");
    const auto id = info.find("id");
    // An id counts only with the exact key "Youtube", because other extractors use ids that do not
    // name a YouTube video. A missing field, a non-string id or an empty one falls through to the
    // patterns as well.
    if (key != info.end() && *key == "Youtube" && id != info.end() && id->is_string() &&
        !id->get_ref<const std::string&>().empty()) {
      return id->get<std::string>();
    }
    log->debug("The video-page extractor did not resolve a YouTube video; falling back to the link patterns.");
  } catch (const orva_core::ImportError& e) {
    log->debug("The video-page extractor is unavailable (%s); falling back to the link patterns.", e.what());
  } catch (const utils::detail::VideoDownloaderError& e) {
    log->debug("The video-page extractor failed to extract the video ID (%s); falling back to the link patterns.",
               orva_core::type_name(e));
  } catch (const utils::detail::TemporaryStorageError& e) {
    // The extractor's private folder could not be made: this machine's failure, said as it is.
    orva_core::raise_from(
        ex::MediaOperationFailedError(
            {.task = std::string(FETCH_TASK),
             .reason = e.what(),
             .next_step = std::string(utils::detail::TEMPORARY_STORAGE_NEXT_STEP),
             .debug_info = fetch_debug_info("validate", "string", {{"error_type", orva_core::type_name(e)}})}),
        std::current_exception());
  }
  // The path pattern goes first and wins if both match:
  // "youtube.com/watch?v=AAAAAAAAAAA&v=BBBBBBBBBBB" gives the A id here, though the query pattern
  // alone would give the B id.
  for (const auto* pattern : {&path_pattern(), &query_pattern()}) {
    if (auto id = pattern->search(audio_source, 1); id && !id->empty()) return std::string(*id);
  }
  // Reached by links with a YouTube host but no recognizable id, for example a channel page that
  // the extractor did not resolve to a video.
  throw invalid_link();
}

// ---- selection and fetch -----------------------------------------------------------------------------

// The failures of a transcript listing or fetch that the fetcher words itself (_translate_fetch_error): the
// transcript service's refusals, transport failures, an answer of the wrong shape and, for a fetch, a caption
// document that does not parse. Anything else passes.
namespace {

// Builds the rows for one guarded client call, from the specific kinds to the general one. The
// std::exception row comes last because it also covers errors that the rows before it name.
std::vector<orva_core::Translation> fetch_failures(const FetchBasedYouTubeAudioToText& fetcher,
                                                   const std::string& video_id, bool parses_captions) {
  // Holds the fetcher by reference and the id by value, so the rows must not outlive the fetcher.
  // Both callers use them within a single guard call.
  const auto translate = [&fetcher, video_id](const std::exception_ptr& caught) {
    return fetcher._translate_fetch_error(caught, video_id);
  };
  const auto translate_any = [translate](const auto&, const std::exception_ptr& caught) { return translate(caught); };
  std::vector<orva_core::Translation> rows{
      orva_core::on<orva_clients::YouTubeTranscriptError>(translate_any, orva_core::CauseMode::drop_cause),
      orva_core::on<orva_clients::HttpRequestError>(translate_any, orva_core::CauseMode::drop_cause)};
  // Only a fetch reads a caption document, so a listing gets no row for this error.
  if (parses_captions) {
    rows.push_back(orva_core::on<orva_clients::XmlParseError>(translate_any, orva_core::CauseMode::drop_cause));
  }
  rows.push_back(orva_core::on<std::exception>(
      [translate](const std::exception& e, const std::exception_ptr& caught) {
        // The row catches more than it should translate. Rethrowing the original pointer lets an
        // unrelated failure such as std::bad_alloc leave with its own type.
        if (!is_response_shape_error(e)) std::rethrow_exception(caught);
        return translate(caught);
      },
      orva_core::CauseMode::drop_cause));
  return rows;
}

}  // namespace

// Manual transcripts rank above generated ones, and within each group a preferred language ranks
// above any other. With preferred ["en"], manual "de" and "fr" and generated "en", the result is
// "en" if only generated ones are allowed, "de" if only non-preferred ones are or if both are, and
// an error if neither is.
std::string FetchBasedYouTubeAudioToText::_select_best_transcript_lang_id(const std::string& video_id) const {
  std::vector<orva_clients::TranscriptInfo> listing;
  listing = orva_core::guard(fetch_failures(*this, video_id, false), [&] { return transcript_client->list(video_id); });
  std::vector<std::string> manual;
  std::vector<std::string> generated;
  // Both groups keep the order of the listing, which decides what front() returns below.
  for (const auto& t : listing) (t.is_generated ? generated : manual).push_back(t.language_code);
  const auto log = _logger();
  log->debug("Available manual language IDs: %s", Json(manual));
  log->debug("Available auto generated language IDs: %s", Json(generated));
  const auto first_preferred = [&](const std::vector<std::string>& codes) -> std::optional<std::string> {
    // The outer loop runs over the preferences, so their order decides: with ["en", "de"] and
    // codes "de", "en" the result is "en".
    for (const auto& code : preferred_lang_ids) {
      if (std::find(codes.begin(), codes.end(), code) != codes.end()) return code;
    }
    return std::nullopt;
  };
  if (auto code = first_preferred(manual)) return *code;
  if (allow_non_preferred_lang_ids && !manual.empty()) return manual.front();
  if (allow_auto_generated_transcripts) {
    if (auto code = first_preferred(generated)) return *code;
    // A generated transcript in a non-preferred language needs both options; neither one alone
    // permits it.
    if (allow_non_preferred_lang_ids && !generated.empty()) return generated.front();
  }
  // An empty listing ends here too, whatever the options are.
  throw ex::MediaOperationFailedError(
      {.task = std::string(FETCH_TASK),
       .reason = "no transcript matches the configured languages",
       .next_step =
           "Set allow_auto_generated_transcripts or allow_non_preferred_lang_ids, or use a speech-to-text converter.",
       .debug_info = fetch_debug_info("result", "string")});
}

std::vector<AudioTranscript> FetchBasedYouTubeAudioToText::_get_transcript(const std::string& video_id,
                                                                           const std::string& lang_id) const {
  const auto log = _logger();
  log->debug("Getting transcript for video ID: %s, language ID: %s", video_id, lang_id);
  std::vector<orva_clients::TranscriptSnippet> snippets;
  // Exactly one language is requested, so the client has no second choice and the lang_id put on
  // the segments below matches the request. The true flag adds the row for captions that do not
  // parse.
  snippets = orva_core::guard(fetch_failures(*this, video_id, true),
                              [&] { return transcript_client->fetch(video_id, {lang_id}); });
  log->debug("Successfully fetched transcript with %d snippets", static_cast<std::int64_t>(snippets.size()));
  std::vector<AudioTranscript> out;
  out.reserve(snippets.size());
  for (auto& s : snippets) {
    // Snippets carry a duration but segments carry an end: start 12.5 and duration 2.5 become 12.5
    // to 15.0. The text is moved out, so the snippets must not be read afterwards.
    out.push_back(AudioTranscript{std::move(s.text), s.start, s.start + s.duration, lang_id});
  }
  return out;
}

// ---- error translation -------------------------------------------------------------------------------

namespace {

// The dynamic_cast also matches classes derived from a listed kind, so the order of the tests in
// translate matters wherever kinds are related.
template <class... Kinds>
bool is_any(const std::exception& e) {
  return ((dynamic_cast<const Kinds*>(&e) != nullptr) || ...);
}

// Picks the error by the first test that fits: a redirect status, then the kind of exception, then
// a general read error. A null `error` stands for something thrown that is not a std::exception;
// it skips the kind tests and gets the general error.
std::unique_ptr<ex::MultimodalError> translate(const std::exception* error, std::string error_type,
                                               std::string_view video_id) {
  namespace yt = orva_clients;
  Json details{{"error_type", std::move(error_type)}};
  std::optional<long> status;
  // Only transcript-client errors supply a status here. For other failures it stays empty and
  // "status_code" is left out of the details.
  if (const auto* y = dynamic_cast<const yt::YouTubeTranscriptError*>(error)) status = y->underlying_status();
  // Comes after the line above so that a block is reported as 429 even if the underlying answer
  // had another status.
  if (error != nullptr && is_any<yt::YouTubeIpBlocked>(*error)) status = 429;
  if (status) details["status_code"] = *status;
  // The same details go out under two stages: "source_read" when the video could not be reached or
  // opened, "result" when the outcome of the fetch is the problem.
  Json source_info = fetch_debug_info("source_read", "string", details);
  Json result_info = fetch_debug_info("result", "string", details);
  const std::string watch = watch_url(video_id);
  const auto result_error = [&] {
    return std::make_unique<ex::MediaResultOperationError>(ex::ResultOperationOptions{
        .task = std::string(FETCH_TASK), .next_step = std::string(RETRY_OR_SPEECH_TO_TEXT), .debug_info = result_info});
  };
  // Stands before the kind tests, so a 302 gets the redirect advice whichever transcript error
  // carries it.
  if (status && *status >= 300 && *status < 400) {
    // No page came back to read: the answer was a redirect the HTTP layer did not follow.
    return std::make_unique<ex::MediaResultOperationError>(ex::ResultOperationOptions{
        .task = std::string(FETCH_TASK),
        .next_step = "YouTube answered with a redirect (HTTP " + std::to_string(*status) +
                     "), which is not followed. Try again later, or use a speech-to-text converter for this video.",
        .debug_info = result_info});
  }
  if (error != nullptr) {
    const auto& e = *error;
    if (const auto* large = dynamic_cast<const yt::YouTubeReplyTooLarge*>(&e)) {
      // The document and its bound are the library's own words; nothing of the reply is named.
      return std::make_unique<ex::MediaOperationFailedError>(
          ex::OperationFailedOptions{.task = std::string(FETCH_TASK),
                                     .reason = "the YouTube " + large->document() + " was larger than the limit of " +
                                               orva_clients::describe_bound(large->limit()),
                                     .next_step = std::string(RETRY_OR_SPEECH_TO_TEXT),
                                     .debug_info = result_info});
    }
    // Has to precede the general error at the end, which would otherwise hide that the failure was
    // a time-out.
    if (is_any<yt::HttpTimeoutError>(e)) {
      return std::make_unique<ex::MediaSourceReadTimeoutError>(
          ex::SourceErrorOptions{.source_path = watch, .debug_info = source_info});
    }
    // Here an answer did arrive but could not be used, so it is reported as a result failure and
    // not as an unreadable source.
    if (is_any<yt::HttpInvalidJsonError, yt::YouTubePageDataUnparsable, yt::YouTubeConsentCookieError,
               yt::XmlParseError>(e)) {
      return result_error();
    }
    if (is_any<yt::YouTubeVideoUnavailable, yt::YouTubeInvalidVideoId>(e)) {
      return std::make_unique<ex::MediaSourceNotFoundError>(
          ex::SourceErrorOptions{.source_path = watch, .debug_info = source_info});
    }
    // Unlike the neighbouring cases this advice does not suggest a retry, since the video offers
    // no transcripts at all.
    if (is_any<yt::YouTubeTranscriptsDisabled>(e)) {
      return std::make_unique<ex::MediaOperationFailedError>(
          ex::OperationFailedOptions{.task = std::string(FETCH_TASK),
                                     .reason = "the video has no transcripts",
                                     .next_step = std::string(USE_SPEECH_TO_TEXT),
                                     .debug_info = result_info});
    }
    // Can occur even after a successful listing, because listing and fetching are separate
    // requests.
    if (is_any<yt::YouTubeNoTranscriptFound>(e)) {
      return std::make_unique<ex::MediaOperationFailedError>(
          ex::OperationFailedOptions{.task = std::string(FETCH_TASK),
                                     .reason = "no transcript is available in the selected language",
                                     .next_step = "Try again, or use a speech-to-text converter for this video.",
                                     .debug_info = result_info});
    }
    if (is_any<yt::YouTubeAgeRestricted, yt::YouTubeVideoUnplayable>(e)) {
      return std::make_unique<ex::MediaSourceAccessDeniedError>(
          ex::SourceErrorOptions{.source_path = watch, .debug_info = source_info});
    }
    // Transport errors are excluded so that one which also matches a shape type still ends as a
    // read error below.
    if (is_response_shape_error(e) && !is_any<yt::HttpRequestError>(e)) return result_error();
  }
  return std::make_unique<ex::MediaSourceReadError>(
      ex::SourceErrorOptions{.source_path = watch, .debug_info = source_info});
}

}  // namespace

// Rethrows to recover the dynamic type, which an exception_ptr does not expose. `error` must hold
// an exception, as rethrowing a null pointer is undefined; translate runs inside the handler,
// while `e` is still alive.
std::unique_ptr<ex::MultimodalError> FetchBasedYouTubeAudioToText::_translate_fetch_error(
    const std::exception_ptr& error, std::string_view video_id) const {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return translate(&e, orva_core::type_name(e), video_id);
  } catch (...) {
    return translate(nullptr, orva_core::type_name(error), video_id);
  }
}

// ---- conversion --------------------------------------------------------------------------------------

orva_core::Task<std::vector<AudioTranscript>> FetchBasedYouTubeAudioToText::_convert(ConverterSource audio_source,
                                                                                     orva_core::Kwargs /*kwargs*/) {
  const auto log = _logger();
  // Bytes cannot name a video, so they are refused before any work is handed to the pool. The
  // error records their size, not their content.
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
    log->debug("Converting YouTube source: %s", utils::describe_source(*bytes));
    throw ex::MediaInputUnsupportedError(
        {.input_kind = "bytes",
         .debug_info =
             fetch_debug_info("validate", "bytes", {{"size_bytes", static_cast<std::int64_t>(bytes->size())}})});
  }
  // Kept as a local of the coroutine, so the lambdas below can refer to it across each co_await.
  // The same holds for video_id and lang_id.
  const std::string source = std::get<std::string>(std::move(audio_source));
  log->debug("Converting YouTube source: %s", utils::describe_source(source));
  // The steps block (a file check, the extractor, two round trips): the worker pool runs them in order.
  const bool local_file = co_await orva_core::asyncify([&source] { return is_local_file(source); });
  // Checked ahead of the link test so that an existing file is reported as an unsupported path and
  // not as an invalid link.
  if (local_file) {
    throw ex::MediaInputUnsupportedError({.input_kind = "path", .debug_info = fetch_debug_info("validate", "string")});
  }
  // Each step is awaited before the next starts, because the id is needed for the listing and the
  // chosen language for the fetch.
  const std::string video_id = co_await orva_core::asyncify([&] { return _extract_video_id(source); });
  log->debug("Extracted video ID: %s", video_id);
  const std::string lang_id = co_await orva_core::asyncify([&] { return _select_best_transcript_lang_id(video_id); });
  log->debug("Selected language ID: %s", lang_id);
  co_return co_await orva_core::asyncify([&] { return _get_transcript(video_id, lang_id); });
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch
