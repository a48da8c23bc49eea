// orva_multimodal/utils/preset_utils.hpp: model identifiers split into provider, endpoint path and name.
//   auto m = parse_model_metadata("qwen/https://asr.example/v1:Qwen/Qwen3-ASR-1.7B");
//   // m.provider "qwen", m.path "https://asr.example/v1", m.name "Qwen/Qwen3-ASR-1.7B"
// Accepts what orva_inference::ModelId::from_string accepts and, beyond it, any "provider/rest" text.
// A pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"

namespace orva_multimodal::utils {

// The parts of a model identifier, in the order provider, path, name.
struct ModelMetadata {
  std::string provider;
  std::optional<std::string> path;
  std::string name;

  // {"provider": ..., "path": ... or null, "name": ...}
  [[nodiscard]] orva_core::Json to_json() const;
  bool operator==(const ModelMetadata&) const = default;
};

// The standard form through orva_inference::ModelId::from_string; when that refuses the text, the
// text split at its first "/" and the rest at its last ":" (path without trailing "/"), unvalidated.
// std::invalid_argument for a refused text without "/".
ModelMetadata parse_model_metadata(std::string_view s);

}  // namespace orva_multimodal::utils
