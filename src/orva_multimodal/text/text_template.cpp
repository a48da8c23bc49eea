/*
 * Parses brace templates in the style of Python's str.format and renders them against a JSON
 * context. The parser splits the text into literals and fields, and rendering walks these parts in
 * order. Each field is looked up, optionally converted to text, and then formatted by its spec. A
 * spec may hold fields of its own, so rendering calls the parser again for it, down to a fixed
 * depth. Malformed template text yields no template, while missing values and bad specs throw
 * during rendering.
 */
#include "text_template.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils::detail {

using orva_core::Json;

// Reads a template by the rules of the text-prompt syntax; none when it is malformed.
std::optional<TextTemplate> parse_text_template(std::string_view text) {
  TextTemplate t;
  // Collects plain text until a field is complete, with doubled braces reduced to one: "{{a}} {b}"
  // becomes the literal "{a} " and the field b.
  std::string literal;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < n && text[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      return std::nullopt;  // a single closing brace
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < n && text[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // A field: its name ends at the first "!", ":" or "}" outside square brackets.
    std::size_t k = i + 1;
    // Inside brackets the delimiters belong to the key, so "{a[x:y]}" has the name "a[x:y]". A
    // bracket that is not closed runs to the end of the text and makes the template malformed.
    bool in_brackets = false;
    for (; k < n; ++k) {
      const char ch = text[k];
      if (in_brackets) {
        in_brackets = ch != ']';
        continue;
      }
      if (ch == '[') in_brackets = true;
      // Nested fields are accepted in the spec, not in the name.
      if (ch == '{') return std::nullopt;
      if (ch == '!' || ch == ':' || ch == '}') break;
    }
    if (k >= n) return std::nullopt;
    // The name is not checked here, so "{}" parses as a field with an empty name.
    TemplateField field{std::string(text.substr(i + 1, k - i - 1)), std::nullopt, {}};
    if (text[k] == '!') {
      // A conversion is exactly one byte followed by "}" or ":". Which letters are known is
      // decided in render_field, so an unknown one parses here and throws there.
      if (k + 2 >= n || (text[k + 2] != '}' && text[k + 2] != ':')) return std::nullopt;
      field.conversion = text[k + 1];
      k += 2;
    }
    if (text[k] == ':') {
      // The spec runs to the brace that balances the nested fields inside it.
      int depth = 0;
      std::size_t e = k + 1;
      for (; e < n; ++e) {
        if (text[e] == '{') ++depth;
        // The depth is compared before it is lowered, so the brace that arrives at depth 0 ends
        // the field. In "{a:{w}}" the first "}" closes w and the second closes a, which leaves the
        // spec "{w}".
        if (text[e] == '}' && depth-- == 0) break;
      }
      if (e >= n) return std::nullopt;
      field.spec = std::string(text.substr(k + 1, e - k - 1));
      k = e;
    }
    if (!literal.empty()) t.parts.emplace_back(std::move(literal));
    // A moved-from string has unspecified content, so it is cleared before it collects the next
    // literal.
    literal.clear();
    t.parts.emplace_back(std::move(field));
    i = k + 1;
  }
  // Text after the last field is still pending here. An empty template gives no parts, which is a
  // valid result and differs from nullopt.
  if (!literal.empty()) t.parts.emplace_back(std::move(literal));
  return t;
}

// The variable a field reads: its name up to the first "." or "[".
std::string_view field_root(std::string_view name) {
  return name.substr(0, name.find_first_of(".["));
}

// An identifier: a letter or "_" first, then letters, digits and "_" (of any script, as Unicode's XID
// properties say).
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  bool first = true;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, length, c);
    // U8_NEXT reports malformed UTF-8 as a negative code point.
    if (c < 0) return false;
    // The underscore is tested by itself because XID_Start does not include it.
    const bool ok = c == '_' || u_hasBinaryProperty(c, first ? UCHAR_XID_START : UCHAR_XID_CONTINUE);
    if (!ok) return false;
    first = false;
  }
  return true;
}

namespace {

// ---- rendering ------------------------------------------------------------------------------------------

// The value of a field's name: the root's value, then each ".attr" (a member of a mapping) and "[key]"
// (a list position, or a member of a mapping).
Json lookup(const TemplateField& field, const Json& context) {
  // The name is consumed from left to right: "a.b[0]" reads the variable a, then its member b,
  // then the first element. A missing variable, index or item throws std::out_of_range; a
  // malformed path or a missing attribute throws OptionValueError.
  const std::string_view name = field.name;
  const std::string_view root = field_root(name);
  const auto it = context.find(std::string(root));
  if (it == context.end()) throw std::out_of_range("The prompt variable " + std::string(root) + " has no value.");
  Json value = *it;
  std::size_t i = root.size();
  while (i < name.size()) {
    if (name[i] == '.') {
      const std::size_t end = name.find_first_of(".[", i + 1);
      const std::string attr(name.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      if (attr.empty()) throw orva_core::OptionValueError("Empty attribute in format string");
      if (!value.is_object() || !value.contains(attr)) {
        throw orva_core::OptionValueError("A prompt value has no attribute " + attr + ".");
      }
      // The member lives inside value, so it is copied out before value is replaced.
      value = Json(value[attr]);
      i = end == std::string_view::npos ? name.size() : end;
      continue;
    }
    // name[i] == '['
    const std::size_t close = name.find(']', i);
    if (close == std::string_view::npos) throw orva_core::OptionValueError("Missing ']' in format string");
    const std::string key(name.substr(i + 1, close - i - 1));
    if (key.empty()) throw orva_core::OptionValueError("Empty attribute in format string");
    // Digits are an index just for arrays; in a mapping "[0]" reads the member named "0". A key
    // such as "-1" is not numeric, so on an array it ends in the "no item" error. An index too
    // large for stoul also throws std::out_of_range.
    const bool numeric = key.find_first_not_of("0123456789") == std::string::npos;
    if (value.is_array() && numeric) {
      const std::size_t index = std::stoul(key);
      if (index >= value.size()) throw std::out_of_range("list index out of range");
      value = Json(value[index]);
    } else if (value.is_object() && value.contains(key)) {
      value = Json(value[key]);
    } else {
      throw std::out_of_range("A prompt value has no item " + key + ".");
    }
    i = close + 1;
    if (i < name.size() && name[i] != '.' && name[i] != '[') {
      throw orva_core::OptionValueError("Only '.' or '[' may follow ']' in format field specifier");
    }
  }
  return value;
}

std::string ascii_repr(const Json& value) {
  const std::string repr = orva_core::py_repr(value);
  std::string out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(repr.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(repr.data()), i, length, c);
    if (c >= 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0 && c <= 0xff) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c >= 0 && c <= 0xffff) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c < 0 ? 0xfffd : c);
    }
  }
  return out;
}

