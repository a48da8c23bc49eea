#include "support/google_servers.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "orva_core/handles/openssl.hpp"
#include "orva_core/json.hpp"

namespace orva_test {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string base64url_decode(std::string_view in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '-')
      d = 62;
    else if (c == '_')
      d = 63;
    else
      return {};
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// The sample rate in a FLAC stream's STREAMINFO block (20 bits at byte 18), or 0 when it is no FLAC.
unsigned flac_sample_rate(std::string_view flac) {
  if (flac.size() < 21 || flac.substr(0, 4) != "fLaC") return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(flac[i])); };
  return (byte(18) << 12U) | (byte(19) << 4U) | (byte(20) >> 4U);
}

// Standard base64 as the URL-safe reader takes it.
std::string base64_decode(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return base64url_decode(text);
}

namespace {

bool verify_rs256(const std::string& public_pem, std::string_view signing_input, const std::string& signature) {
  orva_core::BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  orva_core::EvpPkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  orva_core::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

void write_key(const std::filesystem::path& path, const std::string& token_uri, const std::string& private_pem) {
  const orva_core::Json info = {{"type", "service_account"},
                                {"project_id", "orva-test"},
                                {"private_key_id", "test-key-1"},
                                {"private_key", private_pem},
                                {"client_email", GoogleTestServer::kClientEmail},
                                {"client_id", "1234567890"},
                                {"token_uri", token_uri}};
  std::ofstream out(path);
  out << info.dump(2);
  if (!out) throw std::runtime_error("cannot write the key file");
}

void json_error(httplib::Response& res, int status, const std::string& reason, const std::string& message) {
  res.status = status;
  const orva_core::Json body = {
      {"error", {{"code", status}, {"message", message}, {"errors", {{{"reason", reason}, {"message", message}}}}}}};
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

}  // namespace

TestRsaKey generate_test_rsa_key() {
  orva_core::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("cannot generate an RSA key");
  orva_core::BioPtr priv(BIO_new(BIO_s_mem()));
  orva_core::BioPtr pub(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    throw std::runtime_error("cannot write the RSA key");
  }
  return {bio_text(priv.get()), bio_text(pub.get())};
}

GoogleTestServer::GoogleTestServer() : key_(generate_test_rsa_key()) {
  auto& s = server();
  s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    ++token_requests_;
    if (hang_token_) {
      sleep_unless_stopped(std::chrono::seconds(60));
      return;
    }
    const std::string assertion = req.get_param_value("assertion");
    const auto dot1 = assertion.find('.');
    const auto dot2 = assertion.rfind('.');
    orva_core::Json claims;
    bool ok = req.get_param_value("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer" &&
              dot1 != std::string::npos && dot2 != dot1 &&
              verify_rs256(key_.public_pem, std::string_view(assertion).substr(0, dot2),
                           base64url_decode(std::string_view(assertion).substr(dot2 + 1)));
    if (ok) {
      claims = orva_core::Json::parse(base64url_decode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
      ok = claims.is_object() && claims.value("iss", "") == kClientEmail && claims.value("aud", "") == url("/token") &&
           claims.value("exp", 0LL) - claims.value("iat", 0LL) <= 3600;
    }
    if (!ok) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", "application/json");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      last_scope_ = claims.value("scope", "");
    }
    // The port keeps the tokens of two servers apart.
    const std::string token = "ya29.test-token-" + std::to_string(port()) + "-" + std::to_string(++issued_);
    {
      std::lock_guard lock(mutex_);
      issued_tokens_.insert(token);
    }
    const orva_core::Json body = {
        {"access_token", token}, {"expires_in", token_lifetime_.load()}, {"token_type", "Bearer"}};
    res.set_content(body.dump(), "application/json");
  });
  s.Get(R"(/drive/v3/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++api_requests_;
    const std::string id = req.matches[1];
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ya29.test-token-", 0) != 0) {
      json_error(res, 401, "authError", "Invalid Credentials");
      return;
    }
    if (req.get_param_value("alt") != "media") {
      json_error(res, 400, "badRequest", "Only media downloads are served here.");
      return;
    }
    bool hang = false;
    {
      std::lock_guard lock(mutex_);
      hang = std::find(api_hangs_.begin(), api_hangs_.end(), id) != api_hangs_.end();
    }
    if (hang) {
      sleep_unless_stopped(std::chrono::seconds(60));
      return;
    }
    std::lock_guard lock(mutex_);
    if (const auto f = api_failures_.find(id); f != api_failures_.end()) {
      json_error(res, f->second.first, f->second.second, "Scripted failure.");
      return;
    }
    const auto it = api_files_.find(id);
    if (it == api_files_.end()) {
      json_error(res, 404, "notFound", "File not found: " + id + ".");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  s.Get("/uc", [this](const httplib::Request& req, httplib::Response& res) {
    ++direct_requests_;
    const std::string id = req.get_param_value("id");
    const bool confirmed = req.has_param("confirm");
    if (confirmed) ++confirm_requests_;
    std::pair<Direct, std::string> behaviour{Direct::not_found, {}};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = direct_.find(id); it != direct_.end()) behaviour = it->second;
    }
    switch (behaviour.first) {
      case Direct::file:
        res.set_content(behaviour.second, "application/octet-stream");
        return;
      case Direct::confirm_cookie:
        if (confirmed && req.get_param_value("confirm") == "t0k3n" &&
            req.get_header_value("Cookie").find("download_warning_1234=t0k3n") != std::string::npos) {
          res.set_content(behaviour.second, "application/octet-stream");
        } else {
          res.set_header("Set-Cookie", "download_warning_1234=t0k3n; Path=/");
          res.set_content("<html><body>Google Drive can't scan this file for viruses.</body></html>",
                          "text/html; charset=utf-8");
        }
        return;
      case Direct::sign_in:
        res.set_content(
            "<html><body><form id=\"gaia_loginform\">To access this item, you need to sign in"
            "</form></body></html>",
            "text/html; charset=utf-8");
        return;
      case Direct::html_page:
        res.set_content(
            "<html><body>Quota exceeded: too many users have viewed or downloaded this file."
            "</body></html>",
            "text/html; charset=utf-8");
        return;
      case Direct::not_found:
        res.status = 404;
        res.set_content("<html>Not Found</html>", "text/html");
        return;
      case Direct::empty:
        res.set_content("", "application/octet-stream");
        return;
      case Direct::hang:
        sleep_unless_stopped(std::chrono::seconds(60));
        return;
    }
  });
  start();
}

