// transcribe_audio SOURCE [--model MODEL]: transcribes audio through an OpenAI-compatible transcription
// endpoint and prints the segments as JSON, one object per segment with its text, start and end.
//   OPENAI_API_KEY=... transcribe_audio call.mp3
//   OPENAI_API_KEY=... OPENAI_BASE_URL=http://127.0.0.1:8000/v1 transcribe_audio https://example.com/a.wav --model
//   my-asr
// SOURCE is audio bytes on disk (a path), base64 text, a downloadable URL or a YouTube link. The model is
// "whisper-1" unless --model names another; the key and the endpoint come from OPENAI_API_KEY and
// OPENAI_BASE_URL. A failure prints the error's safe form and exits with 1; wrong usage exits with 2.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"

namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;

namespace {

// Options that take a value, with their defaults; add a row to accept another.
const std::map<std::string, std::string, std::less<>> kOptionDefaults{{"--model", "whisper-1"}};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s SOURCE [--model MODEL]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> options = kOptionDefaults;
  std::string source;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options.contains(arg)) {
      if (i + 1 >= argc) return usage(argv[0]);
      options[std::string(arg)] = argv[++i];
    } else if (arg.starts_with("--") || !source.empty()) {
      return usage(argv[0]);
    } else {
      source = arg;
    }
  }
  if (source.empty()) return usage(argv[0]);

  const char* key = std::getenv("OPENAI_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "Set OPENAI_API_KEY to the API key of the transcription endpoint.\n");
    return 2;
  }

  try {
    // No base address here: the client takes OPENAI_BASE_URL, else OpenAI's own.
    asr::ASRBasedOpenAIAudioToText converter({.api_key = std::string(key), .model = options["--model"]});
    const auto segments = orva_core::syncify(converter.convert(source));
    orva_core::Json out = orva_core::Json::array();
    for (const auto& s : segments) out.push_back({{"text", s.text}, {"start", s.start_time}, {"end", s.end_time}});
    std::puts(out.dump(2, ' ', false, orva_core::Json::error_handler_t::replace).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n",
                 e.to_safe_dict().dump(2, ' ', false, orva_core::Json::error_handler_t::replace).c_str());
    return 1;
  }
}
