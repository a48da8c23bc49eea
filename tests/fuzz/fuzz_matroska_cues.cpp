// The reader of a Matroska file's index over any bytes, taken as the whole file: its head as the clipper reads
// it (the first 64 KiB), its Cues wherever the head places them. It may not read outside the bytes, loop
// without end or throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/matroska_cues.hpp"

namespace backends = orva_multimodal::media_toolkit::processor::backends;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto head = file.first(std::min<std::size_t>(size, std::size_t{64} << 10U));
  (void)backends::first_cue_ns(head, [file](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= file.size()) return 0;
    const std::size_t count = std::min<std::size_t>(into.size(), file.size() - offset);
    std::memcpy(into.data(), file.data() + offset, count);
    return count;
  });
  return 0;
}
