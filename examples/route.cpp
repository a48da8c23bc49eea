// route IMAGE [--type standard|generic] [--router multimodal|domain_specific] [--model ID] [--skip-routing]:
// asks a router what the image shows and converts it (diagrams and organisation charts to mermaid, anything
// else to captions); prints the TransformResult as JSON.
//   TWELVE_LABS_API_KEY=... GOOGLE_API_KEY=... route chart.png
//   GOOGLE_API_KEY=... route scan.jpg --router domain_specific             # DEFAULT_ROUTER_MODEL_ID, else Gemini
//   TWELVE_LABS_API_KEY=... route org.png --model openai-chat-completions/http://127.0.0.1:8000/v1:my-vlm
// Without a key it needs, the program names the variable and exits with status 2.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_transformer/image_modality_transformer/standard_image_modality_transformer/defaults.hpp"
#include "media_files.hpp"

namespace {

namespace standard =
    orva_multimodal::modality_transformer::image_modality_transformer::standard_image_modality_transformer;
using orva_multimodal::modality_transformer::schema::ConverterConfigMapping;
using orva_multimodal::modality_transformer::schema::RouterConfig;

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s IMAGE [--type standard|generic] [--router multimodal|domain_specific] [--model ID] "
               "[--skip-routing]\n",
               program);
  return 2;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// The variable holding the key a model's provider needs, or null when it needs none here.
const char* key_variable(const std::string& model_id) {
  if (model_id.rfind("google/", 0) == 0) return "GOOGLE_API_KEY";
  if (model_id.rfind("openai/", 0) == 0) return "OPENAI_API_KEY";
  return nullptr;
}

bool missing(const char* variable) {
  const char* v = variable != nullptr ? std::getenv(variable) : nullptr;
  return variable != nullptr && (v == nullptr || *v == '\0');
}

}  // namespace

int main(int argc, char** argv) {
  std::string image;
  std::string type = "standard";
  std::string router = "multimodal";
  std::string model;
  bool skip_routing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--type" && has_value) {
      type = argv[++i];
    } else if (arg == "--router" && has_value) {
      router = argv[++i];
    } else if (arg == "--model" && has_value) {
      model = argv[++i];
    } else if (arg == "--skip-routing") {
      skip_routing = true;
    } else if (image.empty() && arg.rfind("--", 0) != 0) {
      image = arg;
    } else {
      return usage(argv[0]);
    }
  }
  if (image.empty() || (type != "standard" && type != "generic") ||
      (router != "multimodal" && router != "domain_specific")) {
    return usage(argv[0]);
  }

  // The keys this build will need: the router's and the converters' model providers.
  std::vector<std::pair<const char*, std::string>> needed;
  if (type == "standard" && router == "multimodal") needed.emplace_back("TWELVE_LABS_API_KEY", "twelvelabs/marengo3.0");
  if (type == "standard" && router == "domain_specific") {
    const std::string router_model = env_or("DEFAULT_ROUTER_MODEL_ID", "google/gemini-2.5-flash");
    needed.emplace_back(key_variable(router_model), router_model);
  }
  const std::string converter_model =
      model.empty() ? env_or("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "google/gemini-2.5-flash") : model;
  needed.emplace_back(key_variable(converter_model), converter_model);
  for (const auto& [variable, model_id] : needed) {
    if (missing(variable)) {
      std::fprintf(stderr, "Set %s to the API key of the model provider (model: %s).\n", variable, model_id.c_str());
      return 2;
    }
  }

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
    orva_core::Kwargs options;
    if (skip_routing) options.set("skip_routing", true);
    const auto result = orva_core::syncify(transformer->transform(image, std::nullopt, options));
    std::puts(media_files::pretty(result.model_dump()).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route: %s\n", e.what());
    return 1;
  }
}
