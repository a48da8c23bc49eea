/*
 * Plays the Gemini API and an OpenAI-style chat completions endpoint on loopback, refusing
 * malformed requests with the services' kind of JSON error so that client mistakes show up in
 * tests. Each route handler first passes its request to record(), so refused requests are in the
 * log too. The generate and chat handlers then check credentials, play a scripted reply if one is
 * queued, validate the body and finally send the canned text from reply_for(). Gemini file
 * uploads, polls and deletions share session and file tables with generate(), which accepts only
 * files that exist there and have finished processing. Handlers run on server threads while tests
 * read and change the same state, hence the locking of mutex_.
 */
#include "support/lm_servers.hpp"

#include <algorithm>

namespace orva_test {

using orva_core::Json;

namespace {

// Checks form only: length a multiple of four, the standard alphabet, and padding confined to the
// last two places. "TQ==" passes, "TQ=" fails on length and "T=Q=" on the early padding. An empty
// string passes, so callers that need data must check for it themselves.
bool valid_base64(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      ++pad;
      // The subtraction cannot wrap: inside the loop the string is non-empty and its length is a
      // multiple of four, so at least 4.
      if (i < s.size() - 2) return false;
      continue;
    }
    // Once padding has begun only more padding may follow, which refuses "TQ=A".
    if (pad > 0) return false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return pad <= 2;
}

// Expects text that valid_base64() accepted. Each group of four characters stands for three bytes,
// less one per padding sign: "TWE=" gives 4 / 4 * 3 - 1 = 2.
std::size_t base64_decoded_size(const std::string& s) {
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  return s.size() / 4 * 3 - pad;
}

// The types the Gemini API documents: images in five formats only (no GIF), audio under its documented
// names (WAV is audio/wav, not libmagic's audio/x-wav), video, text and PDF.
bool gemini_media_type(const std::string& mime) {
  if (mime.rfind("image/", 0) == 0) {
    for (const char* t : {"image/png", "image/jpeg", "image/webp", "image/heic", "image/heif"}) {
      if (mime == t) return true;
    }
    return false;
  }
  // Has to come before the prefix loop, where "audio/" would let it through.
  if (mime == "audio/x-wav") return false;
  for (const char* p : {"audio/", "video/", "text/"}) {
    if (mime.rfind(p, 0) == 0) return true;
  }
  return mime == "application/pdf";
}

}  // namespace

// Queues one reply for a later generate or chat request that passes the credential check; the file
// routes do not play scripted replies. The content type is not set here, so it stays at the reply
// type's default.
void ScriptedLmServer::script(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                              std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripted_.push({.status = status, .body = std::move(body), .headers = std::move(headers), .delay = delay});
}

// Returns a copy made under the lock, so a test can walk it while handler threads go on appending.
std::vector<RecordedRequest> ScriptedLmServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Matches the start of the recorded path, which includes the query string; an empty prefix counts
// the whole log.
std::size_t ScriptedLmServer::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.path.rfind(prefix, 0) == 0; }));
}

// The text for requests that do not ask for JSON output; set_json_reply() sets the one for those
// that do. Either can be changed between requests, since reply_for() reads it anew for each
// answer.
void ScriptedLmServer::set_reply_text(std::string text) {
  std::lock_guard lock(mutex_);
  reply_text_ = std::move(text);
}

void ScriptedLmServer::set_json_reply(std::string text) {
  std::lock_guard lock(mutex_);
  json_reply_ = std::move(text);
}

void ScriptedLmServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The target keeps the query string that the path lacks, so an upload's "?upload_id=u1" stays
  // visible in the log.
  r.path = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers) {
    // Header names are case-insensitive in HTTP, so they are stored in lower case and tests must
    // look them up that way. When a header is repeated, the last value seen replaces the earlier
    // ones.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers[lower] = value;
  }
  r.body_size = req.body.size();
  // Parsing without exceptions lets uploads and broken bodies be logged as well: their json
  // becomes null, and body_size still tells how much arrived.
  r.json = Json::parse(req.body, nullptr, false);
  if (r.json.is_discarded()) r.json = nullptr;
  // Taken only for the append, so parsing a large body does not hold up other threads.
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(r));
}

