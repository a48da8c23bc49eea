// orva_multimodal/modality_converter/image_to_text/image_to_mermaid/image_to_mermaid.hpp: the base of the
// converters that turn a diagram image into mermaid syntax.
//   class MyMermaid : public BaseImageToMermaid {
//     Task<std::string> _get_mermaid(SharedBytes image, Mermaid options, Kwargs kw) override; };
//   TextResult r = co_await converter.convert(std::string("flow.png"), {{"diagram_type", "flowchart"}});
// The result is tagged "mermaid"; its metadata is the Mermaid record of the call's options.
#pragma once

#include <string>

#include "orva_multimodal/modality_converter/image_to_text/image_to_text.hpp"
#include "orva_multimodal/schema/mermaid.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

using orva_multimodal::schema::Mermaid;

class BaseImageToMermaid : public BaseImageToText {
 public:
  static constexpr std::string_view kClassName = "BaseImageToMermaid";

 protected:
  // Builds the Mermaid record from the options (keys that are no field ignored; a value that is not text
  // is the record's orva_core::ValidationError, before any work), awaits _get_mermaid once and returns
  // its text tagged "mermaid".
  orva_core::Task<TextResult> _convert(SharedBytes image_binary, std::optional<std::string> filename,
                                       orva_core::Kwargs kwargs) override;

  // The mermaid text of the image, given the options record and every option of the call.
  virtual orva_core::Task<std::string> _get_mermaid(SharedBytes image_binary, Mermaid mermaid_data,
                                                    orva_core::Kwargs kwargs) = 0;
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
