/*
 * Signs HTTP requests with AWS Signature Version 4 and returns the intermediate strings together
 * with the finished Authorization value. Headers and query pairs are first put into canonical
 * form, that text is hashed, and a key derived from the secret by chained HMACs signs the hash.
 * Nothing is sent or kept between calls, so the caller supplies the timestamp, path and payload
 * hash and must send the same values it had signed.
 */
#include "orva_clients/aws_sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <stdexcept>

#include "orva_clients/http.hpp"

namespace orva_clients {

namespace {

// Writes the high half of each byte first, in lower case: 0x4F becomes "4f".
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

// Returns the raw 32 digest bytes, not hex, so that one result can serve as the key of the next
// call.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed.");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header values are trimmed and inner runs of blanks collapse to one, as the signing rules require.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // Blanks before the first character are dropped, and a run is written only once another
      // character follows, so trailing blanks vanish too: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(percent_encode(k), percent_encode(v));
  // The order is that of the encoded text, so sorting must come after encoding. Equal names fall
  // back to their values: b=2, a=3, a=1 gives "a=1&a=3&b=2".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + '=' + v;
  }
  return out;
}

SigV4Result sigv4_sign(const SigV4Request& request, std::string_view access_key_id,
                       std::string_view secret_access_key) {
  std::map<std::string, std::string> headers;  // sorted by lower-case name
  for (const auto& [k, v] : request.headers) {
    // Names that differ only in case share one entry, their values joined in request order: "X-A:
    // 1" and "x-a: 2" become "x-a:1,2".
    auto& slot = headers[lower(k)];
    slot = slot.empty() ? canonical_value(v) : slot + ',' + canonical_value(v);
  }
  SigV4Result r;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ':' + v + '\n';
    if (!r.signed_headers.empty()) r.signed_headers += ';';
    r.signed_headers += k;
  }
  // The path goes in as given, so it must already be encoded as it will be sent. Each header line
  // ends in a newline, and the extra one here makes the blank line before the signed names.
  r.canonical_request = request.method + '\n' + request.path + '\n' + sigv4_canonical_query(request.query) + '\n' +
                        canonical_headers + '\n' + r.signed_headers + '\n' + request.payload_hash;
  // The day alone scopes the key: "20250102T030405Z" gives "20250102".
  const std::string date = request.amz_date.substr(0, 8);
  const std::string scope = date + '/' + request.region + '/' + request.service + "/aws4_request";
  r.string_to_sign = "AWS4-HMAC-SHA256\n" + request.amz_date + '\n' + scope + '\n' + sha256_hex(r.canonical_request);
  // Each result keys the next step, which ties the final key to one day, region and service. The
  // order must match that of the scope, or the service derives another key.
  std::string key = hmac("AWS4" + std::string(secret_access_key), date);
  key = hmac(key, request.region);
  key = hmac(key, request.service);
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, r.string_to_sign);
  r.signature = to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  r.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + '/' + scope +
                    ", SignedHeaders=" + r.signed_headers + ", Signature=" + r.signature;
  return r;
}

std::string amz_date_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Sixteen characters of UTC time and the closing null.
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace orva_clients
