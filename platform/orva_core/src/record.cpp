/*
 * Reads JSON values into C++ types and gathers every problem instead of stopping at the first. The
 * value readers append to a FieldIssues list and return a placeholder or nothing on failure.
 * RecordReader looks up fields, puts issues under the record's own location and throws them
 * together from finish(). Until finish() runs, a bad record looks like any other, so it has to be
 * the last step of a read.
 */
#include "orva_core/record.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "orva_core/dump_json.hpp"

namespace orva_core {

namespace detail {

// Leaves `loc` alone, since the value readers do not know which field they read; prefix_issues
// puts the path in front later.
void add_issue(FieldIssues& issues, std::string type, std::string msg, const Json& input, Json ctx) {
  ValidationIssue issue;
  issue.type = std::move(type);
  issue.msg = std::move(msg);
  issue.input = input;
  issue.ctx = std::move(ctx);
  issues.push_back(std::move(issue));
}

// Puts the outer path before each issue's own: prefix ["a"] and location ["b", 0] give ["a", "b",
// 0].
void prefix_issues(FieldIssues& to, FieldIssues from, const Json& prefix) {
  for (auto& issue : from) {
    Json loc = prefix;
    for (const auto& part : issue.loc) loc.push_back(part);
    issue.loc = std::move(loc);
    to.push_back(std::move(issue));
  }
}

namespace {

// Numeric text as a number: optional blanks around an optional sign, digits, fraction, exponent.
std::optional<double> parse_number(const std::string& text) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(begin, &end);
  // strtod leaves `end` at the start when it finds no number at all.
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // Anything but blanks after the number refuses the whole text, so "12px" is not read as 12.
  if (*end != '\0') return std::nullopt;
  // strtod also reads hexadecimal numbers and "nan"/"inf" spelt out; text numbers are decimal.
  for (const char* p = begin; p != end; ++p) {
    if (*p == 'x' || *p == 'X') return std::nullopt;
  }
  return d;
}

}  // namespace

// Accepts integers, booleans as 1 or 0, floats without a fraction, and decimal text. Each failure
// adds one issue and returns nothing.
std::optional<std::int64_t> read_integer(const Json& value, FieldIssues& issues) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      add_issue(issues, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", value);
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  auto from_double = [&](double d) -> std::optional<std::int64_t> {
    if (!std::isfinite(d)) {
      auto issue = finite_number();
      add_issue(issues, std::move(issue.type), std::move(issue.msg), value, std::move(issue.ctx));
      return std::nullopt;
    }
    // 3.0 is accepted as 3, while 3.5 is reported. The finite check has to come first, because an
    // infinity equals its own truncation and would pass here.
    if (d != std::trunc(d)) {
      add_issue(issues, "int_from_float", "Input should be a valid integer, got a number with a fractional part",
                value);
      return std::nullopt;
    }
    // The upper bound is 2^63, which a double holds exactly while the largest int64 does not,
    // hence >= above and < below: -2^63 itself still fits. A cast outside this range would be
    // undefined.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      add_issue(issues, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", value);
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  };
  if (value.is_number_float()) return from_double(value.get<double>());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    const std::size_t last = text.find_last_not_of(" \t\n\r");
    const std::string digits = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // At most one sign, then digits only. A lone "-" passes all_of on an empty range, which is why
    // a digit is also required. " 42 " reads as 42 after trimming, but "4.0" as text is refused.
    const bool plain = !digits.empty() &&
                       std::all_of(digits.begin() + ((digits[0] == '-' || digits[0] == '+') ? 1 : 0), digits.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       digits.find_first_of("0123456789") != std::string::npos;
    if (plain) {
      // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE
      // would reject a good number.
      errno = 0;
      char* end = nullptr;
      const long long n = std::strtoll(digits.c_str(), &end, 10);
      if (errno == ERANGE) {
        add_issue(issues, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
                  value);
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n);
    }
    add_issue(issues, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", value);
    return std::nullopt;
  }
  add_issue(issues, "int_type", "Input should be a valid integer", value);
  return std::nullopt;
}

std::optional<double> read_number(const Json& value, FieldIssues& issues) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto d = parse_number(value.get_ref<const std::string&>())) return d;
    add_issue(issues, "float_parsing", "Input should be a valid number, unable to parse string as a number", value);
    return std::nullopt;
  }
  add_issue(issues, "float_type", "Input should be a valid number", value);
  return std::nullopt;
}

}  // namespace detail

