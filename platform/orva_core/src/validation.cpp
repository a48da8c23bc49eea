#include "orva_core/validation.hpp"

#include <fmt/format.h>

#include "orva_core/dump_json.hpp"

namespace orva_core {

namespace {

std::string loc_text(const Json& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    out += part.is_string() ? part.get<std::string>() : dump_json(part);
  }
  return out;
}

std::string describe(const std::string& title, const std::vector<ValidationIssue>& issues) {
  std::string out = fmt::format("{} validation error{} for {}", issues.size(), issues.size() == 1 ? "" : "s", title);
  for (const auto& issue : issues) {
    out += fmt::format("\n{}\n  {} [type={}]", loc_text(issue.loc), issue.msg, issue.type);
  }
  return out;
}

}  // namespace

Json ValidationIssue::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["loc"] = loc;
  j["msg"] = msg;
  j["input"] = input;
  if (!ctx.is_null()) j["ctx"] = ctx;
  return j;
}

ValidationError::ValidationError(std::string title, std::vector<ValidationIssue> issues)
    : std::invalid_argument(describe(title, issues)), title_(std::move(title)), issues_(std::move(issues)) {}

}  // namespace orva_core
