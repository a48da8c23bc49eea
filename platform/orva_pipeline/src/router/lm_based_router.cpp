/*
 * Asks a language model which label fits an image and accepts the answer when it is one of the
 * router's labels. from_preset merges the caller's options with the defaults, adds a response
 * schema made from the preset's labels and builds the invoker with it. Each route call then writes
 * the label list into the system message, sends it with the image and checks the structured reply
 * against valid_routes.
 */
#include "orva_pipeline/router/lm_based_router.hpp"

#include <stdexcept>

#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"

namespace orva_pipeline::router {

using orva_core::Json;

namespace {

std::vector<std::string> labels_of(const std::vector<RouteSpec>& routes) {
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.emplace_back(r.label);
  return out;
}

constexpr std::string_view kSystem =
    "You label images. Look at the image and answer with the one label below that fits it best, as JSON "
    "{\"route\": \"<label>\"}. Labels:";

}  // namespace

// The base class is initialised first, so labels_of reads the routes before they are moved into
// routes_. The specs hold views, so the texts behind them must outlive the router; the preset
// tables' literals do.
LMBasedRouter::LMBasedRouter(std::vector<RouteSpec> routes, std::string default_route,
                             std::shared_ptr<orva_inference::BaseLMInvoker> invoker)
    : BaseRouter(labels_of(routes), std::move(default_route)),
      routes_(std::move(routes)),
      invoker_(std::move(invoker)) {
  if (invoker_ == nullptr) throw orva_core::OptionValueError("LMBasedRouter needs a language-model invoker.");
}

// The enum lists the labels as given, so the schema and valid_routes agree as long as both come
// from the same routes.
Json LMBasedRouter::response_schema(const std::vector<std::string>& labels) {
  return Json{{"title", "Route"},
              {"type", "object"},
              {"properties", {{"route", {{"type", "string"}, {"enum", labels}}}}},
              {"required", {"route"}}};
}

std::shared_ptr<LMBasedRouter> LMBasedRouter::from_preset(std::string_view modality, std::string_view preset_name) {
  return from_preset(modality, preset_name, {});
}

std::shared_ptr<LMBasedRouter> LMBasedRouter::from_preset(std::string_view modality, std::string_view preset_name,
                                                          orva_core::Kwargs invoker_options) {
  const auto& routes = preset_routes(modality, preset_name);
  // A model_id from the caller wins, and the environment is then not read.
  if (!invoker_options.contains("model_id")) {
    std::string model_id(DEFAULT_ROUTER_MODEL_ID);
    if (auto env = orva_core::env_value(DEFAULT_ROUTER_MODEL_ID_ENV)) model_id = std::move(*env);
    invoker_options.set("model_id", std::move(model_id));
  }
  Json config{{"retry_config", {{"timeout", 300}, {"max_retries", 3}}}};
  if (auto given = invoker_options.pop("config")) {
    const auto* json = std::get_if<Json>(&*given);
    if (json == nullptr || !(json->is_object() || json->is_null())) {
      throw orva_core::OptionValueError("The invoker config must be a mapping.");
    }
    if (json->is_object()) {
      // Settings are replaced whole, key by key: a given retry_config of {"max_retries": 5} drops
      // the 300 s timeout instead of merging with it.
      for (const auto& [key, value] : json->items()) config[key] = value;
    }
  }
  // This has to come before the router's own schema is set, or it would refuse that one too.
  if (config.contains("response_schema") || invoker_options.contains("response_schema")) {
    throw orva_core::OptionValueError(
        "The router sets the response schema itself (its labels): leave response_schema out of its options.");
  }
  config["response_schema"] = response_schema(labels_of(routes));
  invoker_options.set("config", std::move(config));
  return std::make_shared<LMBasedRouter>(routes, std::string(DEFAULT_IMAGE_ROUTE),
                                         orva_inference::build_lm_invoker(invoker_options));
}

// The labels go out as lines such as "- diagram: a flowchart or a diagram of boxes and arrows",
// built from routes_ on each call.
orva_core::Task<std::string> LMBasedRouter::route(orva_inference::Attachment attachment) {
  std::string system(kSystem);
  for (const auto& r : routes_) {
    system += "\n- ";
    system += r.label;
    system += ": ";
    system += r.description;
  }
  std::vector<orva_inference::Message> messages{
      {orva_inference::MessageRole::SYSTEM, {system}},
      {orva_inference::MessageRole::USER, {std::string("Which label fits this image?"), std::move(attachment)}}};
  const auto out = co_await invoker_->invoke(std::move(messages));
  const Json& reply = out.structured_output;
  // The order matters: the const lookup needs an object that has the key, and get needs a string.
  if (reply.is_object() && reply.contains("route") && reply["route"].is_string()) {
    const auto label = reply["route"].get<std::string>();
    // The match is exact, including case. Any other answer falls through to the error below; the
    // default route is not substituted.
    for (const auto& valid : valid_routes()) {
      if (valid == label) co_return label;
    }
  }
  throw orva_inference::InvokerRuntimeError(orva_inference::BaseInvokerError::Details{
      .message = "The model's reply names no valid route.", .invoker = std::string(invoker_->class_name())});
}

}  // namespace orva_pipeline::router
