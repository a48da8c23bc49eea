// orva_clients/google.hpp: Google service-account authentication and the Drive v3 media download.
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

// A key file that cannot be used, or a token exchange that was refused. The token endpoint's own
// words (error, error_description) stay in server_message().
class GoogleAuthError : public std::runtime_error, public NamedError {
 public:
  explicit GoogleAuthError(const std::string& message, std::optional<long> status = std::nullopt,
                           std::string server_message = {});
  [[nodiscard]] std::string_view type_name() const noexcept override { return "GoogleAuthError"; }
  [[nodiscard]] std::optional<long> status() const noexcept { return status_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  std::optional<long> status_;
  std::string server_message_;
};

// A Google API answered with an error status. what() names the status and reason only.
class GoogleApiError : public std::runtime_error, public NamedError {
 public:
  GoogleApiError(long status, std::string reason, std::string server_message);
  [[nodiscard]] std::string_view type_name() const noexcept override { return "GoogleApiError"; }
  [[nodiscard]] long status() const noexcept { return status_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  long status_;
  std::string reason_;
  std::string server_message_;
};

class ServiceAccountCredentials {
 public:
  // Reads a service-account key file (JSON with client_email, private_key, token_uri).
  static std::shared_ptr<ServiceAccountCredentials> from_file(const std::filesystem::path& path,
                                                              std::vector<std::string> scopes);
  // The same from the parsed key.
  static std::shared_ptr<ServiceAccountCredentials> from_info(const orva_core::Json& info,
                                                              std::vector<std::string> scopes);

  // The key file the environment names: GCP_CREDENTIALS when set and not empty, else
  // GOOGLE_APPLICATION_CREDENTIALS when set and not empty (existence is not checked).
  static std::optional<std::filesystem::path> key_file_from_environment();

  // A valid access token, exchanged at the key's token_uri when none is cached or it expires within 5 minutes.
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
  // GoogleAuthError when no token is granted, and the HTTP layer's transport errors.
  [[nodiscard]] Bytes download_media(std::string_view file_id) const;

 private:
  std::shared_ptr<const ServiceAccountCredentials> credentials_;
};

namespace testing {

// Points the Drive API and Drive web endpoints at test servers while alive.
class ScopedGoogleEndpoints {
 public:
  ScopedGoogleEndpoints(std::string drive_api_base, std::string drive_web_base);
  ~ScopedGoogleEndpoints();
  ScopedGoogleEndpoints(const ScopedGoogleEndpoints&) = delete;
  ScopedGoogleEndpoints& operator=(const ScopedGoogleEndpoints&) = delete;

 private:
  std::string previous_api_;
  std::string previous_web_;
};

}  // namespace testing

}  // namespace orva_clients
