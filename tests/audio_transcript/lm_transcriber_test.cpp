/*
 * Exercises a language-model based audio transcriber from construction to finished segments,
 * against loopback HTTP servers instead of real providers. Small helpers build the audio bytes,
 * the request processor and the provider's JSON replies; a fixture owns a Gemini test server and
 * redirects the Google endpoints to it. A typical test scripts a reply, runs a conversion, then
 * checks both the segments and the request the server recorded, so the reply must be scripted
 * before the conversion starts. Other tests call the transcriber's underscore-prefixed steps
 * directly, covering source resolution, error translation and result checks without a request.
 * Environment variables are process-wide state and are changed only through a scoped guard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orva_clients/errors.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/lm_invoker/openai_lm_invoker.hpp"
#include "orva_inference/lm_media.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp"
#include "orva_multimodal/utils/time_utils.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/lm_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ex = orva_multimodal::exceptions;
namespace inf = orva_inference;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::modality_converter::ConverterSource;

// The test server is built with this key and the Google invokers send it, so both sides must use
// the same constant.
constexpr const char* kGeminiKey = "test-gemini-key";

// Copies by the view's length, so zero bytes inside a std::string argument survive. A plain
// literal argument would end at its first zero byte, because the view is then built from a C
// string.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::vector<std::uint8_t> wav_bytes() {
  return orva_inference_test::wav().data.to_vector();
}

// Sets an environment variable while alive.
class ScopedEnv {
 public:
  // A nullopt value unsets the variable, while an empty string sets it to empty; the preset tests
  // rely on that difference. Only the pointer to the name is kept, so the name must outlive the
  // guard, as the string constants passed here do. Guards on the same variable may be nested,
  // since each one restores what it found.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // from getenv may no longer be valid after the environment changes.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the earlier value, or unsets the variable if there was none, so a test leaves
  // nothing behind for the next one in the same process.
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable did not exist, which the destructor must tell apart from a variable
  // that existed with an empty value.
  std::optional<std::string> previous_;
};

// The reply is parsed as JSON under the transcripts' schema; the segments are checked by the transcriber.
inf::LMInvokerConfig schema_config() {
  inf::LMInvokerConfig c;
  c.response_schema = inf::ResponseSchema{"AudioTranscripts", AudioTranscripts::json_schema(), nullptr};
  return c;
}

// Builds a processor with a fixed system prompt, a user template whose {name} parts are prompt
// variables, and default values for them. The Gemini invoker is created with an explicit key, so
// the environment plays no part in its credentials.
std::shared_ptr<inf::LMRequestProcessor> processor(std::string user = "Transcribe.", Json defaults = Json::object()) {
  return std::make_shared<inf::LMRequestProcessor>(
      std::make_shared<const inf::PromptBuilder>(std::string("You transcribe."), std::move(user), std::move(defaults)),
      inf::build_lm_invoker("google/gemini-2.5-flash", std::string(kGeminiKey), schema_config()));
}

// A 16-bit mono PCM WAV of `frames` frames of silence.
std::vector<std::uint8_t> silent_wav(std::uint32_t frames, std::uint32_t rate) {
  // Builds the 44-byte RIFF header by hand and then the samples. The length a reader derives is
  // data bytes divided by byte rate: 1,360,000 frames at 8000 Hz give 2,720,000 bytes at 16,000
  // bytes a second, which is 170 s.
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint32_t v, int bytes) {
    // Writes the low byte first, as RIFF requires, whatever the byte order of the host. For
    // example put(8000, 4) appends 40 1F 00 00 in hexadecimal.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Copies exactly four characters and leaves out the terminating zero. Chunk names must therefore
  // be four long, which is why "fmt " carries a trailing space.
  const auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  const std::uint32_t data = frames * 2;
  text("RIFF");
  // The RIFF size counts everything after its own field: the 44 header bytes less the first 8 make
  // 36, plus the sample data.
  put(36 + data, 4);
  text("WAVE");
  text("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // one channel
  put(rate, 4);
  // The byte rate, then the bytes per frame, then the bits per sample. They must agree with one
  // 16-bit channel, that is 2 bytes a frame, or the duration computed from the header would be
  // wrong.
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  text("data");
  put(data, 4);
  // A 16-bit PCM sample of zero is silence, so filling with zero bytes is enough.
  out.resize(out.size() + data, 0);
  return out;
}

// Returns the text a model would write, which is itself JSON. It is later placed as a string
// inside the provider's reply, so the transcript is encoded twice and has to be parsed twice on
// the way back.
std::string segments_reply(const Json& segments) {
  return Json{{"audio_transcripts", segments}}.dump();
}

// Wraps the model's text in a Gemini response with one candidate. With empty text the candidate
// has no "content" at all, only its finish reason, which is the form the blocked-audio case uses.
std::string gemini_reply(const std::string& text, const std::string& finish = "STOP") {
  Json candidate{{"finishReason", finish}, {"index", 0}};
  if (!text.empty()) candidate["content"] = Json{{"parts", Json::array({{{"text", text}}})}, {"role", "model"}};
  return Json{{"candidates", Json::array({candidate})}}.dump();
}

// Member order matters here. The endpoint override reads the server's address while it is being
// constructed, so the server must be declared first; members are destroyed in reverse, so the
// override ends before the server goes away.
class LMTranscriberTest : public orva_test::AsyncTest {
 protected:
  // Drives the coroutine to its end on the test's thread of control and returns the segments, so a
  // test can read the recorded requests straight afterwards. Exceptions from the conversion come
  // out of this call.
  Segments convert(LMBasedAudioToTranscript& t, ConverterSource source, Kwargs kwargs = {}) {
    return run(t.convert(std::move(source), std::move(kwargs)));
  }
  template <class E>
  E convert_fails(LMBasedAudioToTranscript& t, ConverterSource source, Kwargs kwargs = {}) {
    // Hands back the caught exception, so the caller can go on to check its message and debug
    // fields. The arguments are moved into the conversion, which is fine because this helper owns
    // its copies and runs the lambda once.
    return orva_test::expect_throw<E>([&] { (void)run(t.convert(std::move(source), std::move(kwargs))); });
  }

  orva_test::GeminiTestServer server{kGeminiKey};
  inf::testing::ScopedGoogleGenAIEndpoints endpoints{server.base_url(), server.base_url()};
  // Without this, a model id set in the developer's or build machine's environment would change
  // what the presets resolve to. Tests that want a value put a second guard on top.
  ScopedEnv no_model{DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV, std::nullopt};
};

// ---- construction and prompt context ------------------------------------------------------------------

TEST_F(LMTranscriberTest, ConstructionAndStoredPromptContext) {
  // A missing request processor is refused in the constructor, before any conversion exists, which
  // is why the debug info reports the operation as "unknown".
  const auto e = orva_test::expect_throw<ex::ComponentConfigError>([] { LMBasedAudioToTranscript t(nullptr); });
  EXPECT_EQ(e.debug_info["parameter"], "lm_request_processor");
  EXPECT_EQ(e.debug_info["operation"], "unknown");

  LMBasedAudioToTranscript t(processor());
  ASSERT_EQ(t.postprocessors.size(), 1U);
  EXPECT_EQ(t.postprocessors[0].name(), "normalize_transcript_timestamps");
  EXPECT_EQ(t.prompt, t.lm_request_processor->prompt_builder());
  EXPECT_EQ(t.prompt_context(), Json::object());

  Json context{{"language", "id"}};
  t.set_prompt_context(context);
  context["language"] = "en";  // the caller's mapping is copied
  EXPECT_EQ(t.prompt_context(), (Json{{"language", "id"}}));
  // An array of key and value pairs is not accepted as a mapping. The refusal must leave the
  // stored context as it was, which the check on "id" below confirms.
  const auto refused = orva_test::expect_throw<ex::ComponentConfigError>([&] {
    t.set_prompt_context(Json::array({Json::array({"language", "en"})}));
  });
  EXPECT_EQ(refused.debug_info["parameter"], "prompt_context");
  EXPECT_EQ(t.prompt_context(), (Json{{"language", "id"}}));
  t.set_prompt_context(Json::object());
  EXPECT_EQ(t.prompt_context(), Json::object());
  t.set_prompt_context({{"history", "x"}});  // accepted here, refused at the request
  t.clear_prompt_context();
  EXPECT_EQ(t.prompt_context(), Json::object());

  // The prompt capabilities, found by cast: the context is the one above; a replaced prompt is kept but
  // the requests keep the request processor's builder.
  namespace caps = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript;
  // Both capabilities are separate base classes, reached here as a host would reach them, without
  // naming the concrete transcriber. A null result would mean the class no longer offers the
  // capability.
  auto* settable = dynamic_cast<caps::PromptContextSettable*>(&t);
  auto* replaceable = dynamic_cast<caps::PromptReplaceable*>(&t);
  ASSERT_NE(settable, nullptr);
  ASSERT_NE(replaceable, nullptr);
  settable->set_prompt_context(Json{{"clean_filename", "talk"}});
  EXPECT_EQ(t.prompt_context(), (Json{{"clean_filename", "talk"}}));
  // Taken before the replacement so that the later comparison proves the processor still holds the
  // very same builder object, not just an equal one.
  const auto request_builder = t.lm_request_processor->prompt_builder();
  const auto other = std::make_shared<const inf::PromptBuilder>(std::nullopt, "File {clean_filename}", Json::object());
  replaceable->replace_prompt(other);
  EXPECT_EQ(t.prompt, other);
  EXPECT_EQ(t.lm_request_processor->prompt_builder(), request_builder);
  EXPECT_FALSE(replaceable->prompt_reaches_requests());

  // Prompt variables without a value, sorted; defaults and the context give values.
  LMBasedAudioToTranscript vars(processor("Transcribe in {language} about {topic}.", {{"topic", "news"}}));
  // The template needs language and topic, and the processor's defaults supply topic, so only
  // language is reported for an empty context.
  EXPECT_EQ(vars._missing_prompt_values(Json::object()), std::vector<std::string>{"language"});
  LMBasedAudioToTranscript bare(processor("Transcribe in {language} about {topic}."));
  EXPECT_EQ(bare._missing_prompt_values(Json::object()), (std::vector<std::string>{"language", "topic"}));
  EXPECT_TRUE(bare._missing_prompt_values({{"language", "id"}, {"topic", "x"}}).empty());

  EXPECT_EQ(
      _debug_info("configure"),
      (Json{{"operation", "unknown"}, {"stage", "configure"}, {"modality", "audio"}, {"source_kind", "unknown"}}));
  // Compares the dumped text, so the order of the keys is checked as well: the fixed four come
  // first and the extra size_bytes is appended after them.
  EXPECT_EQ(
      _debug_info("sniff", "bytes", {{"size_bytes", 12}}).dump(),
      R"({"operation":"modality_converter.convert","stage":"sniff","modality":"audio","source_kind":"bytes","size_bytes":12})");
}

// ---- attachment resolution ----------------------------------------------------------------------------

TEST_F(LMTranscriberTest, AudioSourcesBecomeOneAttachmentOrTheirTypedError) {
  // Resolution is called directly, with no request to the server. Accepted sources are checked
  // first, then a table of refusals that pairs each source with its error class.
  LMBasedAudioToTranscript t(processor());
  orva_test::TempDir dir;
  // The file holds WAV bytes under an .mp3 name; only the file name of the resulting attachment is
  // checked for it.
  const auto song = dir.write("song.mp3", std::string(orva_inference_test::wav().data.view()));
  std::filesystem::create_directories(dir.path() / "audio");
  // The length of 24 is given explicitly because the literal begins with a zero byte and would
  // otherwise end there. The literal is split before "ftyp" because a hexadecimal escape takes as
  // many hex digits as follow, and the f would be read as part of \x18.
  const auto video = bytes_of(std::string("\x00\x00\x00\x18"
                                          "ftypmp42\x00\x00\x00\x00mp42isom",
                                          24) +
                              std::string(64, '\0'));
  // Used twice with a slash between, giving 301 characters in two parts of 150. It is looked up as
  // a path and not found, while 300 characters without a slash are refused as no path at all, so
  // the limit on a name applies to each part and not to the whole.
  const std::string part(150, 'a');
  const auto long_text = [](std::size_t length) {
    std::string s;
    while (s.size() < length) s += (s.empty() ? "" : "/") + std::string(200, 'b');
    // Cuts to the exact length, so the two long cases differ in total length only. At 4096
    // characters there are 20 full parts with their slashes (4020 characters) and a last part of
    // 76; that is still treated as a path, and one character more is refused.
    return s.substr(0, length);
  };

  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // "audio/" without fixing which audio subtype the detection returns.
  EXPECT_EQ(t._resolve_audio_attachment(wav_bytes()).mime_type.value().rfind("audio/", 0), 0U);
  EXPECT_EQ(t._resolve_audio_attachment(video).mime_type, "video/mp4");
  EXPECT_EQ(t._resolve_audio_attachment(song.string()).filename, "song.mp3");
  const auto link = t._resolve_audio_attachment(std::string("youtu.be/dQw4w9WgXcQ"));
  // A YouTube address is recognised even without a scheme, and it becomes a reference instead of
  // loaded bytes.
  EXPECT_TRUE(link.is_reference());

  const struct {
    ConverterSource source;
    // The class is compared by name because the rows expect different exception types, which one
    // typed expectation could not express in a loop.
    const char* error;
    const char* message;  // the full message, or nullptr
  } refused[] = {
      {bytes_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n"),
       "MediaInputUnsupportedError",
       "The input is valid, but this operation does not support media type (MIME type application/pdf). Use one of "
       "these media types: audio/*, video/*."},
      {std::string("DATA:audio/wav;base64,AAAA"), "MediaInputUnsupportedError",
       "The input is valid, but this operation does not support base64 input form. Use one of these input forms: "
       "bytes, path."},
      {long_text(4097), "MediaInputUnsupportedError", nullptr},
      {std::string(300, 'c'), "MediaInputUnsupportedError", nullptr},
      // Code points are counted on invalid UTF-8 too: 256 stray bytes are 256 characters.
      {std::string(256, '\xff'), "MediaInputUnsupportedError", nullptr},
      {long_text(4096), "MediaSourceNotFoundError", nullptr},
      {part + "/" + part, "MediaSourceNotFoundError", nullptr},
      {std::string("https://example.com/a.wav"), "MediaInputInvalidError",
       "No media could be loaded from the supplied input. Provide audio bytes, the path of an audio file, or a "
       "YouTube URL."},
      {std::string("s3://bucket/key.wav"), "MediaInputInvalidError", nullptr},
      {(dir.path() / "audio").string() + "/", "MediaInputInvalidError", nullptr},
      {std::string("/data/in/song.mp3/"), "MediaSourceNotFoundError",
       "We could not find song.mp3. Check that it exists and is available to this application."},
      {std::string("~/song.mp3"), "MediaSourceNotFoundError", nullptr},
      {std::string("C:\\media\\song.mp3"), "MediaSourceNotFoundError", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    try {
      (void)t._resolve_audio_attachment(c.source);
      // Reached only when the source was accepted. Without it, a row that stopped throwing would
      // pass silently, since the checks are all in the handler.
      ADD_FAILURE() << "accepted";
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.error);
      if (c.message != nullptr) EXPECT_EQ(e.message(), c.message);
      // No message names a link or a folder.
      EXPECT_EQ(e.message().find("/data/in"), std::string::npos);
      EXPECT_EQ(e.message().find("media\\"), std::string::npos);
      EXPECT_EQ(e.message().find("example.com"), std::string::npos);
      EXPECT_EQ(e.message().find(dir.path().string()), std::string::npos);
      // No underlying error is attached for these refusals; the refused file read further down is
      // the case that does keep one.
      EXPECT_EQ(e.cause(), nullptr);
    }
  }
  const auto pdf = orva_test::expect_throw<ex::MediaInputUnsupportedError>(
      [&] { (void)t._resolve_audio_attachment(bytes_of("%PDF-1.4\n%%EOF\n")); });
  // The 15 bytes are 9 for "%PDF-1.4" with its newline and 6 for "%%EOF" with its newline.
  EXPECT_EQ(pdf.debug_info["size_bytes"], 15);
  EXPECT_EQ(pdf.debug_info["stage"], "sniff");

  // Root may read a file whatever its permission bits say, so removing them would not cause a
  // refusal there. The check is skipped for root, as in many containers.
  if (::geteuid() != 0) {
    // A file whose read is refused names only its base name and keeps the OS error as its cause.
    const auto locked = dir.write("locked.wav", "x");
    ::chmod(locked.c_str(), 0);
    const auto denied = orva_test::expect_throw<ex::MediaSourceAccessDeniedError>(
        [&] { (void)t._resolve_audio_attachment(locked.string()); });
    EXPECT_EQ(denied.message(), "We could not access locked.wav. Check the application's permissions.");
    EXPECT_NE(denied.cause(), nullptr);
  }
}

// ---- invoker error translation ------------------------------------------------------------------------

template <class E>
inf::BaseInvokerError::Details details(std::exception_ptr cause = nullptr) {
  return {std::string("provider said: secret"), "GoogleLMInvoker", std::nullopt, nullptr, std::move(cause)};
}

// Adds nothing to its base. It is raised in the table below to show that translation follows the
// class hierarchy, so a more specific rate-limit error still gets the rate-limit message.
class DerivedRateLimit : public inf::ProviderRateLimitError {
 public:
  using ProviderRateLimitError::ProviderRateLimitError;
};

// Each row throws an invoker error, catches it and passes it to the translation step of one of
// three transcribers. The three differ in provider and credentials, because the same error can
// mean a missing key for one and an unexpected failure for another. No request is sent.
TEST_F(LMTranscriberTest, InvokerErrorTranslationTable) {
  LMBasedAudioToTranscript keyed(processor());
  // Must be in place before the keyless transcriber is built, since a GOOGLE_API_KEY in the
  // environment would count as its credentials. Building without a key succeeds; the lack shows up
  // only through the query below.
  ScopedEnv no_key("GOOGLE_API_KEY", std::nullopt);
  LMBasedAudioToTranscript keyless(std::make_shared<inf::LMRequestProcessor>(
      std::make_shared<const inf::PromptBuilder>(std::string("s"), std::string("u")),
      inf::build_lm_invoker("google/gemini-2.5-flash")));
  LMBasedAudioToTranscript other(std::make_shared<inf::LMRequestProcessor>(
      std::make_shared<const inf::PromptBuilder>(std::string("s"), std::string("u")),
      inf::build_lm_invoker("openai-chat-completions/http://127.0.0.1:9/v1:model", std::string("k"))));
  EXPECT_TRUE(keyless._google_invoker_without_credentials());
  EXPECT_FALSE(keyed._google_invoker_without_credentials());
  // This transcriber has a key and is not a Google invoker. It keeps the missing-credentials
  // message from being given for another provider.
  EXPECT_FALSE(other._google_invoker_without_credentials());

  // Takes its argument by value with its own type, so the exception_ptr holds the concrete class,
  // such as std::out_of_range. Translation can then tell causes apart by type.
  const auto cause = [](auto e) { return std::make_exception_ptr(e); };
  // Every error carries the word "secret" in its provider text unless a row supplies its own
  // details. The loop then searches for that word in the translated message to catch provider text
  // leaking through.
  const auto d = [](std::exception_ptr c = nullptr) {
    return inf::BaseInvokerError::Details{std::string("provider said: secret"), "GoogleLMInvoker", std::nullopt,
                                          nullptr, std::move(c)};
  };
  struct Case {
    // A closure throws the error instead of storing it, so each row keeps its exact type although
    // the rows share one table.
    std::function<void()> raise;
    const LMBasedAudioToTranscript* transcriber;
    const char* error;
    const char* message;
  };
  // For InvokerRuntimeError the cause decides. A validation, JSON parsing or out_of_range cause
  // gives the result error. An invalid_argument cause means missing credentials, but only on the
  // keyless Google transcriber; on the other two it stays unexpected, as does a domain_error even
  // on the keyless one.
  const Case cases[] = {
      {[&] { throw inf::ProviderAuthError(d()); }, &keyed, "ComponentConfigError",
       "LMBasedAudioToTranscript needs a valid api_key. Check the model provider's API key and try again."},
      {[&] { throw inf::ModelNotFoundError(d()); }, &keyed, "ComponentConfigError",
       "LMBasedAudioToTranscript needs a valid model. Check the model name, and that the API key can use that model."},
      {[&] { throw inf::APITimeoutError(d()); }, &keyed, "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the LM request exceeded its time limit. Retry the "
       "request or increase the LM request timeout."},
      {[&] { throw DerivedRateLimit(d()); }, &keyed, "MediaOperationFailedError",
       "The audio transcription operation failed: the model provider is rate-limiting requests. Wait and try again "
       "later."},
      {[&] { throw inf::ProviderOverloadedError(d()); }, &keyed, "MediaOperationFailedError", nullptr},
      {[&] { throw inf::ProviderInternalError(d()); }, &keyed, "MediaOperationFailedError", nullptr},
      {[&] { throw inf::APIConnectionError(d()); }, &keyed, "MediaOperationFailedError", nullptr},
      // What the transfer saw: a provider not reached, an answer cut off, an answer too slow.
      {[&] {
         // The transport error is the cause and its kind selects the wording. For not_reached the
         // detail text is left out of the message, whereas for cut_off it appears in brackets.
         throw inf::APIConnectionError(d(cause(orva_clients::HttpTransportError(
             "m", 7, orva_clients::HttpTransportKind::not_reached, "no connection could be made"))));
       },
       &keyed, "MediaOperationFailedError",
       "The audio transcription operation failed: the model provider could not be reached. Check the network "
       "connection, then try again."},
      {[&] {
         throw inf::APIConnectionError(d(cause(orva_clients::HttpTransportError(
             "m", 56, orva_clients::HttpTransportKind::cut_off, "the connection broke after 9 bytes of the answer"))));
       },
       &keyed, "MediaOperationFailedError",
       "The audio transcription operation failed: the answer from the model provider was cut off (the connection "
       "broke after 9 bytes of the answer). Check the network connection, then try again."},
      {[&] {
         // The limits of the time-out end up in the message: 1024 bytes a second over 60 s.
         throw inf::APITimeoutError(d(cause(orva_clients::HttpTimeoutError(
             "m", orva_clients::HttpTimeoutKind::progress_floor, std::chrono::seconds(60), 1024))));
       },
       &keyed, "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the model provider was too slow (its answer stayed "
       "below 1024 bytes a second for 60 s). Retry the request or increase the LM request timeout."},
      {[&] { throw inf::ContextOverflowError(d()); }, &keyed, "MediaOperationFailedError",
       "The audio transcription operation failed: the audio is too long for the model. Use shorter audio, or a "
       "model that accepts longer input."},
      {[&] { throw inf::ProviderInvalidArgsError(d()); }, &keyed, "MediaOperationFailedError", nullptr},
      {[&] { throw inf::InvokerRuntimeError(d(cause(orva_core::ValidationError("AudioTranscripts", {})))); }, &keyless,
       "MediaResultOperationError",
       "The audio transcription result is missing or has an unexpected format. Check that the selected model "
       "supports audio input and structured output, then try again."},
      {[&] {
         try {
           (void)Json::parse("{");
         } catch (...) {
           // Uses a real parser exception as the cause, captured while its handler is still
           // active, since std::current_exception returns null outside one.
           throw inf::InvokerRuntimeError(d(std::current_exception()));
         }
       },
       &keyless, "MediaResultOperationError", nullptr},
      {[&] { throw inf::InvokerRuntimeError(d(cause(std::out_of_range("x")))); }, &keyed, "MediaResultOperationError",
       nullptr},
      {[&] { throw inf::InvokerRuntimeError(d(cause(std::invalid_argument("no key")))); }, &keyless,
       "ComponentConfigError",
       "LMBasedAudioToTranscript needs a valid API key or Google service account credentials. Pass api_key or set "
       "the GOOGLE_API_KEY environment variable, or provide the path to a Google service account JSON file."},
      {[&] { throw inf::InvokerRuntimeError(d(cause(std::invalid_argument("no key")))); }, &keyed,
       "MediaUnexpectedOperationError", nullptr},
      {[&] { throw inf::InvokerRuntimeError(d(cause(std::invalid_argument("no key")))); }, &other,
       "MediaUnexpectedOperationError", nullptr},
      {[&] { throw inf::InvokerRuntimeError(d(cause(std::domain_error("derived")))); }, &keyless,
       "MediaUnexpectedOperationError", nullptr},
      {[&] { throw inf::InvokerRuntimeError(d()); }, &keyed, "MediaUnexpectedOperationError",
       "The LMBasedAudioToTranscript operation failed with InvokerRuntimeError: the model invocation failed. Try "
       "again, and contact the application owner if it persists."},
      {[&] { throw inf::MissingOutputItemError(d()); }, &keyed, "MediaUnexpectedOperationError", nullptr},
      // A reply stopped at the token limit is said to be cut off, as the captioners say it.
      {[&] {
         // Same class as the row above, which ends as an unexpected error. What differs is the
         // details' text, so the cut-off reply is recognised from it, and the finish reason in
         // brackets is dropped from the final message.
         throw inf::MissingOutputItemError(inf::BaseInvokerError::Details{
             std::string("The model's reply was cut off before it was complete (finish reason MAX_TOKENS)."),
             "GoogleLMInvoker", std::nullopt, nullptr, nullptr});
       },
       &keyed, "MediaResultOperationError",
       "The model's reply was cut off before it was complete. Use shorter audio, or a model or setting that allows a "
       "longer reply, then try again."},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const inf::BaseInvokerError& invoker_error) {
      SCOPED_TRACE(invoker_error.class_name());
      // Translation returns the new error through a pointer and does not throw it, so the checks
      // can run inside the handler of the original.
      const auto e = c.transcriber->_translate_invoker_error(invoker_error);
      EXPECT_EQ(e->class_name(), c.error);
      if (c.message != nullptr) EXPECT_EQ(e->message(), c.message);
      EXPECT_EQ(e->message().find("secret"), std::string::npos);
      EXPECT_EQ(e->debug_info["stage"], "provider_call");
      EXPECT_EQ(e->debug_info["source_kind"], "attachment");
      // The invoker's error is not attached as the cause, so its provider text cannot be reached
      // that way either.
      EXPECT_EQ(e->cause(), nullptr);
    }
  }
}

// ---- request, extraction and the conversion road ------------------------------------------------------

TEST_F(LMTranscriberTest, OneRequestWithTheAudioAndThePromptContext) {
  LMBasedAudioToTranscript t(processor("Transcribe in {language}."));
  // The times are written as minutes and seconds run together: 105 stands for 1:05, which is 65 s,
  // and 112 for 1:12, which is 72 s.
  server.script(200, gemini_reply(segments_reply({{{"text", "halo"}, {"start_time", 105}, {"end_time", 112}}})));
  t.set_prompt_context({{"language", "id"}});
  // The temperature is passed as an extra argument of the call, beside the stored prompt context,
  // and does not disturb it.
  const auto segments = convert(t, wav_bytes(), {{"temperature", 0.2}});
  ASSERT_EQ(segments.size(), 1U);
  // The default post-processor turned the flat minute-second values into seconds.
  EXPECT_EQ(segments[0].start_time, 65);
  EXPECT_EQ(segments[0].end_time, 72);
  const auto r = server.requests().back();
  const auto& parts = r.json["contents"][0]["parts"];
  // The rendered prompt comes first and the audio second; the later checks index the parts by that
  // order.
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0]["text"], "Transcribe in id.");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "audio/wav");  // the documented name, not libmagic's audio/x-wav

  // A non-empty per-call context replaces the stored one; an empty one lets the stored one apply.
  server.script(200, gemini_reply(segments_reply({{{"text", "hi"}, {"start_time", 0}, {"end_time", 1}}})));
  (void)convert(t, wav_bytes(), {{"prompt_context", {{"language", "en"}}}});
  EXPECT_EQ(server.requests().back().json["contents"][0]["parts"][0]["text"], "Transcribe in en.");
  server.script(200, gemini_reply(segments_reply({{{"text", "hi"}, {"start_time", 0}, {"end_time", 1}}})));
  (void)convert(t, wav_bytes(), {{"prompt_context", Json::object()}});
  EXPECT_EQ(server.requests().back().json["contents"][0]["parts"][0]["text"], "Transcribe in id.");

  // Refused before any request: a context that is no mapping, a reserved key, missing variables.
  const auto before = server.requests().size();
  // Uses the same array of pairs that set_prompt_context refuses, but passed per call, where it is
  // a MediaOperationConfigError and not a ComponentConfigError.
  const auto not_mapping = convert_fails<ex::MediaOperationConfigError>(
      t, wav_bytes(), {{"prompt_context", Json::array({Json::array({"language", "en"})})}});
  EXPECT_EQ(not_mapping.message(),
            "LMBasedAudioToTranscript requires a prompt_context dict. Pass prompt_context as a dict that maps prompt "
            "variable names to values.");
  t.set_prompt_context({{"extra_contents", "x"}});
  (void)convert_fails<ex::MediaOperationConfigError>(t, wav_bytes());
  // Talks to the same test server, so the request count taken above also covers this transcriber's
  // refused calls.
  LMBasedAudioToTranscript two(processor("In {language} about {topic}."));
  const auto missing = convert_fails<ex::MediaOperationConfigError>(two, wav_bytes());
  EXPECT_EQ(missing.message(),
            "LMBasedAudioToTranscript requires values for the prompt variables language, topic. Pass them in "
            "prompt_context, or set them with set_prompt_context.");
  // Supplying topic leaves one variable missing, which switches the message from its plural to its
  // singular wording.
  const auto one =
      convert_fails<ex::MediaOperationConfigError>(two, wav_bytes(), {{"prompt_context", {{"topic", "x"}}}});
  EXPECT_EQ(one.message(),
            "LMBasedAudioToTranscript requires a value for the prompt variable language. Pass it in prompt_context, or "
            "set it with set_prompt_context.");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(LMTranscriberTest, RepliesOfAnyShapeEndInSegmentsOrTheResultError) {
  // No post-processors, so the number of segments comes straight from the reply and no repair of
  // times can hide a fault.
  LMBasedAudioToTranscript t(processor(), std::vector<Postprocessor>{});
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i) many.push_back({{"text", "w"}, {"start_time", i}, {"end_time", i + 1}});
  // Each row gives a whole provider reply and the number of segments expected from it. The second
  // row shows that usable segments win over a blocking finish reason: PROHIBITED_CONTENT with two
  // segments still returns two, whereas SAFETY without content is refused.
  const struct {
    std::string reply;
    std::size_t segments;  // 0: refused
    const char* next_step;
  } cases[] = {
      {gemini_reply(segments_reply(many)), 3000, nullptr},
      {gemini_reply(segments_reply({{{"text", "a"}, {"start_time", 1}, {"end_time", 2}, {"lang_id", "id"}},
                                    {{"text", "b"}, {"start_time", 2}, {"end_time", 3}}}),
                    "PROHIBITED_CONTENT"),
       2, nullptr},
      {gemini_reply("", "SAFETY"), 0,
       "The model's safety filters blocked this audio. Try different audio or another model."},
      {gemini_reply(segments_reply(Json::array())), 0,
       "Check that the selected model supports audio input and structured output, then try again."},
      {gemini_reply(R"({"audio_transcripts": {"text": "a"}})"), 0, nullptr},
      {gemini_reply(R"({"other": 1})"), 0, nullptr},
      // The invoker's own schema check refuses these before the transcriber sees them.
      {gemini_reply(segments_reply({{{"start_time", 1}, {"end_time", 2}}})), 0, nullptr},
      {gemini_reply(segments_reply({{{"text", 5}, {"start_time", "x"}, {"end_time", 2}}})), 0, nullptr},
      {gemini_reply("not json at all"), 0, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters because the reply with 3000 segments would otherwise flood the output
    // of a failure.
    SCOPED_TRACE(c.reply.substr(0, 120));
    server.script(200, c.reply);
    if (c.segments > 0) {
      EXPECT_EQ(convert(t, wav_bytes()).size(), c.segments);
      continue;
    }
    const auto e = convert_fails<ex::MediaResultOperationError>(t, wav_bytes());
    if (c.next_step != nullptr) EXPECT_NE(e.message().find(c.next_step), std::string::npos) << e.message();
  }
  // A segment that is no AudioTranscript, past any invoker check.
  const auto bad = orva_test::expect_throw<ex::MediaResultOperationError>([] {
    (void)LMBasedAudioToTranscript::_validate_transcripts(
        {{"audio_transcripts", {{{"text", "a"}}, {{"start_time", 1}}}}});
  });
  // The next step named here is the response schema, unlike the advice about the model's audio
  // support given when a reply has no usable result.
  EXPECT_EQ(bad.message(),
            "The audio transcription result is missing or has an unexpected format. Check that the response schema "
            "matches AudioTranscripts, then try again.");
  EXPECT_EQ(bad.debug_info["stage"], "result");
  EXPECT_EQ(bad.cause(), nullptr);
  // Only the provider's exact block reasons count as a block.
  inf::LMOutput lower;
  // The table above has "SAFETY" in capitals and gets the safety message; in lower case the output
  // is treated as an ordinary missing result.
  lower.finish_details = {{"finish_reason", "safety"}};
  const auto e =
      orva_test::expect_throw<ex::MediaResultOperationError>([&] { (void)t._extract_audio_transcripts(lower); });
  EXPECT_NE(e.message().find("Check that the selected model supports audio input"), std::string::npos);

  // Error statuses of the provider become their typed errors.
  server.script(429, orva_test::GeminiTestServer::error_body(429, "RESOURCE_EXHAUSTED", "secret quota text"));
  // Retries are turned off so that one scripted error status ends the conversion. With retries,
  // the invoker could ask again after the 429 and the single reply would not decide the outcome.
  // The prompt builder is shared with the first transcriber.
  LMBasedAudioToTranscript no_retry(std::make_shared<inf::LMRequestProcessor>(
      t.prompt, inf::build_lm_invoker(Kwargs{{"model_id", "google/gemini-2.5-flash"},
                                             {"credentials", kGeminiKey},
                                             {"config",
                                              {{"retry_config", {{"max_retries", 0}}},
                                               {"response_schema", AudioTranscripts::json_schema()}}}})));
  const auto limited = convert_fails<ex::MediaOperationFailedError>(no_retry, wav_bytes());
  EXPECT_EQ(limited.message().find("secret"), std::string::npos);
  server.script(403, orva_test::GeminiTestServer::error_body(403, "PERMISSION_DENIED", "secret"));
  (void)convert_fails<ex::ComponentConfigError>(no_retry, wav_bytes());
}

// The transcription prompt asks for absolute seconds. Given the length of the audio it sent, the default
// post-processing keeps a batch that is in order and ends within that length; otherwise (and when the
// length is unknown) the flat minute-second repair applies as before.
TEST_F(LMTranscriberTest, DefaultPostprocessingKeepsAbsoluteSecondsWithinTheAudio) {
  using orva_multimodal::utils::normalize_transcript_timestamps_within;
  // Turns pairs of start and end into segments with the same text, and the helper below turns
  // segments back into pairs, so a case can be compared as plain numbers.
  const auto batch = [](std::vector<std::pair<double, double>> spans) {
    Segments out;
    for (const auto& [start, end] : spans) out.push_back({.text = "x", .start_time = start, .end_time = end});
    return out;
  };
  const auto spans = [](const Segments& segments) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : segments) out.emplace_back(s.start_time, s.end_time);
    return out;
  };
  using Spans = std::vector<std::pair<double, double>>;
  struct Case {
    const char* label;
    Spans input;
    // The length of the audio in seconds; nullopt means it is unknown and goes straight to the
    // repair.
    std::optional<double> duration;
    Spans expected;
  };
  // The first and third rows differ only in the known length. Without it, 100 is read as 1:00 and
  // becomes 60, and 130 becomes 90, but 170 stays because 70 is no valid number of seconds. The
  // second row ends at 170.5 for 169.6 s of audio and is still kept, so the limit allows for
  // rounding.
  const Case cases[] = {
      {"absolute seconds within the audio",
       {{0, 50}, {50, 100}, {100, 130}, {130, 170}},
       170.0,
       {{0, 50}, {50, 100}, {100, 130}, {130, 170}}},
      {"a last time rounded up past the length",
       {{0, 50}, {50, 100}, {100, 170.5}},
       169.6,
       {{0, 50}, {50, 100}, {100, 170.5}}},
      {"same batch, length unknown",
       {{0, 50}, {50, 100}, {100, 130}, {130, 170}},
       std::nullopt,
       {{0, 50}, {50, 60}, {60, 90}, {90, 170}}},
      {"flat minute-seconds beyond the audio", {{0, 50}, {50, 70}, {105, 118}}, 80.0, {{0, 50}, {50, 70}, {65, 78}}},
      {"out of order",
       {{0, 5}, {5, 12}, {12, 105}, {105, 130}, {100, 110}},
       200.0,
       {{0, 5}, {5, 12}, {12, 65}, {65, 90}, {100, 110}}},
      // The worked batches of the repair, length unknown.
      {"worked 1", {{0, 5}, {5, 12}, {12, 105}, {105, 130}}, std::nullopt, {{0, 5}, {5, 12}, {12, 65}, {65, 90}}},
      {"worked 2", {{90, 95}, {100, 130}}, std::nullopt, {{90, 95}, {100, 130}}},
      {"worked 3", {{0, 50}, {50, 70}, {105, 118}}, std::nullopt, {{0, 50}, {50, 70}, {105, 118}}},
      {"worked 5", {{50, 70}, {95, 130}, {130, 165}}, std::nullopt, {{50, 70}, {95, 130}, {130, 165}}},
      {"worked 6", {{65, 65}}, std::nullopt, {{65, 66}}},
      {"worked 7", {{300, 310}}, std::nullopt, {{180, 190}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In the batch with a length of 80, the end at 118 cannot be absolute seconds, so 105 and 118
    // become 65 and 78. With the length unknown the same batch is left alone, as 65 would fall
    // before the 70 that precedes it.
    EXPECT_EQ(spans(normalize_transcript_timestamps_within(batch(c.input), c.duration)), c.expected);
  }

  // End to end: 170 s of audio, and a reply in absolute seconds, come back unchanged.
  LMBasedAudioToTranscript t(processor());
  Json reply = Json::array();
  for (const auto& [start, end] : Spans{{0, 50}, {50, 100}, {100, 130}, {130, 170}}) {
    reply.push_back({{"text", "bagian"}, {"start_time", start}, {"end_time", end}});
  }
  server.script(200, gemini_reply(segments_reply(reply)));
  // At 8000 frames a second this lasts exactly 170 s, the end of the last segment in the reply, so
  // the batch just fits.
  const auto long_audio = silent_wav(170 * 8000, 8000);
  EXPECT_EQ(spans(convert(t, long_audio)), (Spans{{0, 50}, {50, 100}, {100, 130}, {130, 170}}));
  // A YouTube link has no length here: the repair applies as written.
  server.script(200, gemini_reply(segments_reply(reply)));
  // The same reply now gives different times: 100 becomes 60 and 130 becomes 90, just as in the
  // table row without a length.
  EXPECT_EQ(spans(convert(t, std::string("https://www.youtube.com/watch?v=dQw4w9WgXcQ"))),
            (Spans{{0, 50}, {50, 60}, {60, 90}, {90, 170}}));
}

TEST_F(LMTranscriberTest, PostprocessorsRunInOrder) {
  const auto reply = gemini_reply(segments_reply({{{"text", "a"}, {"start_time", 1}, {"end_time", 2}}}));
  // The post-processors below capture this list by reference and add to it as they run, so it must
  // outlive the transcribers that hold them.
  std::vector<std::string> ran;
  const auto shift = Postprocessor("shift", Postprocessor::Sync([&](const Segments& s) {
                                     ran.push_back("shift");
                                     auto out = s;
                                     // Moves only the start, from 1 to 11. The input is const, so
                                     // the change is made on a copy that is then returned as the
                                     // new result.
                                     for (auto& x : out) x.start_time += 10;
                                     return std::optional(out);
                                   }));
  // Returning nullopt means there is no replacement: the segments from the step before go on to
  // the next one and a warning is logged.
  const auto none = Postprocessor("keep_it", Postprocessor::Sync([&](const Segments&) -> std::optional<Segments> {
                                    ran.push_back("none");
                                    return std::nullopt;
                                  }));
  // The asynchronous form takes its segments by value and answers with co_return, but follows the
  // same rule for nullopt as the synchronous form.
  const auto async_none =
      Postprocessor("async_keep", Postprocessor::Async([&](Segments) -> orva_core::Task<std::optional<Segments>> {
                      ran.push_back("async");
                      co_return std::nullopt;
                    }));
  // An empty list is a real result and replaces the segments, unlike nullopt. It is not treated as
  // the error that an empty list from the model causes.
  const auto empty =
      Postprocessor("empty", Postprocessor::Sync([](const Segments&) { return std::optional(Segments{}); }));
  // Throws a plain runtime_error to show that a failing post-processor is not wrapped in one of
  // the library's own errors.
  const auto fail = Postprocessor("fail", Postprocessor::Sync([](const Segments&) -> std::optional<Segments> {
                                    throw std::runtime_error("post-processor broke");
                                  }));

  // Created before the conversion so that it is listening when the messages are written.
  orva_core::testing::LogCapture logs;
  LMBasedAudioToTranscript t(processor(), std::vector<Postprocessor>{none, async_none, shift});
  server.script(200, reply);
  const auto segments = convert(t, wav_bytes());
  EXPECT_EQ(ran, (std::vector<std::string>{"none", "async", "shift"}));
  EXPECT_EQ(segments.at(0).start_time, 11);
  EXPECT_TRUE(
      logs.contains("Postprocessor 'keep_it' returned None but was expected to return transcripts; keeping "
                    "the previous output unchanged."));
  EXPECT_TRUE(logs.contains("'async_keep'"));

  LMBasedAudioToTranscript to_empty(processor(), std::vector<Postprocessor>{empty});
  server.script(200, reply);
  EXPECT_TRUE(convert(to_empty, wav_bytes()).empty());

  // The first conversion left three entries here. They are removed so that an empty list
  // afterwards proves that shift did not run once fail had thrown.
  ran.clear();
  LMBasedAudioToTranscript broken(processor(), std::vector<Postprocessor>{fail, shift});
  server.script(200, reply);
  EXPECT_THROW((void)convert(broken, wav_bytes()), std::runtime_error);
  EXPECT_TRUE(ran.empty());
}

// ---- presets ------------------------------------------------------------------------------------------

TEST_F(LMTranscriberTest, PresetResolution) {
  // No name, an empty name, "default" and "gemini" must all resolve to the same preset.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("default"),
        std::optional<std::string>("gemini")}) {
    Kwargs inv{{"api_key", kGeminiKey}};
    const auto parts = get_preset_audio_to_transcript(name, &inv);
    EXPECT_EQ(parts.lm_invoker->model_id().name, "gemini-3.1-flash-lite");
    EXPECT_EQ(parts.prompt_builder->system_template(), std::string(DEFAULT_SYSTEM_PROMPT));
    EXPECT_EQ(parts.prompt_builder->user_template(), std::string(DEFAULT_USER_PROMPT));
    EXPECT_TRUE(parts.lm_invoker->config().output_analytics);
    ASSERT_TRUE(parts.lm_invoker->config().response_schema.has_value());
  }
  // Preset names are matched with their exact case, and the name of the implementation is not a
  // preset.
  for (const char* bad : {"Gemini", "lm_based"}) {
    const auto e =
        orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)get_preset_audio_to_transcript(bad); });
    EXPECT_EQ(e.message(),
              "Audio transcription preset needs a valid preset_name. Use one of the AudioTranscriptPreset values: "
              "default or gemini.");
  }
  {
    // Set but empty counts as unset: the preset's own model, no configuration error.
    ScopedEnv emptied(DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV, "");
    Kwargs inv{{"api_key", kGeminiKey}};
    EXPECT_EQ(get_preset_audio_to_transcript("default", &inv).lm_invoker->model_id().name, "gemini-3.1-flash-lite");
  }
  {
    // Shows the order of precedence for the model: an explicit model_id beats the environment
    // variable, which beats the preset's own model. The guard ends with this block, so the checks
    // after it see the variable unset again.
    ScopedEnv model(DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV, "google/gemini-2.5-pro");
    Kwargs inv{{"api_key", kGeminiKey}};
    EXPECT_EQ(get_preset_audio_to_transcript("default", &inv).lm_invoker->model_id().name, "gemini-2.5-pro");
    Kwargs with_model{{"api_key", kGeminiKey}, {"model_id", "google/gemini-2.5-flash"}};
    EXPECT_EQ(get_preset_audio_to_transcript("default", &with_model).lm_invoker->model_id().name, "gemini-2.5-flash");
  }
  // Credentials: "credentials" first, an empty one does not hide "api_key", the same key given as both is
  // one key; neither reaches the config. Two keys that differ are refused (see the host misuse table).
  ScopedEnv no_key("GOOGLE_API_KEY", std::nullopt);
  // Takes the arguments by value and reads the key from the invoker's client parameters. The cast
  // works because the model variable is unset here, so the default preset yields a Google invoker.
  const auto key_of = [](Kwargs inv) {
    const auto invoker = get_preset_audio_to_transcript("default", &inv).lm_invoker;
    return std::dynamic_pointer_cast<inf::GoogleLMInvoker>(invoker)->client_params()["api_key"];
  };
  EXPECT_EQ(key_of({{"api_key", "a"}}), "a");
  EXPECT_EQ(key_of({{"credentials", "c"}}), "c");
  EXPECT_EQ(key_of({{"credentials", "c"}, {"api_key", "c"}}), "c");
  EXPECT_EQ(key_of({{"credentials", nullptr}, {"api_key", "a"}}), "a");
  // Settings: top level over "config" over the preset's defaults; the caller's mapping is not changed.
  Kwargs inv{{"api_key", kGeminiKey},
             {"config", {{"response_schema", {{"type", "object"}}}, {"output_analytics", true}}},
             {"output_analytics", false},
             {"retry_config", {{"timeout", 12}, {"max_retries", 1}}}};
  // Kept as it was before the call, so that a preset which removed or added entries in the
  // caller's mapping would be noticed.
  const Kwargs copy = inv;
  const auto invoker = get_preset_audio_to_transcript("default", &inv).lm_invoker;
  // "config" asks for true and the top level for false, and the top level wins.
  EXPECT_FALSE(invoker->config().output_analytics);
  // The schema in "config" replaces the preset's own as a whole; the two are not merged.
  EXPECT_EQ(invoker->config().response_schema->json_schema, (Json{{"type", "object"}}));
  EXPECT_EQ(invoker->config().retry_config.timeout, 12);
  EXPECT_EQ(inv.items().size(), copy.items().size());
  EXPECT_TRUE(inv.contains("config") && inv.contains("api_key"));
  // A setting the invoker refuses is the preset's configuration error, without the invoker's text.
  Kwargs bad{{"model_id", "nowhere/model"}};
  const auto e =
      orva_test::expect_throw<ex::ComponentConfigError>([&] { (void)get_preset_audio_to_transcript("default", &bad); });
  EXPECT_EQ(e.debug_info["parameter"], "lm_invoker_kwargs");
  EXPECT_EQ(e.cause(), nullptr);
  // The preset already supplies the system template, so passing one among the extra prompt builder
  // arguments is refused and does not override it.
  Kwargs repeated{{"system_template", "x"}};
  EXPECT_THROW((void)get_preset_audio_to_transcript("default", nullptr, &repeated), ex::ComponentConfigError);
}

TEST_F(LMTranscriberTest, PresetTranscriberEndToEndOnGemini) {
  Kwargs inv{{"api_key", kGeminiKey}, {"model_id", "google/gemini-2.5-flash"}};
  // An engaged optional holding an empty list means no post-processors at all. Leaving the
  // argument out instead gives the default time repair, as the next test shows.
  const auto t = LMBasedAudioToTranscript::from_preset(
      "default", &inv, nullptr, std::optional<std::vector<Postprocessor>>(std::vector<Postprocessor>{}));
  EXPECT_TRUE(t->postprocessors.empty());
  server.script(
      200, gemini_reply(segments_reply({{{"text", "halo"}, {"start_time", 0.5}, {"end_time", 2}, {"lang_id", "id"}}})));
  const auto result = run(t->convert_to_text_result(wav_bytes()));
  (void)result;
  const auto r = server.requests().back();
  EXPECT_EQ(r.json["systemInstruction"]["parts"][0]["text"], std::string(DEFAULT_SYSTEM_PROMPT));
  EXPECT_EQ(r.json["generationConfig"]["responseMimeType"], "application/json");
  // The type names reach Gemini in its own upper-case form, so the schema is translated and not
  // passed through as written.
  EXPECT_EQ(r.json["generationConfig"]["responseSchema"]["properties"]["audio_transcripts"]["type"], "ARRAY");
  // A YouTube link reaches Gemini as a file reference, never downloaded.
  server.script(200, gemini_reply(segments_reply({{{"text", "hi"}, {"start_time", 0}, {"end_time", 1}}})));
  (void)convert(*t, std::string("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
  EXPECT_EQ(server.requests().back().json["contents"][0]["parts"][1]["fileData"]["fileUri"],
            "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
}

TEST_F(LMTranscriberTest, PresetTranscriberOnAnOpenAICompatibleModelFromTheEnvironment) {
  orva_test::ChatCompletionsTestServer chat("sk-chat");
  // The value joins the provider, the server's address and the model name. The address contains
  // colons of its own, yet the model sent must be just "qwen-omni", which is checked on the
  // recorded request.
  ScopedEnv model(DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID_ENV,
                  "openai-chat-completions/" + chat.api_base() + ":qwen-omni");
  Kwargs inv{{"api_key", "sk-chat"}};
  const auto t = LMBasedAudioToTranscript::from_preset("gemini", &inv);
  chat.set_json_reply(segments_reply({{{"text", "halo"}, {"start_time", 105}, {"end_time", 130}}}));
  const auto segments = convert(*t, wav_bytes());
  ASSERT_EQ(segments.size(), 1U);
  // The default post-processing works for this provider too: 105 is read as 1:05, or 65 s, and 130
  // as 1:30, or 90 s.
  EXPECT_EQ(segments[0].start_time, 65);
  EXPECT_EQ(segments[0].end_time, 90);
  const auto r = chat.requests().back();
  EXPECT_EQ(r.json["model"], "qwen-omni");
  EXPECT_EQ(r.json["response_format"]["type"], "json_schema");
  // The system prompt is the first message, so the user's is at index 1; within it the text comes
  // first and the audio second.
  EXPECT_EQ(r.json["messages"][1]["content"][1]["type"], "input_audio");
  // The chat endpoint cannot read a video link: refused before any request.
  const auto before = chat.requests().size();
  (void)convert_fails<ex::MediaOperationFailedError>(*t, std::string("https://youtu.be/dQw4w9WgXcQ"));
  EXPECT_EQ(chat.requests().size(), before);
}

// A server that answers a byte now and then keeps every stall limit satisfied: the request's deadline
// ends it, as the transcriber's time-out error.
TEST_F(LMTranscriberTest, ATricklingServerIsCutAtTheRequestDeadline) {
  orva_test::LoopbackServer trickle;
  trickle.server().Post("/v1/chat/completions", [&trickle](const httplib::Request&, httplib::Response& res) {
    // The callback is called again for as long as it returns true, and it never marks the body as
    // finished, so the answer has no end of its own. It captures the server by reference, which
    // lives until the end of the test.
    res.set_chunked_content_provider("application/json", [&trickle](std::size_t, httplib::DataSink& sink) {
      // Waits half a second before each byte, but wakes and returns false when the server is
      // stopping. A plain sleep loop would keep the handler alive and hold up the shutdown.
      if (!trickle.sleep_unless_stopped(std::chrono::milliseconds(500))) return false;
      return sink.write(" ", 1);
    });
  });
  trickle.start();
  // The deadline of 2 s with no retries means one attempt ends the conversion. Further attempts
  // would each trickle in the same way and stretch the test.
  Kwargs inv{{"api_key", "sk-chat"},
             {"model_id", "openai-chat-completions/" + trickle.base_url() + "/v1:qwen-omni"},
             {"config", {{"retry_config", {{"timeout", 2}, {"max_retries", 0}}}}}};
  const auto t = LMBasedAudioToTranscript::from_preset("gemini", &inv);
  const auto started = std::chrono::steady_clock::now();
  (void)convert_fails<ex::MediaOperationTimeoutError>(*t, wav_bytes());
  // The bound is far above the 2 s deadline to allow for slow machines, yet it still fails if the
  // arriving bytes keep pushing the deadline back. A steady clock is used so that changes to the
  // system time do not matter.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
