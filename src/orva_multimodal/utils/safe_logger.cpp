/*
 * Wraps a logger so that a message is redacted before it is handed on. A call runs from log
 * through _log and _redact_log_inputs to write, which passes plain text to the wrapped logger.
 * Arguments are masked by key first, then placed into the template by a printf-style formatter
 * that throws FormatError on a mismatch, and the resulting text is redacted as a whole. The set of
 * safe keys is shared between threads, guarded by a mutex and replaced as a whole when keys are
 * added, while levels are read from the wrapped logger.
 */
#include "orva_multimodal/utils/safe_logger.hpp"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils {

namespace {

using orva_core::Json;

// The values do not fit the template; the caller logs the template as written.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the result is right for
// valid UTF-8. The two bytes C3 A9 count as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `count` code points of `s`.
std::string_view prefix_code_points(std::string_view s, std::size_t count) {
  // The cut falls just before the lead byte of code point count + 1, so a sequence is never split:
  // for "aéb" and a count of 2 the loop stops at byte 3 and returns "aé". A shorter text comes
  // back whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Width is measured in code points, not bytes. It must not be negative, because the cast to size_t
// would turn it into a huge fill; read_number guarantees that. A body longer than the width is
// kept in full.
void pad_into(std::string& out, std::string_view body, std::optional<int> width, bool left) {
  const std::size_t len = code_points(body);
  const std::size_t fill = width && static_cast<std::size_t>(*width) > len ? *width - len : 0;
  if (!left) out.append(fill, ' ');
  out.append(body);
  if (left) out.append(fill, ' ');
}

// One parsed placeholder. An absent width or precision differs from zero: "%.0s" yields no text,
// while "%s" yields all of it.
struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  std::optional<int> width, precision;
  char type = 's';
};

// The integer value of a number for %d, %x and the like; `truncate` allows floating-point values.
struct Integer {
  // Sign and magnitude are held apart so that the full ranges of int64 and uint64 both fit.
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Throws FormatError for a value that is not a number, and for a floating-point one unless
// `truncate` is set. The unsigned test comes before the general integer test so that values above
// the int64 maximum are not read as signed.
Integer integer_of(const Json& v, char type, bool truncate) {
  if (v.is_boolean()) return {false, v.get<bool>() ? 1u : 0u};
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Subtracting in unsigned arithmetic keeps the smallest int64 defined: its magnitude becomes
    // 2^63, where negating the signed value would overflow.
    return {i < 0,
            i < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i)};
  }
  if (v.is_number_float() && truncate) {
    const double d = std::trunc(v.get<double>());
    // The bound is 2^64. Casting a value that large, an infinity or a NaN to uint64 would be
    // undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) >= 18446744073709551616.0) {
      throw FormatError("cannot convert float to integer");
    }
    // The sign is taken after truncation, so -0.5 becomes plain 0 without a minus.
    return {d < 0, static_cast<std::uint64_t>(std::fabs(d))};
  }
  throw FormatError(std::string("%") + type + " format: a number is required");
}

void format_integer(std::string& out, const Json& v, const Conversion& c) {
  // Floating-point values are accepted for the decimal types and truncated; with o, x and X they
  // throw.
  const Integer n = integer_of(v, c.type, c.type == 'd' || c.type == 'i' || c.type == 'u');
  const int base = c.type == 'o' ? 8 : (c.type == 'x' || c.type == 'X') ? 16 : 10;
  char buffer[72];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n.magnitude, base);
  std::string digits(buffer, end);
  if (c.type == 'X') {
    for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // Precision is a minimum digit count and leaves the sign out: 5 under "%.3d" gives 005.
  if (c.precision && digits.size() < static_cast<std::size_t>(*c.precision)) {
    digits.insert(0, *c.precision - digits.size(), '0');
  }
  std::string prefix = n.negative ? "-" : c.plus ? "+" : c.space ? " " : "";
  if (c.alt && base == 16) prefix += c.type == 'X' ? "0X" : "0x";
  if (c.alt && base == 8) prefix += "0o";
  // Zeros go between prefix and digits, so -42 under "%06d" has a total of 3 and becomes -00042.
  // Left alignment turns this off, and pad_into then fills with spaces.
  if (c.zero && !c.left && c.width) {
    const std::size_t total = prefix.size() + digits.size();
    if (static_cast<std::size_t>(*c.width) > total) digits.insert(0, *c.width - total, '0');
  }
  pad_into(out, prefix + digits, c.width, c.left);
}

