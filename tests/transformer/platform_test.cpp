// The platform pieces under the transformers: retry settings by attempts, the message forms, the Marengo
// embedding invoker, the image preparation of its encoder, the Elasticsearch store and both routers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_datastore/vector_data_store.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
#include "support/async_test.hpp"
#include "support/embed_servers.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/image_fixtures.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_inference::Attachment;
using orva_inference::SharedBytes;
using orva_pipeline::router::AurelioSemanticRouter;
using orva_pipeline::router::LMBasedRouter;
using orva_pipeline::router::aurelio_semantic_router::EMInvokerEncoder;
using orva_pipeline::router::aurelio_semantic_router::prepare_embedding_image;

TEST(RetryByAttempts, AttemptsCountFromOneAndExcludeRetries) {
  const auto two = orva_core::RetryConfig::model_validate({{"max_attempts", 2}, {"timeout", 300}});
  EXPECT_EQ(two.max_retries, 1);
  EXPECT_EQ(two.model_dump(), (Json{{"timeout", 300.0}, {"max_retries", 1}}));
  EXPECT_EQ(orva_core::RetryConfig::from_kwargs({{"max_attempts", 1}}).max_retries, 0);
  for (const Json& bad : {Json{{"max_attempts", 0}}, Json{{"max_attempts", 2}, {"max_retries", 1}}}) {
    SCOPED_TRACE(bad.dump());
    const auto e =
        orva_test::expect_throw<orva_core::ValidationError>([&] { (void)orva_core::RetryConfig::model_validate(bad); });
    EXPECT_EQ(e.errors().at(0).loc, Json::array({"max_attempts"}));
  }
}

TEST(MessageForms, SetsAndEnumerationMembers) {
  const std::vector<std::string> labels{"chart", "it's"};
  EXPECT_EQ(orva_core::py_set_repr(labels), "{'chart', \"it's\"}");
  EXPECT_EQ(orva_core::py_set_repr({}), "set()");
  EXPECT_EQ(orva_core::py_enum_repr("Modality", "IMAGE", "image"), "<Modality.IMAGE: 'image'>");
  const std::vector<std::string> reprs{"<A.X: 'x'>", "<A.Y: 'y'>"};
  EXPECT_EQ(orva_core::py_list_of_reprs(reprs), "[<A.X: 'x'>, <A.Y: 'y'>]");
}

class EmbeddingInvoker : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    env_.unset("TWELVE_LABS_API_KEY");
    env_.unset("TWELVE_LABS_BASE_URL").unset("TWELVELABS_BASE_URL");
  }
  orva_inference::EMInvokerPtr invoker(Json retry = {{"timeout", 10}, {"max_retries", 0}}) {
    return orva_inference::build_em_invoker(Kwargs{{"model_id", "twelvelabs/marengo3.0"},
                                                   {"credentials", "tl-secret-key"},
                                                   {"base_url", embed_.base_url()},
                                                   {"config", {{"retry_config", retry}}}});
  }

  orva_test::ScopedEnvVars env_;
  orva_test::TwelveLabsTestServer embed_{"tl-secret-key"};
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(160, 130, ".png");
};

TEST_F(EmbeddingInvoker, EmbedsTextAndImagesOneRequestEach) {
  embed_.set_text_vector("organization chart", orva_test::axis_vector(7));
  auto em = invoker();
  EXPECT_EQ(run(em->invoke(std::string("organization chart"))), orva_test::axis_vector(7));
  EXPECT_EQ(run(em->invoke(Attachment::from_bytes(SharedBytes::copy_of(png_)))).size(), 512U);
  const auto bodies = embed_.bodies();
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(
      bodies[0],
      (Json{{"input_type", "text"}, {"model_name", "marengo3.0"}, {"text", {{"input_text", "organization chart"}}}}));
  EXPECT_EQ(embed_.images().at(0).format, "png");
  // A batch keeps the order of its inputs.
  embed_.set_text_vector("table", orva_test::axis_vector(2));
  const auto batch =
      run(em->invoke_batch({std::string("table"), std::string("organization chart"), std::string("table")}, 2));
  EXPECT_EQ(batch, (std::vector<orva_inference::Vector>{orva_test::axis_vector(2), orva_test::axis_vector(7),
                                                        orva_test::axis_vector(2)}));
}

