/*
 * Turns HTTP failures into typed errors and into wording that can be shown to a user. An exception
 * is first reduced to an HttpFailure, a kind plus a detail text, which then renders itself as a
 * clause or a full sentence about a subject named by the caller. Errors wrapped inside others are
 * found by walking their chain of causes.
 */
#include "orva_clients/errors.hpp"

#include <cctype>

#include "orva_core/text_format.hpp"

namespace orva_clients {

HttpTransportError::HttpTransportError(const std::string& message, int curl_code, HttpTransportKind kind,
                                       std::string detail)
    : ConcreteError(message), curl_code_(curl_code), kind_(kind), detail_(std::move(detail)) {}

HttpTimeoutError::HttpTimeoutError(const std::string& message, HttpTimeoutKind kind, std::chrono::milliseconds limit,
                                   std::size_t min_bytes_per_second)
    : ConcreteError(message), kind_(kind), limit_(limit), min_bytes_per_second_(min_bytes_per_second) {}

// The byte rate matters only to the two floor kinds. The total limit leaves the switch and shares
// the last return, so a value outside the enumeration still gets a usable text.
std::string describe_timeout(HttpTimeoutKind kind, std::chrono::milliseconds limit, std::size_t min_bytes_per_second) {
  const std::string seconds = orva_core::format_g(std::chrono::duration<double>(limit).count()) + " s";
  switch (kind) {
    case HttpTimeoutKind::connect:
      return "no connection within " + seconds;
    case HttpTimeoutKind::progress_floor:
      return "its answer stayed below " + std::to_string(min_bytes_per_second) + " bytes a second for " + seconds;
    case HttpTimeoutKind::upload_floor:
      return "its upload stayed below " + std::to_string(min_bytes_per_second) + " bytes a second for " + seconds;
    case HttpTimeoutKind::total:
      break;
  }
  return "no complete answer within " + seconds;
}

namespace {

// What befell `subject`, as the start of a clause: "the model provider could not be reached".
std::string failure_head(HttpFailure::Kind kind, std::string_view subject) {
  const std::string who(subject);
  switch (kind) {
    case HttpFailure::Kind::not_reached:
      return who + " could not be reached";
    case HttpFailure::Kind::cut_off:
      return "the answer from " + who + " was cut off";
    case HttpFailure::Kind::too_slow:
      return who + " was too slow";
    case HttpFailure::Kind::out_of_time:
      break;
  }
  return who + " did not answer in time";
}

}  // namespace

// Has neither a capital nor a full stop, so it can stand inside a longer message: "the store was
// too slow (...)".
std::string HttpFailure::clause(std::string_view subject) const {
  return failure_head(kind, subject) + " (" + detail + ")";
}

std::string HttpFailure::sentence(std::string_view subject) const {
  std::string text = failure_head(kind, subject) + ": " + detail + ".";
  // The head is never empty, so there is a first character to raise. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
  return text;
}

std::string failure_clause(const std::optional<HttpFailure>& failure, HttpFailure::Kind usual_kind,
                           std::string_view usual, std::string_view subject) {
  // The caller's own wording is used both when no HTTP failure is known and when it is of the
  // expected kind; only a different kind is spelled out.
  if (!failure || failure->kind == usual_kind) return std::string(usual);
  return failure->clause(subject);
}

// Sorts a single error without looking at its causes. Both rate floors count as too slow, a
// connect limit as not reached, and the overall limit as out of time. An error of neither HTTP
// type gives nullopt.
std::optional<HttpFailure> http_failure_of(const std::exception& error) {
  using Kind = HttpFailure::Kind;
  if (const auto* timeout = dynamic_cast<const HttpTimeoutError*>(&error)) {
    switch (timeout->kind()) {
      case HttpTimeoutKind::connect:
        return HttpFailure{Kind::not_reached, describe_timeout(*timeout)};
      case HttpTimeoutKind::progress_floor:
      case HttpTimeoutKind::upload_floor:
        return HttpFailure{Kind::too_slow, describe_timeout(*timeout)};
      case HttpTimeoutKind::total:
        break;
    }
    return HttpFailure{Kind::out_of_time, describe_timeout(*timeout)};
  }
  if (const auto* transport = dynamic_cast<const HttpTransportError*>(&error)) {
    std::string detail = transport->detail();
    // Keeps the brackets of a clause from standing empty.
    if (detail.empty()) detail = "the transfer failed";
    // Transport kinds other than a cut-off are all reported as not reached.
    return HttpFailure{transport->kind() == HttpTransportKind::cut_off ? Kind::cut_off : Kind::not_reached,
                       std::move(detail)};
  }
  return std::nullopt;
}

std::optional<HttpFailure> http_failure_of(const std::exception_ptr& error) {
  // A cause chain is short; the bound keeps a cycle (an error made its own cause) from running forever.
  std::exception_ptr current = error;
  // Goes from the outermost error inwards and stops at the first one that maps to a failure, so an
  // outer HTTP error wins over its own cause.
  for (int depth = 0; current && depth < 16; ++depth) {
    std::exception_ptr next;
    try {
      // Rethrowing is the portable way to look at the object behind an exception_ptr.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      if (auto failure = http_failure_of(e)) return failure;
      // An explicit cause takes precedence; the standard nested exception is followed only when
      // there is none.
      if (const auto* base = dynamic_cast<const orva_core::BaseError*>(&e)) next = base->cause();
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); !next && nested != nullptr) {
        next = nested->nested_ptr();
      }
    } catch (...) {
    }
    // An exception that is not a std::exception has no cause to follow, so next is still null and
    // the loop ends.
    current = next;
  }
  return std::nullopt;
}

HttpResponseTooLargeError::HttpResponseTooLargeError(const std::string& message, std::size_t limit)
    : ConcreteError(message), limit_(limit) {}

HttpStatusError::HttpStatusError(long status)
    : ConcreteError("HTTP request returned status " + std::to_string(status) + "."), status_(status) {}

HttpInvalidJsonError::HttpInvalidJsonError(long status)
    : ConcreteError("The HTTP response body is not valid JSON (status " + std::to_string(status) + ")."),
      status_(status) {}

}  // namespace orva_clients
