// tests/readme/stand_ins.hpp: what the README's C++ snippets leave to the reader (a key, a source, a
// converter, the host's own reporting and recognition engine), and the loopback servers that stand in for
// the local addresses they name. The README test sets them before it runs a snippet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/schema/text_result.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace readme::stand_ins {

// The provider key a snippet passes.
inline std::string key;
// The address of the server that stands in for each local address a snippet names.
inline std::map<std::string, std::string> addresses;
inline std::string address(const std::string& written) {
  const auto found = addresses.find(written);
  return found != addresses.end() ? found->second : written;
}

// A source that does not exist, and a converter that loads it through the library's media loader: the
// error snippet catches the loader's typed error.
inline std::string source = "missing.png";
struct LoadingConverter {
  orva_core::Task<orva_multimodal::schema::TextResult> convert(std::string path) {
    (void)co_await orva_multimodal::utils::get_media_binary(std::move(path), std::vector<std::string>{"image/"});
    co_return orva_multimodal::schema::TextResult{};
  }
};
inline LoadingConverter converter;

// The router settings of the errors snippet, as a host read them.
inline orva_core::Json settings = orva_core::Json::object();

// What the host does with an error: recorded for the test.
inline std::vector<orva_core::Json> responses;
inline std::vector<std::string> developer_lines;
inline void respond_to_user(orva_core::Json safe) {
  responses.push_back(std::move(safe));
}
inline void developer_log(std::string line) {
  developer_lines.push_back(std::move(line));
}

// The host's recognition engine of the OCR snippet.
inline std::string run_engine(const orva_inference::Attachment& document) {
  return "a document of " + std::to_string(document.data.size()) + " bytes";
}

}  // namespace readme::stand_ins