TEST_F(EmbeddingInvoker, KeyAndAddressFromTheEnvironment) {
  {
    const auto e = orva_test::expect_throw<std::invalid_argument>([] {
      (void)orva_inference::build_em_invoker(Kwargs{{"model_id", "twelvelabs/marengo3.0"}});
    });
    EXPECT_NE(std::string(e.what()).find("TWELVE_LABS_API_KEY"), std::string::npos);
  }
  // The address under TWELVE_LABS_BASE_URL, spelled as the key's variable, or under its older name; the
  // first wins when both are set.
  orva_test::CatchAllServer elsewhere;
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> variables;
  };
  const Case cases[] = {
      {"TWELVE_LABS_BASE_URL", {{"TWELVE_LABS_BASE_URL", embed_.base_url()}}},
      {"TWELVELABS_BASE_URL", {{"TWELVELABS_BASE_URL", embed_.base_url()}}},
      {"both", {{"TWELVE_LABS_BASE_URL", embed_.base_url()}, {"TWELVELABS_BASE_URL", elsewhere.base_url()}}},
  };
  env_.set("TWELVE_LABS_API_KEY", "tl-secret-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orva_test::ScopedEnvVars variables;
    for (const auto& [name, value] : c.variables) variables.set(name, value);
    const int before = embed_.requests();
    auto em = orva_inference::build_em_invoker(Kwargs{{"model_id", "twelvelabs/marengo3.0"}});
    EXPECT_EQ(run(em->invoke(std::string("table"))).size(), 512U);
    EXPECT_EQ(embed_.requests(), before + 1);
  }
  EXPECT_EQ(elsewhere.requests(), 0);
  EXPECT_THROW((void)orva_inference::build_em_invoker(Kwargs{{"model_id", "google/gemini-2.5-flash"}}),
               std::invalid_argument);
  EXPECT_THROW((void)orva_inference::build_em_invoker(Kwargs{{"model_id", "twelvelabs/marengo3.0"}, {"config", 3}}),
               std::invalid_argument);
}

TEST_F(EmbeddingInvoker, RefusedKeyIsAnAuthErrorThatNeverQuotesTheKey) {
  auto em = orva_inference::build_em_invoker(
      Kwargs{{"model_id", "twelvelabs/marengo3.0"}, {"credentials", "tl-wrong-key"}, {"base_url", embed_.base_url()}});
  const auto e =
      orva_test::expect_throw<orva_inference::ProviderAuthError>([&] { (void)run(em->invoke(std::string("x"))); });
  EXPECT_EQ(std::string(e.what()).find("tl-wrong-key"), std::string::npos);
  EXPECT_EQ(e.debug_info().dump().find("tl-wrong-key"), std::string::npos);
}

TEST_F(EmbeddingInvoker, RepliesThatAreNoEmbeddingAreRefused) {
  auto em = invoker();
  std::vector<float> short_vector(511, 0.5F);
  Json nan_vector = orva_test::axis_vector(1);
  nan_vector[3] = "NaN";
  struct Case {
    const char* name;
    Json embedding;
  };
  for (const auto& c : {Case{"short", short_vector}, Case{"nan", nan_vector}, Case{"no list", "0.1,0.2"}}) {
    SCOPED_TRACE(c.name);
    embed_.script_embedding(c.embedding);
    EXPECT_THROW((void)run(em->invoke(std::string("x"))), orva_inference::InvokerRuntimeError);
  }
  embed_.script_reply(200, R"({"data": []})");
  EXPECT_THROW((void)run(em->invoke(std::string("x"))), orva_inference::MissingOutputItemError);
  embed_.script_reply(200, "<html>not json</html>", "text/html");
  EXPECT_THROW((void)run(em->invoke(std::string("x"))), orva_inference::InvokerRuntimeError);
  embed_.script_reply(200, R"({"data": [{"embedding": [)" + std::string(2'000'000, ' ') + "]}]}");
  EXPECT_THROW((void)run(em->invoke(std::string("x"))), orva_inference::InvokerRuntimeError);
}

TEST_F(EmbeddingInvoker, RetriesAsTheLanguageModelInvokersDo) {
  orva_inference::testing::ScopedFakeRetryClock clock;
  auto em = invoker({{"timeout", 30}, {"max_attempts", 2}});
  embed_.script_reply(503, orva_test::TwelveLabsTestServer::error_body("unavailable", "busy"));
  EXPECT_EQ(run(em->invoke(std::string("x"))).size(), 512U);
  EXPECT_EQ(embed_.requests(), 2);
  for (int i = 0; i < 2; ++i)
    embed_.script_reply(429, orva_test::TwelveLabsTestServer::error_body("too_many_requests", "slow"));
  EXPECT_THROW((void)run(em->invoke(std::string("x"))), orva_inference::ProviderRateLimitError);
}