void format_float(std::string& out, const Json& v, const Conversion& c) {
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else {
    throw FormatError(std::string("%") + c.type + " format: a real number is required");
  }
  // Rebuilds a printf specification from the parsed fields and lets fmt do the rounding and
  // padding. A width of 8 and a precision of 2 with type f give "%8.2f"; without a precision it is
  // 6.
  std::string spec = "%";
  if (c.left) spec += '-';
  if (c.plus) spec += '+';
  if (c.space) spec += ' ';
  if (c.alt) spec += '#';
  if (c.zero) spec += '0';
  if (c.width) spec += std::to_string(*c.width);
  spec += '.';
  spec += std::to_string(c.precision.value_or(6));
  spec += c.type;
  out += fmt::sprintf(spec, d);
}

void format_value(std::string& out, const Json& v, const Conversion& c) {
  switch (c.type) {
    case 's':
    case 'r':
    case 'a': {
      const std::string text = c.type == 's' ? orva_core::py_str(v) : orva_core::py_repr(v);
      // Precision cuts the text before padding, so "abcdef" under "%5.3s" becomes two spaces and
      // "abc".
      const std::string_view body = c.precision ? prefix_code_points(text, *c.precision) : std::string_view(text);
      pad_into(out, body, c.width, c.left);
      return;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      format_integer(out, v, c);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      format_float(out, v, c);
      return;
    case 'c': {
      std::string ch;
      if (v.is_number_integer() && !v.is_boolean()) {
        const auto cp = v.get<std::int64_t>();
        if (cp < 0 || cp > 0x10FFFF) throw FormatError("%c arg not in range(0x110000)");
        orva_core::append_utf8(ch, static_cast<char32_t>(cp));
      } else if (v.is_string() && code_points(v.get_ref<const std::string&>()) == 1) {
        ch = v.get<std::string>();
      } else {
        throw FormatError("%c requires an int or a single character");
      }
      pad_into(out, ch, c.width, c.left);
      return;
    }
    default:
      throw FormatError(std::string("unsupported format character '") + c.type + "'");
  }
}

// Fills a printf-style template from `positional` values, or from one mapping (`named`): "%(key)s"
// takes the mapping's entry, a plain "%s" the whole mapping. Every value must be used, but a mapping
// need not be. Conversions: s r a d i u o x X e E f F g G c and "%%".
std::string percent_format(std::string_view format, std::span<const Json> positional, const Json* named) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  bool mapping_used = false;
  // Hands out positional values in order. With a mapping, the whole mapping can be taken once;
  // entries fetched by key do not count against that.
  auto next_value = [&]() -> const Json& {
    if (named != nullptr) {
      if (mapping_used) throw FormatError("not enough arguments for format string");
      mapping_used = true;
      return *named;
    }
    if (next >= positional.size()) throw FormatError("not enough arguments for format string");
    return positional[next++];
  };
  // Reads a width or precision, empty when there are no digits. A "*" takes the next value and
  // clamps it to 0 through 1048576, while written digits above that limit throw. Checking after
  // each digit also keeps the int from overflowing.
  auto read_number = [&](std::size_t& i) -> std::optional<int> {
    if (i < format.size() && format[i] == '*') {
      ++i;
      const Json& v = next_value();
      if (!v.is_number_integer() || v.is_boolean()) throw FormatError("* wants int");
      return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(v.get<std::int64_t>(), 1 << 20)));
    }
    std::optional<int> n;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = n.value_or(0) * 10 + (format[i] - '0');
      if (*n > (1 << 20)) throw FormatError("width too big");
      ++i;
    }
    return n;
  };

  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    if (i >= format.size()) throw FormatError("incomplete format");

    const Json* value = nullptr;
    if (format[i] == '(') {
      if (named == nullptr) throw FormatError("format requires a mapping");
      int depth = 1;
      const std::size_t key_start = ++i;
      // Parentheses may nest, so "%(a(b))s" looks up the key "a(b)". The loop ends one past the
      // closing parenthesis, hence the -1 in the key length.
      while (i < format.size() && depth > 0) {
        if (format[i] == '(') ++depth;
        if (format[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) throw FormatError("incomplete format key");
      const std::string key(format.substr(key_start, i - 1 - key_start));
      const auto it = named->find(key);
      if (it == named->end()) throw FormatError("missing key");
      value = &*it;
    }
    Conversion c;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        c.left = true;
      } else if (f == '+') {
        c.plus = true;
      } else if (f == ' ') {
        c.space = true;
      } else if (f == '#') {
        c.alt = true;
      } else if (f == '0') {
        c.zero = true;
      } else {
        break;
      }
    }
    // Flags are consumed before this, so in "%08d" the 0 is a flag and the width is 8. Values for
    // "*" are taken here, ahead of the value to convert.
    c.width = read_number(i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means a precision of 0.
      c.precision = read_number(i).value_or(0);
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size()) throw FormatError("incomplete format");
    c.type = format[i++];
    if (c.type == '%') {
      out += '%';
      continue;
    }
    format_value(out, value != nullptr ? *value : next_value(), c);
  }
  // Positional values must be used up.
  if (named == nullptr && next < positional.size()) {
    throw FormatError("not all arguments converted during string formatting");
  }
  return out;
}

