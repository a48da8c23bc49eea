/*
 * Reaches Google Drive, Speech-to-Text and Cloud Storage over REST with a service-account key. The
 * key is checked when loaded; each request then asks the credentials for a bearer token, which
 * comes from a process-wide cache or from exchanging a signed assertion at the token service.
 * Speech and Storage calls share one sending helper that turns transport failures into API errors,
 * while Drive downloads send directly. Base addresses and the polling interval are globals behind
 * one mutex, which scoped objects can replace for a while, and the token cache has a mutex of its
 * own.
 */
#include "orva_clients/google.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "orva_clients/reply_bounds.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/handles/openssl.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/time_limit.hpp"

namespace orva_clients {

namespace {

// A cached token this close to its end is replaced, so that one just handed out does not run out
// during the request it is meant for.
constexpr auto kRefreshMargin = std::chrono::minutes(5);
// Counted in seconds, so count() gives 86400, the unit in which the server states a lifetime.
constexpr std::chrono::duration<long long> kMaxTokenLifetime = std::chrono::hours(24);

// Guards the base addresses, the default token URI and the first poll interval. Readers copy the
// value under the lock and release it before any network call.
std::mutex g_endpoint_mutex;
std::string g_drive_api_base = "https://www.googleapis.com";
std::string g_drive_web_base = "https://drive.google.com";
std::string g_default_token_uri = "https://oauth2.googleapis.com/token";  // for keys that name none
std::string g_speech_api_base = "https://speech.googleapis.com";
std::string g_storage_api_base = "https://storage.googleapis.com";
// The first pause between two polls of an operation; later ones grow up to kPollMax.
std::chrono::milliseconds g_poll_initial{500};
constexpr auto kPollMax = std::chrono::seconds(5);

// The expiry is on the system clock and counts from the moment before the token was requested.
struct CachedToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};
// Held only for lookups and stores, never during the exchange. Two threads that miss together may
// both fetch a token, and the later store wins.
std::mutex g_token_mutex;
// Shared by all credentials objects of the process, so two objects loaded from the same key with
// the same scopes reuse one token.
std::map<std::string, CachedToken> g_tokens;

// Base64url without padding (JSON Web Tokens, RFC 7515).
std::string base64url(std::string_view data) {
  // The single byte "a" encodes as "YQ==" and leaves here as "YQ".
  std::string out = orva_core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return out;
}

// The BIO reads the PEM text in place, so the text must outlive it; the returned key is
// independent and owned by the caller. Also used at load time purely as a check that the key
// parses.
orva_core::EvpPkeyPtr read_private_key(const std::string& pem) {
  orva_core::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc{};
  orva_core::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw GooglePrivateKeyError("The service-account private key cannot be parsed.");
  return key;
}

// Parses the key anew for each signature, which happens only when a token has to be fetched. The
// result is raw signature bytes, still to be encoded.
std::string rs256_sign(const std::string& pem, std::string_view data) {
  const auto key = read_private_key(pem);
  orva_core::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output buffer the sign call only reports the largest size the signature can have,
  // which sizes the string below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw GoogleAuthError("The service-account assertion cannot be signed.");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw GoogleAuthError("The service-account assertion cannot be signed.");
  }
  // The second call sets the true length, which may be below the size first reported.
  sig.resize(len);
  return sig;
}

