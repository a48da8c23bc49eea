/*
 * Turns a failed read of a media source into one of the media source exceptions, with the original
 * exception attached as its cause. raise_source_read_error first builds a short component label
 * and the debug info, then looks for the most telling reason: a path that is no regular file, a
 * credential problem, a time-out, a missing source, refused access, and last a general read error.
 * The reason comes from the exception's type and codes as well as the HTTP status, when there is
 * one. is_credential_problem offers the credential test alone, so that a caller can choose which
 * of several errors to raise.
 */
#include "orva_multimodal/utils/_source_errors.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

#include "orva_clients/errors.hpp"
#include "orva_clients/google.hpp"
#include "orva_clients/s3.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/source.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::utils {

namespace {

namespace ex = orva_multimodal::exceptions;

// Counted in bytes. The sanitized identifier is pure ASCII, so this cut cannot split a character.
constexpr std::size_t kMaxIdentifierLength = 50;
constexpr std::size_t kMaxComponentLength = 80;

// Keeps ASCII letters, digits, "_", ".", " " and "-"; every other character (code point) becomes "_".
// An ill-formed byte counts as one character, never swallowing the characters after it.
std::string sanitize_identifier(std::string_view raw) {
  // Made valid first, because the loop below trusts each lead byte to tell the length of its
  // sequence.
  const std::string text = orva_core::utf8::to_valid(std::string(raw));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of bytes to step over, so "é" (C3 A9) has width 2 and yields
    // one "_", not two.
    std::size_t width = 1;
    if (c >= 0xF0) {
      width = 4;
    } else if (c >= 0xE0) {
      width = 3;
    } else if (c >= 0xC0) {
      width = 2;
    }
    const bool keep = c < 0x80 && (std::isalnum(c) || c == '_' || c == '.' || c == ' ' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    i += width;
  }
  // Trims blanks, dots and underscores at both ends, so "__a b.mp4_" gives "a b.mp4" and a text of
  // nothing else gives an empty identifier. The length cut comes after the trim and may leave a
  // blank at the end, which raise_source_read_error strips from the label.
  const auto first = out.find_first_not_of(" ._");
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(" ._") - first + 1);
  return out.substr(0, kMaxIdentifierLength);
}

// Picks the part of the source worth showing. Bucket "media" with key "a/clip.mp4" gives "media
// clip.mp4"; an HTTP URL gives its last path segment without the host; other kinds give nothing,
// and the label is then the component alone.
std::string identifier_of(std::string_view source, std::string_view input_kind) {
  const auto parts = split_url(source);
  if (!parts) return {};
  if (input_kind == "s3_uri") {
    std::string id = parts->host;
    const std::string segment = parts->final_path_segment();
    if (!segment.empty()) id += (id.empty() ? "" : " ") + segment;
    return id;
  }
  if (input_kind == "http_url") return parts->final_path_segment();
  return {};
}

// What to set when the Google key file is the problem: the variable that named it.
std::string google_key_step() {
  const char* variable = orva_core::env_value("GCP_CREDENTIALS") ? "GCP_CREDENTIALS" : "GOOGLE_APPLICATION_CREDENTIALS";
  return std::string("Point ") + variable +
         " at a Google service-account key file, or unset it to read shared "
         "files by their link alone, then try again.";
}

// Several flags may be set for one error; the order of the checks in raise_source_read_error
// decides which one counts.
struct Facts {
  bool timeout = false;
  bool not_found = false;
  bool access_refused = false;
  std::string provider_code;
};

// What a local path names when it is no regular file ("a directory", ...), or none. No retry, credential or
// connection reads such a path, so the message says what it is instead.
std::optional<std::string_view> not_a_file(std::string_view path) {
  // A NUL inside the path would end the C string early and make stat look at another path. A
  // failed stat also gives nullopt, so a missing file goes on to the not-found check.
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return orva_core::non_regular_kind(st.st_mode);
}

// The error is rethrown twice because one exception may be both a system_error and a
// ServiceResponseError, and a single try enters only the first handler that matches.
Facts examine(const std::exception_ptr& error) {
  Facts f;
  if (!error) return f;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // The type test accepts a TimeoutError whatever code it carries.
    f.timeout = dynamic_cast<const orva_core::TimeoutError*>(&e) != nullptr || e.code() == std::errc::timed_out;
    f.not_found = e.code() == std::errc::no_such_file_or_directory;
    f.access_refused = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
  } catch (...) {
  }
  try {
    std::rethrow_exception(error);
  } catch (const orva_clients::ServiceResponseError& e) {
    const auto& response = e.response();
    // Each level is checked before it is read. An exception thrown inside this handler would not
    // be caught by the catch (...) beside it and would replace the error being examined.
    if (response.is_object() && response.contains("Error") && response["Error"].is_object() &&
        response["Error"].contains("Code") && response["Error"]["Code"].is_string()) {
      f.provider_code = response["Error"]["Code"].get<std::string>();
    }
  } catch (...) {
  }
  std::string name = orva_core::type_name(error);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Catches time-outs of types that are not system errors, by their type name in lower case.
  if (name.find("timeout") != std::string::npos) f.timeout = true;
  if (f.provider_code == "RequestTimeoutException" || f.provider_code == "RequestTimeout") f.timeout = true;
  if (f.provider_code == "ExpiredToken" || f.provider_code == "InvalidToken") f.access_refused = true;
  return f;
}

