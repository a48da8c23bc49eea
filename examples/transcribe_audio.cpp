// transcribe_audio SOURCE [--converter whisper|lm|youtube|qwen|google|prosa|snowflake] [--model MODEL]
// [--language CODE]: transcribes audio and prints the segments as JSON, one object per segment with its text,
// start, end and language (lang_id, null when the converter tells none).
//   OPENAI_API_KEY=... transcribe_audio call.mp3                                  # Whisper-style endpoint
//   GOOGLE_API_KEY=... transcribe_audio https://youtu.be/<id> --converter lm      # one Gemini request
//   transcribe_audio https://www.youtube.com/watch?v=<id> --converter youtube --language en   # published transcript
// whisper (default): SOURCE is a path, base64 text, a downloadable URL or a YouTube link; the model is
// "whisper-1" unless --model names another; --language is the language spoken (else detected); key and
// endpoint from OPENAI_API_KEY and OPENAI_BASE_URL (no key sent to an endpoint named there that runs without).
// lm: SOURCE is a path, or a YouTube link; the model is --model, else DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID,
// else the preset's Gemini model; the key is GOOGLE_API_KEY (OPENAI_API_KEY for an "openai..." model id).
// youtube: SOURCE is a YouTube link; --language is the preferred transcript language (else "id", then "en").
// qwen: a Qwen3-ASR model behind an OpenAI-compatible chat endpoint: OPENAI_BASE_URL (else
// http://localhost:8000/v1), OPENAI_API_KEY when the endpoint wants one, --model (else "Qwen/Qwen3-ASR-1.7B").
// google: Google Cloud Speech-to-Text: GOOGLE_APPLICATION_CREDENTIALS (a service-account key file) and
// GOOGLE_CLOUD_STORAGE_BUCKET (stages audio above 60 s); --language is the BCP-47 code (else "id-ID").
// prosa: the Prosa job service: PROSA_API_KEY, and PROSA_STT_URL for another endpoint.
// snowflake: AI_TRANSCRIBE: SNOWFLAKE_CONNECTION_NAME (an ODBC data source), or SNOWFLAKE_ACCOUNT and
// SNOWFLAKE_USER with SNOWFLAKE_PASSWORD (and optionally SNOWFLAKE_ROLE, SNOWFLAKE_WAREHOUSE,
// SNOWFLAKE_DATABASE, SNOWFLAKE_SCHEMA); needs the Snowflake ODBC driver. SOURCE may also be "@stage/file".
// lm, qwen, prosa and snowflake take no language: --language is not used with them, and a warning says so.
// A failure prints the error's safe form and exits with 1; wrong usage or a missing key exits with 2.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text.hpp"

namespace audio = orva_multimodal::modality_converter::audio_to_text;
namespace asr = audio::audio_to_transcript::asr;

