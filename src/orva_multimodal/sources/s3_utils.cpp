/*
 * Fetches an object from S3 when given an s3 URI or a public S3 web address. get_file_from_s3
 * splits the reference into bucket and key, then tries one set of credentials after another until
 * a download succeeds. A reference that names no object gives an empty result before any request,
 * whereas a failed download ends in an exception. Errors derived from BaseError and cancellations
 * pass through unchanged, and other failures go to raise_source_read_error with a status where one
 * can be derived.
 */
#include "orva_multimodal/utils/s3_utils.hpp"

#include <stdexcept>

#include "orva_clients/s3.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/utils/_source_errors.hpp"

namespace orva_multimodal::utils {

namespace {

constinit orva_core::ModuleLogger s3_logger("orva_multimodal.utils.s3_utils");

std::string lstrip_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

bool holds_more_than_slashes(std::string_view path) {
  return path.find_first_not_of('/') != std::string_view::npos;
}

bool is_service_label(std::string_view label) {
  return label == "s3" || label.rfind("s3-", 0) == 0;
}

// The labels of a public S3 host before the service suffix: a service label ("s3", "s3-<region>",
// "s3-accelerate", ...) follows the bucket of a virtual-hosted host, which may itself hold dots; a host
// that starts with the service label carries the bucket in its path. Without any service label the first
// label is the bucket. Returns the bucket, or std::nullopt for a path-style host.
std::optional<std::string_view> host_bucket(std::string_view labels_before_suffix) {
  // The last service label wins, so a bucket may itself look like one: s3-logs.s3 gives s3-logs.
  // With my.bucket.s3.eu-west-1 the label starts at 10, and the first 9 characters, my.bucket, are
  // the bucket.
  std::optional<std::size_t> last_service_start;
  for (std::size_t start = 0;;) {
    const auto dot = labels_before_suffix.find('.', start);
    const auto label = labels_before_suffix.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (is_service_label(label)) last_service_start = start;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!last_service_start) return labels_before_suffix.substr(0, labels_before_suffix.find('.'));
  if (*last_service_start == 0) return std::nullopt;
  return labels_before_suffix.substr(0, *last_service_start - 1);
}

bool is_not_found_code(const std::string& code) {
  return code == "NoSuchKey" || code == "NoSuchBucket" || code == "NotFound";
}

// An empty string stands for a failure without a service code, which is_not_found_code treats as
// no answer about the object.
std::string service_code(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const orva_clients::S3ServiceError& e) {
    return e.error_code();
  } catch (...) {
    return {};
  }
}

using Attempt = std::optional<orva_clients::AwsCredentials>;

}  // namespace

