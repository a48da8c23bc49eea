// orva_core/record.hpp: the one way to read a record (or any typed options) from orva_core::Json.
//   RetryConfig RetryConfig::model_validate(const Json& data) {
//     RecordReader r("RetryConfig", data, {.forbid_extra = true});
//     RetryConfig c;
//     c.timeout = r.get("timeout", c.timeout);          // a default when absent; null -> nullopt
//     c.max_retries = r.get("max_retries", c.max_retries);
//     if (c.max_retries < 0) r.add("max_retries", greater_than_equal(0), data["max_retries"]);
//     r.finish();                                         // throws ValidationError with every issue
//     return c;
//   }
// Issues carry `loc` (field names and list indexes, nested records prefixed with their field),
// `type`, `msg`, `ctx` and `input` in the shape a validation error is read elsewhere. Typed reading:
// bool, integers (a float only when whole; numeric text), double (numbers and numeric text), std::string,
// Json (anything), std::optional<T> (null -> nullopt), std::vector<T>, and records with a static
// model_validate (nested). Other types join by specialising orva_core::FieldType<T>.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/validation.hpp"

namespace orva_core {

// One problem found while reading a value; `loc` is relative to the value.
struct FieldIssue {
  std::string type;
  std::string msg;
  Json ctx = nullptr;
};

// The issues of a check, relative to the field.
using FieldIssues = std::vector<ValidationIssue>;

// Reads a T from JSON: `read(value, issues)` returns the value, or adds issues (with locations relative
// to `value`) and returns a placeholder. Specialise for types of your own.
template <class T, class Enable = void>
struct FieldType;

namespace detail {
void add_issue(FieldIssues& issues, std::string type, std::string msg, const Json& input, Json ctx = nullptr);
// Moves `from`'s issues into `to`, each location prefixed with `prefix`.
void prefix_issues(FieldIssues& to, FieldIssues from, const Json& prefix);
std::optional<std::int64_t> read_integer(const Json& value, FieldIssues& issues);
std::optional<double> read_number(const Json& value, FieldIssues& issues);
}  // namespace detail

template <>
struct FieldType<bool> {
  static bool read(const Json& value, FieldIssues& issues);
};

template <class T>
struct FieldType<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const Json& value, FieldIssues& issues) {
    const auto n = detail::read_integer(value, issues);
    if (!n) return T{};
    using L = std::numeric_limits<T>;
    if constexpr (std::is_unsigned_v<T>) {
      if (*n < 0) {
        detail::add_issue(issues, "greater_than_equal", "Input should be greater than or equal to 0", value,
                          Json{{"ge", 0}});
        return T{};
      }
    }
    if (static_cast<long double>(*n) > static_cast<long double>(L::max()) ||
        static_cast<long double>(*n) < static_cast<long double>(L::min())) {
      detail::add_issue(issues, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
                        value);
      return T{};
    }
    return static_cast<T>(*n);
  }
};

template <class T>
struct FieldType<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T read(const Json& value, FieldIssues& issues) {
    return static_cast<T>(detail::read_number(value, issues).value_or(0.0));
  }
};

template <>
struct FieldType<std::string> {
  static std::string read(const Json& value, FieldIssues& issues);
};

template <>
struct FieldType<Json> {
  static Json read(const Json& value, FieldIssues&) { return value; }
};

template <class T>
struct FieldType<std::optional<T>> {
  static std::optional<T> read(const Json& value, FieldIssues& issues) {
    if (value.is_null()) return std::nullopt;
    const std::size_t before = issues.size();
    T out = FieldType<T>::read(value, issues);
    if (issues.size() != before) return std::nullopt;
    return out;
  }
};

template <class T>
struct FieldType<std::vector<T>> {
  static std::vector<T> read(const Json& value, FieldIssues& issues) {
    std::vector<T> out;
    if (!value.is_array()) {
      detail::add_issue(issues, "list_type", "Input should be a valid list", value);
      return out;
    }
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      FieldIssues inner;
      out.push_back(FieldType<T>::read(value[i], inner));
      detail::prefix_issues(issues, std::move(inner), Json::array({i}));
    }
    return out;
  }
};

// Records: anything with `static T model_validate(const Json&)`; their issues are nested.
template <class T>
struct FieldType<T, std::enable_if_t<std::is_same_v<decltype(T::model_validate(std::declval<const Json&>())), T>>> {
  static T read(const Json& value, FieldIssues& issues) {
    try {
      return T::model_validate(value);
    } catch (const ValidationError& e) {
      detail::prefix_issues(issues, e.errors(), Json::array());
      return T{};
    }
  }
};

// The usual constraint issues, for RecordReader::add.
[[nodiscard]] FieldIssue greater_than(double bound);
[[nodiscard]] FieldIssue greater_than_equal(double bound);
// NaN or an infinity where a finite number is meant: type "finite_number".
[[nodiscard]] FieldIssue finite_number();
// A validator of the record rejected the value: type "value_error", msg "Value error, <message>",
// ctx {"error": message}. The message is read by users: it must not echo the input.
[[nodiscard]] FieldIssue value_error(std::string message);

struct RecordOptions {
  // Fields the record does not read are issues of type "extra_forbidden".
  bool forbid_extra = false;
  // The location every issue starts with (the record's place inside an outer record; none: the top).
  Json loc;
};

// Reads one record from a mapping field by field and collects every issue; finish() throws them as one
// ValidationError titled with the record's name. Not thread-safe; one reader per call.
class RecordReader {
 public:
  // `data` must outlive the reader (a temporary is refused).
  RecordReader(std::string title, const Json& data, RecordOptions options = {});
  RecordReader(std::string title, Json&& data, RecordOptions options = {}) = delete;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // True when the input is a mapping (otherwise one "model_type" issue is recorded and every read
  // gives defaults).
  [[nodiscard]] bool is_mapping() const noexcept { return data_.is_object(); }
  // The raw value of `name`, or null when absent (marks the field as read).
  [[nodiscard]] const Json* field(std::string_view name);

  // A field that must be present.
  template <class T>
  T required(std::string_view name) {
    const Json* v = field(name);
    if (v == nullptr) {
      if (is_mapping()) add(name, {"missing", "Field required"}, nullptr);
      return T{};
    }
    return read<T>(name, *v);
  }
  // A field with a default: `fallback` when absent.
  template <class T>
  T get(std::string_view name, T fallback) {
    const Json* v = field(name);
    if (v == nullptr) return fallback;
    return read<T>(name, *v);
  }

  // Adds an issue for `name` (empty: the record itself).
  void add(std::string_view name, FieldIssue issue, const Json& input);
  [[nodiscard]] bool ok() const noexcept { return issues_.empty(); }
  // Throws the collected issues (and, with forbid_extra, one per unread field) as a ValidationError.
  void finish();

 private:
  template <class T>
  T read(std::string_view name, const Json& value) {
    FieldIssues inner;
    T out = FieldType<T>::read(value, inner);
    if (!inner.empty()) merge(name, std::move(inner));
    return out;
  }
  void merge(std::string_view name, FieldIssues inner);

  std::string title_;
  const Json& data_;
  RecordOptions options_;
  std::vector<std::string> read_;  // kept only when extra fields are forbidden
  std::vector<ValidationIssue> issues_;
};

}  // namespace orva_core
