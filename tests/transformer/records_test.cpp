// The transformers' records, defaults, result extraction, the router builder and the transformer builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_datastore/vector_data_store.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/builder/helper/build_router.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/modality_transformer/schema.hpp"
#include "orva_multimodal/utils/converter_result_utils.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
#include "support/embed_servers.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"

namespace {

using namespace orva_multimodal;
using modality_transformer::schema::ConverterConfig;
using modality_transformer::schema::RouterConfig;
using modality_transformer::schema::TransformResult;
using orva_core::Json;
using orva_core::Kwargs;
namespace standard = modality_transformer::image_modality_transformer::standard_image_modality_transformer;
namespace semantic = orva_pipeline::router::aurelio_semantic_router;

TEST(ConverterConfigRecord, DefaultsEnumerationsAndExtraFields) {
  const ConverterConfig plain;
  EXPECT_EQ(plain.dump_without_none().to_json(),
            (Json{{"source_modality", "image"}, {"target_modality", "text"}, {"task_type", "auto"}}));
  Kwargs given{{"approach_type", "lm_based"},
               {"preset", "default"},
               {"lmrp_config", Json::object()},
               {"number_of_captions", 2},
               {"unused", nullptr}};
  const auto c = ConverterConfig::model_validate(given);
  EXPECT_EQ(c.approach_type, ModalityConverterApproach::LM_BASED);
  EXPECT_EQ(c.dump_without_none().keys(),
            (std::vector<std::string>{"source_modality", "target_modality", "task_type", "approach_type", "preset",
                                      "lmrp_config", "number_of_captions"}));
  const auto e = orva_test::expect_throw<orva_core::ValidationError>([] {
    (void)ConverterConfig::model_validate(Json{{"source_modality", "picture"}, {"lmrp_config", 3}});
  });
  ASSERT_EQ(e.errors().size(), 2U);
  EXPECT_EQ(e.errors()[0].loc, Json::array({"source_modality"}));
  EXPECT_EQ(e.errors()[1].loc, Json::array({"lmrp_config"}));
}

TEST(RouterConfigRecord, DefaultsDroppedKeysAndKinds) {
  RouterConfig a = RouterConfig::model_validate(Json::object());
  EXPECT_EQ(a.model_dump(), (Json{{"modality", "image"},
                                  {"preset", "multimodal"},
                                  {"model_id", "twelvelabs/marengo3.0"},
                                  {"model_params", Json::object()},
                                  {"es_url", nullptr},
                                  {"es_index_name", nullptr},
                                  {"route_mapping", Json::object()},
                                  {"batch_size", 10}}));
  const auto b = RouterConfig::model_validate({{"preset", "domain_specific"}, {"es_index", "x"}, {"batch_size", -1}});
  EXPECT_EQ(b.preset, ModalityTransformerRouterPreset::DOMAIN_SPECIFIC);
  EXPECT_FALSE(b.es_index_name);
  EXPECT_EQ(b.batch_size, -1);
  for (const Json& bad :
       {Json{{"preset", "Multimodal"}}, Json{{"model_params", "x"}}, Json{{"route_mapping", {{"a", 1}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW((void)RouterConfig::model_validate(bad), orva_core::ValidationError);
  }
}

TEST(TransformResultRecord, KeepsKindsAndRequiresFiveFields) {
  const Json base{{"result", "r"},     {"tag", "mermaid"},        {"route", ""},
                  {"captions", "one"}, {"text_repr", {{"k", 1}}}, {"other", 1}};
  const auto r = TransformResult::model_validate(base);
  EXPECT_EQ(std::get<std::string>(r.captions), "one");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.metadata));
  EXPECT_FALSE(r.model_dump().contains("other"));
  Json bytes = base;
  bytes["result"] = Json::binary({1, 2, 3});
  bytes["captions"] = {"a", "b"};
  const auto b = TransformResult::model_validate(bytes);
  EXPECT_EQ(std::get<orva_inference::SharedBytes>(b.result).size(), 3U);
  EXPECT_EQ(std::get<std::vector<std::string>>(b.captions).size(), 2U);
  for (const char* field : {"route", "captions"}) {
    Json missing = base;
    missing.erase(field);
    EXPECT_THROW((void)TransformResult::model_validate(missing), orva_core::ValidationError) << field;
  }
  Json wrong = base;
  wrong["captions"] = {"a", 1};
  EXPECT_THROW((void)TransformResult::model_validate(wrong), orva_core::ValidationError);
}

TEST(StandardDefaults, ThirteenLabelsAndFreshValues) {
  auto mapping = standard::get_default_route_mapping();
  ASSERT_EQ(mapping.size(), 13U);
  EXPECT_EQ(mapping.front().first, "chart");
  for (const auto& [label, name] : mapping) {
    EXPECT_EQ(name, label == "diagram" || label == "organization_chart" ? "mermaid" : "captioning") << label;
  }
  auto router = standard::get_default_router_config();
  EXPECT_EQ(router.model_params, (Json{{"config", {{"retry_config", {{"max_attempts", 2}, {"timeout", 300}}}}}}));
  router.model_params["config"]["retry_config"]["timeout"] = 1;
  mapping.clear();
  EXPECT_EQ(standard::get_default_router_config().model_params["config"]["retry_config"]["timeout"], 300);
  EXPECT_EQ(standard::get_default_route_mapping().size(), 13U);
  const auto converters = standard::get_default_converter_config();
  ASSERT_EQ(converters.size(), 2U);
  EXPECT_EQ(converters[1].first, "mermaid");
  EXPECT_EQ(converters[1].second.task_type, ModalityConverterTask::MERMAID);
  EXPECT_EQ(converters[1].second.preset, "default");
  EXPECT_EQ(standard::get_domain_specific_route_mapping().size(), 6U);
}

TEST(ResultExtraction, ByTag) {
  using schema::TextResult;
  schema::CaptionResult captions = schema::CaptionResult::model_validate(Json{{"captions", {"a", "b"}}});
  schema::CaptionResult structured =
      schema::CaptionResult::model_validate(Json{{"captions", {{"image_type", "Defect"}}}});
  schema::CaptionResult untyped = schema::CaptionResult::model_validate(Json{{"captions", {{"x", 1}}}});
  struct Case {
    TextResult result;
    std::optional<std::string> route;
    Json captions;  // null: refused
    Json text_repr;
  };
  const std::vector<Case> cases{
      {{"a\nb", "captions", captions}, std::nullopt, {"a", "b"}, {"a", "b"}},
      {{"a\nb", "captioning", captions}, "chart", {"a", "b"}, {"a", "b"}},
      {{"graph TD", "mermaid", {}}, "organization_chart", {"Picture of organization_chart"}, "graph TD"},
      {{"graph TD", "mermaid", {}}, "", {"Picture of diagram"}, "graph TD"},
      {{"{}", "structured_caption", structured}, "chart", {"Picture of Defect"}, {{"image_type", "Defect"}}},
      {{"{}", "structured_caption", untyped}, std::nullopt, {"Picture of other"}, {{"x", 1}}},
      {{"text", "ocr", {}}, std::nullopt, nullptr, "text"},
      {{"text", "other", {}}, std::nullopt, nullptr, "text"},
  };
  const auto as_json = [](const schema::Captions& c) { return std::visit([](const auto& v) { return Json(v); }, c); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.tag);
    EXPECT_EQ(as_json(utils::extract_text_repr_from_result(c.result)), c.text_repr);
    if (c.captions.is_null()) {
      const auto e = orva_test::expect_throw<std::invalid_argument>(
          [&] { (void)utils::extract_captions_from_result(c.result, c.route); });
      EXPECT_EQ(std::string(e.what()), "Unsupported result tag for caption extraction: '" + c.result.tag + "'");
    } else {
      EXPECT_EQ(as_json(utils::extract_captions_from_result(c.result, c.route)), c.captions);
    }
  }
  for (const auto& [metadata, type] : std::vector<std::pair<schema::TextResultMetadata, std::string>>{
           {std::monostate{}, "NoneType"}, {Json{{"captions", {"a"}}}, "dict"}, {schema::Mermaid{}, "Mermaid"}}) {
    const TextResult r{"x", "captions", metadata};
    const auto e =
        orva_test::expect_throw<std::invalid_argument>([&] { (void)utils::extract_captions_from_result(r); });
    EXPECT_EQ(std::string(e.what()), "Expected metadata with 'captions' attribute for tag 'captions', got " + type);
  }
}

class RouterBuilder : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TWELVE_LABS_API_KEY", "tl-key").set("TWELVELABS_BASE_URL", embed_.base_url()); }
  static std::shared_ptr<semantic::AurelioSemanticRouter> semantic_router(const RouterConfig& config) {
    auto router = std::dynamic_pointer_cast<semantic::AurelioSemanticRouter>(builder::helper::build_router(config));
    if (router == nullptr) throw std::logic_error("not a semantic router");
    return router;
  }
  orva_test::ScopedEnvVars env_;
  orva_test::TwelveLabsTestServer embed_{"tl-key"};
};

TEST_F(RouterBuilder, InvokerArgumentsFromTheConfiguration) {
  const RouterConfig defaults = standard::get_default_router_config();
  const auto router = semantic_router(defaults);
  const auto& invoker = router->options().encoder->em_invoker();
  EXPECT_EQ(invoker->model_id().name, "marengo3.0");
  EXPECT_EQ(invoker->config().retry_config.max_retries, 1);
  EXPECT_EQ(invoker->config().retry_config.timeout, 300.0);
  EXPECT_EQ(defaults.model_params["config"]["retry_config"], (Json{{"max_attempts", 2}, {"timeout", 300}}));
  EXPECT_EQ(router->options().batch_size, 10U);
  EXPECT_EQ(router->options().data_store, nullptr);
  // No model parameters: the invoker's own retry setting; a model among them is refused, as the language-model
  // router refuses it, rather than one of the two models being dropped.
  EXPECT_EQ(semantic_router(RouterConfig{})->options().encoder->em_invoker()->config().retry_config.max_retries, 3);
  RouterConfig other;
  other.model_params = {{"model_id", "twelvelabs/marengo-other"}};
  EXPECT_EQ(orva_test::expect_throw<exceptions::ComponentConfigError>([&] { (void)semantic_router(other); }).message(),
            "Give the router's model once, in model_id, not among model_params.");
  for (const Json& bad : {Json{{"config", 3}}, Json{{"config", {{"retry_config", "x"}}}}}) {
    RouterConfig c;
    c.model_params = bad;
    const auto e = orva_test::expect_throw<std::invalid_argument>([&] { (void)builder::helper::build_router(c); });
    EXPECT_EQ(dynamic_cast<const orva_core::ValidationError*>(&e), nullptr) << bad.dump();
  }
  RouterConfig zero_attempts;
  zero_attempts.model_params = {{"config", {{"retry_config", {{"max_attempts", 0}, {"timeout", 300}}}}}};
  // A retry setting the retry record refuses is the router's configuration error, naming the parameters.
  const auto refused = orva_test::expect_throw<exceptions::ComponentConfigError>(
      [&] { (void)builder::helper::build_router(zero_attempts); });
  EXPECT_EQ(refused.debug_info["parameter"], "model_params") << refused.message();
  EXPECT_EQ(orva_core::type_name(refused.cause()), "ValidationError");
  EXPECT_EQ(embed_.requests(), 0);  // building contacts nobody
}

TEST_F(RouterBuilder, StoreOnlyWithAddressAndIndex) {
  RouterConfig c;
  c.es_url = "http://elastic:es-secret@127.0.0.1:9200";
  EXPECT_EQ(semantic_router(c)->options().data_store, nullptr);
  c.es_index_name = "";
  EXPECT_EQ(semantic_router(c)->options().data_store, nullptr);
  c.es_index_name = "routes";
  orva_core::testing::LogCapture logs;
  orva_core::testing::ScopedLogLevel debug("orva_multimodal.builder.helper.build_router", orva_core::LogLevel::debug);
  const auto router = semantic_router(c);
  const auto store =
      std::dynamic_pointer_cast<orva_datastore::ElasticsearchVectorDataStore>(router->options().data_store);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->index_name(), "routes");
  EXPECT_EQ(store->embedding(), router->options().encoder->em_invoker());  // one invoker for both
  EXPECT_TRUE(logs.contains("Router built successfully"));
  EXPECT_FALSE(logs.contains("es-secret"));
}

