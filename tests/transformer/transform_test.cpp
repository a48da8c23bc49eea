// Transformers end to end: a small diagram PNG enlarged, routed by each router over loopback and converted
// by the real mermaid converter and captioner; the generic transformer; the lifecycle run; bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>
#include <vips/vips8>

#include "orva_clients/http.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/preset.hpp"
#include "orva_multimodal/modality_transformer/schema.hpp"
#include "orva_pipeline/router/aurelio_semantic_router/aurelio_semantic_router.hpp"
#include "orva_pipeline/router/lm_based_router.hpp"
#include "orva_pipeline/router/router.hpp"
#include "support/async_test.hpp"
#include "support/embed_servers.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal;
using modality_transformer::TransformResult;
using modality_transformer::schema::ConverterConfig;
using modality_transformer::schema::ConverterConfigMapping;
using modality_transformer::schema::RouterConfig;
using orva_core::Json;
using orva_core::Kwargs;
namespace standard = modality_transformer::image_modality_transformer::standard_image_modality_transformer;
using modality_transformer::image_modality_transformer::GenericImageModalityTransformer;
using standard::StandardImageModalityTransformer;

constexpr const char* kMermaidReply = "```mermaid\ngraph TD; A-->B\n```";

// A small PNG whose header claims width x height pixels (its CRC mended), to test the pixel bound.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  auto png = media_fixtures::make_image(8, 8, ".png");
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 12; i < 29; ++i) {  // "IHDR" and its 13 bytes
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  put(29, ~crc);
  return png;
}

// A router of the test's own that answers a label its transformer's mapping may lack.
class FixedRouter final : public orva_pipeline::router::BaseRouter {
 public:
  explicit FixedRouter(std::string answer) : BaseRouter({"diagram"}, "elsewhere"), answer_(std::move(answer)) {}
  std::string_view class_name() const noexcept override { return "FixedRouter"; }
  orva_core::Task<std::string> route(orva_inference::Attachment) override { co_return answer_; }

 private:
  std::string answer_;
};

// A router of the test's own whose every route fails with one error.
class FailingRouter final : public orva_pipeline::router::BaseRouter {
 public:
  explicit FailingRouter(std::exception_ptr error) : BaseRouter({"diagram"}, "diagram"), error_(std::move(error)) {}
  std::string_view class_name() const noexcept override { return "FailingRouter"; }
  orva_core::Task<std::string> route(orva_inference::Attachment) override {
    std::rethrow_exception(error_);
    co_return "";
  }

 private:
  std::exception_ptr error_;
};

class Transformers : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    orva_test::clear_cloud_environment(env_);
    env_.set("TWELVE_LABS_API_KEY", "tl-key")
        .set("TWELVELABS_BASE_URL", embed_.base_url())
        .set("DEFAULT_ROUTER_MODEL_ID", "openai-chat-completions/" + router_lm_.api_base() + ":router-model");
    // The semantic router sees a flowchart: the image's vector is the utterance "flowchart"'s.
    embed_.set_text_vector("flowchart", orva_test::axis_vector(4));
    embed_.set_image_vector(orva_test::axis_vector(4, 0.01F));
    mermaid_lm_.set_reply_text(kMermaidReply);
    caption_lm_.set_reply_text(R"({"captions": ["Seekor kucing."]})");
  }

  // Both converters of the default configuration, each with its model on a chat-completions server.
  ConverterConfigMapping converters() const {
    ConverterConfigMapping out = standard::get_default_converter_config();
    for (auto& [name, config] : out) {
      const auto& server = name == "mermaid" ? mermaid_lm_ : caption_lm_;
      config.extra.set("lm_invoker_kwargs", {{"model_id", "openai-chat-completions/" + server.api_base() + ":vision"},
                                             {"config", {{"retry_config", {{"timeout", 10}, {"max_retries", 0}}}}}});
    }
    return out;
  }

  std::shared_ptr<modality_transformer::BaseModalityTransformer> build(const char* preset) {
    return builder::build_modality_transformer("image", "text", "standard",
                                               RouterConfig::model_validate({{"preset", preset}}), converters());
  }

  orva_test::ScopedEnvVars env_;
  orva_test::TwelveLabsTestServer embed_{"tl-key"};
  orva_test::ChatCompletionsTestServer router_lm_{""};
  orva_test::ChatCompletionsTestServer mermaid_lm_{""};
  orva_test::ChatCompletionsTestServer caption_lm_{""};
  const std::vector<std::uint8_t> diagram_ = media_fixtures::make_image(100, 60, ".png");
};