// Builds the space-separated scope list, both for the claims and for the cache key.
std::string joined(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Lenient on purpose for server answers: a missing or oddly typed field reads as "", so a
// malformed error body does not replace the failure being reported with another one. Key files go
// through the stricter key_field.
std::string string_field(const orva_core::Json& info, const char* name) {
  if (!info.contains(name) || !info[name].is_string()) return {};
  return info[name].get<std::string>();
}

// A key field: absent gives "", any other type than a string is unusable content.
std::string key_field(const orva_core::Json& info, const char* name) {
  // An explicit null counts as absent.
  if (!info.contains(name) || info[name].is_null()) return {};
  if (!info[name].is_string()) {
    throw GoogleKeyContentError(std::string("The service-account key field ") + name + " is not a string.");
  }
  return info[name].get<std::string>();
}

// The canonical status name of an HTTP status, for answers that carry none.
std::string rest_status_of_http(long status) {
  // Status 0 stands for a request that got no HTTP answer. Codes not listed split at 500: 502
  // gives INTERNAL, 418 gives UNKNOWN.
  switch (status) {
    case 0:
      return "UNAVAILABLE";
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 412:
      return "FAILED_PRECONDITION";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return status >= 500 ? "INTERNAL" : "UNKNOWN";
  }
}

// The status name and HTTP status of a google.rpc.Code (operation errors carry the number only).
std::pair<std::string, long> rpc_code_status(long long code) {
  // The position in the table is the code, so entries must not be moved: code 7 gives
  // PERMISSION_DENIED and 403.
  static constexpr std::pair<const char*, long> kCodes[] = {{"OK", 200},
                                                            {"CANCELLED", 499},
                                                            {"UNKNOWN", 500},
                                                            {"INVALID_ARGUMENT", 400},
                                                            {"DEADLINE_EXCEEDED", 504},
                                                            {"NOT_FOUND", 404},
                                                            {"ALREADY_EXISTS", 409},
                                                            {"PERMISSION_DENIED", 403},
                                                            {"RESOURCE_EXHAUSTED", 429},
                                                            {"FAILED_PRECONDITION", 400},
                                                            {"ABORTED", 409},
                                                            {"OUT_OF_RANGE", 400},
                                                            {"UNIMPLEMENTED", 501},
                                                            {"INTERNAL", 500},
                                                            {"UNAVAILABLE", 503},
                                                            {"DATA_LOSS", 500},
                                                            {"UNAUTHENTICATED", 401}};
  // Code 0 would mean OK, which makes no sense inside an error, so it is treated like an unknown
  // number.
  if (code < 1 || code > 16) return {"UNKNOWN", 500};
  return {kCodes[code].first, kCodes[code].second};
}

// The error of a Google API answer: {"error": {"code", "message", "status", "errors": [{"reason"}]}}.
GoogleApiError api_error_from(const HttpResponse& resp) {
  std::string reason;
  std::string message;
  std::string rest_status;
  // At most 65536 bytes are parsed. A body that is not valid JSON, or is cut in the middle, leaves
  // the three texts empty and the error rests on the HTTP status alone.
  const auto body = orva_core::parse_json(resp.text().substr(0, std::size_t{64} << 10), false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    message = string_field(err, "message");
    rest_status = string_field(err, "status");
    if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty() && err["errors"][0].is_object()) {
      reason = string_field(err["errors"][0], "reason");
    }
  }
  // With an empty status name the constructor derives one from the HTTP status.
  return GoogleApiError(resp.status, reason, message, rest_status);
}

// One authorised request to `service` ("Cloud Storage"), its answer bounded by `max_body_bytes`; transport
// failures and time-outs become GoogleApiError::no_answer (saying what happened), a longer answer
// answer_too_large. A redirect is not followed: the audio and the token go to Google only.
HttpResponse api_send(std::string_view service, HttpRequest req, const ServiceAccountCredentials& credentials,
                      std::size_t max_body_bytes) {
  // Stands outside the try block: fetching a token may itself use the network, and its failures
  // keep their own authentication error types.
  req.headers.emplace_back("Authorization", "Bearer " + credentials.token());
  req.max_body_bytes = max_body_bytes;
  req.follow_redirects = false;
  HttpSession session;
  try {
    return session.send(req);
  } catch (const HttpTimeoutError& e) {
    // Dereferencing needs no check, because http_failure_of always yields a value for the two
    // types caught here.
    throw GoogleApiError::no_answer(service, *http_failure_of(e));
  } catch (const HttpTransportError& e) {
    throw GoogleApiError::no_answer(service, *http_failure_of(e));
  } catch (const HttpResponseTooLargeError& e) {
    throw GoogleApiError::answer_too_large(e.limit());
  }
}

// An answer that is not the JSON asked for.
GoogleApiError invalid_response(long status) {
  // The HTTP status is kept, often 200, and the name is given explicitly so that it is not derived
  // from that status.
  return GoogleApiError(status, std::string(GOOGLE_INVALID_RESPONSE), {}, "UNKNOWN");
}

