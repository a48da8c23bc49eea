// orva_multimodal/utils/text_utils.hpp: wording of choices and sizes in user-facing messages.
//   "Use " + join_with_or({"word", "segment"}) + "."   // "Use word or segment."
//   format_size(25 * 1048576 + 1)                       // "25.1 MB"
// Pure functions; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace orva_multimodal::utils {

// The smallest number of names written as a serial list with commas.
inline constexpr std::size_t SERIAL_LIST_MIN_LENGTH = 3;

// Names joined with " or "; three or more as "a, b, or c" (serial comma). Names are used as given.
std::string join_with_or(const std::vector<std::string>& names);
std::string join_with_or(std::initializer_list<std::string_view> names);
// Any range of texts, read once in its order (a one-pass view too).
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view> std::string join_with_or(R&& names) {
  std::vector<std::string> collected;
  if constexpr (std::ranges::sized_range<R>) collected.reserve(std::ranges::size(names));
  for (auto&& name : names) collected.emplace_back(std::string_view(name));
  return join_with_or(static_cast<const std::vector<std::string>&>(collected));
}

// A size for a message: "N bytes" below one binary megabyte, else megabytes rounded up to a tenth
// ("1 MB", "1.1 MB", "1e+06 MB").
std::string format_size(std::int64_t size_bytes);

}  // namespace orva_multimodal::utils
