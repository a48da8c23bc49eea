/*
 * Overlays patches byte by byte, so that one may straddle two chunks.
 */
#include "byte_patch.hpp"

namespace orva_multimodal::utils::detail {

void apply_patches(std::span<std::uint8_t> chunk, std::uint64_t at, std::span<const BytePatch> patches) noexcept {
  for (const BytePatch& patch : patches) {
    for (std::size_t i = 0; i < patch.bytes.size(); ++i) {
      const std::uint64_t where = patch.at + i;
      // With at = 100, a patch at 98 writes its last two bytes to chunk[0] and chunk[1]; the first
      // test keeps the subtraction from wrapping.
      if (where >= at && where - at < chunk.size()) chunk[where - at] = patch.bytes[i];
    }
  }
}

}  // namespace orva_multimodal::utils::detail