// The values of one call applied to a template: one mapping fills named placeholders.
std::string apply_args(std::string_view format, const std::vector<Json>& args) {
  // A lone object is always treated as the mapping, even for a template with plain placeholders.
  // An array stays a single positional value.
  if (args.size() == 1 && args.front().is_object()) return percent_format(format, {}, &args.front());
  return percent_format(format, args, nullptr);
}

bool is_structured(const Json& message) {
  return message.is_object() || message.is_array();
}

}  // namespace

// The logger must not be null. The base class is initialized before the members, so the name is
// read before the pointer is moved into logger_.
SafeLogger::SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra)
    : orva_core::Logger(logger->name()),
      logger_(std::move(logger)),
      extra_(extra.empty() ? orva_core::Json::object() : std::move(extra)) {
  // The qualified call sets the level of this object alone; the class's own set_level would write
  // to the wrapped logger too.
  orva_core::Logger::set_level(logger_->level());
}

SafeLogger::SafeLogger(orva_core::LoggerPtr logger, orva_core::Json extra, const SafeKeys& safe_keys)
    : SafeLogger(std::move(logger), std::move(extra)) {
  add_safe_keys(safe_keys);
}

// Keys accumulate over calls and are lower-cased, because is_safe_key looks up lower-cased names.
// A new set is built and swapped in rather than changed in place, so a thread still holding the
// earlier one can go on reading it without the lock.
void SafeLogger::add_safe_keys(const SafeKeys& keys) {
  std::lock_guard lock(keys_mutex_);
  for (const auto& key : keys.keys()) extra_safe_keys_.insert(detail::lower_key(key));
  if (extra_safe_keys_.empty()) return;
  auto merged = std::make_shared<KeySet>(SAFE_KEYS);
  merged->insert(extra_safe_keys_.begin(), extra_safe_keys_.end());
  effective_keys_ = std::move(merged);
}