TEST_F(RouterBuilder, PresetsAndMissingLibraries) {
  env_.set("DEFAULT_ROUTER_MODEL_ID", "openai-chat-completions/http://127.0.0.1:9/v1:router");
  EXPECT_NE(std::dynamic_pointer_cast<orva_pipeline::router::LMBasedRouter>(
                builder::helper::build_router(RouterConfig::model_validate({{"preset", "domain_specific"}}))),
            nullptr);
  RouterConfig unknown;
  unknown.preset_text = "fancy";
  const auto e = orva_test::expect_throw<std::invalid_argument>([&] { (void)builder::helper::build_router(unknown); });
  EXPECT_EQ(std::string(e.what()),
            "Unsupported router preset: fancy. Supported presets: [<ModalityTransformerRouterPreset.MULTIMODAL: "
            "'multimodal'>, <ModalityTransformerRouterPreset.DOMAIN_SPECIFIC: 'domain_specific'>]");
  {
    orva_core::testing::ScopedOptionalPackage absent("orva_pipeline", false);
    EXPECT_THROW((void)builder::helper::build_router(unknown), orva_core::ImportError);
  }
  orva_core::testing::ScopedOptionalPackage no_store("orva_datastore", false);
  EXPECT_THROW((void)builder::helper::build_router(RouterConfig{}), orva_core::ImportError);
}

