// orva_multimodal/modality_transformer/modality_transformer.hpp: the root of every modality transformer.
//   std::shared_ptr<BaseModalityTransformer> t = builder::build_modality_transformer();
//   TransformResult r = co_await t->transform(std::string("chart.png"), "What does it show?", {});
//   TransformResult s = co_await t->run({{"source", "chart.png"}, {"skip_routing", true}});   // lifecycle run
// A transformer turns one source (bytes or text) into a TransformResult that names the route taken,
// the captions and a text representation. The bases keep no state and log nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/component.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"
#include "orva_multimodal/modality_transformer/schema/transform_result.hpp"

namespace orva_multimodal::modality_transformer {

using schema::TransformResult;
// The media to transform: raw bytes, or text the concrete transformer reads (a local path).
using TransformSource = modality_converter::ConverterSource;

class BaseModalityTransformer : public orva_core::Component<TransformResult>, public orva_core::Object {
 public:
  // The transformation: `query` gives its context (a prompt or an instruction); `kwargs` reach the
  // concrete transformer and through it the converter.
  virtual orva_core::Task<TransformResult> transform(TransformSource source,
                                                     std::optional<std::string> query = std::nullopt,
                                                     orva_core::Kwargs kwargs = {}) = 0;

 protected:
  BaseModalityTransformer() = default;
  [[nodiscard]] std::string_view component_name() const noexcept override { return class_name(); }
  // The lifecycle hook: needs the key "source" (std::invalid_argument "The input kwargs for modality
  // transformer must include a `source` key." otherwise; a none value passes); hands every option to
  // transform: "source" as the source (text, or bytes as JSON binary), "query" (text or none) as the
  // query, the rest as options. A source that is neither text nor bytes (none, a number, an object) is
  // orva_core::TypeError "Expected str or bytes, but got <type>", before transform runs.
  orva_core::Task<TransformResult> _run(orva_core::Kwargs kwargs) override;
};

}  // namespace orva_multimodal::modality_transformer