std::string base64(std::string_view data) {
  // The cap is 1 GiB of input; base64 makes the text a third longer again.
  if (data.size() > (std::size_t{1} << 30)) throw std::length_error("The inline audio is too large to encode.");
  return orva_core::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace

GoogleKeyFileError::GoogleKeyFileError(std::error_code code, const std::string& description)
    : ConcreteError(code, description), description_(description) {}

GoogleAuthError::GoogleAuthError(const std::string& message, std::optional<long> status, std::string server_message)
    : ConcreteError(message), status_(status), server_message_(std::move(server_message)) {}

// Maps the failure to a standard error code: both slow kinds to timed_out, a cut-off to io_error,
// the rest to host_unreachable. The base is initialised first, so the sentence is built before the
// failure is moved into its member.
GoogleAuthTransportError::GoogleAuthTransportError(HttpFailure failure)
    : ConcreteError(std::make_error_code(failure.kind == HttpFailure::Kind::too_slow ||
                                                 failure.kind == HttpFailure::Kind::out_of_time
                                             ? std::errc::timed_out
                                         : failure.kind == HttpFailure::Kind::cut_off ? std::errc::io_error
                                                                                      : std::errc::host_unreachable),
                    failure.sentence("the Google token service")),
      failure_(std::move(failure)) {}

// The message shows only a status name that was passed in, while rest_status_ is filled in either
// way. A 404 with reason "notFound" and no name reads "The Google API request failed with status
// 404 (notFound)." and stores NOT_FOUND.
GoogleApiError::GoogleApiError(long status, std::string reason, std::string server_message, std::string rest_status)
    : ConcreteError((status == 0 ? std::string("The Google API could not be reached")
                                      : "The Google API request failed with status " + std::to_string(status)) +
                         (rest_status.empty() ? std::string() : " " + rest_status) +
                         (reason.empty() ? std::string() : " (" + reason + ")") + "."),
      status_(status),
      rest_status_(rest_status.empty() ? rest_status_of_http(status) : std::move(rest_status)),
      reason_(std::move(reason)),
      server_message_(std::move(server_message)) {}

// The status is 0 although the server did answer, so callers have to tell this case from an
// unreachable service by the reason or the limit.
GoogleApiError::GoogleApiError(std::size_t limit)
    : ConcreteError("The Google API answered with more than the limit of " + describe_bound(limit) + "."),
      status_(0),
      rest_status_("UNKNOWN"),
      reason_(GOOGLE_RESPONSE_TOO_LARGE),
      answer_limit_(limit) {}

GoogleApiError GoogleApiError::answer_too_large(std::size_t limit) {
  return GoogleApiError(limit);
}

// Running out of time and being too slow give DEADLINE_EXCEEDED; a connection that failed or broke
// off gives UNAVAILABLE. The status is 0 in both cases.
GoogleApiError::GoogleApiError(std::string_view service, HttpFailure failure)
    : ConcreteError(failure.sentence(service)),
      status_(0),
      rest_status_(failure.kind == HttpFailure::Kind::too_slow || failure.kind == HttpFailure::Kind::out_of_time
                       ? "DEADLINE_EXCEEDED"
                       : "UNAVAILABLE"),
      failure_(std::move(failure)) {}

GoogleApiError GoogleApiError::no_answer(std::string_view service, HttpFailure failure) {
  return GoogleApiError(service, std::move(failure));
}

GoogleOperationTimeoutError::GoogleOperationTimeoutError()
    : ConcreteError("The long-running operation did not finish in time.") {}

// Keeps two kinds of trouble apart: a file that cannot be read throws GoogleKeyFileError, while
// one that was read but holds unusable content throws GoogleKeyContentError or
// GooglePrivateKeyError.
std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_file(const std::filesystem::path& path,
                                                                                std::vector<std::string> scopes) {
  const auto key = orva_core::read_key_file(path);
  if (key.problem) throw GoogleKeyFileError(key.problem->code, key.problem->sentence("service-account key file"));
  const auto info = orva_core::parse_json(key.text, false);
  if (info.is_discarded()) throw GoogleKeyContentError("The service-account key file is not valid JSON.");
  return from_info(info, std::move(scopes));
}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_info(const orva_core::Json& info,
                                                                                std::vector<std::string> scopes) {
  if (!info.is_object()) throw GoogleKeyContentError("The service-account key is not a JSON object.");
  const std::string type = key_field(info, "type");
  // A key without a type is accepted; only a different type is refused.
  if (!type.empty() && type != "service_account") {
    throw GoogleKeyContentError("The key file does not hold service-account credentials.");
  }
  std::shared_ptr<ServiceAccountCredentials> c(new ServiceAccountCredentials());
  c->client_email_ = key_field(info, "client_email");
  c->private_key_pem_ = key_field(info, "private_key");
  c->private_key_id_ = key_field(info, "private_key_id");
  c->token_uri_ = key_field(info, "token_uri");
  // The default is copied at load time, so changing it later does not affect credentials that
  // already exist.
  if (c->token_uri_.empty()) {
    std::lock_guard lock(g_endpoint_mutex);
    c->token_uri_ = g_default_token_uri;
  }
  if (c->client_email_.empty() || c->private_key_pem_.empty()) {
    throw GoogleKeyContentError("The service-account key lacks client_email or private_key.");
  }
  (void)read_private_key(c->private_key_pem_);
  // Reached only after the private key has parsed, so a damaged key fails at load and not at the
  // first token request.
  c->scopes_ = std::move(scopes);
  return c;
}

// GCP_CREDENTIALS wins when both variables are set. The path is returned without checking that the
// file exists.
std::optional<std::filesystem::path> ServiceAccountCredentials::key_file_from_environment() {
  auto named = orva_core::env_value("GCP_CREDENTIALS");
  if (!named) named = orva_core::env_value("GOOGLE_APPLICATION_CREDENTIALS");
  if (!named) return std::nullopt;
  return std::filesystem::path(std::move(*named));
}

// Builds a JSON Web Token of three base64url parts joined by dots: header, claims and signature.
// It proves possession of the private key without sending it.
std::string ServiceAccountCredentials::make_assertion(std::chrono::system_clock::time_point now) const {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  orva_core::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The key id tells the token service which of the account's public keys to check against.
  if (!private_key_id_.empty()) header["kid"] = private_key_id_;
  // The audience is the same URI the assertion is posted to. It is valid for one hour: issued at
  // 1700000000, it expires at 1700003600.
  const orva_core::Json claims = {
      {"iss", client_email_}, {"scope", joined(scopes_, ' ')}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
  // The signature covers these exact characters, so the same string must be signed and sent;
  // dumping the JSON a second time would risk a mismatch.
  const std::string signing_input =
      base64url(orva_core::dump_json(header)) + '.' + base64url(orva_core::dump_json(claims));
  return signing_input + '.' + base64url(rs256_sign(private_key_pem_, signing_input));
}

// Returns a cached token while it has enough life left, and otherwise signs a new assertion and
// exchanges it. The method is const because the cache lives outside the object.
std::string ServiceAccountCredentials::token() const {
  // Whatever could change the token takes part in the key, so another key id, token URI or scope
  // list gets its own entry. The same scopes in another order count as different.
  const std::string cache_key =
      client_email_ + '\n' + private_key_id_ + '\n' + token_uri_ + '\n' + joined(scopes_, ' ');
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(g_token_mutex);
    const auto it = g_tokens.find(cache_key);
    // A token with six minutes left is reused; one with exactly five is fetched anew.
    if (it != g_tokens.end() && it->second.expiry - now > kRefreshMargin) return it->second.token;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = token_uri_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + percent_encode(make_assertion(now));
  req.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  req.timeout = std::chrono::seconds(60);
  req.max_body_bytes = MAX_CREDENTIAL_REPLY_BYTES;
  HttpSession session;
  HttpResponse resp;
  try {
    resp = session.send(req);
  } catch (const HttpTimeoutError& e) {
    // The original HTTP error stays nested inside, so http_failure_of can still find it by walking
    // the chain.
    std::throw_with_nested(GoogleAuthTransportError(*http_failure_of(e)));
  } catch (const HttpTransportError& e) {
    std::throw_with_nested(GoogleAuthTransportError(*http_failure_of(e)));
  } catch (const HttpResponseTooLargeError& e) {
    throw GoogleAuthServiceError("The Google token service answered with more than the limit of " +
                                 describe_bound(e.limit()) + ".");
  }
  const auto body = orva_core::parse_json(resp.text(), false);
  // The body may be no JSON at all at this point, hence the object check before its error fields
  // are read.
  if (resp.status != 200) {
    std::string server;
    if (body.is_object()) server = (string_field(body, "error") + ": " + string_field(body, "error_description"));
    // An OAuth error answer (400, or 401 for an unknown client) refuses the key; any other status is the
    // service's own failure.
    if (resp.status == 400 || resp.status == 401) {
      throw GoogleAuthError("The Google token exchange was refused with status " + std::to_string(resp.status) + ".",
                            resp.status, server);
    }
    throw GoogleAuthServiceError("The Google token service failed with status " + std::to_string(resp.status) + ".",
                                 resp.status, server);
  }
  std::string token = body.is_object() ? string_field(body, "access_token") : std::string();
  // Covers a body that is not an object, a missing field and an empty one alike. Past this point
  // the body is known to be an object.
  if (token.empty()) {
    throw GoogleAuthServiceError("The Google token service answered without an access token.", resp.status);
  }
  // One hour is assumed when the answer gives no whole number.
  long long expires_in = 3600;
  if (body.contains("expires_in") && body["expires_in"].is_number_integer()) {
    // The lifetime comes from the server: bound it so the expiry arithmetic cannot overflow.
    expires_in = std::clamp(body["expires_in"].get<long long>(), 0LL, kMaxTokenLifetime.count());
  }
  // Since `now` was taken before the request, the stored expiry errs on the early side. With a
  // lifetime of 3600 seconds the token is reused for just under 3300; with 300 or less it is
  // stored but never reused.
  std::lock_guard lock(g_token_mutex);
  g_tokens[cache_key] = CachedToken{token, now + std::chrono::seconds(expires_in)};
  return token;
}

// The next token() call of every credentials object goes to the token service again. Tokens
// already handed out are not revoked.
void clear_google_token_cache() {
  std::lock_guard lock(g_token_mutex);
  g_tokens.clear();
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string drive_api_base() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_drive_api_base;
}

std::string drive_web_base() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_drive_web_base;
}

DriveClient::DriveClient(std::shared_ptr<const ServiceAccountCredentials> credentials)
    : credentials_(std::move(credentials)) {}

// Fetches the file's content, which alt=media asks for in place of its metadata. Time-outs and
// transport errors leave here as the HTTP errors they are, unlike in the Speech and Storage calls;
// only an answer outside 200 to 299 becomes a GoogleApiError.
Bytes DriveClient::download_media(std::string_view file_id) const {
  HttpRequest req;
  req.url = drive_api_base() + "/drive/v3/files/" + percent_encode(file_id);
  req.query = {{"alt", "media"}};
  req.headers = {{"Authorization", "Bearer " + credentials_->token()}};
  req.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  req.read_timeout = std::chrono::seconds(60);
  HttpSession session;
  auto resp = session.send(req);
  if (resp.status >= 200 && resp.status < 300) return std::move(resp.body);
  throw api_error_from(resp);
}

std::string speech_api_base() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_speech_api_base;
}

