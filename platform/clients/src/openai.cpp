#include "orva_clients/openai.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "orva_clients/reply_bounds.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/time_limit.hpp"
#include "strings.hpp"

namespace orva_clients {

namespace {

// Long texts that JSON writes as they are (printable ASCII without '"' or '\\', such as a base64 data URI).
constexpr std::size_t kSpliceMin = std::size_t{64} << 10;

bool writes_verbatim(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// orva_core::dump_json(value), without passing long verbatim texts through the serializer one character at a time and
// without growing the output by doubling: they are taken out, the rest is dumped, and the output is
// assembled once at its final size.
std::string dump_body(orva_core::Json value) {
  // A marker no text of the body holds: a '\\' (so never a verbatim text) and a random nonce.
  thread_local const std::string tag = [] {
    std::random_device rd;
    return "\\orva-splice-" + std::to_string(rd()) + std::to_string(rd()) + "-";
  }();
  std::vector<std::string> spliced;
  std::vector<orva_core::Json*> stack{&value};
  while (!stack.empty()) {
    orva_core::Json* j = stack.back();
    stack.pop_back();
    if (j->is_object() || j->is_array()) {
      for (auto& child : *j) stack.push_back(&child);
    } else if (j->is_string() && j->get_ref<const std::string&>().size() >= kSpliceMin &&
               writes_verbatim(j->get_ref<const std::string&>())) {
      spliced.push_back(std::move(j->get_ref<std::string&>()));
      *j = tag + std::to_string(spliced.size() - 1);
    }
  }
  const std::string skeleton = orva_core::dump_json(value);
  if (spliced.empty()) return skeleton;
  std::size_t total = skeleton.size();
  for (const auto& text : spliced) total += text.size();
  std::string out;
  out.reserve(total);
  const std::string marker = "\"\\" + tag;  // as dumped: the backslash escaped
  std::size_t from = 0;
  for (std::size_t at = skeleton.find(marker); at != std::string::npos; at = skeleton.find(marker, from)) {
    const std::size_t digits = at + marker.size();
    const std::size_t end = skeleton.find('"', digits);
    const std::size_t index = std::stoul(skeleton.substr(digits, end - digits));  // written above: digits only
    out.append(skeleton, from, at + 1 - from);                                    // up to the opening quote
    out.append(spliced[index]);
    out.push_back('"');
    from = end + 1;
  }
  out.append(skeleton, from, std::string::npos);
  return out;
}

constexpr auto kMaxRetryDelay = std::chrono::seconds(8);
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The "error.message" of an error answer, bounded; empty when the body holds none.
std::string server_message_of(const HttpResponse& resp) {
  const auto body = orva_core::parse_json(resp.text().substr(0, std::size_t{64} << 10), false);
  if (body.is_object() && body.contains("error")) {
    const auto& err = body["error"];
    if (err.is_object() && err.contains("message") && err["message"].is_string()) {
      return err["message"].get<std::string>();
    }
    if (err.is_string()) return err.get<std::string>();
  }
  return {};
}

bool retryable_status(long status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The wait a Retry-After (or retry-after-ms) header asks for, when it is a sane number of seconds.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& resp) {
  try {
    if (const auto ms = resp.headers.get("retry-after-ms")) {
      const double v = std::stod(*ms);
      if (v >= 0 && v <= std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryAfter).count()) {
        return std::chrono::milliseconds(static_cast<long long>(v));
      }
    }
    if (const auto s = resp.headers.get("retry-after")) {
      const double v = std::stod(*s);
      if (v >= 0 && v <= static_cast<double>(kMaxRetryAfter.count())) {
        return std::chrono::milliseconds(static_cast<long long>(v * 1000));
      }
    }
  } catch (const std::exception&) {
    // An HTTP date or text: the client's own back-off applies.
  }
  return std::nullopt;
}

// A time limit of this client is above 0: 0 or less is refused, never read as no limit or as a default.
void check_time_limit(std::chrono::milliseconds limit, std::string_view what) {
  if (limit.count() <= 0)
    throw OpenAIError(std::string(what) + " must be " + std::string(orva_core::TIME_LIMIT_RULE) + ".");
}

std::chrono::milliseconds backoff(std::chrono::milliseconds initial, int retry) {
  // A first delay too long to double is a very long one, never a wrapped one; then at most kMaxRetryDelay.
  const auto delay = std::min<std::chrono::milliseconds>(
      orva_core::limit_times(initial, std::int64_t{1} << std::clamp(retry, 0, 10)), kMaxRetryDelay);
  // Up to a quarter less, so clients that failed together do not retry together.
  thread_local std::minstd_rand rng{std::random_device{}()};
  const auto jitter = std::uniform_real_distribution<double>(0.75, 1.0)(rng);
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * jitter));
}

