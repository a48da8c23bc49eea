// orva_multimodal/modality_transformer/schema/router_config.hpp: the declarative configuration of a
// transformer's router and of its route mapping (route label -> converter name).
//   auto rc = RouterConfig::model_validate({{"preset", "domain_specific"}});
//   RouterConfig defaults;   // image, multimodal, DEFAULT_ROUTER_EMBEDDING_MODEL, no store, batch size 10
// Keys that name no field are dropped; nothing is checked across fields (the router builder does that).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_multimodal/constants.hpp"

namespace orva_multimodal::modality_transformer::schema {

inline constexpr std::int64_t DEFAULT_BATCH_SIZE = 10;

// A route mapping in configuration form: route label -> converter name, in insertion order.
using RouteNameMapping = std::vector<std::pair<std::string, std::string>>;

struct RouterConfig {
  static constexpr std::string_view kClassName = "RouterConfig";

  Modality modality = Modality::IMAGE;
  ModalityTransformerRouterPreset preset = ModalityTransformerRouterPreset::MULTIMODAL;
  std::string model_id = std::string(DEFAULT_ROUTER_EMBEDDING_MODEL);
  orva_core::Json model_params = orva_core::Json::object();
  std::optional<std::string> es_url;
  std::optional<std::string> es_index_name;
  RouteNameMapping route_mapping;
  std::int64_t batch_size = DEFAULT_BATCH_SIZE;
  // The preset as held: a member's value, or (assigned after construction) any other text.
  std::optional<std::string> preset_text;

  // orva_core::ValidationError titled "RouterConfig" naming each field at fault.
  static RouterConfig model_validate(const orva_core::Json& data);
  // The eight fields in declaration order.
  [[nodiscard]] orva_core::Json model_dump() const;
  // The preset's text: `preset_text` when set, else the member's value.
  [[nodiscard]] std::string preset_value() const;
};

}  // namespace orva_multimodal::modality_transformer::schema
