// orva_clients/google.hpp: Google service-account authentication, the Drive v3 media download, Speech-to-Text
// v1 long-running recognition and Cloud Storage object upload and deletion, all over REST.
//   auto creds = orva_clients::ServiceAccountCredentials::from_file(key_path, {orva_clients::DRIVE_READONLY_SCOPE});
//   orva_clients::DriveClient drive(creds);
//   orva_clients::Bytes data = drive.download_media(file_id);
// Access tokens are cached process-wide per key and scope set until shortly before they expire;
// every function is blocking and thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"

namespace orva_clients {

inline constexpr std::string_view DRIVE_READONLY_SCOPE = "https://www.googleapis.com/auth/drive.readonly";
inline constexpr std::string_view CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform";

// Mixin (not a std::exception) of every failure to make or use service-account credentials:
//   catch (const orva_clients::GoogleCredentialsError& e) { log(e.type_name()); }
// Each concrete kind derives from one standard class as well: a key file that cannot be read is an
// operating-system error, unusable key content a std::invalid_argument, a refused or unreachable token
// exchange a runtime failure.
class GoogleCredentialsError : public NamedError {};

// The key file cannot be taken: missing, not a regular file, larger than orva_core::MAX_KEY_FILE_BYTES, or
// unreadable (code() says which, as orva_core::KeyFileProblem does). description() says what the path is
// in one sentence that names no path ("The service-account key file is a FIFO, not a regular file.").
class GoogleKeyFileError
    : public orva_core::ConcreteError<GoogleKeyFileError, GoogleCredentialsError, orva_core::OSError> {
 public:
  static constexpr std::string_view kClassName = "GoogleKeyFileError";
  GoogleKeyFileError(std::error_code code, const std::string& description);
  [[nodiscard]] const std::string& description() const noexcept { return description_; }

 private:
  std::string description_;
};

// The key is not a service-account key: not JSON, not an object, a field of the wrong type, a required
// field missing, or a private key that cannot be parsed. Found when the key is loaded.
ORVA_CONCRETE_ERROR(GoogleKeyContentError, GoogleCredentialsError, orva_core::OptionValueError)

// The key's private_key is no PEM private key (often one whose line breaks were escaped as "\\n").
ORVA_CONCRETE_ERROR(GooglePrivateKeyError, GoogleKeyContentError)

// The token endpoint refused the exchange (or answered without a token). The endpoint's own words
// (error, error_description) stay in server_message().
class GoogleAuthError : public orva_core::ConcreteError<GoogleAuthError, GoogleCredentialsError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "GoogleAuthError";
  explicit GoogleAuthError(const std::string& message, std::optional<long> status = std::nullopt,
                           std::string server_message = {});
  [[nodiscard]] std::optional<long> status() const noexcept { return status_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::optional<long> status_;
  std::string server_message_;
};

// The token endpoint answered but issued no token without refusing the key: an error status other than
// a refusal (400, 401), an answer without an access token, or one larger than MAX_CREDENTIAL_REPLY_BYTES.
// The key may be fine; a GoogleAuthError, so a handler of refusals sees it too.
ORVA_CONCRETE_ERROR(GoogleAuthServiceError, GoogleAuthError)

// No token came from the token endpoint: it could not be reached, its answer was cut off, or it was too slow
// or did not answer in time (code errc::timed_out for those two). failure() says which, and what happened.
class GoogleAuthTransportError
    : public orva_core::ConcreteError<GoogleAuthTransportError, GoogleCredentialsError, orva_core::OSError> {
 public:
  static constexpr std::string_view kClassName = "GoogleAuthTransportError";
  explicit GoogleAuthTransportError(HttpFailure failure);
  [[nodiscard]] const HttpFailure& failure() const noexcept { return failure_; }

 private:
  HttpFailure failure_;
};

// A Google API answered with an error, or could not be reached. what() names the HTTP status, the REST
// status and the reason only; the server's message stays in server_message(). Redirects are not followed:
// a 3xx answer is an error of its own status. Besides Google's own reasons, reason() is
// GOOGLE_INVALID_RESPONSE for an answer that is not the JSON asked for (not JSON, nested too deeply, a field
// missing) and GOOGLE_RESPONSE_TOO_LARGE for one larger than the client takes (answer_limit() says how much).
class GoogleApiError : public orva_core::ConcreteError<GoogleApiError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "GoogleApiError";
  // `status` is the HTTP status (0 when no answer came; no_answer says why); `rest_status` the canonical
  // status name ("PERMISSION_DENIED", "NOT_FOUND", ...), derived from `status` when the answer named none.
  GoogleApiError(long status, std::string reason, std::string server_message, std::string rest_status = {});
  // An answer larger than `limit` bytes: the transfer was stopped (status 0, reason GOOGLE_RESPONSE_TOO_LARGE).
  [[nodiscard]] static GoogleApiError answer_too_large(std::size_t limit);
  // No whole answer came from `service` ("Cloud Storage"): status 0, REST status UNAVAILABLE when it could not
  // be reached or its answer was cut off, DEADLINE_EXCEEDED when it was too slow or out of time; what() says
  // what happened in words.
  [[nodiscard]] static GoogleApiError no_answer(std::string_view service, HttpFailure failure);
  [[nodiscard]] long status() const noexcept { return status_; }
  [[nodiscard]] const std::string& rest_status() const noexcept { return rest_status_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }
  // The bound an answer crossed (answer_too_large); none for every other failure.
  [[nodiscard]] std::optional<std::size_t> answer_limit() const noexcept { return answer_limit_; }
  // How the transfer failed when no whole answer came (no_answer); none when the service answered.
  [[nodiscard]] const std::optional<HttpFailure>& failure() const noexcept { return failure_; }

