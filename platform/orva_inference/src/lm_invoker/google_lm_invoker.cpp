/*
 * Sends chat messages to Google's generateContent endpoint, with an API key on the Gemini API or a
 * service-account token on Vertex AI, and turns the reply into an LMOutput. The constructor
 * settles which of the two is used. invoke_request checks the attachments, uploads those that
 * would break the inline limit, sends the request through the base class's exchange, passes the
 * answer to parse_reply and then deletes the finished uploads, whether or not the call succeeded.
 * The endpoint addresses and the inline limit can be overridden through one mutex-guarded object
 * shared by all invokers.
 */
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "lm_invoker/retry_clock.hpp"
#include "lm_invoker/wire.hpp"
#include "orva_clients/errors.hpp"
#include "orva_clients/google.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_inference/exceptions.hpp"

namespace orva_inference {

using detail::text_of;
using orva_core::Json;
using std::chrono::milliseconds;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace {

constexpr std::string_view kGeminiApiBase = "https://generativelanguage.googleapis.com";
// The Gemini API's limit of a request with inline media.
constexpr std::size_t kInlineRequestLimit = 20'000'000;
// Room left in the limit for the prompt texts and the JSON around the media.
constexpr std::size_t kInlineSlack = 256 * 1024;
constexpr milliseconds kUploadPollInterval{std::chrono::seconds(2)};

// Unset fields mean the built-in behaviour. The readers below copy a value out under the mutex, so
// no reference into this object outlives the lock.
struct Endpoints {
  std::mutex mutex;
  std::optional<std::string> gemini;
  std::optional<std::string> vertex;
  std::optional<std::size_t> inline_limit;
};
// A function-local static is created on first use, and the language makes that creation
// thread-safe.
Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

// A test override, else GOOGLE_GEMINI_BASE_URL when set (as Google's own command-line client reads it),
// else the Gemini API's address; a trailing "/" is dropped.
std::string gemini_base() {
  std::string base;
  {
    auto& e = endpoints();
    std::lock_guard lock(e.mutex);
    if (e.gemini) base = *e.gemini;
  }
  // An empty override counts as unset, so the environment variable and then the default still
  // apply.
  if (base.empty()) {
    if (auto env = orva_core::env_value("GOOGLE_GEMINI_BASE_URL"); env && !env->empty()) base = *env;
  }
  if (base.empty()) base = std::string(kGeminiApiBase);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::string> vertex_override() {
  auto& e = endpoints();
  std::lock_guard lock(e.mutex);
  return e.vertex;
}

std::size_t inline_limit() {
  auto& e = endpoints();
  std::lock_guard lock(e.mutex);
  return e.inline_limit.value_or(kInlineRequestLimit);
}

// The media types the Gemini API takes as parts.
bool accepted_media_type(std::string_view mime) {
  for (std::string_view prefix : {"image/", "audio/", "video/", "text/"}) {
    // substr clips at the end of a shorter string, so a type shorter than the prefix simply
    // compares unequal.
    if (mime.substr(0, prefix.size()) == prefix) return true;
  }
  return mime == "application/pdf" || mime == "application/json" || mime == "application/x-javascript" ||
         mime == "application/x-python";
}

// The media type a part is labelled with: the documented names where libmagic's differ (WAV is
// documented as audio/wav, libmagic names it audio/x-wav).
std::string wire_media_type(const Attachment& attachment) {
  const std::string mime = attachment.mime_type.value_or("application/octet-stream");
  if (mime == "audio/x-wav" || mime == "audio/wave" || mime == "audio/vnd.wave") return "audio/wav";
  // The API takes documents as text types only: a JSON attachment (a transcript, earlier captions) is read
  // as the plain text it is, where "application/json" would be refused as an unsupported type.
  if (mime == "application/json") return "text/plain";
  return mime;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A JSON Schema in the form of the Gemini API's Schema object.
Json to_gemini_schema(const Json& s) {
  // A schema that is not an object, such as the boolean true, has no keywords to translate and is
  // returned unchanged.
  if (!s.is_object()) return s;
  Json out = Json::object();
  // The Gemini form marks null with a flag and not as an alternative type. For example, anyOf of
  // {"type": "string"} and {"type": "null"} becomes {"type": "STRING", "nullable": true}; with two
  // or more real alternatives the anyOf list stays, without its null entry.
  if (s.contains("anyOf") && s["anyOf"].is_array()) {
    Json others = Json::array();
    bool nullable = false;
    for (const auto& alt : s["anyOf"]) {
      if (alt.is_object() && alt.value("type", Json()) == "null") {
        nullable = true;
      } else {
        others.push_back(to_gemini_schema(alt));
      }
    }
    if (others.size() == 1) {
      out = others[0];
    } else {
      out["anyOf"] = others;
    }
    if (nullable) out["nullable"] = true;
  }
  // Runs after the anyOf step, so a keyword beside anyOf, such as a description, replaces the same
  // keyword taken from a single alternative. Keywords with no branch here, such as
  // "additionalProperties", are left out of the result.
  for (const auto& [key, value] : s.items()) {
    if (key == "type") {
      if (value.is_string()) {
        out["type"] = upper(value.get<std::string>());
      } else if (value.is_array()) {
        // The list form of a nullable type: ["string", "null"] gives "STRING" with nullable set.
        for (const auto& t : value) {
          if (t == "null") {
            out["nullable"] = true;
          } else if (t.is_string()) {
            out["type"] = upper(t.get<std::string>());
          }
        }
      }
    } else if (key == "properties" && value.is_object()) {
      Json props = Json::object();
      Json order = Json::array();
      for (const auto& [name, sub] : value.items()) {
        props[name] = to_gemini_schema(sub);
        // Records the names in the order in which they are visited, so the ordering list and the
        // properties hold the same names.
        order.push_back(name);
      }
      out["properties"] = props;
      out["propertyOrdering"] = order;
    } else if (key == "items") {
      out["items"] = to_gemini_schema(value);
    } else if (key == "required" || key == "enum" || key == "description" || key == "format" || key == "nullable" ||
               key == "minItems" || key == "maxItems" || key == "minimum" || key == "maximum") {
      out[key] = value;
    }
  }
  return out;
}

bool is_safety_reason(std::string_view reason) {
  for (std::string_view r : {"SAFETY", "PROHIBITED_CONTENT", "BLOCKLIST", "SPII", "RECITATION", "IMAGE_SAFETY"}) {
    if (reason == r) return true;
  }
  return false;
}

// Reads a duration such as "1.5s" as 1500 milliseconds. A text without the final "s" gives no
// value.
std::optional<milliseconds> parse_duration_text(const std::string& text) {
  if (text.empty() || text.back() != 's') return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The number must end exactly at the "s", so "1m5s" is refused. Writing the test as !(seconds >=
  // 0) also catches NaN, and the upper bound keeps the cast to an integer within range.
  if (end != text.c_str() + text.size() - 1 || !(seconds >= 0) || seconds > 1e6) return std::nullopt;
  return milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// The name addresses the file for polling and deletion, while the uri is what a message part
// refers to. An empty name marks an entry whose upload has not completed.
struct GoogleLMInvoker::Upload {
  std::string name;  // "files/abc"
  std::string uri;
  std::string mime_type;
};

GoogleLMInvoker::GoogleLMInvoker(std::string model_name, std::optional<std::string> api_key, LMInvokerConfig config)
    : BaseLMInvoker(ModelId{"google", std::nullopt, std::move(model_name)}, std::move(config)),
      api_key_argument_(std::move(api_key)) {
  if (model_id().name.empty()) throw orva_core::OptionValueError("The Google invoker needs a model name.");
  const auto& c = this->config();
  // Either service-account setting selects Vertex AI. In this branch GOOGLE_API_KEY is not read,
  // so a key in the environment causes no conflict; only one passed as an argument does.
  if (c.credentials_path || c.credentials_info) {
    if (api_key_argument_) {
      throw orva_core::OptionValueError(
          "Pass either an API key for the Gemini API or service-account credentials for Vertex AI, not both.");
    }
    Json info;
    // Inline credentials win over a path, and the key file is then not opened.
    if (c.credentials_info) {
      info = *c.credentials_info;
    } else {
      const auto key = orva_core::read_key_file(*c.credentials_path);
      if (key.problem) key.problem->raise("service-account key file");
      info = orva_core::parse_json(key.text, false);
      if (info.is_discarded()) throw orva_clients::GoogleAuthError("The service-account key file is not valid JSON.");
    }
    credentials_ =
        orva_clients::ServiceAccountCredentials::from_info(info, {std::string(orva_clients::CLOUD_PLATFORM_SCOPE)});
    // A configured project wins over the one named in the key.
    if (c.project_id) {
      project_id_ = *c.project_id;
    } else if (const auto* p = text_of(info, "project_id")) {
      project_id_ = *p;
    } else {
      throw orva_core::OptionValueError("Vertex AI needs a project: set project_id or use a key that names one.");
    }
    location_ = c.location.value_or("global");
    // Both values are placed unescaped in the request URL, and the location in the host name as
    // well, so a "/", "." or "@" could change where the request goes.
    const auto plain = [](const std::string& v) {
      return !v.empty() && v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    };
    if (!plain(project_id_) || !plain(location_)) {
      throw orva_core::OptionValueError("The Vertex AI project and location must be plain names.");
    }
  } else {
    // A missing key is no error yet: the invoker can be built without one, and invoke_request
    // reports it on first use.
    api_key_ = api_key_argument_ ? api_key_argument_ : orva_core::env_value("GOOGLE_API_KEY");
  }
}

GoogleLMInvoker::~GoogleLMInvoker() = default;

Json GoogleLMInvoker::client_params() const {
  // Shows only a key passed by the caller; one taken from GOOGLE_API_KEY appears as null.
  return Json{{"api_key", api_key_argument_ ? Json(*api_key_argument_) : Json(nullptr)}, {"vertexai", vertexai()}};
}

std::string GoogleLMInvoker::generate_url() const {
  if (credentials_) {
    std::string base;
    if (auto o = vertex_override()) {
      base = *o;
    } else {
      base = location_ == "global" ? "https://aiplatform.googleapis.com"
                                   : "https://" + location_ + "-aiplatform.googleapis.com";
    }
    return base + "/v1/projects/" + project_id_ + "/locations/" + location_ + "/publishers/google/models/" +
           orva_clients::percent_encode(model_id().name) + ":generateContent";
  }
  return gemini_base() + "/v1beta/models/" + orva_clients::percent_encode(model_id().name) + ":generateContent";
}

std::vector<std::pair<std::string, std::string>> GoogleLMInvoker::auth_headers() const {
  // The key travels in a header, never in the URL, so no address in a log or error can carry it.
  if (api_key_) return {{"x-goog-api-key", *api_key_}};
  // Reached on Vertex AI, where invoke_request adds the bearer token itself.
  return {};
}

BaseLMInvoker::StatusClass GoogleLMInvoker::classify_status(long status, const Json& body) const {
  const Json err = body.is_object() && body.contains("error") ? body["error"] : Json();
  const auto* status_text = text_of(err, "status");
  std::string message;
  if (const auto* m = text_of(err, "message")) {
    message = *m;
    // Lower-cased so that the phrase tests below do not depend on the provider's capitalisation.
    for (auto& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool key_invalid = false;
  if (err.is_object() && err.contains("details") && err["details"].is_array()) {
    for (const auto& d : err["details"]) {
      if (const auto* reason = text_of(d, "reason")) key_invalid = key_invalid || *reason == "API_KEY_INVALID";
    }
  }
  // The Gemini API reports a bad key and an overlong prompt with the same status 400, so the
  // details and the message text have to tell them apart. A 400 that matches neither goes on to
  // the rules below.
  if (status == 400) {
    if (key_invalid || message.find("api key not valid") != std::string::npos) return {ErrorKind::AUTH, false};
    if (message.find("token") != std::string::npos && message.find("exceed") != std::string::npos) {
      return {ErrorKind::CONTEXT_OVERFLOW, false};
    }
  }
  // Decided by the status text whatever the HTTP code is, and before the base class gets to judge
  // by the number.
  if (status_text != nullptr && *status_text == "DEADLINE_EXCEEDED") return {ErrorKind::TIMEOUT, true};
  return BaseLMInvoker::classify_status(status, body);
}

std::optional<milliseconds> GoogleLMInvoker::provider_retry_delay(const orva_clients::HttpResponse& response) const {
  const Json body = orva_core::parse_json(response.text(), false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return std::nullopt;
  const auto& err = body["error"];
  if (!err.contains("details") || !err["details"].is_array()) return std::nullopt;
  // The first entry that has both a RetryInfo type and a delay decides: a retryDelay of "7s" gives
  // 7000 milliseconds. If that text cannot be read, the result is empty and later entries are not
  // tried.
  for (const auto& d : err["details"]) {
    const auto* type = text_of(d, "@type");
    const auto* delay = text_of(d, "retryDelay");
    if (type != nullptr && delay != nullptr && type->find("RetryInfo") != std::string::npos) {
      return parse_duration_text(*delay);
    }
  }
  return std::nullopt;
}

orva_core::Task<GoogleLMInvoker::Upload> GoogleLMInvoker::upload(const Attachment& attachment, Deadline deadline) {
  const std::string base = gemini_base();
  const std::string mime = wire_media_type(attachment);
  const std::string display = "attachment" + (attachment.extension ? "." + *attachment.extension : std::string());
  // The upload takes two requests: this one announces size and type and gets an upload address in
  // a reply header, and the next sends all the bytes there and closes the upload.
  const auto start = co_await exchange(
      [&] {
        orva_clients::HttpRequest r;
        r.method = "POST";
        r.url = base + "/upload/v1beta/files";
        r.headers = auth_headers();
        r.headers.emplace_back("X-Goog-Upload-Protocol", "resumable");
        r.headers.emplace_back("X-Goog-Upload-Command", "start");
        r.headers.emplace_back("X-Goog-Upload-Header-Content-Length", std::to_string(attachment.data.size()));
        r.headers.emplace_back("X-Goog-Upload-Header-Content-Type", mime);
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = orva_core::dump_json(Json{{"file", {{"display_name", display}}}});
        return r;
      },
      deadline);
  // The address comes from the reply, so it is checked to be present and http or https before it
  // is used.
  const auto upload_url = start.headers.get("x-goog-upload-url");
  if (!upload_url || (upload_url->rfind("https://", 0) != 0 && upload_url->rfind("http://", 0) != 0)) {
    throw make_error<InvokerRuntimeError>("The provider's file upload gave no upload address.");
  }
  // The key goes only to the provider's own host.
  const bool same_origin = orva_clients::url_origin_label(*upload_url) == orva_clients::url_origin_label(base);
  const auto finished = co_await exchange(
      [&] {
        orva_clients::HttpRequest r;
        r.method = "POST";
        r.url = *upload_url;
        if (same_origin) r.headers = auth_headers();
        r.headers.emplace_back("X-Goog-Upload-Offset", "0");
        r.headers.emplace_back("X-Goog-Upload-Command", "upload, finalize");
        r.headers.emplace_back("Content-Type", mime);
        r.body_source = detail::bytes_source(attachment.data);
        return r;
      },
      deadline);
  Json file = orva_core::parse_json(finished.text(), false);
  // The upload reply wraps the record in "file", whereas the polling reply below is read as the
  // record itself.
  if (file.is_object() && file.contains("file")) file = file["file"];
  Upload up;
  if (const auto* name = text_of(file, "name")) up.name = *name;
  if (const auto* uri = text_of(file, "uri")) up.uri = *uri;
  up.mime_type = mime;
  // The search starts at 6, just past "files/", so that slash is not counted: "files/abc" passes
  // and "files/abc/x" fails. The name becomes part of the polling and deletion URLs, where another
  // "/", "?" or "#" would address something else.
  if (up.name.rfind("files/", 0) != 0 || up.name.find_first_of("/?#", 6) != std::string::npos || up.uri.empty()) {
    throw make_error<InvokerRuntimeError>("The provider's file upload gave no usable file reference.");
  }
  // Large media (video above all) is processed before it can be used.
  std::string state = text_of(file, "state") != nullptr ? *text_of(file, "state") : "ACTIVE";
  // A reply without a state counts as ACTIVE, so the loop ends and the file is used.
  while (state == "PROCESSING") {
    // Looks one interval ahead: with one second left and a two-second interval it gives up now and
    // does not sleep past the deadline.
    if (deadline && detail::retry_clock_now() + kUploadPollInterval >= *deadline) {
      // The file must be deleted here because the caller has not received its name: when this
      // coroutine throws, the caller's entry stays empty and its clean-up skips it.
      co_await delete_upload(up);
      throw make_error<APITimeoutError>("The uploaded attachment was not ready within the time limit.");
    }
    co_await detail::retry_sleep(kUploadPollInterval);
    const auto polled = co_await exchange(
        [&] {
          orva_clients::HttpRequest r;
          r.url = base + "/v1beta/" + up.name;
          r.headers = auth_headers();
          return r;
        },
        deadline);
    const Json info = orva_core::parse_json(polled.text(), false);
    state = text_of(info, "state") != nullptr ? *text_of(info, "state") : "ACTIVE";
  }
  if (state == "FAILED") {
    co_await delete_upload(up);
    throw make_error<ProviderInvalidArgsError>("The provider could not process the uploaded attachment.");
  }
  co_return up;
}

// Deletion is best effort: a failure is logged at debug level and swallowed, so it cannot replace
// the result or the error of the call. It does not go through exchange but has its own limit of 30
// seconds, as the call's deadline may already have passed.
orva_core::Task<void> GoogleLMInvoker::delete_upload(const Upload& up) noexcept {
  try {
    orva_clients::HttpRequest r;
    r.method = "DELETE";
    r.url = gemini_base() + "/v1beta/" + up.name;
    r.headers = auth_headers();
    r.timeout = std::chrono::seconds(30);
    const auto resp = co_await http().send_async(std::move(r));
    if (resp.status >= 400)
      logger()->debug("The uploaded attachment could not be deleted (HTTP %d)", static_cast<int>(resp.status));
  } catch (const std::exception&) {
    logger()->debug("The uploaded attachment could not be deleted (transport failure)");
  }
}

orva_core::Task<LMOutput> GoogleLMInvoker::invoke_request(std::vector<Message> messages, Deadline deadline) {
  if (!credentials_ && !api_key_) {
    // The inner throw exists to create a live exception, which current_exception then attaches to
    // the invoker's own error as its cause.
    try {
      throw orva_core::OptionValueError(
          "No credential: pass an API key or set GOOGLE_API_KEY, or give Vertex AI service-account credentials.");
    } catch (const std::invalid_argument&) {
      throw make_error<InvokerRuntimeError>("The Google invoker has no credential.", std::nullopt, nullptr,
                                            std::current_exception());
    }
  }
  // Check every attachment before anything is sent.
  std::vector<const Attachment*> media;
  for (const auto& m : messages) {
    for (const auto& c : m.contents) {
      if (const auto* a = std::get_if<Attachment>(&c)) {
        // Tested before the data check, because a link to a video page holds no bytes and would be
        // refused there.
        if (a->is_reference() && is_video_page_url(*a->url)) continue;  // sent as a file reference
        if (!a->data.has_value())
          throw make_error<ProviderInvalidArgsError>("An attachment without data cannot be sent.");
        const std::string mime = a->mime_type.value_or("application/octet-stream");
        if (!accepted_media_type(mime)) {
          throw make_error<OperationUnsupportedError>("The attachment type " + mime +
                                                      " is not accepted by the Gemini API.");
        }
        // These pointers lead into messages, which must not be changed or copied from here on:
        // they also serve as keys when the uploads are looked up.
        media.push_back(a);
      }
    }
  }
  // Media that would take the request beyond the inline limit is uploaded, largest first.
  std::vector<std::pair<const Attachment*, Upload>> uploads;
  // Uploads use the Gemini API's file service and its key, so with Vertex AI credentials all media
  // stays inline.
  if (config().auto_upload && !credentials_) {
    std::size_t total = kInlineSlack;
    // Counts the base64 length, since that is what the request carries: 3 bytes become 4
    // characters.
    for (const auto* a : media) total += detail::base64_length(a->data.size());
    std::vector<const Attachment*> by_size = media;
    std::stable_sort(by_size.begin(), by_size.end(), [](auto* x, auto* y) { return x->data.size() > y->data.size(); });
    // Going from the largest down keeps the number of uploads small. Images of 12,000,000 and
    // 6,000,000 bytes count as 16,000,000 + 8,000,000 + 262,144 = 24,262,144, above the default
    // limit of 20,000,000. Uploading the first leaves 8,262,144, so the second stays inline.
    for (const auto* a : by_size) {
      if (total <= inline_limit()) break;
      uploads.emplace_back(a, Upload{});
      total -= detail::base64_length(a->data.size());
    }
  }
  // co_await is not allowed inside a catch block, so the exception is stored, the uploads are
  // deleted after the block, and only then is it rethrown.
  std::exception_ptr failure;
  LMOutput out;
  try {
    // Uploads run one after another; if one fails, the entries after it keep an empty name.
    for (auto& [a, up] : uploads) up = co_await upload(*a, deadline);
    const auto uploaded = [&](const Attachment* a) -> const Upload* {
      for (const auto& [x, up] : uploads) {
        // Compares addresses, not contents, so the same picture attached twice is two separate
        // entries.
        if (x == a) return &up;
      }
      return nullptr;
    };
    // The request skeleton: media as placeholders the body is rendered around.
    const auto make_request = [&] {
      detail::InlineBody inline_body;
      Json body = Json::object();
      Json contents = Json::array();
      Json system_parts = Json::array();
      for (const auto& m : messages) {
        Json parts = Json::array();
        for (const auto& c : m.contents) {
          if (const auto* text = std::get_if<std::string>(&c)) {
            parts.push_back(Json{{"text", *text}});
          } else {
            const auto& a = std::get<Attachment>(c);
            if (a.is_reference()) {
              // A video-service link: the API reads the video itself.
              parts.push_back(Json{{"fileData", {{"fileUri", *a.url}}}});
              continue;
            }
            const std::string mime = wire_media_type(a);
            if (const auto* up = uploaded(&a)) {
              parts.push_back(Json{{"fileData", {{"mimeType", mime}, {"fileUri", up->uri}}}});
            } else {
              parts.push_back(Json{{"inlineData", {{"mimeType", mime}, {"data", inline_body.placeholder(a.data)}}}});
            }
          }
        }
        // System text is collected from any position in the conversation into one instruction, in
        // message order, because the turns in contents know only the roles "user" and "model".
        if (m.role == MessageRole::SYSTEM) {
          for (auto& p : parts) system_parts.push_back(std::move(p));
        } else if (!parts.empty()) {
          contents.push_back(
              Json{{"role", m.role == MessageRole::ASSISTANT ? "model" : "user"}, {"parts", std::move(parts)}});
        }
      }
      if (contents.empty()) {
        // A request needs contents: a prompt of system text alone is sent as the user's turn.
        contents.push_back(Json{{"role", "user"}, {"parts", std::move(system_parts)}});
        // The array was moved from just above; resetting it to empty keeps the same text from
        // being sent again as systemInstruction.
        system_parts = Json::array();
      }
      body["contents"] = std::move(contents);
      if (!system_parts.empty()) body["systemInstruction"] = Json{{"parts", std::move(system_parts)}};
      // A response schema takes precedence over an output transformer, which asks for JSON without
      // describing its shape. References are inlined first because to_gemini_schema does not carry
      // "$ref" or "$defs" over.
      if (const auto& schema = config().response_schema) {
        body["generationConfig"] =
            Json{{"responseMimeType", "application/json"},
                 {"responseSchema", to_gemini_schema(detail::inline_schema_refs(schema->json_schema))}};
      } else if (config().output_transformer) {
        body["generationConfig"] = Json{{"responseMimeType", "application/json"}};
      }
      orva_clients::HttpRequest r;
      r.method = "POST";
      r.url = generate_url();
      r.headers = auth_headers();
      r.headers.emplace_back("Content-Type", "application/json");
      r.body_source = inline_body.source(body);
      return r;
    };
    if (credentials_) {
      // The token exchange blocks: it runs on the worker pool.
      std::string token;
      try {
        // The lambda holds its own copy of the credentials handle, so the worker thread does not
        // reach into this object.
        token = co_await orva_core::asyncify([creds = credentials_] { return creds->token(); });
      } catch (const orva_clients::GoogleAuthError&) {
        throw make_error<ProviderAuthError>("The service-account credentials were refused.", std::nullopt, nullptr,
                                            std::current_exception());
      } catch (const orva_clients::GoogleAuthTransportError& e) {
        // No token came: the token service could not be reached, cut its answer off, or was too slow.
        if (e.code() == std::errc::timed_out) {
          throw make_error<APITimeoutError>(e.what(), std::nullopt, nullptr, std::current_exception());
        }
        throw make_error<APIConnectionError>(e.what(), std::nullopt, nullptr, std::current_exception());
      }
      const auto response = co_await exchange(
          [&] {
            // The token was fetched once before exchange, so every request built here carries the
            // same one.
            auto r = make_request();
            r.headers.emplace_back("Authorization", "Bearer " + token);
            return r;
          },
          deadline);
      out = parse_reply(response);
    } else {
      const auto response = co_await exchange(make_request, deadline);
      out = parse_reply(response);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and failure alike. An entry without a name never completed its upload and
  // has nothing to delete.
  for (const auto& [a, up] : uploads) {
    if (!up.name.empty()) co_await delete_upload(up);
  }
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

LMOutput GoogleLMInvoker::parse_reply(const orva_clients::HttpResponse& response) const {
  const Json body = reply_json(response);
  LMOutput out;
  if (body.contains("usageMetadata") && body["usageMetadata"].is_object()) {
    const auto& u = body["usageMetadata"];
    // A count missing from the usage data is reported as 0; without usage data token_usage keeps
    // its initial value.
    out.token_usage =
        Json{{"input_tokens", u.value("promptTokenCount", 0)}, {"output_tokens", u.value("candidatesTokenCount", 0)}};
  }
  const Json candidates =
      body.contains("candidates") && body["candidates"].is_array() ? body["candidates"] : Json::array();
  // A prompt the provider blocked is returned as an ordinary output with empty text and "blocked"
  // set. Only a reply with neither a candidate nor a block reason is an error.
  if (candidates.empty()) {
    const Json feedback = body.value("promptFeedback", Json());
    if (const auto* reason = text_of(feedback, "blockReason")) {
      out.finish_details = Json{{"finish_reason", *reason}, {"block_reason", *reason}, {"blocked", true}};
      if (feedback.contains("safetyRatings")) out.finish_details["safety_ratings"] = feedback["safetyRatings"];
      return out;
    }
    throw make_error<MissingOutputItemError>("The provider's reply holds no candidate.", response.status);
  }
  // Only the first candidate is read; further ones are ignored.
  const auto& cand = candidates[0];
  std::string reason = text_of(cand, "finishReason") != nullptr ? *text_of(cand, "finishReason") : std::string();
  const Json parts = cand.contains("content") && cand["content"].is_object() && cand["content"].contains("parts") &&
                             cand["content"]["parts"].is_array()
                         ? cand["content"]["parts"]
                         : Json::array();
  for (const auto& p : parts) {
    // Parts marked as thought hold the model's reasoning and are kept out of the answer. The
    // remaining texts are joined without a separator.
    if (p.is_object() && p.value("thought", false)) continue;
    if (const auto* t = text_of(p, "text")) out.text += *t;
  }
  out.finish_details = Json::object();
  if (!reason.empty()) out.finish_details["finish_reason"] = reason;
  if (cand.contains("safetyRatings")) out.finish_details["safety_ratings"] = cand["safetyRatings"];
  // A safety stop counts as blocked only when no text came. If some did, the finish reason alone
  // tells of it.
  if (out.text.empty() && is_safety_reason(reason)) out.finish_details["blocked"] = true;
  if (reason == "MAX_TOKENS") out.finish_details["truncated"] = true;
  return out;
}

namespace testing {

ScopedGoogleGenAIEndpoints::ScopedGoogleGenAIEndpoints(std::string gemini_api_base, std::string vertex_api_base,
                                                       std::optional<std::size_t> limit) {
  // Saving the old values and setting the new ones under one lock means a concurrent reader cannot
  // fall between the two. Each getter locks separately, though, so a call already running may see
  // a mix of old and new settings.
  auto& e = endpoints();
  std::lock_guard lock(e.mutex);
  previous_gemini_ = e.gemini;
  previous_vertex_ = e.vertex;
  previous_limit_ = e.inline_limit;
  e.gemini = std::move(gemini_api_base);
  e.vertex = std::move(vertex_api_base);
  e.inline_limit = limit;
}

ScopedGoogleGenAIEndpoints::~ScopedGoogleGenAIEndpoints() {
  auto& e = endpoints();
  std::lock_guard lock(e.mutex);
  // Restores what the constructor found and not the defaults, so scopes can be nested if they end
  // in reverse order.
  e.gemini = previous_gemini_;
  e.vertex = previous_vertex_;
  e.inline_limit = previous_limit_;
}

}  // namespace testing

}  // namespace orva_inference