// The text of a credential problem and what to set, when `error` is one (is_credential_problem).
std::optional<std::pair<std::string, std::string>> credential_problem(const std::exception_ptr& error) {
  // Each match pairs the exception's own text with the step that mends it; raise_source_read_error
  // joins the two into its message.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const orva_clients::GoogleKeyFileError& e) {
    return std::pair{std::string(e.what()), google_key_step()};
  } catch (const orva_clients::GoogleKeyContentError& e) {
    return std::pair{std::string(e.what()), google_key_step()};
  } catch (const orva_clients::CredentialRetrievalError& e) {
    return std::pair{std::string(e.what()),
                     std::string("Check the AWS credential settings (the variables and files the AWS tools read), "
                                 "then try again.")};
  } catch (...) {
  }
  return std::nullopt;
}

// Being noreturn, it lets the caller list its cases as plain ifs, each of which ends the function.
template <class Error>
[[noreturn]] void raise_with(std::string label, orva_core::Json debug_info, const std::exception_ptr& cause) {
  orva_core::raise_from(
      Error(ex::SourceErrorOptions{.source_path = std::move(label), .debug_info = std::move(debug_info)}), cause);
}

}  // namespace

bool is_credential_problem(const std::exception_ptr& error) {
  return credential_problem(error).has_value();
}

void raise_source_read_error(std::string_view source, const std::exception_ptr& error, std::string_view input_kind,
                             std::string_view component, std::optional<int> status_code) {
  const std::string identifier = sanitize_identifier(identifier_of(source, input_kind));
  std::string label(component);
  if (!identifier.empty()) {
    // Both the cut and the identifier may leave trailing blanks, so they are removed after
    // joining.
    label = (std::string(component) + " " + identifier).substr(0, kMaxComponentLength);
    while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.pop_back();
  }
  // An identifier taken from the source (a key's last segment) that holds a secret is left out.
  if (redact_text(label) != label) label = std::string(component);
  const Facts facts = examine(error);
  // The provider's code takes the identifier's place: component "S3" with code "NoSuchKey" gives
  // "S3 NoSuchKey".
  if (!facts.provider_code.empty()) label = std::string(component) + " " + facts.provider_code;

  orva_core::Json context = {{"operation", "resolve_media_input"},
                             {"stage", "source_read"},
                             {"modality", "unknown"},
                             {"source_kind", "string"},
                             {"input_kind", std::string(input_kind)},
                             {"component", label}};
  if (status_code) context["status_code"] = *status_code;
  orva_core::Json debug_info = error ? ex::exception_debug_info(error, context) : context;
  std::string source_path = describe_source(source);
  // Only local paths are looked up on disk. This goes first because a directory needs a different
  // path, not a retry or new credentials.
  if (const auto kind = input_kind == "path" ? not_a_file(source) : std::nullopt) {
    orva_core::raise_from(
        ex::MediaSourceReadError::_from_message("We could not read " + source_path + ": it is " + std::string(*kind) +
                                                    ", not a regular file. Provide the path of a media file.",
                                                std::move(debug_info)),
        error);
  }

  // Ahead of the flags and the status, so that a 401 caused by a bad key file still names the
  // setting to change.
  if (auto problem = credential_problem(error)) {
    orva_core::raise_from(
        ex::MediaSourceReadError::_from_message(
            "We could not read " + source_path + ". " + problem->first + " " + problem->second, std::move(debug_info)),
        error);
  }

  // A time-out outranks the status codes below. The moves here and in the later branches do not
  // clash, since a taken branch throws.
  if (facts.timeout) raise_with<ex::MediaSourceReadTimeoutError>(std::move(source_path), std::move(debug_info), error);
  // An empty status_code compares unequal to any number, so without a status the flag alone
  // decides.
  if (facts.not_found || status_code == 404) {
    raise_with<ex::MediaSourceNotFoundError>(std::move(source_path), std::move(debug_info), error);
  }
  if (facts.access_refused || status_code == 401 || status_code == 403) {
    raise_with<ex::MediaSourceAccessDeniedError>(std::move(source_path), std::move(debug_info), error);
  }
  raise_with<ex::MediaSourceReadError>(std::move(source_path), std::move(debug_info), error);
}

}  // namespace orva_multimodal::utils