std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b = "orva-boundary-";
  for (int i = 0; i < 32; ++i) b += kHex[rng() & 15];
  return b;
}

// A multipart field name or file name inside a quoted header parameter: quotes and line breaks escaped.
std::string quoted_param(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

void add_field(std::string& body, const std::string& boundary, std::string_view name, std::string_view value) {
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted_param(name) + "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

std::string number_text(double value) {
  orva_core::Json j = value;
  return orva_core::dump_json(j);
}

}  // namespace

APIError::APIError(const std::string& message, std::optional<int> status_code)
    : ConcreteError(message), status_code_(status_code) {}

APIResponseTooLargeError::APIResponseTooLargeError(std::size_t limit)
    : ConcreteError("The API response was larger than the limit of " + describe_bound(limit) + "."), limit_(limit) {}

APIStatusError::APIStatusError(int status_code, std::string server_message)
    : ConcreteError("The API answered with status " + std::to_string(status_code) + ".", status_code),
      server_message_(std::move(server_message)) {}

void raise_openai_status_error(int status, std::string server_message) {
  switch (status) {
    case 400:
      throw BadRequestError(status, std::move(server_message));
    case 401:
      throw AuthenticationError(status, std::move(server_message));
    case 403:
      throw PermissionDeniedError(status, std::move(server_message));
    case 404:
      throw NotFoundError(status, std::move(server_message));
    case 409:
      throw ConflictError(status, std::move(server_message));
    case 422:
      throw UnprocessableEntityError(status, std::move(server_message));
    case 429:
      throw RateLimitError(status, std::move(server_message));
    default:
      if (status >= 500) throw InternalServerError(status, std::move(server_message));
      throw APIStatusError(status, std::move(server_message));
  }
}

OpenAIClient::OpenAIClient(OpenAIClientOptions options) : options_(std::move(options)) {
  if (options_.api_key) {
    api_key_ = *options_.api_key;
  } else if (const auto env = orva_core::env_value("OPENAI_API_KEY")) {
    api_key_ = *env;
  } else {
    throw OpenAIError(
        "The api_key client option must be set either by passing api_key to the client or by setting the "
        "OPENAI_API_KEY environment variable");
  }
  if (options_.base_url) {
    base_url_ = *options_.base_url;
  } else if (const auto env = orva_core::env_value("OPENAI_BASE_URL")) {
    base_url_ = *env;
  } else {
    base_url_ = std::string(OPENAI_DEFAULT_BASE_URL);
  }
  base_url_ = strip_trailing_slashes(std::move(base_url_));
  options_.max_retries = std::max(options_.max_retries, 0);
  check_time_limit(options_.timeout, "The timeout client option");
}

orva_core::Task<orva_core::Json> OpenAIClient::post_async(std::string path, std::string content_type, std::string body,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t max_reply_bytes) {
  check_time_limit(timeout, "The request's timeout");
  HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.headers = {{"Content-Type", std::move(content_type)}, {"Accept", "application/json"}};
  if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Shared by every attempt: the body may hold a whole audio file.
  req.shared_body = std::make_shared<const std::string>(std::move(body));
  req.read_timeout = options_.stall_timeout;
  req.max_body_bytes = max_reply_bytes;
  // One deadline for the request, its retries and back-off included; a time-out or retry count too large to
  // count is a very long time, never a wrapped deadline.
  using Clock = std::chrono::steady_clock;
  timeout = std::min(timeout, orva_core::LONGEST_TIME_LIMIT);
  req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, DEFAULT_CONNECT_TIMEOUT);
  const auto deadline =
      Clock::now() + orva_core::limit_times(timeout, static_cast<std::int64_t>(options_.max_retries) + 1);
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<HttpFailure> failed;  // how the last attempt's transfer failed
  for (int attempt = 0;; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) throw APITimeoutError();
    req.timeout = std::min(timeout, left);
    req.stated_timeout = timeout;
    const bool may_retry = attempt < options_.max_retries;
    std::optional<HttpResponse> resp;
    std::optional<std::chrono::milliseconds> wait;
    bool timed_out = false;
    try {
      resp = co_await session_.send_async(req);
    } catch (const HttpTimeoutError& e) {
      failed = *http_failure_of(e);
      if (!may_retry) throw APITimeoutError(*failed);
      timed_out = true;
    } catch (const HttpResponseTooLargeError& e) {
      throw APIResponseTooLargeError(e.limit());
    } catch (const HttpTransportError& e) {
      failed = *http_failure_of(e);
      if (!may_retry) throw APIConnectionError(*failed);
    }
    if (!resp) {
      wait = backoff(options_.initial_retry_delay, attempt);
    } else if (resp->status >= 200 && resp->status < 300) {
      auto parsed = orva_core::parse_json(resp->text(), false);
      if (parsed.is_discarded()) throw APIResponseValidationError(static_cast<int>(resp->status));
      co_return parsed;
    } else if (resp->status >= 400 && may_retry && retryable_status(resp->status)) {
      wait = retry_after(*resp).value_or(backoff(options_.initial_retry_delay, attempt));
    } else if (resp->status >= 400) {
      raise_openai_status_error(static_cast<int>(resp->status), server_message_of(*resp));
    } else {
      // 1xx and 3xx answers that the transfer did not resolve.
      throw APIStatusError(static_cast<int>(resp->status), {});
    }
    if (Clock::now() + *wait >= deadline) {
      // No time left for another attempt: the last failure is the answer, a time-out staying one.
      if (resp) raise_openai_status_error(static_cast<int>(resp->status), server_message_of(*resp));
      if (timed_out) throw APITimeoutError(*failed);
      throw APIConnectionError(*failed);
    }
    boost::asio::steady_timer timer(executor, *wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::pair<std::string, std::string> OpenAIClient::transcription_body(const TranscriptionRequest& request) {
  const std::string boundary = random_boundary();
  std::string body;
  body.reserve(request.file.data.size() + 2048);
  add_field(body, boundary, "model", request.model);
  if (request.language) add_field(body, boundary, "language", *request.language);
  if (request.prompt) add_field(body, boundary, "prompt", *request.prompt);
  if (request.response_format) add_field(body, boundary, "response_format", *request.response_format);
  if (request.temperature) add_field(body, boundary, "temperature", number_text(*request.temperature));
  for (const auto& g : request.timestamp_granularities) add_field(body, boundary, "timestamp_granularities[]", g);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          quoted_param(request.file.filename) + "\"\r\nContent-Type: " +
          (request.file.content_type.empty() ? std::string("application/octet-stream") : request.file.content_type) +
          "\r\n\r\n";
  body += request.file.data;
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

orva_core::Json OpenAIClient::create_transcription(const TranscriptionRequest& request) {
  return orva_core::syncify(create_transcription_async(request));
}

orva_core::Task<orva_core::Json> OpenAIClient::create_transcription_async(const TranscriptionRequest& request) {
  // Not a coroutine: the body is complete before the caller's request can go away.
  auto [content_type, body] = transcription_body(request);
  return post_async("/audio/transcriptions", std::move(content_type), std::move(body), options_.timeout,
                    MAX_TRANSCRIPT_REPLY_BYTES);
}

orva_core::Json OpenAIClient::chat_completion_body(ChatCompletionRequest request) {
  // Moved, not copied: the messages may hold a whole audio file as a data URI.
  orva_core::Json body = orva_core::Json::object();
  body["model"] = std::move(request.model);
  body["messages"] = std::move(request.messages);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.extra_body.is_object()) {
    for (auto& [key, value] : request.extra_body.items()) body[key] = std::move(value);
  }
  return body;
}

orva_core::Json OpenAIClient::create_chat_completion(const ChatCompletionRequest& request) {
  return orva_core::syncify(create_chat_completion_async(request));
}

orva_core::Task<orva_core::Json> OpenAIClient::create_chat_completion_async(ChatCompletionRequest request) {
  const auto timeout = request.timeout.value_or(options_.timeout);
  co_return co_await post_async("/chat/completions", "application/json",
                                dump_body(chat_completion_body(std::move(request))), timeout, MAX_MODEL_REPLY_BYTES);
}

}  // namespace orva_clients
