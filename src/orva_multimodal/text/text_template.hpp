// Private: the brace-template interpreter of the text helpers: a template ("Hello {name.title!r:>{width}}")
// read once into literal pieces and replacement fields, then rendered from a JSON context by the rules of
// the text-prompt syntax (conversions !s !r !a, format specs with nested fields two levels deep).
//   auto parsed = detail::parse_text_template("Hi {name}");   // none when malformed
//   detail::render_text_template(*parsed, {{"name", "Ada"}}); // "Hi Ada"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils::detail {

// A text template: literal pieces and replacement fields ("{name.attr[key]!r:>{width}}").
struct TemplateField {
  std::string name;                // root, then ".attr" and "[key]" parts
  std::optional<char> conversion;  // after "!"
  std::string spec;                // after ":", may hold nested fields
};
struct TextTemplate {
  std::vector<std::variant<std::string, TemplateField>> parts;
};

// Reads a template by the rules of the text-prompt syntax; none when it is malformed.
[[nodiscard]] std::optional<TextTemplate> parse_text_template(std::string_view text);
// The variable a field reads: its name up to the first "." or "[".
[[nodiscard]] std::string_view field_root(std::string_view name);
// An identifier: a letter or "_" first, then letters, digits and "_" (of any script, as Unicode's XID
// properties say).
[[nodiscard]] bool is_identifier(std::string_view name);
// The template with each field replaced by its value in `context` (an object). Throws std::out_of_range
// for a variable without a value and std::invalid_argument for a field its value cannot take.
[[nodiscard]] std::string render_text_template(const TextTemplate& parsed, const orva_core::Json& context);

}  // namespace orva_multimodal::utils::detail