namespace {

std::pair<std::optional<std::string>, std::optional<std::string>> parse_s3_reference(std::string_view s3_uri) {
  const auto parts = split_url(s3_uri);
  if (!parts) throw std::invalid_argument("Invalid IPv6 URL");
  const std::string netloc = parts->authority.value_or("");
  // User information is no part of a bucket name: sent on, it would carry credentials upstream.
  if (netloc.find('@') != std::string::npos) return {};
  if (parts->scheme == "s3") {
    if (netloc.empty() || !holds_more_than_slashes(parts->path)) return {};
    return {netloc, lstrip_slashes(parts->path)};
  }
  if ((parts->scheme == "https" || parts->scheme == "http") && netloc.size() > S3_PUBLIC_HOST_SUFFIX.size() &&
      netloc.compare(netloc.size() - S3_PUBLIC_HOST_SUFFIX.size(), S3_PUBLIC_HOST_SUFFIX.size(),
                     S3_PUBLIC_HOST_SUFFIX) == 0) {
    const std::string_view labels = std::string_view(netloc).substr(0, netloc.size() - S3_PUBLIC_HOST_SUFFIX.size());
    const auto host_named = host_bucket(labels);
    if (!host_named) {
      // Here the path holds both parts: /media/a/b.png is cut after its first segment into bucket
      // media and key a/b.png, and a bucket without a key is refused.
      const std::string rest = lstrip_slashes(parts->path);
      const auto slash = rest.find('/');
      if (slash == std::string::npos || slash == 0 || !holds_more_than_slashes(rest.substr(slash))) return {};
      return {rest.substr(0, slash), lstrip_slashes(std::string_view(rest).substr(slash))};
    }
    if (host_named->empty() || !holds_more_than_slashes(parts->path)) return {};
    return {std::string(*host_named), lstrip_slashes(parts->path)};
  }
  return {};
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> _parse_s3_url(std::string_view s3_uri) {
  auto reference = parse_s3_reference(s3_uri);
  const auto& [bucket, key] = reference;
  // Longer names exist nowhere in the service: no request is made for them.
  if ((bucket && bucket->size() > MAX_S3_BUCKET_LENGTH) || (key && key->size() > MAX_S3_KEY_BYTES)) return {};
  return reference;
}

MediaBytes _download_from_s3(const orva_clients::S3Client& s3_client, const std::string& bucket_name,
                             const std::string& key) {
  return s3_client.get_object(bucket_name, key);
}

// Tries default credentials, then the configured key pair, then the pair with its session token.
// The first success returns at once; after the last failure, a not-found answer is thrown in
// preference to the others.
MediaBytes _try_download_with_credentials(const std::string& bucket_name, const std::string& key) {
  static constexpr const char* kFailureLogs[] = {"S3 retrieval with default credentials failed (%s).",
                                                 "S3 retrieval with configured access key failed (%s).",
                                                 "S3 retrieval with configured session token failed (%s)."};
  std::vector<Attempt> attempts{std::nullopt};
  std::exception_ptr last;
  std::exception_ptr not_found;
  // Indexed because the body appends to attempts, which may invalidate iterators. At most three
  // entries arise, one for each message in kFailureLogs.
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    try {
      const orva_clients::S3Client client(orva_clients::S3ClientOptions{.credentials = attempts[i]});
      return _download_from_s3(client, bucket_name, key);
    } catch (const orva_core::BaseError&) {
      throw;
    } catch (...) {
      last = std::current_exception();
    }
    // A cancellation must end the loop; treated as a failed attempt it could start another
    // download.
    if (orva_core::is_cancellation(last)) std::rethrow_exception(last);
    s3_logger()->debug(kFailureLogs[i], orva_core::type_name(last));
    // A service that answered "no such object" has settled the question; a later attempt's refusal
    // must not turn it into an access problem.
    if (!not_found && is_not_found_code(service_code(last))) not_found = last;
    // The environment is consulted once, after the default attempt has failed, and the token is
    // added only when both parts of the key are set.
    if (i == 0) {
      const auto id = orva_core::env_value("AWS_ACCESS_KEY_ID");
      const auto secret = orva_core::env_value("AWS_SECRET_ACCESS_KEY");
      if (id && secret) {
        attempts.emplace_back(orva_clients::AwsCredentials{*id, *secret, ""});
        if (const auto token = orva_core::env_value("AWS_SESSION_TOKEN")) {
          attempts.emplace_back(orva_clients::AwsCredentials{*id, *secret, *token});
        }
      }
    }
  }
  // For example, NoSuchKey from the default attempt followed by AccessDenied from the configured
  // key rethrows NoSuchKey.
  if (not_found) std::rethrow_exception(not_found);
  try {
    // Only missing credentials get a message of their own; the rethrow lets any other last error
    // leave unchanged.
    std::rethrow_exception(last);
  } catch (const orva_clients::NoCredentialsError&) {
    throw orva_clients::NoCredentialsError(
        "No AWS credentials were found. Configure AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or provide "
        "credentials through a supported default AWS credential provider.",
        last);
  }
}

std::optional<MediaBytes> get_file_from_s3(std::string_view url) {
  if (url.empty()) return std::nullopt;
  const auto [bucket, key] = _parse_s3_url(url);
  if (!bucket || !key) return std::nullopt;
  std::exception_ptr failure;
  try {
    return _try_download_with_credentials(*bucket, *key);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (orva_core::is_cancellation(failure)) std::rethrow_exception(failure);
  s3_logger()->debug("Failed to retrieve S3 object %s (%s).", describe_source(url), orva_core::type_name(failure));
  std::optional<int> status;
  std::string code;
  try {
    std::rethrow_exception(failure);
  } catch (const orva_clients::ServiceResponseError& e) {
    const auto& response = e.response();
    // Each level is tested for presence and type before it is read, so an incomplete response
    // leaves the status unset or the code empty.
    if (response.contains("ResponseMetadata") && response["ResponseMetadata"].is_object() &&
        response["ResponseMetadata"].contains("HTTPStatusCode") &&
        response["ResponseMetadata"]["HTTPStatusCode"].is_number_integer()) {
      status = response["ResponseMetadata"]["HTTPStatusCode"].get<int>();
    }
    if (response.contains("Error") && response["Error"].is_object() && response["Error"].contains("Code") &&
        response["Error"]["Code"].is_string()) {
      code = response["Error"]["Code"].get<std::string>();
    }
  } catch (...) {
  }
  // The service code outranks the HTTP status: a response with status 400 and code AccessDenied is
  // reported as 403. Without a known code the status stays as received, or unset for failures that
  // are not service responses.
  if (is_not_found_code(code)) {
    status = 404;
  } else if (code == "InvalidAccessKeyId" || code == "AccessDenied" || code == "SignatureDoesNotMatch") {
    status = 403;
  }
  raise_source_read_error(url, failure, "s3_uri", "S3 source", status);
}

}  // namespace orva_multimodal::utils
