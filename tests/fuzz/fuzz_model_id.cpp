// Model ids: every text either parses into its parts or is refused with a value error that quotes no
// part of it (a password pasted where the model id goes must not reach a message or diagnostics).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_multimodal/utils/preset_utils.hpp"

namespace {

// The words of the refusals themselves, and the known providers they list.
constexpr std::string_view kOwnWords =
    "Invalid model id characters expected provider model-name endpoint address unknown known the model name is "
    "empty between and anthropic azure-openai bedrock datasaur google openai-chat-completions openai-compatible "
    "twelvelabs voyage xai";

// A refusal's text holds no run of 6 letters or digits taken from the refused text (other than its own words).
bool quotes_none_of(std::string_view message, std::string_view text) {
  if (text.size() < 6) return true;
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    const std::string_view piece = text.substr(i, 6);
    if (piece.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos) {
      continue;  // words of the message itself ("model", "provider") are made of letters and spaces
    }
    if (message.find(piece) != std::string_view::npos &&
        kOwnWords.find(piece) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orva_fuzz::as_text(data, size);
  try {
    const auto id = orva_inference::ModelId::from_string(text);
    orva_fuzz::require(!id.provider.empty(), "a parsed id names its provider");
    const auto again = orva_inference::ModelId::from_string(id.to_string());
    orva_fuzz::require(again == id, "an id's text form parses back to the same id");
  } catch (const std::invalid_argument& e) {
    orva_fuzz::require(quotes_none_of(e.what(), text), "a refused model id is not quoted");
  }
  try {
    const auto metadata = orva_multimodal::utils::parse_model_metadata(text);
    (void)metadata;
  } catch (const std::invalid_argument& e) {
    orva_fuzz::require(quotes_none_of(e.what(), text), "a refused model id is not quoted");
  }
  return 0;
}
