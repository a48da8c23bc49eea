// orva_multimodal/modality_converter/image_to_text/image_to_caption/output_formatter/base_caption_output_formatter.hpp:
// the base of the objects that turn a language model's caption reply into a TextResult.
//   class MyFormatter : public BaseCaptionOutputFormatter {
//     TextResult format(std::string_view reply, const orva_core::Kwargs& options) const override {
//       _validate_supported_options(options, {}, "My formatter");
//       return _build_text_result(std::string(reply), "captions", orva_core::Json::array({reply}), "My formatter"); }
//       };
// A formatter keeps no per-call state: one instance may serve any number of captioners and threads.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/object.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter {

using orva_multimodal::schema::TextResult;

// An orva_core::Object, so a formatter can be handed over in keyword options.
class BaseCaptionOutputFormatter : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "BaseCaptionOutputFormatter";

  BaseCaptionOutputFormatter() = default;
  BaseCaptionOutputFormatter(const BaseCaptionOutputFormatter&) = delete;
  BaseCaptionOutputFormatter& operator=(const BaseCaptionOutputFormatter&) = delete;
  virtual ~BaseCaptionOutputFormatter() = default;

  // The concrete class's name (the name of its logger).
  [[nodiscard]] std::string_view class_name() const noexcept override = 0;

  // Turns the model's raw answer into the finished result; `options` are the caller's per-call
  // formatter options. The errors are each concrete formatter's.
  [[nodiscard]] virtual TextResult format(std::string_view result, const orva_core::Kwargs& options) const = 0;

 protected:
  // The logger named after the concrete class.
  [[nodiscard]] orva_core::LoggerPtr _logger() const;

  // Throws MediaOperationConfigError (parameter "supported formatter options") naming every option of
  // `options` outside `supported_options`, in code-point order.
  static void _validate_supported_options(const orva_core::Kwargs& options,
                                          const std::set<std::string, std::less<>>& supported_options,
                                          std::string_view component);

  // A TextResult whose metadata is a CaptionResult holding only `captions` (moved in when given as a
  // temporary). A record that refuses the values throws the error _result_validation_error returns, chained
  // to the validation error.
  static TextResult _build_text_result(std::string result, std::string tag, orva_core::Json captions,
                                       std::string_view component);

  // The MediaResultOperationError (task "<component> output validation") that names the invalid fields
  // of `error`; returned, not thrown.
  static exceptions::MediaResultOperationError _result_validation_error(const orva_core::ValidationError& error,
                                                                        std::string_view component);
};

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption::output_formatter