std::string storage_api_base() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_storage_api_base;
}

// Reads the JSON form of a protobuf Duration: decimal seconds followed by "s", such as "1.5s" for
// 1500000000 ns. Text of any other shape gives nullopt and does not throw.
std::optional<std::chrono::nanoseconds> parse_google_duration(std::string_view text) {
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  text.remove_suffix(1);
  bool negative = false;
  // The size check above leaves at least one character here. A bare "-s" gets past this step and
  // is refused below for having no whole seconds.
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  // Without a dot, find gives npos and substr takes the entire text.
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  // Seconds are bounded by the Duration range (about 10,000 years); nine fraction digits at most.
  if (whole.empty() || whole.size() > 12 || fraction.size() > 9 ||
      (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  long long seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  long long nanos = 0;
  // Pads the fraction with zeros to nine digits, so the digits count as nanoseconds: ".5" is read
  // as 500000000 and ".05" as 50000000.
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + (c - '0');
  }
  const auto total = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  // The sign applies to the sum, so "-1.5s" is minus one and a half seconds and not minus one plus
  // a half.
  return negative ? -total : total;
}

SpeechClient::SpeechClient(std::shared_ptr<const ServiceAccountCredentials> credentials)
    : credentials_(std::move(credentials)) {}

// Starts the recognition and returns the operation's name at once; the transcript is fetched by
// passing that name to wait_for_operation.
std::string SpeechClient::long_running_recognize(const orva_core::Json& config, const RecognitionAudio& audio) const {
  orva_core::Json body = {{"config", config}, {"audio", orva_core::Json::object()}};
  // Inline bytes have to be base64 inside JSON, while a URI is passed on as it stands.
  if (audio.content) body["audio"]["content"] = base64(*audio.content);
  if (audio.uri) body["audio"]["uri"] = *audio.uri;
  HttpRequest req;
  req.method = "POST";
  req.url = speech_api_base() + "/v1/speech:longrunningrecognize";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = orva_core::dump_json(body);
  // Generous because inline audio travels in the request itself.
  req.timeout = std::chrono::minutes(10);
  const auto resp = api_send("Speech-to-Text", std::move(req), *credentials_, MAX_METADATA_REPLY_BYTES);
  if (resp.status < 200 || resp.status >= 300) throw api_error_from(resp);
  const auto op = orva_core::parse_json(resp.text(), false);
  // Without a name there would be nothing to poll, so such an answer counts as invalid even with a
  // good status.
  if (!op.is_object() || !op.contains("name") || !op["name"].is_string() || op["name"].get<std::string>().empty()) {
    throw invalid_response(resp.status);
  }
  return op["name"].get<std::string>();
}

// Polls until the operation reports that it is done, sleeping longer between rounds. It returns
// the response object, throws GoogleApiError when the operation or a poll fails, and throws
// GoogleOperationTimeoutError at the deadline.
orva_core::Json SpeechClient::wait_for_operation(const std::string& name, std::chrono::milliseconds timeout) const {
  // A limit too large to count is a very long wait, never a deadline wrapped into the past.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, orva_core::LONGEST_TIME_LIMIT);
  std::chrono::milliseconds interval;
  {
    // Read once, so a change of the global interval affects only waits that start later.
    std::lock_guard lock(g_endpoint_mutex);
    interval = g_poll_initial;
  }
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A limit of zero or less ends here before any request is sent.
    if (remaining <= std::chrono::milliseconds(0)) throw GoogleOperationTimeoutError();
    HttpRequest req;
    req.url = speech_api_base() + "/v1/operations/" + percent_encode(name, "/");
    // Each poll may use only what is left of the whole wait, while stated_timeout keeps the limit
    // the caller gave.
    req.timeout = std::max(remaining, std::chrono::milliseconds(1));
    req.stated_timeout = timeout;
    HttpResponse resp;
    try {
      resp = api_send("Speech-to-Text", std::move(req), *credentials_, MAX_TRANSCRIPT_REPLY_BYTES);
    } catch (const GoogleApiError& e) {
      // A poll that got no answer because the deadline passed is reported as the operation timing
      // out. The same failure before the deadline is passed on and ends the wait; there is no
      // retry.
      if (e.status() == 0 && std::chrono::steady_clock::now() >= deadline) throw GoogleOperationTimeoutError();
      throw;
    }
    if (resp.status < 200 || resp.status >= 300) throw api_error_from(resp);
    const auto op = orva_core::parse_json(resp.text(), false);
    if (!op.is_object()) throw invalid_response(resp.status);
    // A missing "done" means the operation is still running.
    if (op.value("done", false) == true) {
      if (op.contains("error") && op["error"].is_object()) {
        const auto& err = op["error"];
        // An error without a whole-number code is taken as 2, which gives UNKNOWN and 500. The
        // HTTP answer itself was a success, so the status thrown is derived from the code.
        const auto [rest, http] =
            rpc_code_status(err.contains("code") && err["code"].is_number_integer() ? err["code"].get<long long>() : 2);
        throw GoogleApiError(http, {}, string_field(err, "message"), rest);
      }
      if (op.contains("response") && op["response"].is_object()) return op["response"];
      // Finishing without a response object is not an error; the caller gets an empty object.
      return orva_core::Json::object();
    }
    // Measured again because the request has used up part of the time. Sleeping no longer than
    // this keeps the wait from running past the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) throw GoogleOperationTimeoutError();
    orva_core::interruptible_sleep(std::min(interval, left));  // a cancel of the caller ends the wait
    // Grows by half each round in whole milliseconds: 500, 750, 1125, 1687, 2530, 3795, then 5000
    // from there on.
    interval = std::min<std::chrono::milliseconds>(interval * 3 / 2, kPollMax);
  }
}

