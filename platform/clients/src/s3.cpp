/*
 * Fetches S3 objects over HTTPS or a configured endpoint with signed GET requests, and finds the
 * credentials and region those requests need. S3Client::get_object drives the work: it obtains
 * credentials once, lets send_get build, sign and send each attempt, and decides from the reply
 * whether to return the body, retry, switch region or throw S3ServiceError. Credentials given by
 * the caller win; otherwise a fixed chain of sources is tried and its result is cached in the
 * client under a mutex. Each source in that chain returns an empty optional to pass the turn on,
 * or throws CredentialRetrievalError to stop the search.
 */
#include "orva_clients/s3.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "orva_clients/aws_sigv4.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/url.hpp"
#include "strings.hpp"

namespace orva_clients {

namespace {

// AWS region names are short runs of lower-case letters, digits and hyphens ("eu-west-1").
bool is_region_name(std::string_view text) {
  // The text comes from a response header and ends up between the dots of
  // "s3.<region>.amazonaws.com". Since no dot, slash, colon or "@" passes, a reply cannot steer
  // the next signed request to another host.
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// S3's error codes are short words in upper camel case ("NoSuchKey", "SlowDown", "InvalidAccessKeyId").
bool is_error_code(std::string_view text) {
  // The empty test must stay first, because text[0] is read in the same condition.
  if (text.empty() || text.size() > 64 || text[0] < 'A' || text[0] > 'Z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The code as given when it has the documented form, else the status: a hostile endpoint's text would
// otherwise reach messages, diagnostics and component labels.
std::string checked_error_code(long status, const std::string& code) {
  // An error reply without a usable code, such as a 503 with an empty body, yields "503".
  return is_error_code(code) ? code : std::to_string(status);
}

}  // namespace

namespace {

constexpr auto* env = &orva_core::env_value;
using detail::ascii_lower;

// Trimmed text as an owned string.
std::string trimmed(std::string_view text) {
  return std::string(detail::trim(text));
}

// Decodes the five named entities in one pass, so decoded text is not decoded again: "&amp;lt;"
// becomes "&lt;", not "<". An ampersand that starts none of them, as in "&#10;", is copied
// unchanged.
std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [entity, ch] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += ch;
          // The loop's own ++i adds the last step, so only size minus one is skipped here; for
          // "&amp;" that is 4.
          i += entity.size() - 1;
          done = true;
          break;
        }
      }
      if (!done) out += '&';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text of the first <tag>...</tag> element; enough for the flat answers of S3 and STS.
std::optional<std::string> xml_text(std::string_view body, std::string_view tag) {
  // The tag must match exactly, so an opening tag that carries attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  // Searching from behind the opening tag keeps an earlier stray closing tag from giving an end
  // before the start.
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(body.substr(from, end - from));
}

using IniSection = std::vector<std::pair<std::string, std::string>>;

// Reads one section of an AWS shared file ("[name]"). A file that is absent, no regular file or may not be
// read gives nothing, as the AWS tools take it; one larger than MAX_AWS_SHARED_FILE_BYTES is refused.
std::optional<IniSection> read_ini_section(const std::filesystem::path& path, const std::string& section,
                                           const char* what) {
  const auto file = orva_core::read_key_file(path, MAX_AWS_SHARED_FILE_BYTES);
  if (file.problem) {
    if (file.problem->code == std::errc::file_too_large) throw CredentialRetrievalError(file.problem->sentence(what));
    return std::nullopt;
  }
  std::istringstream in(file.text);
  // Stays empty when the section never appears, which differs from a section that exists but has
  // no entries.
  std::optional<IniSection> found;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // A lone "[" fails the second test, so the text has at least two characters and the size() - 2
    // below cannot wrap around.
    if (t.front() == '[' && t.back() == ']') {
      inside = trimmed(std::string_view(t).substr(1, t.size() - 2)) == section;
      // A section header that appears twice adds to the same list instead of replacing it. Entries
      // keep file order, so ini_get prefers the earlier one.
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    // Splits at the first "=", so a value may contain more of them: "k = a=b" gives the value
    // "a=b". Lines without one are skipped.
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // found holds a value whenever inside is true, because the header branch creates it; this
    // makes the unchecked access valid.
    found->emplace_back(trimmed(std::string_view(t).substr(0, eq)), trimmed(std::string_view(t).substr(eq + 1)));
  }
  return found;
}

// Returns the first non-empty value for the key. An empty entry counts as missing, so "region ="
// lets the caller go on to its fallback.
std::optional<std::string> ini_get(const IniSection& section, std::string_view key) {
  for (const auto& [k, v] : section) {
    if (k == key && !v.empty()) return v;
  }
  return std::nullopt;
}

// The file a variable names (`named`, read by the caller), else `relative` under HOME.
std::filesystem::path home_file(std::optional<std::string> named, const char* relative) {
  if (named) return *named;
  const auto home = env("HOME").value_or("");
  return std::filesystem::path(home) / relative;
}

std::string profile_name() {
  return env("AWS_PROFILE").value_or(env("AWS_DEFAULT_PROFILE").value_or("default"));
}

// The config file heads its sections "[profile dev]", except for plain "[default]", while the
// credentials file uses the bare name. The prefix is therefore added here and not in profile_name.
std::optional<IniSection> config_profile() {
  const auto path = home_file(env("AWS_CONFIG_FILE"), ".aws/config");
  const auto name = profile_name();
  return read_ini_section(path, name == "default" ? std::string("default") : "profile " + name, "AWS config file");
}

// Needs both the key id and the secret; with only one of them the section counts as having no
// credentials and the search moves on. A missing session token becomes an empty string, which
// send_get reads as "send no token header".
std::optional<AwsCredentials> from_section(const std::optional<IniSection>& section) {
  if (!section) return std::nullopt;
  auto id = ini_get(*section, "aws_access_key_id");
  auto secret = ini_get(*section, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return AwsCredentials{*id, *secret, ini_get(*section, "aws_session_token").value_or("")};
}

// Follows the same both-or-nothing rule as from_section. AWS_SESSION_TOKEN takes precedence over
// AWS_SECURITY_TOKEN.
std::optional<AwsCredentials> from_environment() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  return AwsCredentials{*id, *secret, env("AWS_SESSION_TOKEN").value_or(env("AWS_SECURITY_TOKEN").value_or(""))};
}

// A token file the environment names, trimmed; anything but a readable regular file of at most
// orva_core::MAX_KEY_FILE_BYTES is refused, saying what the path is.
std::string read_token_file(const std::filesystem::path& path, const char* what) {
  const auto file = orva_core::read_key_file(path);
  if (file.problem) throw CredentialRetrievalError(file.problem->sentence(what));
  return trimmed(file.text);
}

// Trades a web identity token for temporary credentials at STS. The source applies only if both
// the token file and the role are named; from then on an unreadable file or a failed exchange
// throws instead of trying the next source. The request carries no signature, since the token
// itself is the proof of identity.
std::optional<AwsCredentials> from_web_identity() {
  auto token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role = env("AWS_ROLE_ARN");
  if (!token_file || !role) return std::nullopt;
  const std::string token = read_token_file(*token_file, "web identity token file");
  // The STS-specific endpoint wins over the general one, and the regional AWS host is used when
  // neither gives a value.
  std::string endpoint = env("AWS_ENDPOINT_URL_STS").value_or(env("AWS_ENDPOINT_URL").value_or(""));
  if (endpoint.empty()) endpoint = "https://sts." + resolve_aws_region() + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  HttpSession session;
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Values are percent-encoded one by one because a role ARN holds ":" and "/", and a stray "&" or
  // "=" would otherwise split the form into other fields.
  req.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + percent_encode(*role) +
             "&RoleSessionName=" + percent_encode(env("AWS_ROLE_SESSION_NAME").value_or("orva-multimodal")) +
             "&WebIdentityToken=" + percent_encode(token);
  req.timeout = std::chrono::seconds(30);
  req.max_body_bytes = MAX_CREDENTIAL_REPLY_BYTES;
  const auto resp = session.send(req);
  const auto body = resp.text();
  auto id = xml_text(body, "AccessKeyId");
  auto secret = xml_text(body, "SecretAccessKey");
  if (resp.status != 200 || !id || !secret) {
    // The message gives only the status, so nothing from the reply body reaches it.
    throw CredentialRetrievalError("The web identity token exchange failed with status " + std::to_string(resp.status) +
                                   ".");
  }
  return AwsCredentials{*id, *secret, xml_text(body, "SessionToken").value_or("")};
}

// Shared by the container and instance-metadata sources, which answer with the same JSON fields.
// It either returns credentials or throws; the optional return type merely matches that of its
// callers.
std::optional<AwsCredentials> parse_json_credentials(const HttpResponse& resp, const char* source) {
  if (resp.status != 200) {
    throw CredentialRetrievalError(std::string("The ") + source + " answered with status " +
                                   std::to_string(resp.status) + ".");
  }
  const auto json = orva_core::parse_json(resp.text(), false);
  // The type checks come before the get<std::string>() calls below, so a number or null in either
  // field leads to this error and not to a JSON type exception.
  if (!json.is_object() || !json.contains("AccessKeyId") || !json.contains("SecretAccessKey") ||
      !json["AccessKeyId"].is_string() || !json["SecretAccessKey"].is_string()) {
    throw CredentialRetrievalError(std::string("The ") + source + " returned no usable credentials.");
  }
  std::string token = json.contains("Token") && json["Token"].is_string() ? json["Token"].get<std::string>() : "";
  return AwsCredentials{json["AccessKeyId"].get<std::string>(), json["SecretAccessKey"].get<std::string>(), token};
}

// Accepts https with whatever host, and plain http only for the listed origins. The comparison
// covers the whole origin, so a longer host name that merely begins with "localhost" does not
// match.
bool allowed_container_host(std::string_view url) {
  const std::string origin = url_origin_label(url);
  if (origin.rfind("https://", 0) == 0) return true;
  static constexpr std::string_view kAllowed[] = {"http://127.0.0.1", "http://localhost", "http://[::1]",
                                                  "http://169.254.170.2", "http://169.254.170.23"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), origin) != std::end(kAllowed);
}

// Applies when either address variable is set, and the relative one wins if both are. After that a
// failure throws, so the instance-metadata source is not tried.
std::optional<AwsCredentials> from_container() {
  std::string url;
  if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = "http://169.254.170.2" + *rel;
  } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_container_host(*full)) {
      throw CredentialRetrievalError("The container credentials address must use https or a loopback host.");
    }
    url = *full;
  } else {
    return std::nullopt;
  }
  HttpRequest req;
  req.url = url;
  req.timeout = CONTAINER_CREDENTIALS_TIMEOUT;
  req.connect_timeout = CONTAINER_CREDENTIALS_TIMEOUT;
  req.max_body_bytes = MAX_CREDENTIAL_REPLY_BYTES;
  // The token file takes precedence over the token variable. Its content arrives trimmed, since a
  // trailing newline does not belong in a header value.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    req.headers.emplace_back("Authorization", read_token_file(*file, "container authorization token file"));
  } else if (auto token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    req.headers.emplace_back("Authorization", *token);
  }
  HttpSession session;
  return parse_json_credentials(session.send(req), "container credentials service");
}

