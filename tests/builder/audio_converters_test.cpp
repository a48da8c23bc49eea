// The audio converters built through the factory from their options (every declared option once, so no
// parameter list drifts from its constructor), by model ID, and refused under strategies they do not
// support; each is run once against its loopback service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/imports.hpp"
#include "orva_multimodal/builder.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/openai_server.hpp"

namespace {

using namespace orva_multimodal;
using namespace orva_multimodal::builder;
using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr::
    ASRBasedOpenAIAudioToText;

// The names a table of options covers, against the class's declared list.
std::vector<std::string> names_of(const Json& options) {
  std::vector<std::string> names;
  for (const auto& [key, value] : options.items()) names.push_back(key);
  return names;
}
std::vector<std::string> declared(orva_core::ParameterList parameters) {
  std::vector<std::string> names;
  for (auto name : orva_core::accepted_names(parameters)) names.emplace_back(name);
  return names;
}

class AudioConvertersThroughTheFactory : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    api_.set_transcription({{"text", "Halo."},
                            {"language", "indonesian"},
                            {"duration", 1.0},
                            {"segments", {{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "Halo."}}}}});
  }
  orva_test::OpenAITestServer api_;
  const std::vector<std::uint8_t> wav_ = media_fixtures::make_wav(16000);
};

TEST_F(AudioConvertersThroughTheFactory, WhisperFromEveryDeclaredOption) {
  const Json options = {{"api_key", orva_test::OpenAITestServer::kApiKey},
                        {"model", "whisper-large"},
                        {"language", "id"},
                        {"prompt", "Names: Orva."},
                        {"temperature", 0.2},
                        {"timestamp_granularity", "segment"},
                        {"proxy", nullptr},
                        {"skip_conversion_for_formats", {"wav"}},
                        {"base_url", api_.base_url() + "/v1"},
                        {"merge_consecutive_duplicates", true}};
  EXPECT_EQ(names_of(options), declared(ASRBasedOpenAIAudioToText::parameters()));
  auto converter = build_modality_converter("audio", "text", "transcript", "whisper", std::nullopt, std::nullopt,
                                            "kwargs", Kwargs::from_json(options));
  ASSERT_NE(std::dynamic_pointer_cast<ASRBasedOpenAIAudioToText>(converter), nullptr);
  const auto result = run(converter->convert_to_text_result(wav_));
  EXPECT_EQ(result.tag, "transcript");
  EXPECT_NE(result.result.find("Halo."), std::string::npos);
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("model")->second, "whisper-large");
  EXPECT_EQ(calls[0].fields.find("language")->second, "id");
}

TEST_F(AudioConvertersThroughTheFactory, WhisperByModelIdTakesModelAndEndpointFromIt) {
  const std::string model_id = "openai-chat-completions/" + api_.base_url() + "/v1:my-asr";
  auto converter = build_modality_converter("audio", "text", "transcript", "asr", std::nullopt, model_id, std::nullopt,
                                            {{"api_key", orva_test::OpenAITestServer::kApiKey}});
  ASSERT_NE(std::dynamic_pointer_cast<ASRBasedOpenAIAudioToText>(converter), nullptr);
  (void)run(converter->convert_to_text_result(wav_));
  const auto calls = api_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("model")->second, "my-asr");
}

TEST(AudioConverterStrategies, SpeechRecognitionConvertersTakeNeitherPresetNorRequestProcessor) {
  for (const auto& approach : {std::string("whisper")}) {
    SCOPED_TRACE(approach);
    const auto preset = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", approach, "default", std::nullopt, "preset");
    });
    EXPECT_NE(preset.message().find("transcriber does not support presets"), std::string::npos) << preset.message();
    const auto lmrp = orva_test::expect_throw<exceptions::ComponentConfigError>([&] {
      (void)build_modality_converter("audio", "text", "transcript", approach, std::nullopt, std::nullopt, std::nullopt,
                                     {{"lmrp_config", {{"model_id", "google/gemini-2.5-flash"}}}});
    });
    EXPECT_EQ(lmrp.debug_info["parameter"], "lmrp_config");
  }
}

// A provider whose SDK the host declares absent is an unavailable backend naming it; the loader runs again
// once the SDK is there, and then only once.
TEST(AudioConverterLoaders, AnAbsentSdkIsAnUnavailableBackend) {
  ConverterLoaders loaders;
  register_builtin_converter_loaders(loaders);
  const std::vector<std::pair<std::string_view, std::string>> providers = {{WHISPER_PATH, "openai"}};
  for (const auto& [path, package] : providers) {
    SCOPED_TRACE(path);
    {
      orva_core::testing::ScopedOptionalPackage absent(package, false);
      const auto e = orva_test::expect_throw<exceptions::MediaBackendUnavailableError>(
          [&, p = path] { (void)_resolve_converter_class(std::string(p), loaders); });
      EXPECT_NE(e.message().find(std::string(*PROVIDER_BY_CONVERTER_PATH.get(path)) + " transcriber"),
                std::string::npos);
      EXPECT_THROW(std::rethrow_exception(e.cause()), orva_core::ImportError);
    }
    const auto& cls = _resolve_converter_class(std::string(path), loaders);
    EXPECT_EQ(&cls, &_resolve_converter_class(std::string(path), loaders));
    EXPECT_EQ(loaders.load_count(path), 2);
  }
}

}  // namespace
