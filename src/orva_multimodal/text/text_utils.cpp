#include "orva_multimodal/utils/text_utils.hpp"

#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils {

namespace {

constexpr std::int64_t kMegabyte = 1048576;

}  // namespace

std::string join_with_or(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() < SERIAL_LIST_MIN_LENGTH) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += " or ";
      out += names[i];
    }
    return out;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    out += names[i];
    out += ", ";
  }
  out += "or ";
  out += names.back();
  return out;
}

std::string join_with_or(std::initializer_list<std::string_view> names) {
  return join_with_or(std::vector<std::string>(names.begin(), names.end()));
}

std::string format_size(std::int64_t size_bytes) {
  if (size_bytes < kMegabyte) return std::to_string(size_bytes) + " bytes";
  // Tenths of a megabyte, rounded up exactly in integers (no overflow for any size) so that a size
  // just over a limit never reads as the limit.
  const std::int64_t whole = size_bytes / kMegabyte;
  const std::int64_t rest_tenths = (size_bytes % kMegabyte * 10 + kMegabyte - 1) / kMegabyte;
  const auto tenths = static_cast<double>(whole * 10 + rest_tenths);
  return orva_core::format_g(tenths / 10.0) + " MB";
}

}  // namespace orva_multimodal::utils