// Only "true", in upper or lower case, switches the source off; a value such as "1" does not.
bool metadata_disabled() {
  return ascii_lower(env("AWS_EC2_METADATA_DISABLED").value_or("")) == "true";
}

// Takes three requests in order: a PUT for a session token, a GET for the role name, and a GET for
// that role's credentials. Being the last source in the chain, it reports trouble as an empty
// result, after which the caller throws NoCredentialsError.
std::optional<AwsCredentials> from_instance_metadata() {
  if (metadata_disabled()) return std::nullopt;
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (!base.empty() && base.back() == '/') base.pop_back();
  try {
    HttpSession session;
    HttpRequest token_req;
    token_req.method = "PUT";
    token_req.url = base + "/latest/api/token";
    token_req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    token_req.connect_timeout = INSTANCE_METADATA_TIMEOUT;
    token_req.timeout = INSTANCE_METADATA_TIMEOUT;
    token_req.max_body_bytes = MAX_CREDENTIAL_REPLY_BYTES;
    const auto token_resp = session.send(token_req);
    if (token_resp.status != 200) return std::nullopt;
    // Copying the token request carries over its short timeouts and the body limit; the method,
    // address and headers are then replaced.
    HttpRequest role_req = token_req;
    role_req.method = "GET";
    role_req.url = base + "/latest/meta-data/iam/security-credentials/";
    role_req.headers = {{"X-aws-ec2-metadata-token", std::string(token_resp.text())}};
    const auto role_resp = session.send(role_req);
    // Only the first line of the role listing is used. Without a newline find gives npos, and
    // substr then takes the whole text.
    const std::string role = trimmed(role_resp.text().substr(0, role_resp.text().find('\n')));
    if (role_resp.status != 200 || role.empty()) return std::nullopt;
    // The listing address ends in "/", so appending the role name gives the address of its
    // credentials. The session token header is still set from the request before.
    role_req.url += percent_encode(role);
    return parse_json_credentials(session.send(role_req), "instance-metadata service");
  } catch (const std::exception&) {
    return std::nullopt;  // no metadata service reachable: this source has nothing to offer
  }
}