// format(value, spec) for the format-spec mini-language: [[fill]align][sign][#][0][width][,|_][.precision][type].
std::string apply_spec(const Json& value, std::string_view spec) {
  if (spec.empty()) return orva_core::py_str(value);
  std::size_t i = 0;
  std::string fill = " ";
  char align = 0;
  const auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The fill may be any one character (a UTF-8 sequence) before an alignment character.
  {
    std::int32_t next = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(spec.data()), next, static_cast<std::int32_t>(spec.size()), c);
    // The character after the first one is tested before the first itself, so an alignment
    // character can also serve as fill: "<<5" pads with "<", and "*^9" centers between asterisks.
    if (c >= 0 && static_cast<std::size_t>(next) < spec.size() && is_align(spec[static_cast<std::size_t>(next)])) {
      fill = std::string(spec.substr(0, static_cast<std::size_t>(next)));
      align = spec[static_cast<std::size_t>(next)];
      i = static_cast<std::size_t>(next) + 1;
    } else if (is_align(spec[0])) {
      align = spec[0];
      i = 1;
    }
  }
  char sign = 0;
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sign = spec[i++];
  bool alternate = false;
  if (i < spec.size() && spec[i] == '#') alternate = (++i, true);
  if (i < spec.size() && spec[i] == '0') {
    // Zero padding goes between sign and digits, so "05" turns -42 into "-0042".
    if (align == 0) {
      fill = "0";
      align = '=';
    }
    ++i;
  }
  std::size_t width = 0;
  while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])) != 0) {
    width = width * 10 + static_cast<std::size_t>(spec[i++] - '0');
    // The limit is checked after each digit, which keeps the running value from overflowing and
    // bounds the padding built below.
    if (width > 100000) throw orva_core::OptionValueError("Too many decimal digits in format string");
  }
  char grouping = 0;
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) grouping = spec[i++];
  std::optional<int> precision;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    int p = 0;
    const std::size_t digits_from = i;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])) != 0) {
      p = p * 10 + (spec[i++] - '0');
      if (p > 100000) throw orva_core::OptionValueError("Too many decimal digits in format string");
    }
    // A "." must be followed by at least one digit.
    if (i == digits_from) throw orva_core::OptionValueError("Format specifier missing precision");
    precision = p;
  }
  char type = 0;
  if (i < spec.size()) type = spec[i++];
  // The spec has to be used up entirely; anything after the one-byte type is an error.
  if (i != spec.size()) throw orva_core::OptionValueError("Invalid format specifier");

  std::string body;
  std::string prefix;  // a sign, placed before zero padding
  // A boolean counts as text only without a type. With one it is a number, so true formatted with
  // "d" gives "1".
  if (value.is_string() || value.is_null() || value.is_object() || value.is_array() ||
      (value.is_boolean() && type == 0)) {
    if (type != 0 && type != 's') throw orva_core::OptionValueError("Unknown format code for a text value");
    if (sign != 0 || alternate || grouping != 0 || align == '=') {
      throw orva_core::OptionValueError("Sign, alternate form and grouping are not allowed for a text value");
    }
    body = orva_core::py_str(value);
    if (precision) {
      // Cut after `precision` characters (code points).
      std::int32_t at = 0;
      const auto length = static_cast<std::int32_t>(body.size());
      for (int k = 0; k < *precision && at < length; ++k)
        U8_FWD_1(reinterpret_cast<const std::uint8_t*>(body.data()), at, length);
      body.resize(static_cast<std::size_t>(at));
    }
    if (align == 0) align = '<';
  } else {
    const bool integral = value.is_number_integer() || value.is_boolean();
    const double number = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    // signbit also sees the sign of -0.0, which a comparison with zero would miss. From here on
    // the digits are made from the magnitude, and the sign is added through prefix.
    const bool negative = std::signbit(number) && !(integral && number == 0);
    const double magnitude = std::fabs(number);
    // Integers with other types, such as "f" or "%", take the floating-point branch below.
    if (integral && (type == 0 || type == 'd' || type == 'n' || type == 'x' || type == 'X' || type == 'o' ||
                     type == 'b' || type == 'c')) {
      if (precision) throw orva_core::OptionValueError("Precision not allowed in integer format specifier");
      const auto v = value.is_boolean() ? static_cast<long long>(number) : value.get<long long>();
      // The negation is done in unsigned arithmetic because the smallest long long has no positive
      // counterpart.
      const unsigned long long m =
          v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      switch (type) {
        case 'x':
          body = (alternate ? "0x" : "") + fmt::format("{:x}", m);
          break;
        case 'X':
          body = (alternate ? "0X" : "") + fmt::format("{:X}", m);
          break;
        case 'o':
          body = (alternate ? "0o" : "") + fmt::format("{:o}", m);
          break;
        case 'b':
          body = (alternate ? "0b" : "") + fmt::format("{:b}", m);
          break;
        case 'c':
          orva_core::append_utf8(body, static_cast<char32_t>(v));
          break;
        default:
          body = std::to_string(m);
      }
    } else {
      const char t = type == 0 ? 'g' : type;
      const int p = precision.value_or(6);
      switch (t) {
        case 'f':
        case 'F':
          body = fmt::format("{:.{}f}", magnitude, p);
          break;
        case 'e':
          body = fmt::format("{:.{}e}", magnitude, p);
          break;
        case 'E':
          body = fmt::format("{:.{}E}", magnitude, p);
          break;
        case '%':
          body = fmt::format("{:.{}f}%", magnitude * 100, p);
          // The value is scaled first, so 0.25 with the default precision of 6 gives "25.000000%".
          break;
        case 'g':
        case 'G':
        case 'n':
          // Without type and precision the number is written as py_str writes it. Otherwise the
          // precision counts significant digits, and 0 is raised to 1.
          body = type == 0 && !precision ? orva_core::py_str(Json(magnitude))
                                         : (t == 'G' ? fmt::format("{:.{}G}", magnitude, std::max(p, 1))
                                                     : fmt::format("{:.{}g}", magnitude, std::max(p, 1)));
          break;
        default:
          throw orva_core::OptionValueError("Unknown format code for a number");
      }
    }
    if (grouping != 0) {
      // Separators go only into the leading run of digits, so a fraction, exponent or percent sign
      // stays as it is. A separator precedes each position with a multiple of three digits left:
      // "1234567.89" becomes "1,234,567.89".
      const std::size_t digits_end = body.find_first_not_of("0123456789");
      std::string whole = body.substr(0, digits_end);
      const std::string rest = digits_end == std::string::npos ? "" : body.substr(digits_end);
      std::string grouped;
      for (std::size_t k = 0; k < whole.size(); ++k) {
        if (k != 0 && (whole.size() - k) % 3 == 0) grouped += grouping;
        grouped += whole[k];
      }
      body = grouped + rest;
    }
    // An explicit "-" needs no branch, since negative numbers get their sign anyway and others get
    // none.
    if (negative) {
      prefix = "-";
    } else if (sign == '+') {
      prefix = "+";
    } else if (sign == ' ') {
      prefix = " ";
    }
    // Numbers go to the right by default, text to the left.
    if (align == 0) align = '>';
  }
  // Pad to the width in characters.
  const std::size_t chars = orva_core::utf8::count(prefix) + orva_core::utf8::count(body);
  std::string padding;
  // A value already as wide as the width gets no padding and is not cut.
  for (std::size_t k = chars; k < width; ++k) padding += fill;
  const auto half = [&](bool left) {
    std::string out;
    const std::size_t count = (width > chars ? width - chars : 0);
    // When the padding is odd, the extra fill goes to the right: 3 characters in a width of 6 get
    // 1 on the left and 2 on the right.
    const std::size_t take = left ? count / 2 : count - count / 2;
    for (std::size_t k = 0; k < take; ++k) out += fill;
    return out;
  };
  switch (align) {
    case '<':
      return prefix + body + padding;
    case '^':
      return half(true) + prefix + body + half(false);
    case '=':
      return prefix + padding + body;
    default:
      return padding + prefix + body;
  }
}

