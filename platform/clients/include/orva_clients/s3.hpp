// orva_clients/s3.hpp: S3 GetObject with Signature V4 and the standard AWS credential sources.
//   orva_clients::S3Client client;                                   // default credential chain
//   orva_clients::Bytes data = client.get_object("media", "photos/cat.jpg");
//   orva_clients::S3Client explicit_keys({.credentials = AwsCredentials{id, secret, token}});
// The endpoint follows AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL, the region AWS_REGION / AWS_DEFAULT_REGION or
// the shared config file. Blocking; a client is immutable after construction and may be shared.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "orva_clients/errors.hpp"
#include "orva_clients/http.hpp"

namespace orva_clients {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
};

// No credential source of the default chain yielded credentials.
class NoCredentialsError : public orva_core::ConcreteError<NoCredentialsError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "NoCredentialsError";
  explicit NoCredentialsError(const std::string& message = "Unable to locate AWS credentials.",
                              std::exception_ptr cause = nullptr);
  // The failure this error replaced, if any.
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A credential source that is configured but failed (a malformed file, a refused token exchange).
class CredentialRetrievalError : public orva_core::ConcreteError<CredentialRetrievalError, NamedError, std::runtime_error> {
 public:
  static constexpr std::string_view kClassName = "CredentialRetrievalError";
  explicit CredentialRetrievalError(const std::string& message);
};

// The service answered an S3 request with an error status. what() names the code and status only;
// the service's own words stay in server_message().
class S3ServiceError : public orva_core::ConcreteError<S3ServiceError, NamedError, std::runtime_error, ServiceResponseError> {
 public:
  static constexpr std::string_view kClassName = "S3ServiceError";
  S3ServiceError(long status, std::string code, std::string server_message, std::string_view operation);
  [[nodiscard]] const orva_core::Json& response() const noexcept override { return response_; }
  [[nodiscard]] long status() const noexcept { return status_; }
  [[nodiscard]] const std::string& error_code() const noexcept { return code_; }
  [[nodiscard]] const std::string& server_message() const noexcept { return server_message_; }

 private:
  long status_;
  std::string code_;
  std::string server_message_;
  orva_core::Json response_;
};

// The bound of an AWS shared credentials or config file (~/.aws/credentials, ~/.aws/config): a file of
// hundreds of profiles is some tens of KB. A larger one is refused with CredentialRetrievalError.
inline constexpr std::size_t MAX_AWS_SHARED_FILE_BYTES = std::size_t{1} << 20;

// The limits of the credential services of the default chain, each its connect limit and its whole
// request's, so that a machine without them is not held: the container credentials service, and each
// request to the instance-metadata service.
inline constexpr std::chrono::seconds CONTAINER_CREDENTIALS_TIMEOUT{2};
inline constexpr std::chrono::seconds INSTANCE_METADATA_TIMEOUT{1};

struct S3ClientOptions {
  // Explicit credentials; absent means the default chain.
  std::optional<AwsCredentials> credentials = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<std::string> endpoint_url = std::nullopt;
};

class S3Client {
 public:
  explicit S3Client(S3ClientOptions options = {});

  // The whole object. Throws S3ServiceError for an error answer, NoCredentialsError or
  // CredentialRetrievalError when the chain yields nothing, and the HTTP layer's transport errors.
  [[nodiscard]] Bytes get_object(std::string_view bucket, std::string_view key) const;
  [[nodiscard]] const std::string& region() const noexcept { return region_; }

 private:
  [[nodiscard]] const AwsCredentials& credentials() const;
  HttpResponse send_get(const std::string& region, std::string_view bucket, std::string_view key,
                        const AwsCredentials& creds) const;

  std::optional<AwsCredentials> explicit_credentials_;
  mutable std::optional<AwsCredentials> resolved_;
  mutable std::mutex resolve_mutex_;
  std::string region_;
  std::optional<std::string> endpoint_;
};

// Resolves credentials like the AWS SDKs: environment, shared credentials and config files, web identity,
// container credentials, then the instance-metadata service unless AWS_EC2_METADATA_DISABLED is "true".
AwsCredentials resolve_default_aws_credentials();
// The region: AWS_REGION, AWS_DEFAULT_REGION, the profile's region in the config file, else "us-east-1".
std::string resolve_aws_region();

}  // namespace orva_clients