TEST_F(Transformers, SemanticRouterSendsASmallDiagramToMermaid) {
  auto transformer = build("multimodal");
  const TransformResult r = run(transformer->transform(diagram_, "Draw it."));
  EXPECT_EQ(r.route, "diagram");
  EXPECT_EQ(r.tag, "mermaid");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.captions), std::vector<std::string>{"Picture of diagram"});
  EXPECT_EQ(std::get<std::string>(r.text_repr), std::get<std::string>(r.result));
  EXPECT_NE(std::get<std::string>(r.result).find("A-->B"), std::string::npos);
  // The router and the converter saw the image enlarged to 214x128 (aspect ratio kept).
  const auto seen = embed_.images();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].width, 214);
  EXPECT_EQ(seen[0].height, 128);
  EXPECT_EQ(mermaid_lm_.requests().size(), 1U);
  EXPECT_EQ(caption_lm_.requests().size(), 0U);
}

// A small photo taken with the phone held upright (120x90, EXIF orientation 6) is enlarged standing up: the
// router sees it as a viewer shows it.
TEST_F(Transformers, ASmallPhotoOnItsSideReachesTheRouterStandingUp) {
  vips::VImage photo = vips::VImage::black(120, 90)
                           .new_from_image({0, 0, 255})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  photo.set(VIPS_META_ORIENTATION, 6);
  void* buf = nullptr;
  std::size_t size = 0;
  photo.write_to_buffer(".jpg", &buf, &size);
  const std::vector<std::uint8_t> jpeg(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  auto transformer = build("multimodal");
  (void)run(transformer->transform(jpeg));
  const auto seen = embed_.images();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].width, 128);
  EXPECT_EQ(seen[0].height, 171);
}

// A panorama too thin to enlarge to the transformer's minimum within 65,535 pixels a side is routed and converted
// as it is, in whichever format, as the caption path sends any picture: its 600,000 pixels break no limit. The
// language-model router and the converter receive the caller's bytes; the embedding service's own smallest side
// is met by its encoder, in PNG, which holds the enlargement.
TEST_F(Transformers, AThinPanoramaIsRoutedAndConvertedAsItIs) {
  struct Case {
    const char* name;
    const char* suffix;
    const char* mime;
    const char* preset;
    bool semantic;
  };
  const Case cases[] = {
      {"a JPEG, the semantic router", ".jpg", "image/jpeg", "multimodal", true},
      {"a PNG, the semantic router", ".png", "image/png", "multimodal", true},
      {"a JPEG, the language-model router", ".jpg", "image/jpeg", "domain_specific", false},
      {"a PNG, the language-model router", ".png", "image/png", "domain_specific", false},
  };
  router_lm_.set_json_reply(R"({"route": "diagram"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* buf = nullptr;
    std::size_t size = 0;
    vips::VImage::black(30000, 20)
        .new_from_image({40, 90, 200})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_buffer(c.suffix, &buf, &size);
    const std::vector<std::uint8_t> panorama(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
    g_free(buf);
    const std::string source = std::string("data:") + c.mime + ";base64," + orva_core::base64_encode(panorama);
    const auto images_before = embed_.images().size();
    const auto routed_before = router_lm_.requests().size();
    const auto converted_before = mermaid_lm_.requests().size();

    EXPECT_EQ(run(build(c.preset)->transform(panorama)).route, "diagram");
    ASSERT_EQ(mermaid_lm_.requests().size(), converted_before + 1);
    EXPECT_NE(mermaid_lm_.requests().back().json.dump().find(source), std::string::npos);
    if (c.semantic) {
      const auto seen = embed_.images();
      ASSERT_EQ(seen.size(), images_before + 1);
      EXPECT_EQ(seen.back().format, "png");
      EXPECT_EQ(seen.back().width, 192000);
      EXPECT_EQ(seen.back().height, 128);
    } else {
      ASSERT_EQ(router_lm_.requests().size(), routed_before + 1);
      EXPECT_NE(router_lm_.requests().back().json.dump().find(source), std::string::npos);
    }
  }
}

TEST_F(Transformers, LanguageModelRouterWithoutAMappingTakesItsOwnLabels) {
  router_lm_.set_json_reply(R"({"route": "organizational_chart"})");
  auto transformer = build("domain_specific");
  const TransformResult r = run(transformer->transform(diagram_));
  EXPECT_EQ(r.route, "organizational_chart");
  EXPECT_EQ(r.tag, "mermaid");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.captions),
            std::vector<std::string>{"Picture of organizational_chart"});
  EXPECT_EQ(router_lm_.requests().size(), 1U);
  EXPECT_EQ(embed_.requests(), 0);
}