StorageClient::StorageClient(std::shared_ptr<const ServiceAccountCredentials> credentials)
    : credentials_(std::move(credentials)) {}

// Sends the whole object in one request. The data is copied into the body, so the memory needed
// grows with its size, and the caller's view need only last for this call.
void StorageClient::upload(std::string_view bucket, std::string_view object_name, std::string_view data) const {
  HttpRequest req;
  req.method = "POST";
  req.url = storage_api_base() + "/upload/storage/v1/b/" + percent_encode(bucket) + "/o";
  // Here the object name is a query value, unlike in delete_object, where it is part of the path.
  req.query = {{"uploadType", "media"}, {"name", std::string(object_name)}};
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body = std::string(data);
  req.timeout = std::chrono::minutes(10);
  const auto resp = api_send("Cloud Storage", std::move(req), *credentials_, MAX_METADATA_REPLY_BYTES);
  if (resp.status < 200 || resp.status >= 300) throw api_error_from(resp);
}

// The name must be encoded to stay a single path segment even when it contains slashes. An object
// that is already gone throws like other failures, with status 404, so a caller who does not mind
// has to check for it.
void StorageClient::delete_object(std::string_view bucket, std::string_view object_name,
                                  std::chrono::milliseconds timeout) const {
  HttpRequest req;
  req.method = "DELETE";
  req.url = storage_api_base() + "/storage/v1/b/" + percent_encode(bucket) + "/o/" + percent_encode(object_name);
  req.timeout = timeout;
  const auto resp = api_send("Cloud Storage", std::move(req), *credentials_, MAX_METADATA_REPLY_BYTES);
  if (resp.status < 200 || resp.status >= 300) throw api_error_from(resp);
}