// Tells whether the bucket name may become a label of the host name. Names with dots are turned
// down although S3 permits them: the wildcard certificate covers a single label, so "my.bucket"
// has to go into the path instead.
bool dns_compatible_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// The three forms of one request's destination: url is what is sent, while host and path are what
// is signed. They have to describe the same place, or the service computes another signature and
// rejects the request.
struct Target {
  std::string url;
  std::string host;
  std::string path;
};

// Gives the host as it must appear both in the signature and in the Host header: lower case and
// without the scheme's default port. For https, "Store:443" becomes "store", while "Store:9000"
// keeps its port as "store:9000".
std::string host_of(std::string_view url) {
  // An endpoint written without a scheme is read as libcurl reads it, as http.
  const std::string address = orva_core::has_scheme_separator(url) ? std::string(url) : "http://" + std::string(url);
  std::string host(orva_core::url_origin(address)->authority);
  const bool https = ascii_lower(url.substr(0, 5)) == "https";
  const std::string default_port = https ? ":443" : ":80";
  if (host.size() > default_port.size() &&
      host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0) {
    host.resize(host.size() - default_port.size());
  }
  return ascii_lower(host);
}

// Picks the address style. A configured endpoint always gets the bucket in the path, an AWS bucket
// with a suitable name goes into the host, and other AWS buckets go into the path of the regional
// host.
Target make_target(const std::optional<std::string>& endpoint, const std::string& region, std::string_view bucket,
                   std::string_view key) {
  const std::string encoded_key = percent_encode(key, "/");
  Target t;
  if (endpoint) {
    std::string base = *endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto scheme_end = orva_core::find_scheme_separator(base);
    // The search starts behind "://" so that the slashes of the scheme are not taken for the path.
    // Without a scheme, "localhost:9000/s3" is searched from 0, giving the base path "/s3"; bucket
    // "b" and key "k" then sign as "/s3/b/k".
    const auto path_start = base.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    const std::string base_path = path_start == std::string::npos ? "" : base.substr(path_start);
    t.path = base_path + "/" + percent_encode(bucket) + "/" + encoded_key;
    t.url = base + "/" + percent_encode(bucket) + "/" + encoded_key;
    t.host = host_of(base);
  } else if (dns_compatible_bucket(bucket)) {
    t.host = std::string(bucket) + ".s3." + region + ".amazonaws.com";
    t.path = "/" + encoded_key;
    t.url = "https://" + t.host + t.path;
  } else {
    t.host = "s3." + region + ".amazonaws.com";
    t.path = "/" + percent_encode(bucket) + "/" + encoded_key;
    t.url = "https://" + t.host + t.path;
  }
  return t;
}

}  // namespace