std::filesystem::path GoogleTestServer::write_key_file(const std::filesystem::path& dir,
                                                       const std::string& name) const {
  auto path = dir / name;
  write_key(path, url("/token"), key_.private_pem);
  return path;
}

std::filesystem::path GoogleTestServer::write_foreign_key_file(const std::filesystem::path& dir) const {
  auto path = dir / "foreign.json";
  write_key(path, url("/token"), generate_test_rsa_key().private_pem);
  return path;
}

void GoogleTestServer::add_api_file(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  api_files_[id] = std::move(bytes);
}

void GoogleTestServer::fail_api(const std::string& id, int status, const std::string& reason) {
  std::lock_guard lock(mutex_);
  api_failures_[id] = {status, reason};
}

void GoogleTestServer::hang_api(const std::string& id) {
  std::lock_guard lock(mutex_);
  api_hangs_.push_back(id);
}

void GoogleTestServer::set_direct(const std::string& id, Direct behaviour, std::string bytes) {
  std::lock_guard lock(mutex_);
  direct_[id] = {behaviour, std::move(bytes)};
}

bool GoogleTestServer::issued(const std::string& authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.rfind(kBearer, 0) != 0) return false;
  std::lock_guard lock(mutex_);
  return issued_tokens_.count(authorization.substr(kBearer.size())) > 0;
}