namespace {

// The converters, and those that take a language (--language).
const std::vector<std::string> kConverters{"whisper", "lm", "youtube", "qwen", "google", "prosa", "snowflake"};
const std::vector<std::string> kWithLanguage{"whisper", "youtube", "google"};

media_files::Usage usage_text() {
  media_files::Usage text{
      .synopsis =
          "SOURCE [--converter whisper|lm|youtube|qwen|google|prosa|snowflake] [--model MODEL] "
          "[--language CODE]",
      .summary = "Transcribes audio and prints the segments as JSON (text, start, end, lang_id).",
      .arguments = {{"SOURCE",
                     "a path, base64 text, a downloadable URL or a YouTube link (\"@stage/file\" for "
                     "snowflake)"}},
      .options = {{"--converter NAME",
                   "whisper (the default): an OpenAI-compatible transcription endpoint; lm: one language-model "
                   "request; youtube: the published YouTube transcript; qwen: Qwen3-ASR behind an "
                   "OpenAI-compatible chat endpoint; google: Google Cloud Speech-to-Text; prosa: the Prosa job "
                   "service; snowflake: AI_TRANSCRIBE",
                   media_files::one_of(kConverters)},
                  {"--model MODEL",
                   "whisper: whisper-1 by default; lm: DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID, else "
                   "google/gemini-3.1-flash-lite; qwen: Qwen/Qwen3-ASR-1.7B by default",
                   media_files::text("a model name, such as whisper-1")},
                  {"--language CODE",
                   "whisper: the language spoken (ISO 639-1, such as en; default: detected); youtube: the "
                   "preferred transcript language (default: id, then en); google: the BCP-47 code (default: "
                   "id-ID); the other converters take none, and say so",
                   media_files::text("a language code, such as en")}},
      .environment = {
          {"OPENAI_API_KEY", "whisper, qwen, an OpenAI lm model: the key (optional with OPENAI_BASE_URL)"},
          {"OPENAI_BASE_URL",
           "whisper, qwen: the endpoint (whisper default: OpenAI's; qwen default: http://localhost:8000/v1)"},
          {"GOOGLE_API_KEY", "lm with a google/ model: the key (required)"},
          {"GOOGLE_GEMINI_BASE_URL", "lm: another Gemini API address (default: Google's)"},
          {"DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID", "lm: the model when --model is left out"},
          {"GOOGLE_APPLICATION_CREDENTIALS", "google: a service-account key file (required)"},
          {"GOOGLE_CLOUD_STORAGE_BUCKET", "google: the bucket that stages audio above 60 s (required)"},
          {"PROSA_API_KEY", "prosa: the key (required)"},
          {"PROSA_STT_URL", "prosa: another job service address (default: Prosa's)"},
          {"SNOWFLAKE_CONNECTION_NAME, SNOWFLAKE_DEFAULT_CONNECTION_NAME",
           "snowflake: an ODBC data source (the first that is set)"},
          {"SNOWFLAKE_ACCOUNT, SNOWFLAKE_USER, SNOWFLAKE_PASSWORD", "snowflake: the connection without a data source"},
          {"SNOWFLAKE_ROLE, SNOWFLAKE_WAREHOUSE, SNOWFLAKE_DATABASE, SNOWFLAKE_SCHEMA",
           "snowflake: the session's role, warehouse, database and schema (optional)"},
      }};
  text.environment = media_files::joined({text.environment, media_files::speech_usage(), media_files::log_usage()});
  return text;
}

int missing(const char* variable, const char* what) {
  std::fprintf(stderr, "Set %s to the API key of %s.\n", variable, what);
  return 2;
}

int needs(const char* what) {
  std::fprintf(stderr, "Set %s.\n", what);
  return 2;
}

// The Snowflake connection parameters the Snowflake tools read from the environment.
orva_core::Json snowflake_parameters() {
  orva_core::Json config = orva_core::Json::object();
  if (auto name = orva_core::env_value("SNOWFLAKE_CONNECTION_NAME")) {
    config["connection_name"] = *name;
  } else if (auto fallback = orva_core::env_value("SNOWFLAKE_DEFAULT_CONNECTION_NAME")) {
    config["connection_name"] = *fallback;
  }
  const std::pair<const char*, std::optional<std::string>> fields[] = {
      {"account", orva_core::env_value("SNOWFLAKE_ACCOUNT")},
      {"user", orva_core::env_value("SNOWFLAKE_USER")},
      {"password", orva_core::env_value("SNOWFLAKE_PASSWORD")},
      {"role", orva_core::env_value("SNOWFLAKE_ROLE")},
      {"warehouse", orva_core::env_value("SNOWFLAKE_WAREHOUSE")},
      {"database", orva_core::env_value("SNOWFLAKE_DATABASE")},
      {"schema", orva_core::env_value("SNOWFLAKE_SCHEMA")}};
  for (const auto& [key, value] : fields) {
    if (value) config[key] = *value;
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const std::string& source = args.positional[0];
  const std::string converter = args.value("--converter").value_or("whisper");
  const std::string model = args.value("--model").value_or("");
  const std::string language = args.value("--language").value_or("");
  if (!language.empty() && std::find(kWithLanguage.begin(), kWithLanguage.end(), converter) == kWithLanguage.end()) {
    media_files::warn_option_unused(converter, "language", "--language", language, kWithLanguage);
  }

  try {
    audio::Transcripts segments;
    if (converter == "whisper") {
      // OpenAI's own endpoint needs the key; another endpoint named by OPENAI_BASE_URL may take none, and is
      // then sent none (the empty key).
      if (auto status = media_files::check_keys({"openai/whisper-1"})) return *status;
      // No base address here: the client takes OPENAI_BASE_URL, else OpenAI's own.
      asr::promptable_asr::WhisperOptions whisper_options{.api_key = media_files::transcriber_key("openai/whisper-1"),
                                                          .model = model.empty() ? "whisper-1" : model};
      if (!language.empty()) whisper_options.language = language;
      asr::ASRBasedOpenAIAudioToText whisper(std::move(whisper_options));
      segments = orva_core::syncify(whisper.convert(source));
    } else if (converter == "lm") {
      const std::string effective =
          !model.empty()
              ? model
              : orva_core::env_value("DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID").value_or("google/gemini-3.1-flash-lite");
      if (auto status = media_files::check_keys({effective})) return *status;
      orva_core::Kwargs invoker;
      if (auto key = media_files::key_for(effective)) invoker.set("api_key", *key);
      if (!model.empty()) invoker.set("model_id", model);
      const auto lm = audio::LMBasedAudioToTranscript::from_preset("default", &invoker);
      segments = orva_core::syncify(lm->convert(source));
    } else if (converter == "qwen") {
      asr::promptable_asr::QwenAsrOptions qwen_options;
      if (auto base = orva_core::env_value("OPENAI_BASE_URL")) qwen_options.base_url = *base;
      if (auto key = orva_core::env_value("OPENAI_API_KEY")) qwen_options.api_key = *key;
      if (!model.empty()) qwen_options.model = model;
      asr::ASRBasedQwenAudioToText qwen(std::move(qwen_options));
      segments = orva_core::syncify(qwen.convert(source));
    } else if (converter == "google") {
      const auto key_file = orva_core::env_value("GOOGLE_APPLICATION_CREDENTIALS");
      if (!key_file) return needs("GOOGLE_APPLICATION_CREDENTIALS to the path of a service-account key file");
      const auto bucket = orva_core::env_value("GOOGLE_CLOUD_STORAGE_BUCKET");
      if (!bucket) return needs("GOOGLE_CLOUD_STORAGE_BUCKET to a bucket the service account can write to");
      asr::GoogleCloudOptions google_options{.credentials_json = *key_file, .bucket_name = *bucket};
      if (!language.empty()) google_options.language_code = language;
      asr::ASRBasedGoogleCloudAudioToText google(std::move(google_options));
      segments = orva_core::syncify(google.convert(source));
    } else if (converter == "prosa") {
      const auto key = orva_core::env_value("PROSA_API_KEY");
      if (!key) return missing("PROSA_API_KEY", "the Prosa speech-to-text service");
      asr::ASRBasedProsaAudioToText prosa({.api_key = *key, .base_url = orva_core::env_value("PROSA_STT_URL")});
      segments = orva_core::syncify(prosa.convert(source));
    } else if (converter == "snowflake") {
      const orva_core::Json config = snowflake_parameters();
      if (!config.contains("connection_name") && !(config.contains("account") && config.contains("user"))) {
        return needs("SNOWFLAKE_CONNECTION_NAME, or SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER (with SNOWFLAKE_PASSWORD)");
      }
      asr::ASRBasedSnowflakeAudioToText snowflake({.session_config = config});
      segments = orva_core::syncify(snowflake.convert(source));
    } else {
      audio::YouTubeFetchOptions fetch;
      if (!language.empty()) fetch.preferred_lang_ids = {language};
      fetch.allow_auto_generated_transcripts = true;
      audio::FetchBasedYouTubeAudioToText youtube(std::move(fetch));
      segments = orva_core::syncify(youtube.convert(source));
    }
    orva_core::Json out = orva_core::Json::array();
    for (const auto& s : segments) {
      out.push_back({{"text", s.text},
                     {"start", s.start_time},
                     {"end", s.end_time},
                     {"lang_id", s.lang_id ? orva_core::Json(*s.lang_id) : orva_core::Json(nullptr)}});
    }
    std::puts(media_files::pretty(out).c_str());
    return 0;
  } catch (const orva_multimodal::exceptions::MultimodalError& e) {
    std::fprintf(stderr, "%s\n", media_files::pretty(e.to_safe_dict()).c_str());
    return 1;
  }
}