// Returns true when the request is dealt with and the caller must return at once, false when
// nothing was queued and the normal answer should be built. One queued reply is used up per call.
bool ScriptedLmServer::answer_scripted(httplib::Response& res) {
  auto reply = scripted_.next();
  if (!reply) return false;
  // If the server stops during the delay, the reply is dropped, but the result is still true so
  // that the handler ends instead of going on to a normal answer.
  if (reply->delay.count() > 0 && !sleep_unless_stopped(reply->delay)) return true;
  res.status = reply->status;
  for (const auto& [k, v] : reply->headers) res.set_header(k, v);
  res.set_content(reply->body, reply->content_type);
  return true;
}

// Copies the text under the lock, so the answer can be built after the lock is released. Callers
// must not hold mutex_ when they call this.
std::string ScriptedLmServer::reply_for(bool json) const {
  std::lock_guard lock(mutex_);
  return json ? json_reply_ : reply_text_;
}

// ---------------------------------------------------------------------------------------------------

std::string GeminiTestServer::error_body(int code, const std::string& status, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

// Registers the routes and starts serving, so the server is usable as soon as it is constructed.
GeminiTestServer::GeminiTestServer(std::string api_key) : api_key_(std::move(api_key)) {
  auto& s = server();
  // The one capture group is the model name; in the Vertex route below the project and location
  // come first and the model is the third. generate() depends on these positions.
  s.Post(R"(/v1beta/models/([^/]+):generateContent)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    generate(req, res, false);
  });
  s.Post(R"(/v1/projects/([^/]+)/locations/([^/]+)/publishers/google/models/([^/]+):generateContent)",
         [this](const httplib::Request& req, httplib::Response& res) {
           record(req);
           generate(req, res, true);
         });
  // Both steps of a resumable upload arrive here. A request without upload_id opens a session and
  // is given a URL back to this same path; one with upload_id delivers the bytes and turns the
  // session into a file.
  s.Post("/upload/v1beta/files", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_header_value("x-goog-api-key") != api_key_) {
      res.status = 400;
      res.set_content(error_body(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key."),
                      "application/json");
      return;
    }
    // Held to the end of the handler, because both steps read and change the session table, the
    // file tables and the id counter together.
    std::lock_guard lock(mutex_);
    if (req.has_param("upload_id")) {
      const auto it = sessions_.find(req.get_param_value("upload_id"));
      // The bytes must come in a single piece: upload and finalize in one command, at offset 0,
      // with exactly the length announced at the start. A refused attempt leaves the session in
      // place, so the client may try again.
      if (it == sessions_.end() || req.get_header_value("x-goog-upload-command") != "upload, finalize" ||
          req.get_header_value("x-goog-upload-offset") != "0" || req.body.size() != it->second.first) {
        res.status = 400;
        res.set_content(error_body(400, "INVALID_ARGUMENT", "Bad upload."), "application/json");
        return;
      }
      // Sessions and files draw on one counter: if session u1 is finalized before anything else
      // begins, its file is files/f2. Tests should take the name from the answer rather than count
      // uploads.
      const std::string name = "files/f" + std::to_string(++next_id_);
      // Read once per file, so a later change of processing_polls_ affects new uploads only.
      const int polls = processing_polls_.load();
      files_[name] = {it->second.second, polls};
      file_sizes_[name] = req.body.size();
      // Comes after the MIME type has been copied out of the session, since erasing invalidates
      // the iterator. It also makes a second finalize with the same id fail.
      sessions_.erase(it);
      res.set_content(Json{{"file",
                            {{"name", name},
                             {"mimeType", files_[name].first},
                             {"sizeBytes", std::to_string(req.body.size())},
                             {"uri", base_url() + "/v1beta/" + name},
                             {"state", polls > 0 ? "PROCESSING" : "ACTIVE"}}}}
                          .dump(),
                      "application/json");
      return;
    }
    if (req.get_header_value("x-goog-upload-protocol") != "resumable" ||
        req.get_header_value("x-goog-upload-command") != "start") {
      res.status = 400;
      res.set_content(error_body(400, "INVALID_ARGUMENT", "Unsupported upload protocol."), "application/json");
      return;
    }
    const std::string id = "u" + std::to_string(++next_id_);
    // The leading "0" turns a missing header into length 0, where std::stoull would throw on an
    // empty string. It does not alter a real value: "01024" is read in base 10 as 1024.
    sessions_[id] = {std::stoull("0" + req.get_header_value("x-goog-upload-header-content-length")),
                     req.get_header_value("x-goog-upload-header-content-type")};
    res.set_header("X-Goog-Upload-URL", base_url() + "/upload/v1beta/files?upload_id=" + id);
    res.set_header("X-Goog-Upload-Status", "active");
    res.set_content("", "text/plain");
  });
  // The capture includes "files/", so it is directly a key of files_.
  s.Get(R"(/v1beta/(files/[^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    const auto it = files_.find(req.matches[1]);
    if (it == files_.end() || req.get_header_value("x-goog-api-key") != api_key_) {
      res.status = 404;
      res.set_content(error_body(404, "NOT_FOUND", "File not found."), "application/json");
      return;
    }
    // Each poll that reports PROCESSING uses up one count. With a count of 2, the first two polls
    // say PROCESSING and the third says ACTIVE; generate() goes by the count itself and so accepts
    // the file right after the second poll.
    const bool processing = it->second.second > 0;
    if (processing) --it->second.second;
    res.set_content(Json{{"name", it->first},
                         {"uri", base_url() + "/v1beta/" + it->first},
                         {"state", processing ? "PROCESSING" : "ACTIVE"}}
                        .dump(),
                    "application/json");
  });
  s.Delete(R"(/v1beta/(files/[^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    if (files_.erase(req.matches[1]) == 0 || req.get_header_value("x-goog-api-key") != api_key_) {
      res.status = 404;
      res.set_content(error_body(404, "NOT_FOUND", "File not found."), "application/json");
      return;
    }
    deleted_.push_back(req.matches[1]);
    res.set_content("{}", "application/json");
  });
  // Stays last, because routes must be registered before the server starts serving.
  start();
}

