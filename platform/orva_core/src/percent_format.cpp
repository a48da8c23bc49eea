/*
 * Fills Python-style percent templates from JSON values. percent_format() chooses between a list
 * of values and a single mapping; fill() then copies literal text and parses each conversion into
 * a Conversion, which format_value() passes to the integer, float or text code. Everything is
 * appended to one output string. A mismatch between template and values throws, so the caller
 * never receives partly filled text.
 */
#include <fmt/printf.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>

#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"

namespace orva_core {

namespace {

// The values do not fit the template; the caller logs the template as written.
class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The width is measured with utf8::count and not in bytes. A body longer than the width is written
// whole. "ab" at width 5 gets three blanks in front, or behind it when `left` is set.
void pad_into(std::string& out, std::string_view body, std::optional<int> width, bool left) {
  const std::size_t len = utf8::count(body);
  const std::size_t fill = width && static_cast<std::size_t>(*width) > len ? *width - len : 0;
  if (!left) out.append(fill, ' ');
  out.append(body);
  if (left) out.append(fill, ' ');
}

// An unset width or precision differs from zero: an unset precision gives a float six decimals,
// while a precision of 0 gives none.
struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  std::optional<int> width, precision;
  char type = 's';
};

// The integer value of a number for %d, %x and the like; `truncate` allows floating-point values.
struct Integer {
  bool negative = false;
  // Unsigned with a separate sign, so that both the largest uint64 and the magnitude of the
  // smallest int64, 9223372036854775808, fit.
  std::uint64_t magnitude = 0;
};

Integer integer_of(const Json& v, char type, bool truncate) {
  if (v.is_boolean()) return {false, v.get<bool>() ? 1u : 0u};
  // Tested before is_number_integer, which is true for unsigned numbers as well; reading them as
  // int64 would turn values above its maximum negative.
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // The subtraction is done unsigned because negating the smallest int64 would overflow. For -5
    // it wraps around to 5.
    return {i < 0,
            i < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i)};
  }
  if (v.is_number_float() && truncate) {
    // -3.7 becomes -3, and -0.5 becomes a zero without a sign. Values from 2^64 up are refused
    // because converting them to uint64 is undefined.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 18446744073709551616.0) {
      throw FormatError("cannot convert float to integer");
    }
    return {d < 0, static_cast<std::uint64_t>(std::fabs(d))};
  }
  throw FormatError(std::string("%") + type + " format: a number is required");
}

// Only d, i and u accept floating-point values and cut off the fraction; o, x and X throw on them.
void format_integer(std::string& out, const Json& v, const Conversion& c) {
  const Integer n = integer_of(v, c.type, c.type == 'd' || c.type == 'i' || c.type == 'u');
  const int base = c.type == 'o' ? 8 : (c.type == 'x' || c.type == 'X') ? 16 : 10;
  // Large enough for any base used here: 64 bits need at most 22 octal digits, so to_chars cannot
  // run out of room.
  char buffer[72];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n.magnitude, base);
  std::string digits(buffer, end);
  if (c.type == 'X') {
    for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // Precision is a minimum digit count: 5 with "%.3d" gives 005.
  if (c.precision && digits.size() < static_cast<std::size_t>(*c.precision)) {
    digits.insert(0, *c.precision - digits.size(), '0');
  }
  // A minus sign wins over the plus flag, and plus wins over the space flag.
  std::string prefix = n.negative ? "-" : c.plus ? "+" : c.space ? " " : "";
  if (c.alt && base == 16) prefix += c.type == 'X' ? "0X" : "0x";
  if (c.alt && base == 8) prefix += "0o";
  // Zeros go between prefix and digits: 42 with "%+06d" has a length of 3 including the sign, so
  // three zeros are inserted, giving +00042. The left flag turns this off.
  if (c.zero && !c.left && c.width) {
    const std::size_t total = prefix.size() + digits.size();
    if (static_cast<std::size_t>(*c.width) > total) digits.insert(0, *c.width - total, '0');
  }
  pad_into(out, prefix + digits, c.width, c.left);
}