namespace testing {

// Redirects Drive and the default token service until the object is destroyed. Credentials that
// were loaded earlier keep the token URI they have.
ScopedGoogleEndpoints::ScopedGoogleEndpoints(std::string drive_api_base, std::string drive_web_base) {
  std::lock_guard lock(g_endpoint_mutex);
  previous_api_ = std::exchange(g_drive_api_base, std::move(drive_api_base));
  previous_web_ = std::exchange(g_drive_web_base, std::move(drive_web_base));
  previous_token_uri_ = std::exchange(g_default_token_uri, g_drive_api_base + "/token");
}

// Puts back what was in force at construction, so nested overrides must end in the reverse order
// of their creation.
ScopedGoogleEndpoints::~ScopedGoogleEndpoints() {
  std::lock_guard lock(g_endpoint_mutex);
  g_drive_api_base = std::move(previous_api_);
  g_drive_web_base = std::move(previous_web_);
  g_default_token_uri = std::move(previous_token_uri_);
}

// Leaves the token service alone; a test that needs that replaced as well also uses
// ScopedGoogleEndpoints.
ScopedGoogleCloudEndpoints::ScopedGoogleCloudEndpoints(std::string speech_api_base, std::string storage_api_base) {
  std::lock_guard lock(g_endpoint_mutex);
  previous_speech_ = std::exchange(g_speech_api_base, std::move(speech_api_base));
  previous_storage_ = std::exchange(g_storage_api_base, std::move(storage_api_base));
}

// Threads still sending requests at this point see the restored addresses from their next read on.
ScopedGoogleCloudEndpoints::~ScopedGoogleCloudEndpoints() {
  std::lock_guard lock(g_endpoint_mutex);
  g_speech_api_base = std::move(previous_speech_);
  g_storage_api_base = std::move(previous_storage_);
}

// Lets a test poll quickly. The growth and the five-second cap stay as they are.
ScopedOperationPollInterval::ScopedOperationPollInterval(std::chrono::milliseconds initial) {
  std::lock_guard lock(g_endpoint_mutex);
  previous_ = std::exchange(g_poll_initial, initial);
}

ScopedOperationPollInterval::~ScopedOperationPollInterval() {
  std::lock_guard lock(g_endpoint_mutex);
  g_poll_initial = previous_;
}

}  // namespace testing

}  // namespace orva_clients
