// orva_core/text_format.hpp: one way to write values into messages, used by every message.
//   py_repr("it's")  -> "\"it's\""      py_str(Json::array({"a", 1})) -> "['a', 1]"
//   format_g(0.5)    -> "0.5"
// The forms follow the conventions the library's messages were written in: quoted texts, lists
// written out with their items quoted, None/True/False, %g numbers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"

namespace orva_core {

// A text quoted and escaped for a message ('...' unless it holds a single quote and no double quote).
std::string py_repr(std::string_view text);
// A value quoted where it is text, written out where it is a list or mapping.
std::string py_repr(const Json& value);
// A value as plain text: texts unquoted, everything else as py_repr.
std::string py_str(const Json& value);
// A collection written out the way a set is: "{'a', 'b'}" (each text as py_repr, in the order given);
// an empty one is "set()".
std::string py_set_repr(std::span<const std::string> texts);
// A list of items already written out (each as its own repr): "[<A.X: 'x'>, <A.Y: 'y'>]".
std::string py_list_of_reprs(std::span<const std::string> reprs);
// The debug form of a member of a string enumeration: "<Modality.IMAGE: 'image'>".
std::string py_enum_repr(std::string_view type_name, std::string_view member_name, std::string_view value);
// py_repr and py_str appended to `out`.
void append_py_repr(std::string& out, const Json& value);
void append_py_str(std::string& out, const Json& value);
// The type name a message shows for a value: "str", "int", "float", "bool", "list", "dict", "bytes",
// "NoneType" for null.
std::string py_type_name(const Json& value);
// A floating-point number the way a "%g" template writes it (6 significant digits).
std::string format_g(double value);
// A floating-point number the shortest way that reads back the same ("1.0", "0.1", "1e+16").
std::string format_float(double value);
// A size bound as messages name it: "8 MiB" for a whole number of MiB, "64 KiB" for one of KiB, else
// "<n> bytes".
std::string describe_bound(std::size_t bytes);
// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The library's printf-style engine (every logger formats through it):
//   percent_format("%s has %d frames (%.1f%%)", {Json("a.mp4"), Json(3), Json(12.5)}) -> "a.mp4 has 3 frames (12.5%)"
//   percent_format("%(name)r", {Json{{"name", "x"}}})                                  -> "'x'"
// Conversions s r a d i u o x X e E f F g G c and "%%", with flags, width, precision and "*"; length
// modifiers (l, z, ...) are skipped. %s writes py_str, %r py_repr. One mapping argument fills "%(key)s"
// placeholders. Values that do not fit (too few, too many, wrong kind) throw std::invalid_argument.
std::string percent_format(std::string_view format, std::span<const Json> args);

}  // namespace orva_core