std::vector<std::string> GeminiTestServer::deleted_files() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

// Gives 0 for a name that was never uploaded. Sizes are kept apart from files_, so the answer
// remains available after the file has been deleted.
std::size_t GeminiTestServer::uploaded_bytes(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = file_sizes_.find(name);
  return it == file_sizes_.end() ? 0 : it->second;
}

// Checks run from credentials to body and the first failure answers. `vertex` changes only how the
// caller is authenticated and which capture holds the model.
void GeminiTestServer::generate(const httplib::Request& req, httplib::Response& res, bool vertex) {
  const auto fail = [&](int code, const std::string& status, const std::string& message) {
    res.status = code;
    res.set_content(error_body(code, status, message), "application/json");
  };
  if (vertex) {
    // Only the beginning of the token is compared, so tokens with different endings pass.
    if (req.get_header_value("Authorization").rfind("Bearer ya29.test-token-", 0) != 0) {
      return fail(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
    }
  } else if (req.get_header_value("x-goog-api-key") != api_key_) {
    res.status = 400;
    res.set_content(Json{{"error",
                          {{"code", 400},
                           {"message", "API key not valid. Please pass a valid API key."},
                           {"status", "INVALID_ARGUMENT"},
                           {"details", Json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                                     {"reason", "API_KEY_INVALID"},
                                                     {"domain", "googleapis.com"}}})}}}}
                        .dump(),
                    "application/json");
    return;
  }
  // Placed after the credential check, so a request with a bad key leaves the queue untouched, and
  // before validation, so a scripted reply is sent whatever the model or body.
  if (answer_scripted(res)) return;
  const std::string model = vertex ? std::string(req.matches[3]) : std::string(req.matches[1]);
  if (model.rfind("gemini", 0) != 0) {
    return fail(404, "NOT_FOUND", "models/" + model + " is not found for API version v1beta.");
  }
  // Counts the whole JSON body, in which inline media is a third larger than its raw bytes because
  // of Base64. A body of exactly the limit passes.
  if (req.body.size() > request_limit_.load())
    return fail(400, "INVALID_ARGUMENT", "Request payload size exceeds the limit.");
  const Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
  if (!body.contains("contents") || !body["contents"].is_array() || body["contents"].empty()) {
    return fail(400, "INVALID_ARGUMENT", "* GenerateContentRequest.contents: contents is not specified");
  }
  for (const auto& content : body["contents"]) {
    if (!content.contains("parts") || !content["parts"].is_array() || content["parts"].empty()) {
      return fail(400, "INVALID_ARGUMENT",
                  "* GenerateContentRequest.contents.parts: contents.parts must not be empty.");
    }
    for (const auto& part : content["parts"]) {
      // A part is judged by the first of inlineData, fileData and text that it contains; one with
      // none of them is refused.
      if (part.contains("inlineData")) {
        const auto& d = part["inlineData"];
        const auto mime = d.value("mimeType", "");
        if (!gemini_media_type(mime)) return fail(400, "INVALID_ARGUMENT", "Unsupported MIME type: " + mime);
        if (!d.contains("data") || !d["data"].is_string() || !valid_base64(d["data"].get<std::string>())) {
          return fail(400, "INVALID_ARGUMENT",
                      "Invalid value at 'contents.parts.inline_data.data' (TYPE_BYTES), Base64 decoding failed");
        }
        (void)base64_decoded_size(d["data"].get<std::string>());
      } else if (part.contains("fileData")) {
        const auto uri = part["fileData"].value("fileUri", "");
        // The API reads public video-service links itself.
        if (uri.rfind("https://www.youtube.com/", 0) == 0 || uri.rfind("https://youtu.be/", 0) == 0) continue;
        // Other links must be URIs this server handed out: the prefix is cut off and the rest,
        // such as "files/f2", is looked up in files_.
        const auto prefix = base_url() + "/v1beta/";
        std::lock_guard lock(mutex_);
        const auto it = uri.rfind(prefix, 0) == 0 ? files_.find(uri.substr(prefix.size())) : files_.end();
        if (it == files_.end())
          return fail(403, "PERMISSION_DENIED", "You do not have permission to access the File or it may not exist.");
        // A client that does not poll until processing is over is refused here. This check does
        // not lower the count; only polling does.
        if (it->second.second > 0) return fail(400, "FAILED_PRECONDITION", "The File is not in an ACTIVE state.");
      } else if (!part.contains("text")) {
        return fail(400, "INVALID_ARGUMENT",
                    "* GenerateContentRequest.contents.parts.data: required oneof field 'data' must have one "
                    "initialized field");
      }
    }
  }
  // Asking for JSON output selects the text from set_json_reply() instead of the plain one.
  const bool json =
      body.contains("generationConfig") && body["generationConfig"].value("responseMimeType", "") == "application/json";
  const Json reply{
      {"candidates",
       Json::array({{{"content", {{"parts", Json::array({{{"text", reply_for(json)}}})}, {"role", "model"}}},
                     {"finishReason", "STOP"},
                     {"index", 0}}})},
      {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 7}, {"totalTokenCount", 19}}},
      {"modelVersion", model}};
  res.set_content(reply.dump(), "application/json");
}