 private:
  explicit GoogleApiError(std::size_t limit);
  GoogleApiError(std::string_view service, HttpFailure failure);

  long status_;
  std::string rest_status_;
  std::string reason_;
  std::string server_message_;
  std::optional<std::size_t> answer_limit_;
  std::optional<HttpFailure> failure_;
};

inline constexpr std::string_view GOOGLE_INVALID_RESPONSE = "invalidResponse";
inline constexpr std::string_view GOOGLE_RESPONSE_TOO_LARGE = "responseTooLarge";

// The wait for a long-running operation ran past its limit (the operation may still finish remotely).
class GoogleOperationTimeoutError : public orva_core::ConcreteError<GoogleOperationTimeoutError, NamedError, orva_core::TimeoutError> {
 public:
  static constexpr std::string_view kClassName = "GoogleOperationTimeoutError";
  GoogleOperationTimeoutError();
};

class ServiceAccountCredentials {
 public:
  // Reads a service-account key file (JSON with client_email, private_key, token_uri) with
  // orva_core::read_key_file. Throws GoogleKeyFileError or GoogleKeyContentError.
  static std::shared_ptr<ServiceAccountCredentials> from_file(const std::filesystem::path& path,
                                                              std::vector<std::string> scopes);
  // The same from the parsed key; GoogleKeyContentError when it is unusable (the private key included).
  static std::shared_ptr<ServiceAccountCredentials> from_info(const orva_core::Json& info,
                                                              std::vector<std::string> scopes);

  // The key file the environment names: GCP_CREDENTIALS when set and not empty, else
  // GOOGLE_APPLICATION_CREDENTIALS when set and not empty (existence is not checked).
  static std::optional<std::filesystem::path> key_file_from_environment();

  // A valid access token, exchanged at the key's token_uri when none is cached or it expires within 5 minutes.
  // Throws GoogleAuthError (refused), GoogleAuthServiceError (answered without a token, not refusing) or
  // GoogleAuthTransportError (unreachable).
  [[nodiscard]] std::string token() const;
  // The signed RS256 assertion (a JWT) the token exchange sends; exposed for tests.
  [[nodiscard]] std::string make_assertion(std::chrono::system_clock::time_point now) const;

  [[nodiscard]] const std::string& client_email() const noexcept { return client_email_; }
  [[nodiscard]] const std::string& token_uri() const noexcept { return token_uri_; }
  [[nodiscard]] const std::vector<std::string>& scopes() const noexcept { return scopes_; }

 private:
  ServiceAccountCredentials() = default;

  std::string client_email_;
  std::string private_key_pem_;
  std::string private_key_id_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
};

// Drops every cached access token (tests, or after a key is rotated).
void clear_google_token_cache();

// The Drive API and the Drive web download endpoint in use (https://www.googleapis.com and
// https://drive.google.com unless a test overrides them).
std::string drive_api_base();
std::string drive_web_base();

class DriveClient {
 public:
  explicit DriveClient(std::shared_ptr<const ServiceAccountCredentials> credentials);
  // The content of a Drive file (files.get with alt=media). Throws GoogleApiError for an error status,
  // the credential kinds when no token is granted, and the HTTP layer's transport errors.
  [[nodiscard]] Bytes download_media(std::string_view file_id) const;