// Declared ahead because render_spec and render_field call each other.
std::string render_field(const TemplateField& field, const Json& context, int depth);

// A spec's nested fields replaced by their values.
std::string render_spec(std::string_view spec, const Json& context, int depth) {
  if (spec.find('{') == std::string_view::npos) return std::string(spec);
  // Top-level fields have depth 0, so "{a:{b:{c}}}" still renders, while a further field inside
  // the spec of c throws. This bounds the recursion.
  if (depth >= 2) throw orva_core::OptionValueError("Max string recursion exceeded");
  const auto nested = parse_text_template(spec);
  if (!nested) throw orva_core::OptionValueError("Invalid format specifier");
  std::string out;
  for (const auto& part : nested->parts) {
    if (const auto* literal = std::get_if<std::string>(&part)) {
      out += *literal;
    } else {
      // With digits equal to 2, the spec ".{digits}f" becomes ".2f". The value is inserted as text
      // and is not parsed for fields again.
      out += render_field(std::get<TemplateField>(part), context, depth + 1);
    }
  }
  return out;
}

std::string render_field(const TemplateField& field, const Json& context, int depth) {
  // The lookup comes before the spec is rendered, so a missing variable is reported ahead of
  // errors in the spec.
  Json value = lookup(field, context);
  if (field.conversion) {
    // A conversion turns the value into a string, so the spec then follows the rules for text:
    // "{n!r:d}" throws even when n is a number.
    switch (*field.conversion) {
      case 's':
        value = orva_core::py_str(value);
        break;
      case 'r':
        value = orva_core::py_repr(value);
        break;
      case 'a':
        value = ascii_repr(value);
        break;
      default:
        throw orva_core::OptionValueError(std::string("Unknown conversion specifier ") + *field.conversion);
    }
  }
  return apply_spec(value, render_spec(field.spec, context, depth));
}

}  // namespace

std::string render_text_template(const TextTemplate& parsed, const Json& context) {
  std::string rendered;
  for (const auto& part : parsed.parts) {
    if (const auto* literal = std::get_if<std::string>(&part)) {
      rendered += *literal;
    } else {
      // Braces inside a value are copied as they are, since only the template itself was parsed.
      // An exception from a field leaves the function, and the text rendered so far is discarded.
      rendered += render_field(std::get<TemplateField>(part), context, 0);
    }
  }
  return rendered;
}

}  // namespace orva_multimodal::utils::detail