// The exception_ptr keeps the causing exception alive for as long as this error exists.
NoCredentialsError::NoCredentialsError(const std::string& message, std::exception_ptr cause)
    : ConcreteError(message), cause_(std::move(cause)) {}

CredentialRetrievalError::CredentialRetrievalError(const std::string& message) : ConcreteError(message) {}

// Only a code of the service's documented form is kept (else the status stands in): a hostile endpoint's
// text would otherwise reach messages, diagnostics and component labels.
S3ServiceError::S3ServiceError(long status, std::string code, std::string server_message, std::string_view operation)
    : ConcreteError("An error occurred (" + checked_error_code(status, code) + ") when calling the " +
                         std::string(operation) + " operation (status " + std::to_string(status) + ")."),
      status_(status),
      code_(checked_error_code(status, code)),
      server_message_(std::move(server_message)) {
  // The server's own message is kept in response_ and server_message_ but left out of the
  // exception text, which holds only the checked code, the operation and the status.
  response_ = {{"Error", {{"Code", code_}, {"Message", server_message_}}},
               {"ResponseMetadata", {{"HTTPStatusCode", status_}}}};
}

// Returns the first source that has credentials, so the order of these lines is the precedence. An
// exception from a source ends the search: a failed web identity exchange is reported even if the
// shared credentials file would have served.
AwsCredentials resolve_default_aws_credentials() {
  if (auto c = from_environment()) return *c;
  if (auto c = from_web_identity()) return *c;
  if (auto c = from_section(read_ini_section(home_file(env("AWS_SHARED_CREDENTIALS_FILE"), ".aws/credentials"),
                                             profile_name(), "AWS shared credentials file"))) {
    return *c;
  }
  if (auto c = from_section(config_profile())) return *c;
  if (auto c = from_container()) return *c;
  if (auto c = from_instance_metadata()) return *c;
  throw NoCredentialsError();
}

// The environment comes first, then the region of the active profile in the config file, then a
// fixed default. An oversized config file throws here too, as it does when credentials are read
// from it.
std::string resolve_aws_region() {
  if (auto r = env("AWS_REGION")) return *r;
  if (auto r = env("AWS_DEFAULT_REGION")) return *r;
  if (auto section = config_profile()) {
    if (auto r = ini_get(*section, "region")) return *r;
  }
  return "us-east-1";
}

S3Client::S3Client(S3ClientOptions options)
    : explicit_credentials_(std::move(options.credentials)),
      region_(options.region.value_or(resolve_aws_region())),
      endpoint_(options.endpoint_url) {
  // An endpoint passed in the options wins, then the S3-specific variable, then the general one.
  // If endpoint_ stays empty, make_target uses the AWS host names.
  if (!endpoint_) endpoint_ = env("AWS_ENDPOINT_URL_S3");
  if (!endpoint_) endpoint_ = env("AWS_ENDPOINT_URL");
}

// Resolves on first use and keeps the result for the life of the client. The lock makes
// simultaneous first callers wait for one lookup. If the lookup throws, resolved_ stays empty and
// the next call tries again.
const AwsCredentials& S3Client::credentials() const {
  if (explicit_credentials_) return *explicit_credentials_;
  std::lock_guard lock(resolve_mutex_);
  if (!resolved_) resolved_ = resolve_default_aws_credentials();
  return *resolved_;
}

// Builds, signs and sends one attempt. Signing happens anew on each call, so a retry carries a
// current date and a changed region reaches both the host and the signature.
HttpResponse S3Client::send_get(const std::string& region, std::string_view bucket, std::string_view key,
                                const AwsCredentials& creds) const {
  const Target target = make_target(endpoint_, region, bucket, key);
  SigV4Request sig;
  sig.method = "GET";
  sig.path = target.path;
  // A GET has no body, so the hash is that of the empty string.
  sig.payload_hash = sha256_hex("");
  sig.region = region;
  sig.service = "s3";
  sig.amz_date = amz_date_now();
  // Every header signed here must be sent below with the same value, the optional session token
  // included; a difference makes the signature invalid.
  sig.headers = {{"host", target.host}, {"x-amz-content-sha256", sig.payload_hash}, {"x-amz-date", sig.amz_date}};
  if (!creds.session_token.empty()) sig.headers.emplace_back("x-amz-security-token", creds.session_token);
  const auto signed_req = sigv4_sign(sig, creds.access_key_id, creds.secret_access_key);

  HttpRequest req;
  req.url = target.url;
  req.headers = {{"Host", target.host},
                 {"x-amz-content-sha256", sig.payload_hash},
                 {"x-amz-date", sig.amz_date},
                 {"Authorization", signed_req.authorization}};
  if (!creds.session_token.empty()) req.headers.emplace_back("x-amz-security-token", creds.session_token);
  // The signature covers the host, so it would not hold at a redirect target. Redirects also have
  // to reach get_object, which reads the bucket's region from them.
  req.follow_redirects = false;
  req.path_as_is = true;  // an object key may hold "." and ".." segments; the signature covers them as written
  req.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  req.read_timeout = std::chrono::seconds(60);
  HttpSession session;
  return session.send(req);
}

// Returns the object's bytes or throws. Transport errors and 5xx replies are retried while attempt
// is below 2: a lasting outage means three requests with pauses of 100 ms and 200 ms between them,
// and then the last error is thrown.
Bytes S3Client::get_object(std::string_view bucket, std::string_view key) const {
  const AwsCredentials& creds = credentials();
  std::string region = region_;
  bool region_retried = false;
  for (int attempt = 0;; ++attempt) {
    HttpResponse resp;
    try {
      resp = send_get(region, bucket, key, creds);
    } catch (const HttpTransportError&) {
      if (attempt >= 2) throw;
      orva_core::interruptible_sleep(std::chrono::milliseconds(100 << attempt));
      continue;
    }
    // A 2xx reply hands over its body by move, which avoids copying a large object.
    if (resp.status >= 200 && resp.status < 300) return std::move(resp.body);
    // Only the first 65,536 bytes of an error reply are searched for its code and message; an
    // element not closed within them counts as absent.
    const std::string body(resp.text().substr(0, std::size_t{64} << 10));
    std::string code = xml_text(body, "Code").value_or("");
    const std::string message = xml_text(body, "Message").value_or("");
    // A bucket in another region answers with its region; ask there once, as the AWS SDKs do.
    const auto bucket_region = resp.headers.get("x-amz-bucket-region");
    // The region becomes part of the next request's host name: accept only a well-formed region name.
    if (!endpoint_ && !region_retried && bucket_region && is_region_name(*bucket_region) && *bucket_region != region &&
        (resp.status == 301 || resp.status == 307 || resp.status == 400)) {
      // Changes the region for this call alone; region_ stays as it was. The flag permits one
      // switch, so two regions naming each other cannot loop. There is no pause, but the switch
      // uses up an attempt: after one on the first try, a single retry for 5xx replies remains.
      region = *bucket_region;
      region_retried = true;
      continue;
    }
    if (resp.status >= 500 && attempt < 2) {
      orva_core::interruptible_sleep(std::chrono::milliseconds(100 << attempt));
      continue;
    }
    // Reached by statuses that are not retried, such as 403 or 404, and by a 5xx once the attempts
    // are used up.
    throw S3ServiceError(resp.status, code, message, "GetObject");
  }
}

}  // namespace orva_clients