// The language-model router asks the model its configuration names, with the key its model parameters give:
// neither is dropped for the router's default model (here the environment's) or a key of the environment.
TEST_F(Transformers, LanguageModelRouterAsksTheConfiguredModelWithTheConfiguredKey) {
  orva_test::ChatCompletionsTestServer own_router{"sk-router"};
  own_router.set_json_reply(R"({"route": "diagram"})");
  env_.set("OPENAI_API_KEY", "sk-environment");
  const RouterConfig config = RouterConfig::model_validate(
      {{"preset", "domain_specific"},
       {"model_id", "openai-chat-completions/" + own_router.api_base() + ":my-router"},
       {"model_params",
        {{"credentials", "sk-router"}, {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 0}}}}}}}});
  auto transformer = builder::build_modality_transformer("image", "text", "standard", config, converters());
  const TransformResult r = run(transformer->transform(diagram_));
  EXPECT_EQ(r.route, "diagram");
  EXPECT_EQ(r.tag, "mermaid");
  const auto requests = own_router.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests.back().json["model"], "my-router");
  EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer sk-router");
  EXPECT_EQ(router_lm_.requests().size(), 0U);  // the environment's router model is never asked
}

// The router's default Gemini model without a key anywhere: the refusal names the key and where it goes,
// before any request is sent.
TEST_F(Transformers, LanguageModelRouterWithoutAKeyNamesTheKey) {
  env_.unset("DEFAULT_ROUTER_MODEL_ID").unset("GOOGLE_API_KEY").unset("GEMINI_API_KEY");
  auto transformer = builder::build_modality_transformer(
      "image", "text", "standard", RouterConfig::model_validate({{"preset", "domain_specific"}}), converters());
  const auto e = orva_test::expect_throw<exceptions::MediaOperationConfigError>(
      [&] { (void)run(transformer->transform(diagram_)); });
  EXPECT_NE(e.message().find("GOOGLE_API_KEY"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("credentials in the router configuration's model_params"), std::string::npos)
      << e.message();
  EXPECT_EQ(orva_core::type_name(e.cause()), "InvokerRuntimeError");
  EXPECT_EQ(router_lm_.requests().size() + mermaid_lm_.requests().size() + caption_lm_.requests().size(), 0U);
}

// A converter configuration's model_id is the model of its preset's invoker: the converter asks the endpoint it
// names. Where nothing would read it (no preset), the transformer is refused before it is built.
TEST_F(Transformers, AConverterConfigsModelIdIsTheModelItsConverterAsks) {
  ConverterConfigMapping configs = standard::get_default_converter_config();
  for (auto& [name, config] : configs) {
    const auto& server = name == "mermaid" ? mermaid_lm_ : caption_lm_;
    config.extra.set("model_id", "openai-chat-completions/" + server.api_base() + ":named-vision");
    config.extra.set("lm_invoker_kwargs", {{"config", {{"retry_config", {{"timeout", 10}, {"max_retries", 0}}}}}});
  }
  auto transformer = builder::build_modality_transformer(
      "image", "text", "standard", RouterConfig::model_validate({{"preset", "multimodal"}}), configs);
  const TransformResult r = run(transformer->transform(diagram_, "Draw it."));
  EXPECT_EQ(r.tag, "mermaid");
  ASSERT_EQ(mermaid_lm_.requests().size(), 1U);
  EXPECT_EQ(mermaid_lm_.requests().back().json["model"], "named-vision");

  ASSERT_EQ(configs.front().first, "captioning");
  configs.front().second.preset.reset();
  const auto refused = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
    (void)builder::build_modality_transformer("image", "text", "standard",
                                              RouterConfig::model_validate({{"preset", "multimodal"}}), configs);
  });
  EXPECT_EQ(refused.debug_info["parameter"], "model_id");
}

// An image of a type no image converter takes, which the language-model router's endpoint would refuse:
// the type is named, as a converter names it, not the router's model; nothing is sent.
TEST_F(Transformers, AnImageTypeNoConverterTakesIsRefusedAsSuchThroughTheModelRouter) {
  const auto encoded = [](const char* suffix) {
    const vips::VImage red = vips::VImage::black(160, 160)
                                 .new_from_image({255, 0, 0})
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    std::size_t size = 0;
    red.write_to_buffer(suffix, &buf, &size);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
    g_free(buf);
    return out;
  };
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="160"><rect width="160" height="160" fill="red"/></svg>)";
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows{
      {"image/heic", encoded(".heic")},
      {"image/avif", encoded(".avif")},
      {"image/svg+xml", std::vector<std::uint8_t>(svg.begin(), svg.end())},
  };
  auto transformer = build("domain_specific");
  for (const auto& [mime, bytes] : rows) {
    SCOPED_TRACE(mime);
    const auto e = orva_test::expect_throw<exceptions::MediaInputUnsupportedError>(
        [&, &bytes = bytes] { (void)run(transformer->transform(bytes)); });
    EXPECT_EQ(e.message(), "The input is valid, but this operation does not support media type (MIME type " + mime +
                               "). Use one of these media types: image/gif, image/jpeg, image/png, image/webp.");
  }
  EXPECT_EQ(router_lm_.requests().size(), 0U);
}

