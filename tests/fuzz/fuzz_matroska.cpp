// The reader of a Matroska file's elements over any bytes, taken as the whole file: the index as the clipper
// reads it (the first 64 KiB as its head, its Cues wherever the head places them), the length its head states,
// and the first video track's picture duration and where the streams end as the profile reads them. It may not read
// outside the bytes, loop without end or throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "../../src/orva_multimodal/utils/detail/matroska.hpp"
#include "../../src/orva_multimodal/utils/detail/matroska_tail.hpp"

namespace detail = orva_multimodal::utils::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto read_at = detail::read_from(file);
  const auto head = file.first(std::min<std::size_t>(size, std::size_t{64} << 10U));
  (void)detail::first_cue_ns(head, read_at);
  (void)detail::matroska_duration_ns(head);
  (void)detail::matroska_video_frame_ns(read_at);
  (void)detail::matroska_tail(head, read_at, size);
  return 0;
}