TEST_F(EmbeddingInvoker, TakesOnlyJpegAndPngWithinTheApiBounds) {
  auto em = invoker();
  const auto gif = media_fixtures::make_image(200, 200, ".gif");
  EXPECT_THROW((void)run(em->invoke(Attachment::from_bytes(SharedBytes::copy_of(gif)))),
               orva_inference::ProviderInvalidArgsError);
  EXPECT_EQ(embed_.requests(), 0);
  // The encoder brings any image into those bounds first.
  EMInvokerEncoder encoder(em);
  EXPECT_EQ(run(encoder.encode_image(Attachment::from_bytes(SharedBytes::copy_of(gif)))).size(), 512U);
  EXPECT_EQ(run(encoder.encode_image(
                    Attachment::from_bytes(SharedBytes::copy_of(media_fixtures::make_image(100, 60, ".png")))))
                .size(),
            512U);
  const auto seen = embed_.images();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].format, "png");
  EXPECT_GE(seen[1].width, 128);
  EXPECT_GE(seen[1].height, 128);
}

TEST(EmbeddingImages, PreparedIntoTheApiBounds) {
  const auto fits = SharedBytes::copy_of(media_fixtures::make_image(200, 150, ".jpg"));
  EXPECT_EQ(prepare_embedding_image(fits, 5 << 20, 128).data(), fits.data());  // the same buffer
  const auto webp =
      prepare_embedding_image(SharedBytes::copy_of(media_fixtures::make_image(300, 300, ".webp")), 5 << 20, 128);
  EXPECT_EQ(orva_inference::sniff_mime_type(webp.span()), "image/png");
  const auto big = SharedBytes::copy_of(orva_test::noise_jpeg(1000, 1000));
  const auto smaller = prepare_embedding_image(big, big.size() / 2, 128);
  EXPECT_LE(smaller.size(), big.size() / 2);
  EXPECT_EQ(orva_inference::sniff_mime_type(smaller.span()), "image/jpeg");
  for (const std::string& bad : {std::string(), std::string("not an image at all")}) {
    EXPECT_THROW((void)prepare_embedding_image(SharedBytes::copy_of(bad), 5 << 20, 128), std::invalid_argument);
  }
}

class VectorStore : public orva_test::AsyncTest {
 protected:
  orva_test::ElasticsearchTestServer es_{"elastic", "es-pass-123"};
  orva_test::TwelveLabsTestServer embed_{"tl-key"};
  orva_inference::EMInvokerPtr em_ =
      orva_inference::build_em_invoker("twelvelabs/marengo3.0", "tl-key", {.base_url = embed_.base_url()});
};

TEST_F(VectorStore, IndexesAddsAndFindsTheNearestOverTheRestApi) {
  orva_datastore::ElasticsearchVectorDataStore store("routes", es_.url_with_credentials(), em_);
  EXPECT_EQ(store.origin(), es_.base_url());
  EXPECT_EQ(run(store.count()), 0U);
  run(store.ensure_index(512));
  run(store.ensure_index(512));  // already there
  EXPECT_EQ(es_.mapping("routes")["properties"]["vector"]["similarity"], "cosine");
  run(store.add(
      {{.id = "a-0", .content = "chart", .metadata = {{"route", "chart"}}, .vector = orva_test::axis_vector(1)},
       {.id = "b-0", .content = "table", .metadata = {{"route", "table"}}, .vector = orva_test::axis_vector(2)}}));
  EXPECT_EQ(run(store.count()), 2U);
  const auto best = run(store.query_by_vector(orva_test::axis_vector(2, 0.01F), 1));
  ASSERT_EQ(best.size(), 1U);
  EXPECT_EQ(best[0].metadata["route"], "table");
  EXPECT_NEAR(best[0].score, 1.0 / std::sqrt(1.0 + 511 * 0.0001), 1e-4);  // the cosine, not Elasticsearch's score
}

