#include "orva_clients/google.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace orva_clients {

namespace {

constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr auto kRefreshMargin = std::chrono::minutes(5);
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

std::mutex g_endpoint_mutex;
std::string g_drive_api_base = "https://www.googleapis.com";
std::string g_drive_web_base = "https://drive.google.com";

struct CachedToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};
std::mutex g_token_mutex;
std::map<std::string, CachedToken> g_tokens;

std::string base64url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

std::string rs256_sign(const std::string& pem, std::string_view data) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc{};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw GoogleAuthError("The service-account private key cannot be read.");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw GoogleAuthError("The service-account assertion cannot be signed.");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw GoogleAuthError("The service-account assertion cannot be signed.");
  }
  sig.resize(len);
  return sig;
}

std::string joined(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string string_field(const orva_core::Json& info, const char* name) {
  if (!info.contains(name) || !info[name].is_string()) return {};
  return info[name].get<std::string>();
}

}  // namespace

GoogleAuthError::GoogleAuthError(const std::string& message, std::optional<long> status, std::string server_message)
    : std::runtime_error(message), status_(status), server_message_(std::move(server_message)) {}

GoogleApiError::GoogleApiError(long status, std::string reason, std::string server_message)
    : std::runtime_error("The Google API request failed with status " + std::to_string(status) +
                         (reason.empty() ? std::string() : " (" + reason + ")") + "."),
      status_(status),
      reason_(std::move(reason)),
      server_message_(std::move(server_message)) {}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_file(const std::filesystem::path& path,
                                                                                std::vector<std::string> scopes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw GoogleAuthError("The service-account key file cannot be opened.");
  std::string text(kMaxKeyFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyFileBytes) throw GoogleAuthError("The service-account key file is too large.");
  const auto info = orva_core::Json::parse(text, nullptr, false);
  if (info.is_discarded()) throw GoogleAuthError("The service-account key file is not valid JSON.");
  return from_info(info, std::move(scopes));
}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_info(const orva_core::Json& info,
                                                                                std::vector<std::string> scopes) {
  if (!info.is_object()) throw GoogleAuthError("The service-account key is not a JSON object.");
  const std::string type = string_field(info, "type");
  if (!type.empty() && type != "service_account") {
    throw GoogleAuthError("The key file does not hold service-account credentials.");
  }
  std::shared_ptr<ServiceAccountCredentials> c(new ServiceAccountCredentials());
  c->client_email_ = string_field(info, "client_email");
  c->private_key_pem_ = string_field(info, "private_key");
  c->private_key_id_ = string_field(info, "private_key_id");
  c->token_uri_ = string_field(info, "token_uri");
  if (c->token_uri_.empty()) c->token_uri_ = kDefaultTokenUri;
  if (c->client_email_.empty() || c->private_key_pem_.empty()) {
    throw GoogleAuthError("The service-account key lacks client_email or private_key.");
  }
  c->scopes_ = std::move(scopes);
  return c;
}

std::optional<std::filesystem::path> ServiceAccountCredentials::key_file_from_environment() {
  for (const char* name : {"GCP_CREDENTIALS", "GOOGLE_APPLICATION_CREDENTIALS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::string ServiceAccountCredentials::make_assertion(std::chrono::system_clock::time_point now) const {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  orva_core::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!private_key_id_.empty()) header["kid"] = private_key_id_;
  const orva_core::Json claims = {
      {"iss", client_email_}, {"scope", joined(scopes_, ' ')}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string signing_input = base64url(header.dump()) + '.' + base64url(claims.dump());
  return signing_input + '.' + base64url(rs256_sign(private_key_pem_, signing_input));
}

std::string ServiceAccountCredentials::token() const {
  const std::string cache_key =
      client_email_ + '\n' + private_key_id_ + '\n' + token_uri_ + '\n' + joined(scopes_, ' ');
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(g_token_mutex);
    const auto it = g_tokens.find(cache_key);
    if (it != g_tokens.end() && it->second.expiry - now > kRefreshMargin) return it->second.token;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = token_uri_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + percent_encode(make_assertion(now));
  req.connect_timeout = std::chrono::seconds(10);
  req.timeout = std::chrono::seconds(60);
  req.max_body_bytes = 1 << 20;
  HttpSession session;
  const auto resp = session.send(req);
  const auto body = orva_core::Json::parse(resp.text(), nullptr, false);
  if (resp.status != 200) {
    std::string server;
    if (body.is_object()) server = (string_field(body, "error") + ": " + string_field(body, "error_description"));
    throw GoogleAuthError("The Google token exchange was refused with status " + std::to_string(resp.status) + ".",
                          resp.status, server);
  }
  const std::string token = body.is_object() ? string_field(body, "access_token") : std::string();
  if (token.empty()) throw GoogleAuthError("The Google token exchange returned no access token.", resp.status);
  long long expires_in = 3600;
  if (body.contains("expires_in") && body["expires_in"].is_number_integer())
    expires_in = body["expires_in"].get<long long>();
  std::lock_guard lock(g_token_mutex);
  g_tokens[cache_key] = CachedToken{token, now + std::chrono::seconds(expires_in)};
  return token;
}

void clear_google_token_cache() {
  std::lock_guard lock(g_token_mutex);
  g_tokens.clear();
}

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

Bytes DriveClient::download_media(std::string_view file_id) const {
  HttpRequest req;
  req.url = drive_api_base() + "/drive/v3/files/" + percent_encode(file_id);
  req.query = {{"alt", "media"}};
  req.headers = {{"Authorization", "Bearer " + credentials_->token()}};
  req.connect_timeout = std::chrono::seconds(10);
  req.read_timeout = std::chrono::seconds(60);
  HttpSession session;
  auto resp = session.send(req);
  if (resp.status >= 200 && resp.status < 300) return std::move(resp.body);
  std::string reason;
  std::string message;
  const auto body = orva_core::Json::parse(resp.text().substr(0, 64 * 1024), nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    message = string_field(err, "message");
    if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty() && err["errors"][0].is_object()) {
      reason = string_field(err["errors"][0], "reason");
    }
  }
  throw GoogleApiError(resp.status, reason, message);
}

namespace testing {

ScopedGoogleEndpoints::ScopedGoogleEndpoints(std::string drive_api_base, std::string drive_web_base) {
  std::lock_guard lock(g_endpoint_mutex);
  previous_api_ = std::exchange(g_drive_api_base, std::move(drive_api_base));
  previous_web_ = std::exchange(g_drive_web_base, std::move(drive_web_base));
}

ScopedGoogleEndpoints::~ScopedGoogleEndpoints() {
  std::lock_guard lock(g_endpoint_mutex);
  g_drive_api_base = std::move(previous_api_);
  g_drive_web_base = std::move(previous_web_);
}

}  // namespace testing

}  // namespace orva_clients
