// orva_multimodal/modality_converter/modality_converter.hpp: the root of every converter.
//   std::shared_ptr<BaseModalityConverter> any = ...;                  // image, audio or video
//   TextResult r = co_await any->convert_to_text_result(std::string("cat.png"));
// Each family's own `convert` returns what suits it: image and video converters a TextResult, audio
// converters their transcript segments. One virtual call, convert_to_text_result, gives every
// converter's result as a TextResult, for code (builders, transformers) that holds any converter.
// A converter may serve several conversions at once; it must outlive every conversion it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/object.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_converter {

// A caller's media: text (a path, URL, base64 text, ...) or the media bytes themselves.
using ConverterSource = std::variant<std::vector<std::uint8_t>, std::string>;

class BaseModalityConverter : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "BaseModalityConverter";

  BaseModalityConverter() = default;
  BaseModalityConverter(const BaseModalityConverter&) = delete;
  BaseModalityConverter& operator=(const BaseModalityConverter&) = delete;
  virtual ~BaseModalityConverter() = default;

  // class_name() (orva_core::Object): the concrete class's name, its logger's name and the name errors and
  // builders use.

  // Converts `source` with the keyword options `kwargs` (named by each converter) into a TextResult.
  virtual orva_core::Task<orva_multimodal::schema::TextResult> convert_to_text_result(
      ConverterSource source, orva_core::Kwargs kwargs = {}) = 0;

 protected:
  // The logger named after the concrete class.
  [[nodiscard]] orva_core::LoggerPtr _logger() const { return orva_core::LoggerManager().get_logger(class_name()); }
};

}  // namespace orva_multimodal::modality_converter
