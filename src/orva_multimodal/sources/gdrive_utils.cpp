/*
 * Fetches a file's bytes from Google Drive, given a file link, a bare file id or a Drive URL with
 * an id parameter. get_file_from_gdrive extracts the id, tries the direct web download, and falls
 * back to the Drive API with a service-account key file when that fails or brings no bytes. If
 * both fail, the two errors are merged into one that keeps the kind of failure, and
 * raise_source_read_error turns it into the exception the caller sees. Cancellation is passed on
 * as it is and never counts as a failed attempt.
 */
#include "orva_multimodal/utils/gdrive_utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "orva_clients/google.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/utils/_source_errors.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

namespace {

// Only this much of an HTML reply is searched for sign-in markers, which bounds the work on a
// large page.
constexpr std::size_t kSignInProbeBytes = 8192;

// constinit rules out dynamic initialisation, so the logger is ready even for code that runs in
// static initialisers.
constinit orva_core::ModuleLogger gdrive_logger("orva_multimodal.utils.gdrive_utils");

// Spelled out as ASCII ranges so that the answer does not depend on the locale.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "https?://drive\.google\.com/file/d/([a-zA-Z0-9_-]+)" searched in the text: the leftmost match wins.
std::optional<std::string> link_form_id(std::string_view text) {
  // Each scheme is searched in turn, and best_pos stops the second search from going past the
  // first one's match. The leftmost link therefore wins whatever its scheme.
  std::optional<std::string> best;
  std::size_t best_pos = std::string_view::npos;
  for (std::string_view scheme : {"https://", "http://"}) {
    const std::string prefix = std::string(scheme) + std::string(GDRIVE_WEB_HOST) + "/file/d/";
    for (auto pos = text.find(prefix); pos != std::string_view::npos && pos < best_pos;
         pos = text.find(prefix, pos + 1)) {
      const auto from = pos + prefix.size();
      auto end = from;
      while (end < text.size() && is_id_char(text[end])) ++end;
      // A prefix with no id character after it does not count, and the search goes on from the
      // next position. "/file/d/abc/view" ends the id at the slash and gives "abc".
      if (end > from) {
        best_pos = pos;
        best = std::string(text.substr(from, end - from));
        break;
      }
    }
  }
  return best;
}

std::optional<std::string> bare_form_id(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // "$" also matches before a final line feed
  if (!is_gdrive_file_id(text)) return std::nullopt;
  return std::string(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component in a single pass: "a+b%41" gives "a bA". Decoded text is not scanned
// again, so "%2541" gives "%41". A "%" without two hex digits after it, as in "%4", is kept as it
// stands.
std::string query_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> query_id(std::string_view query) {
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    // Without a further "&" the length is npos, which makes substr take the rest of the query.
    const auto pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && query_decode(pair.substr(0, eq)) == "id") {
      std::string value = query_decode(pair.substr(eq + 1));
      // An empty value is passed over, so "id=&id=abc" gives "abc". The name is decoded before the
      // comparison too, so "%69d" also counts as "id".
      if (!value.empty()) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

// UTF-8 text of `bytes` with every invalid sequence dropped, ASCII letters lower-cased.
std::string lowered_utf8_prefix(const MediaBytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kSignInProbeBytes));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t width = orva_core::utf8::sequence_length(text.substr(i));
    // Width 0 marks an invalid sequence. Stepping on by one byte lets the scan pick up again at
    // the next valid character.
    if (width == 0) {
      ++i;
      continue;
    }
    out += width == 1 ? orva_core::ascii_lower(text.substr(i, 1)) : std::string(text.substr(i, width));
    i += width;
  }
  return out;
}

std::optional<std::string> credentials_path() {
  const auto path = orva_clients::ServiceAccountCredentials::key_file_from_environment();
  return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  // c_str would cut a path at an inner NUL and test another file. Any kind of entry passes, so an
  // unsuitable one is left for the key reader to report.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// The error must not be null, as rethrowing a null exception_ptr is undefined. Exceptions other
// than system errors have no code to compare and give false.
bool has_code(const std::exception_ptr& error, std::errc code) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

// Every time-out kind (orva_core::TimeoutError and the HTTP client's) carries errc::timed_out.
bool is_timeout(const std::exception_ptr& error) {
  return has_code(error, std::errc::timed_out);
}

bool is_base_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const orva_core::BaseError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Folds two failures into one standard kind that raise_source_read_error can classify. A time-out
// on either side wins, then missing, then refused: a refused direct download with a 404 from the
// API becomes FileNotFoundError. The message holds the type names of both errors, not their texts.
// Both errors must be set.
std::exception_ptr combined_failure(const std::exception_ptr& direct_error, const std::exception_ptr& api_error,
                                    std::optional<int> status) {
  const std::string message = "Google Drive direct download and API fallback failed (" +
                              orva_core::type_name(direct_error) + "; " + orva_core::type_name(api_error) + ").";
  if (is_timeout(direct_error) || is_timeout(api_error)) {
    return std::make_exception_ptr(orva_core::TimeoutError(message));
  }
  const auto either = [&](std::errc code) { return has_code(direct_error, code) || has_code(api_error, code); };
  if (status == 404 || either(std::errc::no_such_file_or_directory)) {
    return std::make_exception_ptr(orva_core::FileNotFoundError(message));
  }
  if (status == 401 || status == 403 || either(std::errc::permission_denied) ||
      either(std::errc::operation_not_permitted)) {
    return std::make_exception_ptr(orva_core::PermissionError(message));
  }
  return std::make_exception_ptr(std::runtime_error(message));
}

}  // namespace

// Besides length and alphabet, the text must come through redact_text unchanged, so one that looks
// like a secret is not taken for an id.
bool is_gdrive_file_id(std::string_view text) {
  return text.size() >= GDRIVE_FILE_ID_MIN_LENGTH && text.size() <= GDRIVE_FILE_ID_MAX_LENGTH &&
         std::all_of(text.begin(), text.end(), is_id_char) && redact_text(text) == text;
}

// Tries the forms in order: file link, bare id, then the id parameter of an HTTP or HTTPS URL on
// the Drive host. No id gives nullopt, but a text that split_url refuses throws.
std::optional<std::string> _extract_gdrive_file_id(std::string_view gdrive_source) {
  std::optional<std::string> id = link_form_id(gdrive_source);
  if (!id) id = bare_form_id(gdrive_source);
  if (!id) {
    const auto parts = split_url(gdrive_source);
    if (!parts) throw std::invalid_argument("Invalid IPv6 URL");
    if ((parts->scheme == "http" || parts->scheme == "https") && parts->host == GDRIVE_WEB_HOST) {
      id = query_id(parts->query);
    }
  }
  // Only an id of Drive's own form leaves the machine, whichever form of link carried it.
  if (id && !is_gdrive_file_id(*id)) id.reset();
  if (!id) gdrive_logger()->debug("Could not extract Google Drive file ID from source %s.", describe_source(gdrive_source));
  return id;
}

// With raise_errors set, failures are logged and thrown on; without it they give nullopt, except
// for cancellation, which is thrown either way.
std::optional<MediaBytes> _download_gdrive_direct(const std::string& file_id, bool raise_errors) {
  try {
    orva_clients::HttpSession session;
    orva_clients::HttpRequest request;
    request.url = orva_clients::drive_web_base() + "/uc";
    request.query = {{"export", "download"}, {"id", file_id}};
    request.connect_timeout = std::chrono::seconds(GDRIVE_REQUEST_TIMEOUT.first);
    request.read_timeout = std::chrono::seconds(GDRIVE_REQUEST_TIMEOUT.second);
    auto response = session.send(request);
    std::string token;
    // A download_warning cookie means Drive wants a confirmation. The request is sent once more
    // with the cookie's value as "confirm", and the second response replaces the first.
    for (const auto& [name, value] : response.cookies()) {
      if (name.rfind("download_warning", 0) == 0) {
        token = value;
        break;
      }
    }
    if (!token.empty()) {
      request.query.emplace_back("confirm", token);
      response = session.send(request);
    }
    // Checked after the possible second request, so the status judged belongs to the response
    // whose body is used.
    response.raise_for_status();
    // A successful status is not enough, since Drive may answer with a page. Sign-in pages become
    // PermissionError, which later reads as refused access; other pages are a plain failure.
    if (response.media_type() == "text/html") {
      const std::string probe = lowered_utf8_prefix(response.body);
      const bool sign_in = std::any_of(GDRIVE_SIGN_IN_MARKERS.begin(), GDRIVE_SIGN_IN_MARKERS.end(),
                                       [&probe](std::string_view m) { return probe.find(m) != std::string::npos; });
      if (sign_in) {
        gdrive_logger()->debug("Google Drive direct download response indicates sign-in required.");
        if (!raise_errors) return std::nullopt;
        throw orva_core::PermissionError("Google Drive direct download requires sign-in.");
      }
      // A warning or quota page is Drive talking, not the file: never hand it on as the media.
      throw std::runtime_error("Google Drive direct download returned an HTML page instead of the file.");
    }
    // The body is a member, which a return would copy without the explicit move.
    return std::move(response.body);
  } catch (...) {
    const auto error = std::current_exception();
    if (orva_core::is_cancellation(error)) throw;
    gdrive_logger()->debug("Failed direct download from Google Drive (%s).", orva_core::type_name(error));
    if (raise_errors) throw;
    return std::nullopt;
  }
}

std::optional<MediaBytes> _download_gdrive_api(const std::string& file_id, bool raise_errors) {
  const auto path = credentials_path();
  // Tested outside the try below, so this error is logged here once and not again by the handler.
  if (!path || !entry_exists(*path)) {
    gdrive_logger()->debug("No GCP credentials found for Google Drive API download");
    if (raise_errors) throw std::runtime_error("Google Drive API fallback has no configured GCP credentials file.");
    return std::nullopt;
  }
  try {
    auto credentials =
        orva_clients::ServiceAccountCredentials::from_file(*path, {std::string(orva_clients::DRIVE_READONLY_SCOPE)});
    const orva_clients::DriveClient drive(std::move(credentials));
    return drive.download_media(file_id);
  } catch (...) {
    const auto error = std::current_exception();
    if (orva_core::is_cancellation(error)) throw;
    gdrive_logger()->debug("Failed to download from Google Drive using API (%s).", orva_core::type_name(error));
    if (raise_errors) throw;
    return std::nullopt;
  }
}

// Accepts a null error. Status 0 stands for none, whether no type matched or the exception itself
// carried 0.
std::optional<int> _google_status_code(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  long status = 0;
  try {
    std::rethrow_exception(error);
  } catch (const orva_clients::GoogleApiError& e) {
    status = e.status();
  } catch (const orva_clients::HttpStatusError& e) {
    status = e.status_code();
  } catch (...) {
  }
  if (status == 0) return std::nullopt;
  return static_cast<int>(status);
}

std::optional<MediaBytes> get_file_from_gdrive(std::string_view gdrive_source) {
  const auto file_id = _extract_gdrive_file_id(gdrive_source);
  if (!file_id) return std::nullopt;
  const std::string component = "Google Drive file " + *file_id;

  std::exception_ptr direct_error;
  try {
    auto bytes = _download_gdrive_direct(*file_id, true);
    // An empty body is not accepted as the file. It leaves direct_error null and control goes on
    // to the API.
    if (bytes && !bytes->empty()) return bytes;
  } catch (...) {
    direct_error = std::current_exception();
    if (orva_core::is_cancellation(direct_error)) throw;
  }

  std::exception_ptr api_error;
  try {
    // Unlike the direct attempt, empty bytes are returned here as the result.
    return _download_gdrive_api(*file_id, true);
  } catch (...) {
    api_error = std::current_exception();
  }
  // A BaseError goes to the caller as it is, without being wrapped again.
  if (orva_core::is_cancellation(api_error) || is_base_error(api_error)) std::rethrow_exception(api_error);
  // A key file the API cannot use is what to mend, whatever the direct link answered: said as it is.
  if (!direct_error || is_credential_problem(api_error)) {
    raise_source_read_error(gdrive_source, api_error, "google_drive_url", component, _google_status_code(api_error));
  }
  // The API's status comes first and the direct one fills in. With no key file the API error has
  // no status, so a 404 from the direct download still ends as a not-found error.
  auto status = _google_status_code(api_error);
  if (!status) status = _google_status_code(direct_error);
  raise_source_read_error(gdrive_source, combined_failure(direct_error, api_error, status), "google_drive_url",
                          component, status);
}

}  // namespace orva_multimodal::utils
