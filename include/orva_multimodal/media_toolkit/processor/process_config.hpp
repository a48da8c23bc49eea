// orva_multimodal/media_toolkit/processor/process_config.hpp: an older, separate declaration of a
// per-call configuration record, kept for code that names this path. Nothing in the library uses it,
// and it is NOT the engine's record: processors take
// orva_multimodal::media_toolkit::processor::backends::ProcessorProcessConfig (which the processor package
// offers as processor::ProcessorProcessConfig) and refuse this one.
#pragma once

#include <string_view>

namespace orva_multimodal::media_toolkit::processor::process_config {

class ProcessorProcessConfig {
 public:
  static constexpr std::string_view kClassName = "ProcessorProcessConfig";
  virtual ~ProcessorProcessConfig() = default;
  [[nodiscard]] virtual std::string_view class_name() const noexcept { return kClassName; }
};

}  // namespace orva_multimodal::media_toolkit::processor::process_config