std::string GoogleTestServer::last_scope() const {
  std::lock_guard lock(mutex_);
  return last_scope_;
}

}  // namespace orva_test

namespace orva_test {

namespace {

void rest_error(httplib::Response& res, int status, const std::string& rest_status, const std::string& reason,
                const std::string& message) {
  res.status = status;
  const orva_core::Json body = {{"error",
                                 {{"code", status},
                                  {"message", message},
                                  {"status", rest_status},
                                  {"errors", {{{"reason", reason}, {"message", message}}}}}}};
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

}  // namespace

GoogleCloudTestServer::GoogleCloudTestServer(const GoogleTestServer& auth) : auth_(auth) {
  auto& s = server();
  set_gate([this](const httplib::Request& req, httplib::Response& res) {
    if (auth_.issued(req.get_header_value("Authorization"))) return false;
    rest_error(res, 401, "UNAUTHENTICATED", "authError", "Request had invalid authentication credentials.");
    return true;
  });
  s.Post("/v1/speech:longrunningrecognize", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = orva_core::Json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    recognize_bodies_.push_back(body);
    if (recognize_failure_) {
      rest_error(res, recognize_failure_->first, recognize_failure_->second, "scripted", "Scripted failure.");
      return;
    }
    if (!body.is_object() || !body.contains("config") || !body.contains("audio")) {
      rest_error(res, 400, "INVALID_ARGUMENT", "badRequest", "Invalid recognition request.");
      return;
    }
    const auto& audio = body["audio"];
    // As the service documents it: FLAC from 8000 to 48000 Hz (the rate is read from the FLAC header).
    const auto refuses_rate = [&](std::string_view flac) {
      const unsigned rate = flac_sample_rate(flac);
      if (rate == 0 || (rate >= 8000 && rate <= 48000)) return false;
      rest_error(res, 400, "INVALID_ARGUMENT", "badRequest",
                 "sample_rate_hertz (" + std::to_string(rate) + ") must be between 8000 and 48000.");
      return true;
    };
    if (audio.contains("content") && refuses_rate(base64_decode(audio["content"].get<std::string>()))) return;
    if (audio.contains("uri")) {
      const std::string uri = audio["uri"].get<std::string>();
      const auto slash = uri.find('/', 5);
      const bool found = uri.rfind("gs://", 0) == 0 && slash != std::string::npos &&
                         buckets_.count(uri.substr(5, slash - 5)) &&
                         buckets_[uri.substr(5, slash - 5)].second.count(uri.substr(slash + 1));
      if (!found) {
        rest_error(res, 404, "NOT_FOUND", "notFound", "Requested entity was not found.");
        return;
      }
      if (refuses_rate(buckets_[uri.substr(5, slash - 5)].second[uri.substr(slash + 1)])) return;
    }
    const std::string name = std::to_string(1000 + operations_.size());
    operations_[name] = {next_, 0};
    res.set_content(orva_core::Json{{"name", name}}.dump(), "application/json");
  });
  s.Get(R"(/v1/operations/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++polls_;
    std::lock_guard lock(mutex_);
    const auto it = operations_.find(req.matches[1]);
    if (it == operations_.end()) {
      rest_error(res, 404, "NOT_FOUND", "notFound", "Operation not found.");
      return;
    }
    auto& [op, polls] = it->second;
    orva_core::Json out = {{"name", it->first}};
    if (op.never_done || polls++ < op.polls_until_done) {
      out["done"] = false;
    } else if (op.error_code != 0) {
      out["done"] = true;
      out["error"] = {{"code", op.error_code}, {"message", "Scripted operation failure."}};
    } else {
      out["done"] = true;
      out["response"] = op.response;
    }
    res.set_content(out.dump(), "application/json");
  });
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    ++uploads_;
    std::unique_lock lock(mutex_);
    uploaded_names_.push_back(req.get_param_value("name"));
    const auto it = buckets_.find(req.matches[1]);
    if (it == buckets_.end()) {
      rest_error(res, 404, "NOT_FOUND", "notFound", "The specified bucket does not exist.");
      return;
    }
    if (!it->second.first) {
      rest_error(res, 403, "PERMISSION_DENIED", "forbidden",
                 std::string(GoogleTestServer::kClientEmail) + " does not have storage.objects.create access.");
      return;
    }
    if (req.get_param_value("uploadType") != "media" || req.get_param_value("name").empty()) {
      rest_error(res, 400, "INVALID_ARGUMENT", "invalid", "Upload requests must name an object.");
      return;
    }
    if (upload_failure_ && upload_failure_->how == UploadFailure::status_unstored) {
      const int status = upload_failure_->status;
      if (--upload_failure_->count <= 0) upload_failure_.reset();
      rest_error(res, status, "UNAVAILABLE", "backendError", "Scripted failure.");
      return;
    }
    it->second.second[req.get_param_value("name")] = req.body;
    if (auto failure = std::exchange(upload_failure_, std::nullopt)) {
      lock.unlock();
      if (failure->on_stored) failure->on_stored();
      switch (failure->how) {
        case UploadFailure::no_answer:
          hold(req, res, Hold::silent);
          return;
        case UploadFailure::reset:
          reset_connection(req, res);
          return;
        case UploadFailure::status:
        case UploadFailure::status_unstored:
          rest_error(res, failure->status, "UNAVAILABLE", "backendError", "Scripted failure.");
          return;
      }
    }
    res.set_content(orva_core::Json{{"bucket", it->first}, {"name", req.get_param_value("name")}}.dump(),
                    "application/json");
  });
  s.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++deletes_;
    {
      std::lock_guard lock(mutex_);
      deleted_names_.push_back(httplib::detail::decode_url(req.matches[2], false));
    }
    if (const int failure = delete_failure_.load(); failure != 0) {
      rest_error(res, failure, "UNAVAILABLE", "backendError", "Scripted failure.");
      return;
    }
    std::lock_guard lock(mutex_);
    const auto it = buckets_.find(req.matches[1]);
    const std::string name = httplib::detail::decode_url(req.matches[2], false);
    if (it == buckets_.end() || it->second.second.erase(name) == 0) {
      rest_error(res, 404, "NOT_FOUND", "notFound", "No such object.");
      return;
    }
    res.status = 204;
  });
  start();
}

