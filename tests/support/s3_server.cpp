/*
 * Serves objects from memory over GET /bucket/key after checking the AWS Signature V4 of the
 * request. The handler records the caller and key, looks up the credentials, signs the received
 * request again with the registered secret and compares the results. Only then do denials,
 * scripted errors, lasting failures and the lookup in buckets_ decide the answer, in that order.
 * The setup methods and getters share mutex_ with the handler, so a test may change the state
 * while the server runs.
 */
#include "support/s3_server.hpp"

#include <algorithm>
#include <regex>

#include "orva_clients/aws_sigv4.hpp"
#include "orva_clients/http.hpp"

namespace orva_test {

namespace {

void xml_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                      "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>",
                  "application/xml");
}

// Cuts one value out of the comma-separated header: from "SignedHeaders=host;x-amz-date,
// Signature=ab" the name SignedHeaders gives "host;x-amz-date". For the last field find returns
// npos, and substr clamps the oversized count to the end of the string.
std::string field(const std::string& auth, const std::string& name) {
  const auto pos = auth.find(name + "=");
  if (pos == std::string::npos) return {};
  const auto from = pos + name.size() + 1;
  return auth.substr(from, auth.find(',', from) - from);
}

}  // namespace

S3TestServer::S3TestServer() {
  server().Get(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string bucket = req.matches[1];
    const std::string key = req.matches[2];
    const std::string auth = req.get_header_value("Authorization");
    const std::string credential = field(auth, "Credential");
    const std::string access_key = credential.substr(0, credential.find('/'));
    // Held to the end of the handler, so requests are handled one at a time and a scripted error
    // is used up by exactly one of them.
    std::lock_guard lock(mutex_);
    callers_.push_back(access_key);
    keys_.push_back(key);
    const auto creds = creds_.find(access_key);
    if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0 || creds == creds_.end()) {
      xml_error(res, 403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
      return;
    }
    if (!creds->second.token.empty() && req.get_header_value("x-amz-security-token") != creds->second.token) {
      xml_error(res, 403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
      return;
    }
    // Recompute the signature from what arrived: scope parts, the signed headers and the raw target.
    std::vector<std::string> scope;
    // A credential such as AKID/day/us-east-1/s3/aws4_request splits into five parts, with the
    // region at index 2 and the service at index 3. Any other count is refused below.
    std::size_t start = 0;
    for (std::size_t slash; (slash = credential.find('/', start)) != std::string::npos; start = slash + 1) {
      scope.push_back(credential.substr(start, slash - start));
    }
    scope.push_back(credential.substr(start));
    orva_clients::SigV4Request sig;
    sig.method = req.method;
    // The raw target keeps the percent-encoding the client signed, while req.matches comes from
    // the decoded path.
    sig.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.params) sig.query.emplace_back(k, v);
    sig.payload_hash = req.get_header_value("x-amz-content-sha256");
    sig.amz_date = req.get_header_value("x-amz-date");
    sig.region = scope.size() == 5 ? scope[2] : "";
    sig.service = scope.size() == 5 ? scope[3] : "";
    const std::string signed_headers = field(auth, "SignedHeaders");
    start = 0;
    // Values are read from the request as received, so a header changed or dropped after signing
    // yields another signature. The loop runs at least once, and an empty list gives one empty
    // name.
    for (std::size_t semi;; start = semi + 1) {
      semi = signed_headers.find(';', start);
      const std::string name = signed_headers.substr(start, semi - start);
      sig.headers.emplace_back(name, req.get_header_value(name.c_str()));
      if (semi == std::string::npos) break;
    }
    const auto expected = orva_clients::sigv4_sign(sig, access_key, creds->second.secret);
    if (scope.size() != 5 || sig.service != "s3" || expected.signature != field(auth, "Signature") ||
        signed_headers.find("host") == std::string::npos) {
      xml_error(res, 403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided.");
      return;
    }
    if (std::find(denied_.begin(), denied_.end(), access_key) != denied_.end()) {
      xml_error(res, 403, "AccessDenied", "Access Denied");
      return;
    }
    // Scripted errors are matched by key alone, in whichever bucket, and run out before a failing_
    // entry for the same key takes over.
    if (auto sc = scripted_.find(key); sc != scripted_.end() && !sc->second.empty()) {
      // This copies the pair, because erase destroys the front element.
      const auto [status, code] = sc->second.front();
      sc->second.erase(sc->second.begin());
      xml_error(res, status, code, "Scripted failure.");
      return;
    }
    if (const auto f = failing_.find(key); f != failing_.end()) {
      xml_error(res, f->second.first, f->second.second, "Scripted failure.");
      return;
    }
    const auto b = buckets_.find(bucket);
    if (b == buckets_.end()) {
      xml_error(res, 404, "NoSuchBucket", "The specified bucket does not exist");
      return;
    }
    const auto o = b->second.find(key);
    if (o == b->second.end()) {
      xml_error(res, 404, "NoSuchKey", "The specified key does not exist.");
      return;
    }
    res.set_content(o->second, "application/octet-stream");
  });
  start();
}

void S3TestServer::add_credentials(const std::string& access_key_id, const std::string& secret,
                                   const std::string& session_token) {
  std::lock_guard lock(mutex_);
  creds_[access_key_id] = Creds{secret, session_token};
}

void S3TestServer::add_bucket(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty bucket and leaves the objects of an existing one alone.
  buckets_[bucket];
}

void S3TestServer::put_object(const std::string& bucket, const std::string& key, std::string bytes) {
  std::lock_guard lock(mutex_);
  buckets_[bucket][key] = std::move(bytes);
}

void S3TestServer::deny(const std::string& access_key_id) {
  std::lock_guard lock(mutex_);
  denied_.push_back(access_key_id);
}

void S3TestServer::fail_key(const std::string& key, int status, const std::string& code) {
  std::lock_guard lock(mutex_);
  failing_[key] = {status, code};
}

void S3TestServer::script_errors(const std::string& key, std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard lock(mutex_);
  // Replaces whatever errors were still waiting for this key.
  scripted_[key] = std::move(errors);
}

std::vector<std::string> S3TestServer::callers() const {
  std::lock_guard lock(mutex_);
  return callers_;
}

std::vector<std::string> S3TestServer::requested_keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

}  // namespace orva_test