// An SVG smaller than the routing size is enlarged first, which the image library cannot do (it writes no SVG,
// and reads none cut short): whichever router is asked, the image is refused for its type as a converter refuses
// it, before anything is sent.
TEST_F(Transformers, ASmallOrBrokenSvgIsRefusedForItsTypeByEitherRouter) {
  const std::pair<const char*, std::string> svgs[] = {
      {"40x30",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="red"/></svg>)"},
      {"a view box alone",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 30"><rect width="40" height="30" fill="red"/></svg>)"},
      {"cut short", R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height=)"},
  };
  for (const char* preset : {"multimodal", "domain_specific"}) {
    SCOPED_TRACE(preset);
    auto transformer = build(preset);
    for (const auto& [name, svg] : svgs) {
      SCOPED_TRACE(name);
      const auto e = orva_test::expect_throw<exceptions::MediaInputUnsupportedError>(
          [&, &svg = svg] { (void)run(transformer->transform(std::vector<std::uint8_t>(svg.begin(), svg.end()))); });
      EXPECT_EQ(e.message(),
                "The input is valid, but this operation does not support media type (MIME type image/svg+xml). Use one "
                "of these media types: image/gif, image/jpeg, image/png, image/webp.");
      EXPECT_EQ(orva_core::type_name(e.cause()), "VError");
    }
  }
  EXPECT_EQ(
      embed_.requests() + router_lm_.requests().size() + mermaid_lm_.requests().size() + caption_lm_.requests().size(),
      0U);
}

TEST_F(Transformers, SkipRoutingTakesTheDefaultRouteWithoutAskingTheRouter) {
  orva_core::testing::LogCapture logs;
  auto transformer = build("multimodal");
  const TransformResult r =
      run(transformer->transform(diagram_, std::nullopt, {{"skip_routing", true}, {"language", "English"}}));
  EXPECT_EQ(r.route, "general_image");
  EXPECT_EQ(r.tag, "captions");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.captions), std::vector<std::string>{"Seekor kucing."});
  EXPECT_EQ(embed_.requests(), 0);
  EXPECT_TRUE(logs.contains("Skipping routing, using default route: general_image"));
  const Json request = caption_lm_.requests().back().json;
  EXPECT_NE(request.dump().find("English"), std::string::npos);  // the caller's option reached the captioner
}

TEST_F(Transformers, LifecycleRunAndSources) {
  auto transformer = build("multimodal");
  const orva_test::TempDir dir;
  const auto path = dir.write("diagram.png", std::string(diagram_.begin(), diagram_.end()));
  EXPECT_EQ(run(transformer->run({{"source", path.string()}, {"skip_routing", false}})).route, "diagram");
  EXPECT_EQ(run(transformer->run({{"source", Json::binary(diagram_)}})).route, "diagram");
  const auto no_source = orva_test::expect_throw<std::invalid_argument>([&] {
    (void)run(transformer->run({{"query", "x"}}));
  });
  EXPECT_EQ(std::string(no_source.what()), "The input kwargs for modality transformer must include a `source` key.");
  const auto none = orva_test::expect_throw<orva_core::TypeError>([&] {
    (void)run(transformer->run({{"source", nullptr}}));
  });
  EXPECT_EQ(std::string(none.what()), "Expected str or bytes, but got NoneType");
  EXPECT_EQ(embed_.images().size(), 2U);
}

TEST_F(Transformers, BadInputGivesTheUnderlyingError) {
  auto transformer = build("multimodal");
  const orva_test::TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW((void)run(transformer->transform(std::string("/no/such/diagram.png"))), orva_core::FileNotFoundError);
  EXPECT_THROW((void)run(transformer->transform(dir.path().string())), orva_core::OSError);
  EXPECT_THROW((void)run(transformer->transform(fifo.string())), orva_core::OSError);
  EXPECT_THROW((void)run(transformer->transform(std::string("https://example.com/a.png"))),
               orva_core::FileNotFoundError);
  // Bytes that are no image are the caller's input's fault, in the library's own words.
  for (const std::vector<std::uint8_t>& no_image :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 't'}}) {
    const auto e = orva_test::expect_throw<exceptions::MediaInputInvalidError>(
        [&] { (void)run(transformer->transform(no_image)); });
    EXPECT_EQ(e.message(),
              "No media could be loaded from the supplied input. Provide a readable image of at most 89478485 pixels, "
              "of one of these media types: image/gif, image/jpeg, image/png, image/webp.");
  }
  EXPECT_EQ(embed_.requests() + mermaid_lm_.requests().size(), 0U);
  // An image above the pixel bound is large enough to pass the resize check untouched; the router's encoder
  // refuses it from its header, before any pixel is decoded: it is never sent (the router's index, built
  // first, is kept for the next call).
  EXPECT_THROW((void)run(transformer->transform(png_claiming(20'000, 20'000))), exceptions::MediaInputInvalidError);
  EXPECT_EQ(embed_.images().size() + mermaid_lm_.requests().size(), 0U);
  // An image the router's embedding API cannot take is brought into shape; GIF and WebP work.
  for (const char* format : {".gif", ".webp"}) {
    EXPECT_EQ(run(transformer->transform(media_fixtures::make_image(150, 150, format))).route, "diagram") << format;
  }
}

