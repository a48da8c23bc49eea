// route IMAGE [--type standard|generic] [--router multimodal|domain_specific] [--model ID] [--skip-routing]
// [--language NAME] [--captions N]: asks a router what the image shows and converts it (diagrams and
// organisation charts to mermaid, anything else to captions); prints the TransformResult as JSON (with the
// generic type, which asks no router, its route is null).
//   TWELVE_LABS_API_KEY=... GOOGLE_API_KEY=... route chart.png
//   GOOGLE_API_KEY=... route scan.jpg --router domain_specific             # DEFAULT_ROUTER_MODEL_ID, else Gemini
//   route org.png --type generic --model openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm
// Each model's key comes from its provider's variable (media_files::provider_key); without a key it needs,
// the program names the variable and exits with status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"

namespace {

namespace standard =
    orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer;
namespace image = orva_multimodal::modality_converter::image_to_text::image_to_caption;
using orva_multimodal::modality_transformer::schema::ConverterConfigMapping;
using orva_multimodal::modality_transformer::schema::RouterConfig;

// The language-model router's model: DEFAULT_ROUTER_MODEL_ID, else its preset's.
std::string router_model() {
  return orva_core::env_value("DEFAULT_ROUTER_MODEL_ID").value_or("google/gemini-2.5-flash");
}

media_files::Usage usage_text() {
  std::vector<media_files::UsageEntry> options{
      {"--type standard|generic",
       "standard (the default): a router picks the converter; generic: always captions, asking no router (the "
       "printed route is null)",
       media_files::one_of({"standard", "generic"})},
      {"--router multimodal|domain_specific",
       "multimodal (the default): the semantic router over TwelveLabs Marengo embeddings; domain_specific: a "
       "language-model router",
       media_files::one_of({"multimodal", "domain_specific"})},
      {"--model ID",
       "the model of both converters (default: DEFAULT_IMAGE_CAPTIONING_MODEL_ID, else "
       "google/gemini-2.5-flash)",
       media_files::text("a model ID, such as google/gemini-2.5-flash")},
      {"--skip-routing", "ask no router: take its default route, general_image (captions)"}};
  for (auto& entry : media_files::caption_usage()) options.push_back(std::move(entry));
  media_files::Usage text{
      .synopsis =
          "IMAGE [--type standard|generic] [--router multimodal|domain_specific] [--model ID] "
          "[--skip-routing] [--language NAME] [--captions N]",
      .summary =
          "Asks a router what the image shows and converts it: diagrams and organisation charts to "
          "mermaid, anything else to captions. Prints the result as JSON.",
      .arguments = {{"IMAGE", "a path to an image file"}},
      .options = std::move(options),
      .environment = {
          {"TWELVE_LABS_API_KEY", "the key of the semantic router's embeddings (required for it)"},
          {"TWELVE_LABS_BASE_URL, TWELVELABS_BASE_URL",
           "another TwelveLabs API address (the second is its older name, read when the first is unset)"},
          {"DEFAULT_ROUTER_MODEL_ID", "the language-model router's model (default: google/gemini-2.5-flash)"},
          {"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "the converters' model when --model is left out"},
      }};
  text.environment = media_files::joined({text.environment, media_files::provider_usage(), media_files::log_usage()});
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const std::string& image_path = args.positional[0];
  const std::string type = args.value("--type").value_or("standard");
  std::string router = args.value("--router").value_or("multimodal");
  const std::string model = args.value("--model").value_or("");
  const bool skip_routing = args.has("--skip-routing");
  // Without routing the router is built but never asked: the language-model router, which needs no key to
  // be built, stands in for whichever was chosen (both have the default route general_image).
  if (skip_routing) router = "domain_specific";

  // The models this run will call, and so the keys it needs.
  std::vector<std::string> models;
  if (type == "standard" && !skip_routing) {
    models.push_back(router == "multimodal" ? std::string(orva_multimodal::DEFAULT_ROUTER_EMBEDDING_MODEL)
                                            : router_model());
  }
  const std::string converter_model =
      !model.empty()
          ? model
          : orva_core::env_value(image::DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV)
                .value_or(std::string(image::PRESET_CONFIG().at(image::ImageCaptionPreset::DEFAULT).model_id));
  models.push_back(converter_model);
  if (auto status = media_files::check_keys(models)) return *status;

  try {
    ConverterConfigMapping converters = standard::get_default_converter_config();
    if (type == "generic") converters.resize(1);  // the captioner
    if (!model.empty()) {
      for (auto& [name, config] : converters) config.extra.set("lm_invoker_kwargs", {{"model_id", model}});
    }
    std::optional<RouterConfig> router_config;
    if (type == "standard") router_config = RouterConfig::model_validate({{"preset", router}});
    auto transformer =
        orva_multimodal::builder::build_modality_transformer("image", "text", type, router_config, converters);
    orva_core::Kwargs options = orva_core::Kwargs::from_json(media_files::caption_options_json(args));
    if (skip_routing) options.set("skip_routing", true);
    const auto result = orva_core::syncify(transformer->transform(image_path, std::nullopt, options));
    orva_core::Json printed = result.model_dump();
    // The generic transformer asks no router: its result's route is empty text, printed as no route at all.
    if (type == "generic") printed["route"] = nullptr;
    std::puts(media_files::pretty(printed).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route: %s\n", e.what());
    return 1;
  }
}