void GoogleCloudTestServer::add_bucket(const std::string& name, bool writable) {
  std::lock_guard lock(mutex_);
  buckets_[name].first = writable;
}

void GoogleCloudTestServer::fail_next_upload(UploadFailure how, std::function<void()> on_stored, int status,
                                             int count) {
  std::lock_guard lock(mutex_);
  upload_failure_ = UploadScript{how, std::move(on_stored), status, count};
}

std::vector<std::string> GoogleCloudTestServer::uploaded_names() const {
  std::lock_guard lock(mutex_);
  return uploaded_names_;
}

std::vector<std::string> GoogleCloudTestServer::deleted_names() const {
  std::lock_guard lock(mutex_);
  return deleted_names_;
}

void GoogleCloudTestServer::set_operation(Operation op) {
  std::lock_guard lock(mutex_);
  next_ = std::move(op);
}

void GoogleCloudTestServer::fail_recognize(int status, const std::string& rest_status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    recognize_failure_.reset();
    return;
  }
  recognize_failure_ = {status, rest_status};
}

std::vector<orva_core::Json> GoogleCloudTestServer::recognize_bodies() const {
  std::lock_guard lock(mutex_);
  return recognize_bodies_;
}

std::map<std::string, std::string> GoogleCloudTestServer::objects(const std::string& bucket) const {
  std::lock_guard lock(mutex_);
  const auto it = buckets_.find(bucket);
  return it == buckets_.end() ? std::map<std::string, std::string>{} : it->second.second;
}

}  // namespace orva_test