// ---------------------------------------------------------------------------------------------------

std::string ChatCompletionsTestServer::error_body(const std::string& type, const std::string& code,
                                                  const std::string& message) {
  return Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}.dump();
}

void ChatCompletionsTestServer::set_finish_reason(std::string reason) {
  std::lock_guard lock(mutex_);
  finish_reason_ = std::move(reason);
}

// An empty api_key turns the credential check off. As in the Gemini server, scripted replies come
// after that check and before validation.
ChatCompletionsTestServer::ChatCompletionsTestServer(std::string api_key) : api_key_(std::move(api_key)) {
  server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const auto fail = [&](int status, const std::string& type, const std::string& code, const std::string& message) {
      res.status = status;
      res.set_content(error_body(type, code, message), "application/json");
    };
    if (!api_key_.empty() && req.get_header_value("Authorization") != "Bearer " + api_key_) {
      // The header value includes "Bearer ", seven characters, so substr(7, 6) is the start of the
      // key: "Bearer sk-wrongkey" is echoed as "sk-wro...gkey". The length test ensures those six
      // characters exist; a shorter value is echoed whole.
      const auto given = req.get_header_value("Authorization");
      // The real service echoes the start and end of the key it refused.
      return fail(401, "invalid_request_error", "invalid_api_key",
                  "Incorrect API key provided: " +
                      (given.size() > 12 ? given.substr(7, 6) + "..." + given.substr(given.size() - 4) : given) +
                      ". You can find your API key at https://platform.openai.com/account/api-keys.");
    }
    if (answer_scripted(res)) return;
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return fail(400, "invalid_request_error", "", "We could not parse the JSON body of your request.");
    const auto model = body.value("model", "");
    if (model.empty()) return fail(400, "invalid_request_error", "", "you must provide a model parameter");
    // A reserved name with which tests provoke the unknown-model error; other non-empty names are
    // accepted and echoed in the reply.
    if (model == "missing-model") {
      return fail(404, "invalid_request_error", "model_not_found",
                  "The model `missing-model` does not exist or you do not have access to it.");
    }
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
      return fail(400, "invalid_request_error", "", "[] is too short - 'messages'");
    }
    for (const auto& m : body["messages"]) {
      // Content given as a plain string, or left out, has no parts to check and is accepted.
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& p : m["content"]) {
        const auto type = p.value("type", "");
        if (type == "image_url") {
          const auto url = p["image_url"].value("url", "");
          // Images must be inline data URLs; a web link is refused. The 8 skips ";base64,": in
          // "data:image/png;base64,AAAA" the marker is at 14, so the payload starts at 22.
          const auto comma = url.find(";base64,");
          if (url.rfind("data:image/", 0) != 0 || comma == std::string::npos || !valid_base64(url.substr(comma + 8))) {
            return fail(400, "invalid_request_error", "invalid_image_url", "Invalid image URL.");
          }
        } else if (type == "input_audio") {
          const auto fmt = p["input_audio"].value("format", "");
          if ((fmt != "wav" && fmt != "mp3") || !valid_base64(p["input_audio"].value("data", ""))) {
            return fail(400, "invalid_request_error", "", "Invalid input_audio.");
          }
        } else if (type != "text" && type != "file") {
          return fail(400, "invalid_request_error", "", "Invalid content part type: " + type);
        }
      }
    }
    // The mere presence of response_format selects the JSON text; its contents are not examined.
    const bool json = body.contains("response_format");
    std::string reason;
    {
      // The block releases the lock before reply_for() takes its own while the reply is being
      // built.
      std::lock_guard lock(mutex_);
      reason = finish_reason_;
    }
    const Json reply{
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"model", model},
        {"choices",
         Json::array({{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", reply_for(json)}, {"refusal", nullptr}}},
                       {"finish_reason", reason}}})},
        {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 5}, {"total_tokens", 25}}}};
    res.set_content(reply.dump(), "application/json");
  });
  start();
}

}  // namespace orva_test
