// orva_clients/aws_sigv4.hpp: AWS Signature Version 4 for one HTTP request.
//   auto auth = orva_clients::sigv4_sign({.method = "GET", .path = "/bucket/key", .headers = hs, ...}, creds);
//   request.headers.emplace_back("Authorization", auth.authorization);
// Pure functions over OpenSSL's SHA-256/HMAC; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva_clients {

struct SigV4Request {
  std::string method = "GET";
  // The canonical URI: the path, already percent-encoded once.
  std::string path = "/";
  // Query parameters, unencoded; they are encoded and sorted for signing.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (names in any case; "host" and "x-amz-date" must be among them).
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the payload, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
  std::string region;
  std::string service;
  // Request time as YYYYMMDD'T'HHMMSS'Z'.
  std::string amz_date;
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;  // the full Authorization header value
};

// Signs `request` with the access key pair.
SigV4Result sigv4_sign(const SigV4Request& request, std::string_view access_key_id, std::string_view secret_access_key);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// The canonical query string: names and values encoded (RFC 3986 unreserved kept), sorted.
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// The current UTC time as YYYYMMDD'T'HHMMSS'Z'.
std::string amz_date_now();

}  // namespace orva_clients