 private:
  std::shared_ptr<const ServiceAccountCredentials> credentials_;
};

// The Speech-to-Text and Cloud Storage endpoints in use (https://speech.googleapis.com and
// https://storage.googleapis.com unless a test overrides them).
std::string speech_api_base();
std::string storage_api_base();

// A protobuf Duration in its JSON form ("4.900s", "12s"); std::nullopt when `text` is not one.
std::optional<std::chrono::nanoseconds> parse_google_duration(std::string_view text);

// The audio of a recognition: inline bytes (sent as base64) or a "gs://bucket/object" URI.
struct RecognitionAudio {
  std::optional<std::string_view> content;
  std::optional<std::string> uri;
};

// Speech-to-Text v1 over REST. Every call is blocking and may throw the credential kinds. An operation's
// answer, which holds the transcript, is bounded by MAX_TRANSCRIPT_REPLY_BYTES; the answer that starts one
// by MAX_METADATA_REPLY_BYTES.
class SpeechClient {
 public:
  explicit SpeechClient(std::shared_ptr<const ServiceAccountCredentials> credentials);
  // speech:longrunningrecognize with `config` (a RecognitionConfig as JSON) and the audio; the
  // operation's name. An error answer or an unreachable API is a GoogleApiError.
  [[nodiscard]] std::string long_running_recognize(const orva_core::Json& config, const RecognitionAudio& audio) const;
  // Polls the operation until it is done and returns its "response" (a LongRunningRecognizeResponse as
  // JSON, {} when it has none). GoogleOperationTimeoutError after `timeout` (at most
  // orva_core::LONGEST_TIME_LIMIT); an operation that ended in an error is a GoogleApiError with that
  // error's status.
  [[nodiscard]] orva_core::Json wait_for_operation(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<const ServiceAccountCredentials> credentials_;
};

// Cloud Storage JSON API over REST: whole-object upload and deletion (answers bounded by
// MAX_METADATA_REPLY_BYTES). Blocking.
class StorageClient {
 public:
  explicit StorageClient(std::shared_ptr<const ServiceAccountCredentials> credentials);
  // Stores `data` as `object_name` in `bucket` (one simple media upload, no metadata). A missing bucket is
  // a GoogleApiError with status 404, a refused write one with status 403.
  void upload(std::string_view bucket, std::string_view object_name, std::string_view data) const;
  // Removes `object_name` from `bucket`, within `timeout` for the whole request.
  void delete_object(std::string_view bucket, std::string_view object_name,
                     std::chrono::milliseconds timeout = std::chrono::minutes(1)) const;

 private:
  std::shared_ptr<const ServiceAccountCredentials> credentials_;
};

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {

// Points the Drive API and Drive web endpoints at test servers while alive, and the token endpoint of
// keys that name none at "<drive_api_base>/token".
class ScopedGoogleEndpoints {
 public:
  ScopedGoogleEndpoints(std::string drive_api_base, std::string drive_web_base);
  ~ScopedGoogleEndpoints();
  ScopedGoogleEndpoints(const ScopedGoogleEndpoints&) = delete;
  ScopedGoogleEndpoints& operator=(const ScopedGoogleEndpoints&) = delete;

 private:
  std::string previous_api_;
  std::string previous_web_;
  std::string previous_token_uri_;
};

// Points the Speech-to-Text and Cloud Storage endpoints at test servers while alive.
class ScopedGoogleCloudEndpoints {
 public:
  ScopedGoogleCloudEndpoints(std::string speech_api_base, std::string storage_api_base);
  ~ScopedGoogleCloudEndpoints();
  ScopedGoogleCloudEndpoints(const ScopedGoogleCloudEndpoints&) = delete;
  ScopedGoogleCloudEndpoints& operator=(const ScopedGoogleCloudEndpoints&) = delete;

 private:
  std::string previous_speech_;
  std::string previous_storage_;
};

// Shortens the poll interval of long-running operations while alive (tests of many polls).
class ScopedOperationPollInterval {
 public:
  explicit ScopedOperationPollInterval(std::chrono::milliseconds initial);
  ~ScopedOperationPollInterval();
  ScopedOperationPollInterval(const ScopedOperationPollInterval&) = delete;
  ScopedOperationPollInterval& operator=(const ScopedOperationPollInterval&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace testing

}  // namespace orva_clients
