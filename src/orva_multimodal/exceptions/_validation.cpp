/*
 * Reduces a validation error to a parameter name and a reason, both taken from its first issue;
 * further issues are ignored, and an error without issues throws std::out_of_range.
 */
#include "orva_multimodal/exceptions/_validation.hpp"

#include <stdexcept>

#include "orva_core/text_format.hpp"

namespace orva_multimodal::exceptions {

namespace {

std::string text_of(const orva_core::Json& value) {
  return value.is_string() ? value.get<std::string>() : orva_core::py_str(value);
}

}  // namespace

std::pair<std::string, std::string> describe_validation_error(const orva_core::ValidationError& error,
                                                              std::string_view default_parameter) {
  const auto& issues = error.errors();
  if (issues.empty()) throw std::out_of_range("the validation error holds no issue");
  const auto& issue = issues.front();
  std::string location;
  if (issue.loc.is_array()) {
    for (const auto& part : issue.loc) {
      // The address test keeps the dot after an empty first part: ["", "a"] gives ".a", not "a".
      if (!location.empty() || &part != &issue.loc.front()) location += '.';
      location += text_of(part);
    }
  }
  const std::string parameter = location.empty() ? std::string(default_parameter) : location;
  // The unsupported name goes into the reason, while the parameter reported is the default one.
  if (issue.type == "extra_forbidden") return {std::string(default_parameter), location + " is not a supported option"};
  if (issue.type == "value_error") {
    if (!issue.ctx.is_object() || !issue.ctx.contains("error")) {
      throw std::out_of_range("the value_error issue holds no ctx['error']");
    }
    // For this type the reason is the error held in ctx, not the issue's msg.
    return {parameter, text_of(issue.ctx["error"])};
  }
  return {parameter, issue.msg};
}

}  // namespace orva_multimodal::exceptions