// Rebuilds the conversion as a printf specification and lets fmt do the rest. Width 8, precision
// 2, type f and the left flag give "%-8.2f"; a missing precision is written out as 6.
void format_float(std::string& out, const Json& v, const Conversion& c) {
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else {
    throw FormatError(std::string("%") + c.type + " format: a real number is required");
  }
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
      // With nothing to cut or pad, the text is appended straight to the output without a
      // temporary string.
      if (!c.width && !c.precision) {
        if (c.type == 's') {
          append_py_str(out, v);
        } else {
          append_py_repr(out, v);
        }
        return;
      }
      // `body` is a view into this string, so the string must live until the padding is done. The
      // cut comes before the padding: "abc" with "%5.2s" becomes three blanks and ab.
      const std::string text = c.type == 's' ? py_str(v) : py_repr(v);
      const std::string_view body =
          c.precision ? utf8::prefix(text, static_cast<std::size_t>(*c.precision)) : std::string_view(text);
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
        // An unsigned value beyond the int64 range arrives here as a negative number and is
        // refused too.
        if (cp < 0 || cp > 0x10FFFF) throw FormatError("%c arg not in range(0x110000)");
        append_utf8(ch, static_cast<char32_t>(cp));
      } else if (v.is_string() && utf8::count(v.get_ref<const std::string&>()) == 1) {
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
std::string fill(std::string_view format, std::span<const Json> positional, const Json* named) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  bool mapping_used = false;
  // Supplies the value for a conversion without a key. In mapping mode that is the whole mapping,
  // and it can be taken once; a second plain conversion throws.
  auto next_value = [&]() -> const Json& {
    if (named != nullptr) {
      if (mapping_used) throw FormatError("not enough arguments for format string");
      mapping_used = true;
      return *named;
    }
    if (next >= positional.size()) throw FormatError("not enough arguments for format string");
    return positional[next++];
  };
  // Reads a width or precision, either as digits or from a value through "*". Returns nothing when
  // neither is present. In mapping mode "*" always throws, because next_value gives the mapping
  // and not an integer.
  auto read_number = [&](std::size_t& i) -> std::optional<int> {
    if (i < format.size() && format[i] == '*') {
      ++i;
      const Json& v = next_value();
      if (!v.is_number_integer() || v.is_boolean()) throw FormatError("* wants int");
      // A value passed through "*" is clamped to 0..1048576, whereas written digits above that
      // limit throw.
      return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(v.get<std::int64_t>(), 1 << 20)));
    }
    std::optional<int> n;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = n.value_or(0) * 10 + (format[i] - '0');
      // Checked after every digit, so `n` cannot grow large enough to overflow an int on a long
      // run of digits.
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
      // Nested parentheses belong to the key: "%(a(b))s" looks up "a(b)". After the loop `i` is
      // one past the closing parenthesis, hence the i - 1 in the length.
      int depth = 1;
      const std::size_t key_start = ++i;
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
    // Runs before the width is read, so the 0 in "%05d" is a flag and the width is 5.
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
    c.width = read_number(i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not an unset one.
      c.precision = read_number(i).value_or(0);
    }
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size()) throw FormatError("incomplete format");
    c.type = format[i++];
    // Handled before a value is fetched, so "%%" uses up no argument.
    if (c.type == '%') {
      out += '%';
      continue;
    }
    format_value(out, value != nullptr ? *value : next_value(), c);
  }
  // Catches surplus positional values, for instance one value for a template without conversions.
  if (named == nullptr && next < positional.size()) {
    throw FormatError("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace

// One lone object selects mapping mode; an object among several values is an ordinary positional
// value.
std::string percent_format(std::string_view format, std::span<const Json> args) {
  if (args.size() == 1 && args.front().is_object()) return fill(format, {}, &args.front());
  return fill(format, args, nullptr);
}

}  // namespace orva_core
