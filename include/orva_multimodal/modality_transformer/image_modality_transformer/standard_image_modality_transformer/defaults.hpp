// orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp:
// the standard transformer's configuration when a caller leaves one out. Every call builds new values.
//   auto mapping = get_default_route_mapping();      // 13 labels -> "captioning" or "mermaid"
//   auto converters = get_default_converter_config();
//   RouterConfig router = get_default_router_config();   // multimodal, marengo, 2 attempts of 300 s
#pragma once

#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"

namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer {

// The 13 labels of the multimodal router: "diagram" and "organization_chart" to "mermaid", the rest to
// "captioning".
schema::RouteNameMapping get_default_route_mapping();
// The six labels of the domain-specific router in configuration form: "diagram" and "organizational_chart"
// to "mermaid", the four others to "captioning". A domain-specific router configuration without a route
// mapping takes this one (the multimodal mapping would name routes that router never returns, and lack two
// it does).
schema::RouteNameMapping get_domain_specific_route_mapping();
// "captioning" and "mermaid": LM-based image converters of the preset "default".
schema::ConverterConfigMapping get_default_converter_config();
// Image, multimodal, DEFAULT_ROUTER_EMBEDDING_MODEL, model_params {"config": {"retry_config":
// {"max_attempts": 2, "timeout": 300}}}, no store, the default route mapping.
schema::RouterConfig get_default_router_config();

}  // namespace orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer
