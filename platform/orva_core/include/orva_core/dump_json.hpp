// orva_core/dump_json.hpp: the one writer of JSON text (request bodies, log lines, keys, a host's output).
//   request.body = orva_core::dump_json(body);          // a file name with a stray byte is sent, not thrown
//   std::cout << orva_core::dump_json(record, 2);
#pragma once

#include <string>

#include "orva_core/json.hpp"

namespace orva_core {

// The text of `value` (Json::dump with `indent`), with every ill-formed UTF-8 part of a string or key
// written as U+FFFD. A plain dump throws type_error 316 there, and the library's values hold text from
// outside (file and folder names, a caller's options, headers), so one such byte would end a request,
// a log line or a host's own output.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orva_core
