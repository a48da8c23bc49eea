// What the language-model transcriber sends, and refuses, by the audio's type: sound alone in a video container
// goes under the audio type its media profile gives, and a chat endpoint's refusal names the formats it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/lm_servers.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace inf = orva_inference;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
using orva_core::Json;

// AMR-NB as a phone writes it: the magic line, then frames (4.75 kbit/s: a table-of-contents byte, 12 bytes).
media_fixtures::Bytes amr_nb() {
  // Six magic bytes and 25 frames of 13 bytes make 331 bytes. An AMR frame lasts 20 ms, so this is
  // half a second of sound.
  media_fixtures::Bytes amr{'#', '!', 'A', 'M', 'R', '\n'};
  for (int frame = 0; frame < 25; ++frame) {
    amr.push_back(0x04);
    // At 4.75 kbit/s a 20 ms frame carries 95 bits, which round up to 12 bytes. Another length
    // would put the next table-of-contents byte in the wrong place.
    amr.insert(amr.end(), 12, 0);
  }
  return amr;
}

std::shared_ptr<inf::LMRequestProcessor> processor_for(const std::string& model_id, const std::string& key) {
  inf::LMInvokerConfig config;
  // The schema asks for structured output, so a canned reply has to follow the shape of
  // AudioTranscripts, as kSegments does.
  config.response_schema = inf::ResponseSchema{"AudioTranscripts", AudioTranscripts::json_schema(), nullptr};
  return std::make_shared<inf::LMRequestProcessor>(
      std::make_shared<const inf::PromptBuilder>(std::string("You transcribe."), std::string("Transcribe."),
                                                 Json::object()),
      inf::build_lm_invoker(model_id, key, config));
}

// One segment under the "audio_transcripts" key, there so that the conversion can finish; the
// tests look at the request and not at this text.
const std::string kSegments = R"({"audio_transcripts": [{"text": "halo", "start_time": 0, "end_time": 0.2}]})";

class LmTranscriberFormats : public orva_test::AsyncTest {
 protected:
  // Produced when the fixture is constructed, so once for each test. It is the AAC-style container
  // the chat endpoint refuses.
  const media_fixtures::Bytes tone_ = orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=d=0.3"}, "m4a");
};

TEST_F(LmTranscriberFormats, SoundAloneInAVideoContainerIsSentUnderItsAudioType) {
  // The server must exist before the endpoint override, which takes its URL, and it outlives the
  // override because locals are destroyed in reverse order.
  orva_test::GeminiTestServer gemini("g-key");
  inf::testing::ScopedGoogleGenAIEndpoints endpoints{gemini.base_url(), gemini.base_url()};
  LMBasedAudioToTranscript transcriber(processor_for("google/gemini-2.5-flash", "g-key"));
  // Each row pairs the expected MIME type with its audio. Matroska and 3GP can both hold video, so
  // the container alone does not settle the type; the AMR stream is copied into 3GP without
  // re-encoding.
  const std::vector<std::pair<std::string, media_fixtures::Bytes>> rows{
      {"audio/x-matroska", orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "flac"}, "mka")},
      {"audio/3gpp", orva_test::ffmpeg_output({"-i", "{in}", "-c:a", "copy"}, "3gp", amr_nb())},
  };
  for (const auto& [mime, bytes] : rows) {
    SCOPED_TRACE(mime);
    gemini.set_json_reply(kSegments);
    (void)run(transcriber.convert(bytes));
    // The server keeps the requests of earlier rows, so the newest one is read. The audio is the
    // second part of the message.
    EXPECT_EQ(gemini.requests().back().json["contents"][0]["parts"][1]["inlineData"]["mimeType"], mime);
  }
}

TEST_F(LmTranscriberFormats, AChatEndpointsRefusalNamesTheAudioItTakes) {
  orva_test::ChatCompletionsTestServer chat("sk-chat");
  // The model id itself carries the server's base URL, followed by a colon and the model name, so
  // no endpoint override is needed here.
  LMBasedAudioToTranscript transcriber(
      processor_for("openai-chat-completions/" + chat.api_base() + ":qwen-omni", "sk-chat"));
  orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "talk.m4a", tone_);
  // The same audio as bytes and as a path. Bytes bring no file name, yet both must be reported as
  // audio/x-m4a.
  for (const orva_multimodal::modality_converter::ConverterSource& source :
       {orva_multimodal::modality_converter::ConverterSource(tone_),
        orva_multimodal::modality_converter::ConverterSource(path.string())}) {
    const auto e = orva_test::expect_throw<orva_multimodal::exceptions::MediaInputUnsupportedError>(
        [&] { (void)run(transcriber.convert(source)); });
    EXPECT_EQ(e.message(),
              "The input is valid, but this operation does not support media type (MIME type audio/x-m4a). Use one "
              "of these media types: audio/mpeg, audio/wav.");
  }
  // Checked after both forms: the refusal comes before anything is sent to the endpoint.
  EXPECT_EQ(chat.requests().size(), 0U);
}

}  // namespace