// Whatever the router runs into reaches the caller as one error of the taxonomy, the router's own error
// kept as its cause.
TEST_F(Transformers, RoutingFailuresAreErrorsOfTheTaxonomy) {
  RouterConfig one_attempt = RouterConfig::model_validate({{"preset", "multimodal"}});
  one_attempt.model_params = {{"config", {{"retry_config", {{"max_attempts", 1}, {"timeout", 30}}}}}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::uint8_t> image;
    const char* expected;
    const char* cause;
    std::string message = {};  // checked when given
  };
  using Server = orva_test::TwelveLabsTestServer;
  const Case cases[] = {
      {"the embedding service fails", [&] { embed_.script_reply(500, Server::error_body("internal", "boom")); },
       diagram_, "MediaOperationFailedError", "ProviderInternalError"},
      // The refused key is the embedding service's, not a language model's.
      {"the embedding service refuses the key",
       [&] { embed_.script_reply(401, Server::error_body("unauthorized", "bad key")); }, diagram_,
       "MediaOperationConfigError", "ProviderAuthError",
       "Image routing requires a valid embedding service credential (TwelveLabs refused the key it was given). "
       "Check that the configured credentials are valid and can access the selected model, then try again."},
      // No prompt takes part: the request the embedding service refused is the image's.
      {"the embedding service refuses the image's request",
       [&] { embed_.script_reply(400, Server::error_body("parameter_invalid", "bad image")); }, diagram_,
       "MediaOperationConfigError", "ProviderInvalidArgsError",
       "Image routing requires an image the embedding service takes: the embedding service refused the request "
       "that embeds the image. Check the image's format and size, and the embedding model ID, then try again."},
      {"the image's embedding has no direction", [&] { embed_.set_image_vector(std::vector<float>(512, 0.0F)); },
       diagram_, "MediaResultOperationError", "MissingOutputItemError"},
      {"an image too large for the router", [] {}, png_claiming(20'000, 20'000), "MediaInputInvalidError",
       "ImageTooLargeError",
       "No media could be loaded from the supplied input. Provide an image of at most " +
           std::to_string(orva_pipeline::router::aurelio_semantic_router::MAX_EMBEDDING_IMAGE_PIXELS) + " pixels."},
  };
  // One transformer whose index is built before any failure is arranged: each row then sends the image's
  // request alone, and no row's failure can land on an index request that an earlier row left running.
  auto transformer = builder::build_modality_transformer("image", "text", "standard", one_attempt, converters());
  ASSERT_EQ(run(transformer->transform(diagram_)).route, "diagram");
  const std::size_t converted = mermaid_lm_.requests().size() + caption_lm_.requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    try {
      (void)run(transformer->transform(c.image));
      ADD_FAILURE() << "the transform succeeded";
    } catch (const orva_core::BaseError& e) {
      EXPECT_EQ(e.class_name(), c.expected);
      EXPECT_EQ(orva_core::type_name(e.cause()), c.cause);
      if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(mermaid_lm_.requests().size() + caption_lm_.requests().size(), converted);  // no failure converted
  // The language-model router's refused key is the routing model's.
  RouterConfig lm_router = RouterConfig::model_validate({{"preset", "domain_specific"}});
  lm_router.model_params = one_attempt.model_params;
  auto routed_by_model = builder::build_modality_transformer("image", "text", "standard", lm_router, converters());
  router_lm_.script(401, orva_test::ChatCompletionsTestServer::error_body("invalid_request_error", "invalid_api_key",
                                                                          "Incorrect API key provided"));
  const auto refused = orva_test::expect_throw<exceptions::MediaOperationConfigError>(
      [&] { (void)run(routed_by_model->transform(diagram_)); });
  EXPECT_EQ(refused.message(),
            "Image routing requires a valid LM provider credential (the chat-completions endpoint refused the key it "
            "was given). Check that the configured credentials are valid and can access the selected model, then try "
            "again.");
  // A value error of the router's own is no image it refuses: it is unexpected, not the pixel bound.
  const auto built = std::dynamic_pointer_cast<StandardImageModalityTransformer>(build("domain_specific"));
  const standard::RouteMapping only_diagram{{"diagram", built->route_mapping().back().second}};
  StandardImageModalityTransformer failing(
      std::make_shared<FailingRouter>(std::make_exception_ptr(std::invalid_argument("no label fits"))), only_diagram);
  const auto unexpected = orva_test::expect_throw<exceptions::MediaUnexpectedOperationError>(
      [&] { (void)run(failing.transform(diagram_)); });
  EXPECT_EQ(orva_core::type_name(unexpected.cause()), "invalid_argument");
  EXPECT_EQ(std::string(unexpected.what()).find("pixels"), std::string::npos) << unexpected.what();
}

// The semantic router's first route builds its index of the route utterances. A failure of that build names
// the embedding service, and a refused request says it was the index's (no prompt takes part in a build):
// each row fails the first index request of a new transformer, whose build then ends with that failure
// before it sends another.
TEST_F(Transformers, AFailedIndexBuildNamesTheEmbeddingService) {
  RouterConfig one_attempt = RouterConfig::model_validate({{"preset", "multimodal"}});
  one_attempt.model_params = {{"config", {{"retry_config", {{"max_attempts", 1}, {"timeout", 30}}}}}};
  using Server = orva_test::TwelveLabsTestServer;
  const std::string failed = "The image routing operation failed: the TwelveLabs embedding provider raised ";
  const struct {
    const char* name;
    int status;
    const char* code;
    const char* expected;
    std::string message;
  } cases[] = {
      {"400", 400, "parameter_invalid", "MediaOperationConfigError",
       "Image routing requires an embedding service that takes its index requests: the embedding service refused "
       "the request that embeds the route utterances. Check the embedding model ID and the embedding service's "
       "address, then try again."},
      {"401", 401, "unauthorized", "MediaOperationConfigError",
       "Image routing requires a valid embedding service credential (TwelveLabs refused the key it was given). "
       "Check that the configured credentials are valid and can access the selected model, then try again."},
      {"403", 403, "forbidden", "MediaOperationConfigError",
       "Image routing requires a valid embedding service credential (TwelveLabs refused the key it was given). "
       "Check that the configured credentials are valid and can access the selected model, then try again."},
      {"429", 429, "too_many_requests", "MediaOperationFailedError",
       failed + "ProviderRateLimitError. Wait before retrying and check the provider account quota."},
      {"500", 500, "internal", "MediaOperationFailedError",
       failed + "ProviderInternalError. Retry, and if it persists, check the provider status."},
      {"503", 503, "unavailable", "MediaOperationFailedError",
       failed + "ProviderOverloadedError. Retry after a short wait or choose another model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transformer = builder::build_modality_transformer("image", "text", "standard", one_attempt, converters());
    const std::size_t images = embed_.images().size();
    const int requests = embed_.requests();
    embed_.script_reply(c.status, Server::error_body(c.code, "no"));
    try {
      (void)run(transformer->transform(diagram_));
      ADD_FAILURE() << "the transform succeeded";
    } catch (const orva_core::BaseError& e) {
      EXPECT_EQ(e.class_name(), c.expected);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(embed_.images().size(), images);  // the build comes first: the image was never sent
    EXPECT_EQ(embed_.requests() - requests, 1);
  }
  EXPECT_EQ(mermaid_lm_.requests().size() + caption_lm_.requests().size(), 0U);
}

// A key the embedding service refuses costs one request, whatever the build's concurrency: the service
// answers every request with its 401, and the first refusal ends the build with the refused key's error.
TEST_F(Transformers, ARefusedEmbeddingKeyCostsOneRequest) {
  env_.set("TWELVE_LABS_API_KEY", "tl-revoked-key");
  RouterConfig config = RouterConfig::model_validate({{"preset", "multimodal"}});
  config.model_params = {{"config", {{"retry_config", {{"max_attempts", 1}, {"timeout", 30}}}}}};
  auto transformer = builder::build_modality_transformer("image", "text", "standard", config, converters());
  const auto e = orva_test::expect_throw<exceptions::MediaOperationConfigError>(
      [&] { (void)run(transformer->transform(diagram_)); });
  EXPECT_EQ(e.message(),
            "Image routing requires a valid embedding service credential (TwelveLabs refused the key it was given). "
            "Check that the configured credentials are valid and can access the selected model, then try again.");
  EXPECT_EQ(embed_.requests(), 1);
  EXPECT_EQ(embed_.request_log().at(0).headers.find("x-api-key")->second, "tl-revoked-key");
  EXPECT_EQ(mermaid_lm_.requests().size() + caption_lm_.requests().size(), 0U);
}

// A router whose service runs out of time says which service it was: the embedding service of the semantic
// router, the model of the language-model router. Each request has one attempt and its transfer a short cap,
// and the service holds its answer past it.
TEST_F(Transformers, ARouterOutOfTimeNamesTheServiceThatRanOut) {
  RouterConfig one_attempt = RouterConfig::model_validate({{"preset", "multimodal"}});
  one_attempt.model_params = {{"config", {{"retry_config", {{"max_attempts", 1}, {"timeout", 30}}}}}};
  const auto semantic = builder::build_modality_transformer("image", "text", "standard", one_attempt, converters());
  const auto domain = std::dynamic_pointer_cast<StandardImageModalityTransformer>(build("domain_specific"));
  const auto& routes = orva_pipeline::router::preset_routes("image", "domain_specific");
  std::vector<std::string> labels;
  for (const auto& r : routes) labels.emplace_back(r.label);
  const auto lm_router = std::make_shared<orva_pipeline::router::LMBasedRouter>(
      routes, "general_image",
      orva_inference::build_lm_invoker(
          Kwargs{{"model_id", "openai-chat-completions/" + router_lm_.api_base() + ":router-model"},
                 {"config",
                  {{"retry_config", {{"timeout", 30}, {"max_retries", 0}}},
                   {"response_schema", orva_pipeline::router::LMBasedRouter::response_schema(labels)}}}}));
  StandardImageModalityTransformer by_model(lm_router, domain->route_mapping());
  struct Case {
    const char* name;
    std::function<void()> hold;
    std::string service_url;
    modality_transformer::BaseModalityTransformer* transformer;
    const char* message;
  };
  const std::chrono::minutes held(5);
  const Case cases[] = {
      {"the embedding service", [&] { embed_.script_reply(200, "{}", "application/json", held); }, embed_.base_url(),
       semantic.get(),
       "The image routing operation failed due to timeout: the embedding service ran out of time. Check that "
       "the embedding service is reachable, or give the router's embedding requests a longer time-out, then "
       "try again."},
      {"the routing model", [&] { router_lm_.script(200, "{}", {}, held); }, router_lm_.base_url(), &by_model,
       "The image routing operation failed due to timeout: the routing model ran out of time. Check that the "
       "routing model's provider is reachable, or give its requests a longer time-out, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.hold();
    const orva_clients::testing::ScopedTimeoutCap cap(std::chrono::milliseconds(500), c.service_url);
    const auto e = orva_test::expect_throw<exceptions::MediaOperationTimeoutError>(
        [&] { (void)run(c.transformer->transform(diagram_)); });
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(orva_core::type_name(e.cause()), "APITimeoutError");
  }
  EXPECT_EQ(mermaid_lm_.requests().size() + caption_lm_.requests().size(), 0U);
}

// Concurrent first routes share the one index build: each utterance is embedded once.
TEST_F(Transformers, ConcurrentFirstRoutesEmbedTheUtterancesOnce) {
  auto transformer = build("multimodal");
  std::size_t utterances = 0;
  for (const auto& route : orva_pipeline::router::preset_routes("image", "multimodal")) {
    utterances += route.utterances.size();
  }
  std::vector<std::future<TransformResult>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(boost::asio::co_spawn(ctx_, transformer->transform(diagram_), boost::asio::use_future));
  }
  pump_until(
      [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& call) {
          return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
      },
      std::chrono::seconds(60));
  for (auto& call : calls) EXPECT_EQ(call.get().route, "diagram");
  EXPECT_EQ(embed_.texts().size(), utterances);
  EXPECT_EQ(embed_.images().size(), 8U);
}

TEST_F(Transformers, RoutesMustBeCoveredAndLabelsFound) {
  const auto built = std::dynamic_pointer_cast<StandardImageModalityTransformer>(build("multimodal"));
  const auto parts_router = built->router();
  standard::RouteMapping partial;
  partial.emplace_back("chart", nullptr);
  const auto e =
      orva_test::expect_throw<std::invalid_argument>([&] { StandardImageModalityTransformer(parts_router, partial); });
  EXPECT_EQ(std::string(e.what()).rfind("Missing routes: {'data_visualization', ", 0), 0U);
  // A mapping lacking the router's label fails that transform with a key error.
  RouterConfig mapping_without_diagram;
  for (auto [label, name] : standard::get_default_route_mapping()) {
    if (label != "diagram") mapping_without_diagram.route_mapping.emplace_back(label, name);
  }
  mapping_without_diagram.route_mapping.emplace_back("diagram-x", "mermaid");
  EXPECT_THROW(
      (void)builder::build_modality_transformer("image", "text", "standard", mapping_without_diagram, converters()),
      std::invalid_argument);
  // A router answering a label the mapping lacks (or declaring it as its default) fails that transform.
  const standard::RouteMapping only_diagram{{"diagram", built->route_mapping().back().second}};
  StandardImageModalityTransformer fixed(std::make_shared<FixedRouter>("chart"), only_diagram);
  EXPECT_EQ(
      std::string(orva_test::expect_throw<std::out_of_range>([&] { (void)run(fixed.transform(diagram_)); }).what()),
      "'chart'");
  EXPECT_THROW((void)run(fixed.transform(diagram_, std::nullopt, {{"skip_routing", true}})), std::out_of_range);
  const auto missing = orva_test::expect_throw<std::invalid_argument>([&] {
    (void)builder::build_modality_transformer("image", "text", "standard", RouterConfig{}, ConverterConfigMapping{});
  });
  EXPECT_EQ(std::string(missing.what()), "Missing converters: {'captioning', 'mermaid'}");
  orva_core::testing::ScopedOptionalPackage absent("orva_pipeline", false);
  EXPECT_THROW((void)build("multimodal"), orva_core::ImportError);
}

TEST_F(Transformers, MinimumSizeCanBeLifted) {
  auto transformer = build("multimodal");
  EXPECT_EQ(run(transformer->transform(media_fixtures::make_image(128, 128, ".png"))).route, "diagram");
  EXPECT_EQ(embed_.images().back().width, 128);
  // (0, 0) leaves the image as it is: the converter gets the caller's bytes.
  (void)run(transformer->transform(diagram_, std::nullopt, {{"min_image_size", {0, 0}}, {"skip_routing", true}}));
  const Json request = caption_lm_.requests().back().json;
  EXPECT_NE(request.dump().find("data:image/png;base64," + orva_core::base64_encode(diagram_)), std::string::npos);
  EXPECT_THROW((void)run(transformer->transform(diagram_, std::nullopt, {{"min_image_size", {0}}})),
               orva_core::TypeError);
}

TEST_F(Transformers, GenericTransformerSendsEverythingToItsOneConverter) {
  auto mermaid_only = converters();
  mermaid_only.erase(mermaid_only.begin());
  // The ignored router configuration is named with the type as the caller gave it.
  const std::vector<std::pair<builder::EnumText, std::string>> types = {
      {"generic", "'generic'"},
      {ModalityTransformerType::GENERIC, "<ModalityTransformerType.GENERIC: 'generic'>"},
  };
  for (const auto& [type, shown] : types) {
    orva_core::testing::LogCapture logs;
    (void)builder::build_modality_transformer("image", "text", type, RouterConfig{}, mermaid_only);
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == orva_core::LogLevel::warning) warnings.push_back(record.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"router_config is not supported for transformer_type=" + shown +
                                                 " and will be ignored."});
  }
  auto transformer = builder::build_modality_transformer("image", "text", "generic", std::nullopt, mermaid_only);
  const TransformResult r = run(transformer->transform(diagram_));
  EXPECT_EQ(r.route, "");
  EXPECT_EQ(std::get<std::vector<std::string>>(r.captions), std::vector<std::string>{"Picture of diagram"});
  EXPECT_EQ(embed_.requests(), 0);
  for (const ConverterConfigMapping& bad : {ConverterConfigMapping{}, converters()}) {
    const auto e = orva_test::expect_throw<std::invalid_argument>(
        [&] { (void)GenericImageModalityTransformer::from_config(bad); });
    EXPECT_EQ(std::string(e.what()), "GenericImageModalityTransformer only supports one converter");
  }
  EXPECT_EQ(mermaid_lm_.requests().size(), 1U);
}

TEST_F(Transformers, PresetsShareOneConverterPerKind) {
  env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/" + caption_lm_.api_base() + ":vision");
  auto parts = standard::get_preset("domain_specific");
  ASSERT_EQ(parts.route_mapping.size(), 6U);
  EXPECT_EQ(parts.route_mapping[0].second, parts.route_mapping[3].second);
  EXPECT_EQ(parts.route_mapping[4].second, parts.route_mapping[5].second);
  EXPECT_NE(parts.route_mapping[0].second, parts.route_mapping[4].second);
  auto multimodal = standard::get_preset("multimodal", {{"batch_size", 3}});
  EXPECT_EQ(multimodal.route_mapping.size(), 13U);
  EXPECT_EQ(multimodal.router->valid_routes().size(), 13U);
  // The caller's options are the semantic router's preset options.
  EXPECT_EQ(
      std::dynamic_pointer_cast<orva_pipeline::router::AurelioSemanticRouter>(multimodal.router)->options().batch_size,
      3U);
  for (const char* bad : {"Multimodal", "", "fancy"}) {
    const auto e = orva_test::expect_throw<std::invalid_argument>([&] { (void)standard::get_preset(bad); });
    EXPECT_EQ(std::string(e.what()), "Invalid preset_name.");
  }
}

}  // namespace
