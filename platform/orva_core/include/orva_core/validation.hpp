// orva_core/validation.hpp: the record-validation error with field-located issues.
//   throw ValidationError("Caption", {{.loc = {"language"}, .type = "string_type", .msg = "..."}});
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_core {

// One validation failure: where (`loc`, a list of field names and indexes), what kind (`type`),
// the human text (`msg`), extra context (`ctx`, an object or null) and the offending input.
struct ValidationIssue {
  Json loc = Json::array();
  std::string type;
  std::string msg;
  Json ctx = nullptr;
  Json input = nullptr;

  [[nodiscard]] Json to_json() const;
};

// Raised when a record cannot be validated. A value error.
class ValidationError : public std::invalid_argument {
 public:
  ValidationError(std::string title, std::vector<ValidationIssue> issues);

  [[nodiscard]] const std::string& title() const noexcept { return title_; }
  // The issues in the order they were found.
  [[nodiscard]] const std::vector<ValidationIssue>& errors() const noexcept { return issues_; }
  [[nodiscard]] std::size_t error_count() const noexcept { return issues_.size(); }

 private:
  std::string title_;
  std::vector<ValidationIssue> issues_;
};

}  // namespace orva_core