// A store whose reply trickles in ran out of time (or, given longer, was too slow for the progress floor), one
// that takes no connection or refuses it was not reached, one whose answer broke off halfway was cut off, and
// one that answers 200 MB answered too much: each says which.
TEST_F(VectorStore, SlowCutOffAndOversizedRepliesSayWhatHappened) {
  orva_test::TrickleServer trickle;
  orva_datastore::ElasticsearchVectorDataStore slow("routes", trickle.base_url(), em_, std::chrono::seconds(2));
  const auto late = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(slow.count()); });
  EXPECT_EQ(std::string(late.what()), "The Elasticsearch store at " + trickle.base_url() +
                                          " did not answer in time: no complete answer within 2 s.");
  // A reply that began and then trickled was cut at the progress floor, and names the floor's figures.
  const orva_clients::testing::ScopedStallWindow window(std::chrono::milliseconds(300), trickle.base_url());
  orva_datastore::ElasticsearchVectorDataStore patient("routes", trickle.base_url(), em_, std::chrono::seconds(30));
  const auto stalled = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(patient.count()); });
  EXPECT_EQ(std::string(stalled.what()), "The Elasticsearch store at " + trickle.base_url() +
                                             " was too slow: its answer stayed below 1024 bytes a second for 0.3 s.");
  // An answer that broke off halfway (the connection reset) was cut off; a refused connection was not reached.
  orva_test::CutOffServer cut(100, 1000);
  orva_datastore::ElasticsearchVectorDataStore cut_short("routes", cut.url(""), em_);
  const auto broken = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(cut_short.count()); });
  EXPECT_EQ(std::string(broken.what()), "The answer from the Elasticsearch store at " + cut.url("") +
                                            " was cut off: the connection broke after 173 bytes of the answer.");
  const std::string closed_origin = orva_test::kDeadLoopbackUrl;
  orva_datastore::ElasticsearchVectorDataStore closed("routes", closed_origin, em_);
  const auto nobody = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(closed.count()); });
  EXPECT_EQ(std::string(nobody.what()),
            "The Elasticsearch store at " + closed_origin + " could not be reached: no connection could be made.");
  // A store that takes no connection was not reached, and the figure is the connect limit, not the store's.
  orva_test::UnansweredPort unanswered;
  const std::string unanswered_origin = unanswered.url("");
  const orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(300), unanswered_origin);
  orva_datastore::ElasticsearchVectorDataStore unreachable("routes", unanswered_origin, em_);
  const auto refused = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(unreachable.count()); });
  EXPECT_EQ(std::string(refused.what()),
            "The Elasticsearch store at " + unanswered_origin + " could not be reached: no connection within 0.3 s.");
  orva_test::FloodServer flood(200'000'000);
  orva_datastore::ElasticsearchVectorDataStore flooded("routes", flood.base_url(), em_);
  const auto large = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(flooded.count()); });
  EXPECT_EQ(std::string(large.what()),
            "The Elasticsearch store at " + flood.base_url() + " answered more than the limit of 12 MiB.");
}

TEST_F(VectorStore, FailuresNameTheStoreButNeverItsCredentials) {
  const std::string wrong = "http://elastic:wrong-pass-456@127.0.0.1:" + std::to_string(es_.port());
  orva_datastore::ElasticsearchVectorDataStore refused("routes", wrong, em_);
  const auto e = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(refused.count()); });
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.type(), "security_exception");
  EXPECT_EQ(std::string(e.what()).find("wrong-pass-456"), std::string::npos);
  orva_datastore::ElasticsearchVectorDataStore missing("absent", es_.url_with_credentials(), em_);
  EXPECT_EQ(orva_test::expect_throw<orva_datastore::DataStoreError>([&] {
              (void)run(missing.query_by_vector(orva_test::axis_vector(0), 1));
            }).type(),
            "index_not_found_exception");
  orva_datastore::ElasticsearchVectorDataStore unreachable("routes", "http://user:pw-789@127.0.0.1:9", em_);
  const auto down = orva_test::expect_throw<orva_datastore::DataStoreError>([&] { (void)run(unreachable.count()); });
  EXPECT_EQ(std::string(down.what()).find("pw-789"), std::string::npos);
  for (const auto& [index, url] : std::vector<std::pair<std::string, std::string>>{
           {"Routes", es_.base_url()}, {"a/b", es_.base_url()}, {"routes", "ftp://127.0.0.1"}, {"routes", "no url"}}) {
    SCOPED_TRACE(index + " " + url);
    EXPECT_THROW(orva_datastore::ElasticsearchVectorDataStore(index, url, em_), std::invalid_argument);
  }
}

class Routers : public orva_test::AsyncTest {
 protected:
  std::shared_ptr<AurelioSemanticRouter> semantic(Kwargs more = {}, orva_core::RetryConfig retry = {}) {
    Kwargs kwargs = std::move(more);
    kwargs.set_object("encoder",
                      std::make_shared<EMInvokerEncoder>(orva_inference::build_em_invoker(
                          "twelvelabs/marengo3.0", "tl-key", {.retry_config = retry, .base_url = embed_.base_url()})));
    return AurelioSemanticRouter::from_preset("image", "multimodal", kwargs);
  }
  Attachment image() const {
    return Attachment::from_bytes(SharedBytes::copy_of(media_fixtures::make_image(140, 140, ".png")));
  }

  orva_test::ScopedEnvVars env_;
  orva_test::TwelveLabsTestServer embed_{"tl-key"};
};

