// orva_multimodal/media_toolkit/processor/backends/process_config.hpp: the base of every per-call
// configuration record of the toolkit's processors.
//   struct GstFrameSamplingProcessConfig final : ProcessorProcessConfig { ... };
//   co_await sampler->process(video, {{"process_config", orva_core::Json{{"target_fps", 2}}}});
// Per-call settings (changing on every `process` call) live in a record derived from this one; settings
// fixed for a processor's lifetime live in its constructor configuration (GstBaseConfig). Records are
// immutable once built: their fields are read through accessors only. They travel in keyword options as
// objects: `kw.set_object("process_config", std::make_shared<const GstFrameSamplingProcessConfig>(...))`.
#pragma once

#include <memory>
#include <string_view>

#include "orva_core/json.hpp"
#include "orva_core/object.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

class ProcessorProcessConfig : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "ProcessorProcessConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // A record from a mapping; keys it does not declare are dropped. Anything but a mapping:
  // orva_core::ValidationError.
  static std::shared_ptr<const ProcessorProcessConfig> model_validate(const orva_core::Json& data);
  // The fields as a mapping (none here).
  [[nodiscard]] virtual orva_core::Json model_dump() const { return orva_core::Json::object(); }

 protected:
  ProcessorProcessConfig() = default;
  ProcessorProcessConfig(const ProcessorProcessConfig&) = default;
  ProcessorProcessConfig& operator=(const ProcessorProcessConfig&) = delete;
};

}  // namespace orva_multimodal::media_toolkit::processor::backends
