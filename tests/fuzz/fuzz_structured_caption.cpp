// The structured-caption parser over a model's reply: it returns a mapping and never throws, hangs or
// grows without bound, whatever the reply holds.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/utils/image_utils.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parse-failure log would flood the output.
  orva_core::LoggerManager().get_logger("orva_multimodal.utils.image_utils")->set_level(orva_core::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orva_core::Json out = orva_multimodal::utils::convert_into_structured_caption(orva_fuzz::as_text(data, size));
  orva_fuzz::require(out.is_object(), "the result is a mapping");
  (void)out.dump();  // every text in it is valid UTF-8
  return 0;
}
