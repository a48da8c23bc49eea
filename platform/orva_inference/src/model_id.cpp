/*
 * Converts model ids between text and their parts, as "provider/model-name" or, for some
 * providers, "provider/<endpoint address>:model-name". One table drives it: it maps providers to
 * their texts and back, and says which of them may carry an address. from_string splits the text,
 * looks up the provider and then chooses between the two forms, throwing OptionValueError through
 * reject when neither fits. to_string joins the parts again in the same form.
 */
#include "orva_inference/model_id.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/url.hpp"

namespace orva_inference {

namespace {

struct ProviderText {
  ModelProvider provider;
  std::string_view text;
  bool endpoint;
};

// The count must equal the number of rows: with too few, the array would be filled up with blank
// rows, and an empty provider text would match one of them.
constexpr std::array<ProviderText, 11> kProviders{{
    {ModelProvider::ANTHROPIC, "anthropic", false},
    {ModelProvider::AZURE_OPENAI, "azure-openai", true},
    {ModelProvider::BEDROCK, "bedrock", false},
    {ModelProvider::DATASAUR, "datasaur", true},
    {ModelProvider::GOOGLE, "google", false},
    {ModelProvider::OPENAI, "openai", false},
    {ModelProvider::OPENAI_CHAT_COMPLETIONS, "openai-chat-completions", true},
    {ModelProvider::OPENAI_COMPATIBLE, "openai-compatible", true},
    {ModelProvider::TWELVELABS, "twelvelabs", false},
    {ModelProvider::VOYAGE, "voyage", false},
    {ModelProvider::XAI, "xai", false},
}};

// Null means that the provider has no row; callers turn this into an empty text or false. The
// pointer refers to the static table and stays valid.
const ProviderText* find(ModelProvider provider) noexcept {
  for (const auto& p : kProviders) {
    if (p.provider == provider) return &p;
  }
  return nullptr;
}

bool starts_with_http(std::string_view text) {
  auto has_prefix = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // Only the text is lowered, so the prefixes must be given in lower case.
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
  };
  return has_prefix("http://") || has_prefix("https://");
}

// A text that is no model id may be anything (a password pasted in the wrong field): named by its length.
[[noreturn]] void reject(std::string_view text, std::string_view why) {
  throw orva_core::OptionValueError("Invalid model id (" + std::to_string(text.size()) +
                                    " characters): " + std::string(why) + ".");
}

}  // namespace

std::string_view to_string(ModelProvider provider) noexcept {
  const ProviderText* p = find(provider);
  return p == nullptr ? std::string_view{} : p->text;
}

std::optional<ModelProvider> provider_from_string(std::string_view text) noexcept {
  for (const auto& p : kProviders) {
    if (p.text == text) return p.provider;
  }
  return std::nullopt;
}

bool accepts_endpoint(ModelProvider provider) noexcept {
  const ProviderText* p = find(provider);
  return p != nullptr && p->endpoint;
}

ModelId ModelId::from_string(std::string_view text) {
  // The first slash ends the provider, so the model name may contain slashes: "bedrock/a/b" has
  // the name "a/b".
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) reject(text, "expected provider/model-name");
  const std::string_view provider_text = text.substr(0, slash);
  const std::string_view rest = text.substr(slash + 1);
  const auto provider = provider_from_string(provider_text);
  if (!provider) {
    std::string known;
    for (const auto& p : kProviders) {
      if (!known.empty()) known += ", ";
      known += p.text;
    }
    reject(text, "unknown provider (known: " + known + ")");
  }
  if (accepts_endpoint(*provider) && starts_with_http(rest)) {
    const std::size_t colon = rest.rfind(':');
    std::string_view address = rest.substr(0, colon);
    const std::string_view name = rest.substr(colon + 1);
    while (address.ends_with('/')) address.remove_suffix(1);
    // Without a model name the last ":" is the scheme's or the port's: "https://host" or "https://host:8080".
    const auto after_scheme = orva_core::after_scheme_separator(address);
    const bool no_host = !after_scheme || after_scheme->empty();
    const bool port_only = !name.empty() && name.find('/') == std::string_view::npos &&
                           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
    if (name.empty() || no_host || port_only) reject(text, "expected provider/<endpoint address>:model-name");
    return ModelId{std::string(provider_text), std::string(address), std::string(name)};
  }
  if (rest.empty()) reject(text, "the model name is empty");
  // Without an address the rest is the name as it stands, colons included.
  return ModelId{std::string(provider_text), std::nullopt, std::string(rest)};
}

std::string ModelId::to_string() const {
  std::string out = provider;
  out += '/';
  // The address goes before the colon, where from_string looks for it. Slashes trimmed from its
  // end in parsing do not come back.
  if (path) {
    out += *path;
    out += ':';
  }
  out += name;
  return out;
}

}  // namespace orva_inference