TEST_F(Routers, SemanticRouterTakesTheNearestUtteranceOnceIndexed) {
  embed_.set_text_vector("flowchart", orva_test::axis_vector(5));
  embed_.set_image_vector(orva_test::axis_vector(5, 0.02F));
  auto router = semantic({{"batch_size", 4}});
  EXPECT_EQ(router->valid_routes().size(), 13U);
  EXPECT_EQ(router->default_route(), "general_image");
  EXPECT_EQ(run(router->route(image())), "diagram");
  const auto indexed = embed_.texts().size();
  EXPECT_GT(indexed, 13U);
  // The label in words comes first: it is in the first round of four requests, which the router sends
  // together (so the server may see them in any order) and before any other round.
  const auto texts = embed_.texts();
  const std::vector<std::string> first_round(texts.begin(), texts.begin() + 4);
  EXPECT_NE(std::find(first_round.begin(), first_round.end(), "chart"), first_round.end());
  EXPECT_EQ(run(router->route(image())), "diagram");
  EXPECT_EQ(embed_.texts().size(), indexed);  // indexed once
  // Below the threshold the default route is taken.
  EXPECT_EQ(run(semantic({{"score_threshold", 0.999}})->route(image())), "general_image");
  for (const Kwargs& bad : {Kwargs{{"batch_size", 0}}, Kwargs{{"batch", 2}}, Kwargs{{"score_threshold", "high"}}}) {
    EXPECT_THROW((void)semantic(bad), std::invalid_argument);
  }
}

TEST_F(Routers, SemanticRouterIndexesIntoTheStoreOnce) {
  orva_test::ElasticsearchTestServer es;
  embed_.set_text_vector("org chart", orva_test::axis_vector(9));
  embed_.set_image_vector(orva_test::axis_vector(9));
  const auto store = [&] {
    return std::make_shared<orva_datastore::ElasticsearchVectorDataStore>(
        "multimodal-routes", es.base_url(),
        orva_inference::build_em_invoker("twelvelabs/marengo3.0", "tl-key", {.base_url = embed_.base_url()}));
  };
  Kwargs with_store;
  with_store.set_object("data_store", store());
  EXPECT_EQ(run(semantic(with_store)->route(image())), "organization_chart");
  const auto utterances = es.documents("multimodal-routes");
  EXPECT_EQ(utterances, embed_.texts().size());
  // A new router over the same index finds the utterances there and embeds only the image.
  Kwargs again;
  again.set_object("data_store", store());
  EXPECT_EQ(run(semantic(again)->route(image())), "organization_chart");
  EXPECT_EQ(embed_.texts().size(), utterances);
}

TEST_F(Routers, LanguageModelRouterHoldsTheReplyToItsLabels) {
  orva_test::ChatCompletionsTestServer chat{""};
  env_.set("DEFAULT_ROUTER_MODEL_ID", "openai-chat-completions/" + chat.api_base() + ":router-model");
  auto router = LMBasedRouter::from_preset("image", "domain_specific");
  EXPECT_EQ(router->valid_routes(),
            (std::vector<std::string>{"general_image", "engineering_diagram", "healthcare_x_ray",
                                      "healthcare_mri_ct_scan", "diagram", "organizational_chart"}));
  chat.set_json_reply(R"({"route": "healthcare_x_ray"})");
  EXPECT_EQ(run(router->route(image())), "healthcare_x_ray");
  const Json request = chat.requests().back().json;
  EXPECT_EQ(request["model"], "router-model");
  EXPECT_EQ(request["response_format"]["json_schema"]["schema"]["properties"]["route"]["enum"].size(), 6U);
  EXPECT_NE(request.dump().find("organizational_chart"), std::string::npos);
  chat.set_json_reply(R"({"route": "cat"})");
  EXPECT_THROW((void)run(router->route(image())), orva_inference::InvokerRuntimeError);
  // A reply nested 100,000 levels deep is refused as one that is no JSON at all.
  const auto refusal = [&](const std::string& reply) {
    chat.set_json_reply(reply);
    return std::string(orva_test::expect_throw<orva_inference::InvokerRuntimeError>([&] {
                         (void)run(router->route(image()));
                       }).what());
  };
  EXPECT_EQ(refusal(R"({"route": )" + std::string(100000, '[') + std::string(100000, ']') + "}"),
            refusal("no json at all"));
  EXPECT_THROW((void)LMBasedRouter::from_preset("audio", "domain_specific"), std::invalid_argument);
  EXPECT_THROW((void)LMBasedRouter::from_preset("image", "fancy"), std::invalid_argument);
}

}  // namespace