// The returned pointer keeps a merged set alive after the lock is released, even if add_safe_keys
// replaces it meanwhile.
std::shared_ptr<const KeySet> SafeLogger::_safe_keys() const {
  std::lock_guard lock(keys_mutex_);
  if (effective_keys_) return effective_keys_;
  // SAFE_KEYS itself, not a copy; it lives as long as the program.
  return {std::shared_ptr<const KeySet>(), &SAFE_KEYS};
}

// Objects and arrays are masked by key, strings by pattern; other scalars pass unchanged.
orva_core::Json SafeLogger::process(orva_core::Json message) const {
  if (is_structured(message)) return redact_sensitive_data(std::move(message), *_safe_keys());
  if (message.is_string()) return redact_text(message.get_ref<const std::string&>());
  return message;
}

SafeLogger::LogCall SafeLogger::_redact_log_inputs(orva_core::Json message, std::vector<orva_core::Json> args) const {
  const auto keys = _safe_keys();
  // This masks by key only, so a bare string argument is still unmasked here. It is covered later,
  // when the text it was placed into goes through redact_text.
  for (auto& arg : args) arg = redact_sensitive_data(std::move(arg), *keys);
  if (message.is_string() && !args.empty()) {
    const auto& text = message.get_ref<const std::string&>();
    std::string formatted;
    try {
      formatted = redact_text(apply_args(text, args));
    } catch (const std::exception&) {
      // When the values do not fit, the redacted template is logged and the arguments are dropped.
      formatted = redact_text(text);
    }
    return {std::move(formatted), {}};
  }
  return {process(std::move(message)), std::move(args)};
}

void SafeLogger::_log(orva_core::LogLevel level, orva_core::Json message, std::vector<orva_core::Json> args) noexcept {
  try {
    write(level, _redact_log_inputs(std::move(message), std::move(args)));
  } catch (...) {
    // Log calls never throw; a call that cannot be redacted is not written.
  }
}

void SafeLogger::write(orva_core::LogLevel level, LogCall call) const {
  // Such a message has already been through redact_text in _redact_log_inputs.
  if (call.message.is_string() && call.args.empty()) {
    logger_->log(level, call.message.get_ref<const std::string&>());
    return;
  }
  // A structured or scalar message becomes text here, with its (masked) arguments applied; the text
  // is redacted once more so that an argument placed into it cannot carry a secret through.
  std::string text = orva_core::py_str(call.message);
  // Arguments left here belong to a message that is not a string. If they do not fit, apply_args
  // throws before the assignment and the text stays as it was.
  if (!call.args.empty()) {
    try {
      text = apply_args(text, call.args);
    } catch (const std::exception&) {
      // The rendered message alone is still worth writing.
    }
  }
  logger_->log(level, redact_text(text));
}

// Tests the level first to spare disabled calls the redaction. The try block covers building the
// arguments for _log, which happens in this function, where an escaping exception would end the
// program.
void SafeLogger::log(orva_core::LogLevel level, std::string_view text) noexcept {
  if (!is_enabled_for(level)) return;
  try {
    _log(level, std::string(text), {});
  } catch (...) {
    // Log calls never throw.
  }
}

bool SafeLogger::is_enabled_for(orva_core::LogLevel level) const noexcept {
  return logger_->is_enabled_for(level);
}

orva_core::LogLevel SafeLogger::level() const noexcept {
  return logger_->level();
}

// Writes both levels so that the base class stays in step with the wrapped logger, which is the
// one the getters ask.
void SafeLogger::set_level(orva_core::LogLevel level) {
  logger_->set_level(level);
  orva_core::Logger::set_level(level);
}

// Each call makes a new wrapper, so safe keys added to one are not seen by another of the same
// name.
std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name) {
  return std::make_shared<SafeLogger>(orva_core::LoggerManager().get_logger(name), orva_core::Json::object());
}

std::shared_ptr<SafeLogger> get_safe_logger(std::string_view name, const SafeKeys& safe_keys) {
  return std::make_shared<SafeLogger>(orva_core::LoggerManager().get_logger(name), orva_core::Json::object(),
                                      safe_keys);
}

}  // namespace orva_multimodal::utils
