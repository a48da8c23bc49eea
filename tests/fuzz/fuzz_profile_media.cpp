// Media profiling over any bytes: the header probe returns a profile or one of the library's typed errors.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva_core::LoggerManager().get_logger("orva")->set_level(orva_core::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto profile = orva_multimodal::utils::profile_media(std::span<const std::uint8_t>(data, size), true);
    (void)profile->to_debug_info(true).dump();
  } catch (const orva_multimodal::exceptions::MultimodalError&) {
    // The typed errors are the contract; anything else escapes and is reported.
  }
  return 0;
}
