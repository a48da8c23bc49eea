#include "orva_multimodal/utils/source_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "../utils/detail/source_readers.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/utils/_source_errors.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

namespace {

constinit orva_core::ModuleLogger source_logger("orva_multimodal.utils.source_utils");

using orva_core::ascii_lower;
// Unicode white space at both ends, as every "trimmed" source text is meant.
using orva_core::strip;

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "^[A-Za-z][A-Za-z0-9+.-]*://"
bool starts_with_url_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  std::size_t i = 1;
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  return text.substr(i, 3) == "://";
}

std::string_view rstrip_slashes(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::string string_label(std::string_view text) {
  return "<string len=" + std::to_string(text_length(text)) + ">";
}

// Existence as the file system answers it, following links; a text it cannot take as a path is absent.
bool path_exists(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  return ::stat(std::string(text).c_str(), &st) == 0;
}

// A "." after some other character in the last "/"-separated component: "clip.mp4", "a.", not ".profile".
bool has_extension(std::string_view text) {
  const auto slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  while (!last.empty() && last.front() == '.') last.remove_prefix(1);
  return last.find('.') != std::string_view::npos;
}

// "/...", "\\...", "~..." or a drive letter and a colon: a path from a root, whose folders redaction masks.
bool is_rooted(std::string_view text) {
  if (!text.empty() && (text[0] == '/' || text[0] == '\\' || text[0] == '~')) return true;
  return text.size() >= 2 && is_alpha(text[0]) && text[1] == ':';
}

}  // namespace

// A directory, device or pipe is refused before any read, so a read can never block on a source that has
// no end.
MediaBytes detail::read_regular_file(const std::string& path) {
  const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot open the file");
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine the file");
  if (S_ISDIR(st.st_mode)) {
    throw orva_core::OSError(std::make_error_code(std::errc::is_a_directory), "the path names a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    throw orva_core::OSError(std::make_error_code(std::errc::invalid_argument), "the path names no regular file");
  }
  return orva_core::read_open_file(fd);
}

std::size_t text_length(std::string_view text) noexcept {
  // ASCII text (base64 media, most names) is its byte count: one quick scan instead of decoding each
  // character of what may be hundreds of megabytes.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text.size();
  }
  return orva_core::utf8::count(text);
}

std::string describe_source(std::span<const std::uint8_t> source) {
  return "<bytes len=" + std::to_string(source.size()) + ">";
}

std::string describe_source(std::string_view source) {
  if (orva_core::has_scheme_separator(source)) {
    const auto parts = split_url(source);
    if (!parts) return string_label(source);
    // Labels reach logs and exception texts: a stray byte in the host never makes them invalid UTF-8.
    return orva_core::utf8::to_valid(parts->scheme + "://" + parts->host);
  }
  const std::string_view stripped = rstrip_slashes(source);
  // A backslash separates names too, so a Windows path shows its file name and never its folders.
  const auto sep = stripped.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? stripped : stripped.substr(sep + 1);
  if (ascii_lower(source.substr(0, 5)) == "data:" || text_length(name) > MAX_LOGGED_NAME_LENGTH)
    return string_label(source);
  // Text that is no path (no separator, no extension) and no Drive file id may be anything, a secret
  // pasted by mistake included: only its kind and length show.
  const bool path_like = source.find_first_of("/\\") != std::string_view::npos || has_extension(name);
  if (!name.empty() && !path_like && !is_gdrive_file_id(name)) return string_label(source);
  // A name that holds a secret, or the tail of a text that does (a key pair whose secret holds a "/"),
  // shows nothing of it. Only rooted paths are exempt from the whole-text test: redaction masks their
  // folders by design.
  // Labels reach logs and exception texts: a stray byte is U+FFFD, never invalid UTF-8.
  if (source.size() > MAX_SOURCE_TEXT_BYTES) return string_label(source);
  std::string shown = orva_core::utf8::to_valid(std::string(name));
  if (redact_text(shown) != shown) return string_label(source);
  if (!is_rooted(source)) {
    const std::string whole = orva_core::utf8::to_valid(std::string(source));
    if (redact_text(whole) != whole) return string_label(source);
  }
  return shown;
}

bool looks_like_missing_path(std::string_view source) {
  const std::string_view candidate = strip(source);
  // More bytes than the longest path can take in its longest (4-byte) characters is no path: not counted.
  if (candidate.empty() || candidate.size() > 4 * MAX_PATH_LENGTH || starts_with_url_scheme(candidate) ||
      ascii_lower(candidate.substr(0, 5)) == "data:" || text_length(candidate) > MAX_PATH_LENGTH) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto sep = candidate.find_first_of("/\\", start);
    const auto component =
        candidate.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (text_length(component) > MAX_NAME_LENGTH) return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  const bool has_separator = candidate.find_first_of("/\\") != std::string_view::npos;
  return (has_separator || has_extension(candidate)) && !path_exists(candidate);
}

std::optional<MediaBytes> detail::read_local_source(const ParsedSource& parsed) {
  const std::string& source = parsed.text();
  if (parsed.is_bytes() || source.size() > MAX_PATH_BYTES) return std::nullopt;  // no file system takes it
  const std::string_view trimmed = strip(source);
  if (trimmed.empty() || starts_with_url_scheme(trimmed)) return std::nullopt;
  if (!path_exists(source) && !looks_like_missing_path(source)) return std::nullopt;
  try {
    source_logger()->debug("Attempting to read image file from file path: %s", parsed.label());
    return detail::read_regular_file(source);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (...) {
    raise_source_read_error(source, std::current_exception(), "path", "local file");
  }
}

std::optional<MediaBytes> get_file_from_file_path(std::string_view source) {
  if (source.size() > MAX_PATH_BYTES) return std::nullopt;  // no file system takes it as a path
  return detail::read_local_source(ParsedSource(std::string(source)));
}

detail::WebSourceLimits detail::web_source_limits(int timeout) {
  // The progress floor keeps the HTTP layer's window (60 s) whatever the time-out: under a long time-out (an
  // hour for a large file) an answer that falls silent still ends after the window; under one no longer than
  // the window (the 30 s default) the time-out ends it first.
  return {.total = std::chrono::seconds(std::max(timeout, 1)),
          .progress_window = orva_clients::HttpRequest{}.read_timeout};
}

orva_core::Task<std::optional<MediaBytes>> detail::read_web_source(ParsedSource source, int timeout,
                                                                   std::shared_ptr<orva_clients::HttpSession> session) {
  const auto& parts = source.url();
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) co_return std::nullopt;
  const std::string& file_source = source.text();
  source_logger()->debug("Attempting to download file from URL: %s", source.label());

  // The owned session lives for this call only; its destructor closes it on every path.
  std::shared_ptr<orva_clients::HttpSession> active = session ? session : std::make_shared<orva_clients::HttpSession>();
  orva_clients::HttpRequest request;
  request.url = file_source;
  const auto limits = detail::web_source_limits(timeout);
  request.timeout = limits.total;
  request.read_timeout = limits.progress_window;

  std::exception_ptr failure;
  orva_clients::HttpResponse response;
  try {
    response = co_await active->send_async(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  active.reset();
  if (failure) {
    if (orva_core::passes_guard(failure)) std::rethrow_exception(failure);
    raise_source_read_error(file_source, failure, "http_url", "HTTP source");
  }
  if (response.status != 200) {
    const auto error = std::make_exception_ptr(
        std::runtime_error("HTTP source returned status " + std::to_string(response.status) + "."));
    raise_source_read_error(file_source, error, "http_url", "HTTP source", static_cast<int>(response.status));
  }
  co_return std::move(response.body);
}

orva_core::Task<std::optional<MediaBytes>> get_file_from_url(std::string file_source, int timeout,
                                                             std::shared_ptr<orva_clients::HttpSession> session) {
  if (file_source.size() > MAX_URL_BYTES) co_return std::nullopt;
  co_return co_await detail::read_web_source(ParsedSource(std::move(file_source)), timeout, std::move(session));
}

std::string encode_file_to_base64(std::span<const std::uint8_t> file_binary) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((file_binary.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = file_binary.data();
  for (; i + 2 < file_binary.size(); i += 3) {
    const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = file_binary.size() - i;
  if (left > 0) {
    const unsigned v = (unsigned{p[i]} << 16) | (left == 2 ? unsigned{p[i + 1]} << 8 : 0U);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orva_multimodal::utils