TEST_F(RouterBuilder, NoKeyReachesTheBuildersLogLines) {
  orva_core::testing::LogCapture logs;
  orva_core::testing::ScopedLogLevel debug("orva_multimodal.builder.helper.build_router", orva_core::LogLevel::debug);
  RouterConfig c = standard::get_default_router_config();
  c.model_params["credentials"] = "tl-key";
  c.es_url = "https://elastic:es-pass-987@es.internal:9200";
  c.es_index_name = "routes";
  auto transformer = builder::build_modality_transformer("image", "text", "standard", c);
  ASSERT_NE(transformer, nullptr);
  EXPECT_TRUE(logs.contains("Building modality transformer with router config:"));
  EXPECT_TRUE(logs.contains("Building router with multimodal preset"));
  EXPECT_FALSE(logs.contains("tl-key"));
  EXPECT_FALSE(logs.contains("es-pass-987"));
}

TEST(TransformerBuilder, RefusalsNameTheTable) {
  orva_core::testing::LogCapture logs;
  struct Case {
    const char* source;
    const char* target;
    const char* type;
    const char* message;
  };
  for (const auto& c :
       {Case{"audio", "text", "standard", "Unsupported source modality: audio. Supported: [<Modality.IMAGE: 'image'>]"},
        Case{"image", "audio", "standard",
             "Cannot convert image \u2192 audio. Supported targets: [<Modality.TEXT: 'text'>]"},
        Case{"image", "text", "fancy",
             "Unsupported strategy 'fancy' for image \u2192 text. Available: [<ModalityTransformerType.STANDARD: "
             "'standard'>, <ModalityTransformerType.GENERIC: 'generic'>]"}}) {
    logs.clear();
    const auto e = orva_test::expect_throw<std::invalid_argument>(
        [&] { (void)builder::build_modality_transformer(c.source, c.target, c.type); });
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_TRUE(logs.contains("Building modality transformer with router config:"));
  }
  EXPECT_EQ(std::string(builder::PUBLIC_NAMES[4]), "build_modality_transformer");
}

}  // namespace
