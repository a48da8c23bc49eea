// Time normalisation over any doubles (NaN, infinities, extremes): only the documented value errors are
// raised, and a batch keeps its length and order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz_support.hpp"
#include "orva_multimodal/utils/time_utils.hpp"

namespace {

std::vector<double> doubles(const std::uint8_t* data, std::size_t size) {
  // The division rounds down: 20 bytes give two doubles and the last 4 bytes go unused.
  std::vector<double> out(size / sizeof(double));
  // The bytes are copied because the input need not be aligned for double. The guard keeps memcpy
  // away from an empty vector, whose data() may be null.
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(double));
  return out;
}

template <class Fn>
void tolerate_value_errors(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utils = orva_multimodal::utils;
  const std::vector<double> v = doubles(data, size);
  if (v.empty()) return 0;
  const double a = v[0];
  const double b = v.size() > 1 ? v[1] : 0.0;
  tolerate_value_errors([&] { (void)utils::decode_timestamp_to_seconds(a); });
  tolerate_value_errors([&] { (void)utils::auto_detect_timestamp_to_seconds(a, b, v.size() > 2 ? v[2] : a); });
  tolerate_value_errors([&] { (void)utils::convert_mmss_to_seconds(a); });
  tolerate_value_errors([&] { (void)utils::is_valid_mmss(a); });
  if (v.size() >= 4) {
    tolerate_value_errors([&] { (void)utils::calculate_time_iob(v[0], v[1], v[2], v[3]); });
  }
  std::vector<orva_core::AudioTranscript> segments;
  // Pairs start at v[1] because v[0] is passed separately as the second argument below. With six
  // values, i takes 1 and 3, giving (v[1], v[2]) and (v[3], v[4]), and v[5] is left out.
  for (std::size_t i = 1; i + 1 < v.size(); i += 2) {
    orva_core::AudioTranscript t;
    t.start_time = v[i];
    t.end_time = v[i + 1];
    // The index makes each text unique, so order can be checked even where the times are changed.
    t.text = "segment " + std::to_string(i);
    segments.push_back(t);
  }
  tolerate_value_errors([&] {
    const auto out = utils::normalize_transcript_timestamps(segments, a);
    // The length is checked first because the loop below indexes both vectors by the size of out.
    orva_fuzz::require(out.size() == segments.size(), "a batch keeps its length");
    for (std::size_t i = 0; i < out.size(); ++i) orva_fuzz::require(out[i].text == segments[i].text, "and order");
  });
  return 0;
}