// Returns false on failure too, so a caller must look at `issues` to tell a bad value from a real
// false.
bool FieldType<bool>::read(const Json& value, FieldIssues& issues) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<std::int64_t>();
    // Any other number, such as 2, falls through to the bool_type issue at the end, while unknown
    // text such as "maybe" gets bool_parsing.
    if (n == 0 || n == 1) return n == 1;
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == 0.0 || d == 1.0) return d == 1.0;
  } else if (value.is_string()) {
    std::string t = value.get<std::string>();
    // Ignores case but keeps blanks: "YES" is true, and " yes" is reported.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
      if (t == yes) return true;
    }
    for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
      if (t == no) return false;
    }
    detail::add_issue(issues, "bool_parsing", "Input should be a valid boolean, unable to interpret input", value);
    return false;
  }
  detail::add_issue(issues, "bool_type", "Input should be a valid boolean", value);
  return false;
}

// Converts nothing: the number 5 adds an issue and yields an empty string as a placeholder.
std::string FieldType<std::string>::read(const Json& value, FieldIssues& issues) {
  if (value.is_string()) return value.get<std::string>();
  detail::add_issue(issues, "string_type", "Input should be a valid string", value);
  return {};
}

namespace {

// Whole bounds are shown without a fraction, 5.0 as 5. The size limit keeps the cast within long
// long and sends infinities to dump_json.
std::string bound_text(double bound) {
  if (bound == std::trunc(bound) && std::fabs(bound) < 1e15) return std::to_string(static_cast<long long>(bound));
  return dump_json(Json(bound));
}

// Uses the same test as bound_text, so the message and the context show a bound in the same form.
Json bound_json(double bound) {
  if (bound == std::trunc(bound) && std::fabs(bound) < 1e15) return static_cast<long long>(bound);
  return bound;
}

}  // namespace

// Like the builders below, it carries no field name or input; RecordReader::add supplies both.
FieldIssue greater_than(double bound) {
  return {"greater_than", "Input should be greater than " + bound_text(bound), Json{{"gt", bound_json(bound)}}};
}

FieldIssue greater_than_equal(double bound) {
  return {"greater_than_equal", "Input should be greater than or equal to " + bound_text(bound),
          Json{{"ge", bound_json(bound)}}};
}

FieldIssue finite_number() {
  return {"finite_number", "Input should be a finite number"};
}

FieldIssue value_error(std::string message) {
  Json ctx = Json{{"error", message}};
  return {"value_error", "Value error, " + message, std::move(ctx)};
}

// Data that is not an object is recorded as an issue, not thrown. field() then finds nothing, and
// finish() throws.
RecordReader::RecordReader(std::string title, const Json& data, RecordOptions options)
    : title_(std::move(title)), data_(data), options_(std::move(options)) {
  if (!data_.is_object()) {
    add({}, {"model_type", "Input should be a valid dictionary or instance of " + title_}, data_);
  }
}

const Json* RecordReader::field(std::string_view name) {
  if (!data_.is_object()) return nullptr;
  // Noted before the lookup, so absent fields count as known too. With forbid_extra each known
  // field must be asked for here, or finish() reports it as extra when the data has it.
  if (options_.forbid_extra) read_.emplace_back(name);
  const auto it = data_.find(name);
  return it == data_.end() ? nullptr : &*it;
}

// An empty name keeps the issue at the record's own location. With location ["items", 2] the name
// "id" gives ["items", 2, "id"].
void RecordReader::add(std::string_view name, FieldIssue issue, const Json& input) {
  ValidationIssue out;
  out.loc = options_.loc.is_null() ? Json::array() : options_.loc;
  if (!name.empty()) out.loc.push_back(std::string(name));
  out.type = std::move(issue.type);
  out.msg = std::move(issue.msg);
  out.ctx = std::move(issue.ctx);
  out.input = input;
  issues_.push_back(std::move(out));
}

void RecordReader::merge(std::string_view name, FieldIssues inner) {
  // A null location turns into an array on the first push_back, so a top-level record needs no
  // special case.
  Json prefix = options_.loc;
  prefix.push_back(std::string(name));
  detail::prefix_issues(issues_, std::move(inner), prefix);
}

// Extra keys are added to the issues already gathered, so one error reports both. The issues are
// moved into the exception, which leaves the reader of no further use after a throw.
void RecordReader::finish() {
  if (options_.forbid_extra && data_.is_object()) {
    for (auto it = data_.begin(); it != data_.end(); ++it) {
      if (std::find(read_.begin(), read_.end(), it.key()) == read_.end()) {
        add(it.key(), {"extra_forbidden", "Extra inputs are not permitted"}, it.value());
      }
    }
  }
  if (!issues_.empty()) throw ValidationError(title_, std::move(issues_));
}

}  // namespace orva_core
