// The Whisper-style converter end to end against the loopback OpenAI-compatible server: sources, the
// upload form and its size-reduction ladder, the request, error translation and response parsing.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/openai_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::AudioTranscript;
using orva_core::Json;
using namespace orva_multimodal::modality_converter::audio_to_text;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
using promptable_asr::ASRBasedOpenAIAudioToText;
using promptable_asr::WhisperOptions;
namespace ex = orva_multimodal::exceptions;
using Bytes = std::vector<std::uint8_t>;
namespace fx = media_fixtures;

using orva_test::Caught;

template <class F>
Caught caught(F&& call) {
  return orva_test::catch_error<ex::MultimodalError>(std::forward<F>(call));
}

struct Decoded {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;
};

Decoded decode(const std::string& bytes) {
  orva_test::TempDir dir;
  const auto path = dir.write("upload", bytes);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("not audio");
  Decoded d{info.samplerate, info.channels, info.format,
            std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
  sf_readf_float(f, d.samples.data(), info.frames);
  sf_close(f);
  return d;
}

// Stereo white noise: FLAC cannot shrink it much, so its size follows its rate.
Bytes noise_wav(int seconds, int rate, int channels = 2) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
  std::vector<float> s(static_cast<std::size_t>(seconds * rate * channels));
  for (auto& v : s) v = dist(gen);
  return fx::make_wav_from(s, rate, channels);
}

class Whisper : public orva_test::AsyncTest {
 protected:
  std::unique_ptr<ASRBasedOpenAIAudioToText> make(WhisperOptions options = {}) {
    if (!options.api_key) options.api_key = orva_test::OpenAITestServer::kApiKey;
    if (!options.base_url) options.base_url = api.base_url() + "/v1";
    return std::make_unique<ASRBasedOpenAIAudioToText>(std::move(options));
  }
  orva_test::OpenAITestServer api;
};

TEST_F(Whisper, ConstructionChecks) {
  for (const char* bad : {"Word", "segments"}) {
    orva_core::testing::ScopedOptionalPackage absent("openai", false);  // the granularity is checked first
    const auto e = caught([&] { (void)make({.timestamp_granularity = bad}); });
    EXPECT_EQ(e.message, "ASRBasedOpenAIAudioToText needs a valid timestamp_granularity. Use segment or word.");
    EXPECT_EQ(e.debug_info["operation"], "unknown");
  }
  {
    orva_core::testing::ScopedOptionalPackage absent("openai", false);
    EXPECT_EQ(caught([&] { (void)make(); }).class_name, "MediaBackendUnavailableError");
  }
  // No key given and none in the environment (the test environment clears OPENAI_API_KEY).
  const auto no_key = caught([] { ASRBasedOpenAIAudioToText w({}); });
  EXPECT_EQ(no_key.message,
            "ASRBasedOpenAIAudioToText needs a valid api_key. Pass api_key, or set the OPENAI_API_KEY environment "
            "variable.");
  const auto w = make({.timestamp_granularity = "word",
                       .skip_conversion_for_formats = std::vector<std::string>{".MP3", "wav.", " ogg"}});
  EXPECT_EQ(w->skip_conversion_for_formats, (std::vector<std::string>{"mp3", "wav", " ogg"}));
  EXPECT_EQ(api.requests(), 0);
  // The older name is the same class.
  static_assert(std::is_same_v<OpenAIWhisperAudioToText, ASRBasedOpenAIAudioToText>);
}

// An endpoint that takes no key is given the empty key, or the placeholder "NOKEY" the Qwen converter uses:
// its requests carry no Authorization header, where they carried "Bearer NOKEY".
TEST_F(Whisper, AnEndpointWithoutAKeyIsSentNone) {
  api.accept_any_key();
  for (const char* key : {"", "NOKEY", "sk-test"})
    (void)run(make({.api_key = key})->convert(fx::make_wav(800, 16000, 1)));
  EXPECT_EQ(api.authorizations(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Bearer sk-test"}));
}

TEST_F(Whisper, TranscribesBytesAsMonoFlacWithTheRequestFields) {
  const auto w = make({.language = "en", .temperature = 0.2});
  const Transcripts segments = run(w->convert(fx::make_wav(8000, 16000, 2)));
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(segments[0], (AudioTranscript{.text = "hello world", .start_time = 0, .end_time = 2.5, .lang_id = "en"}));

  const auto call = api.transcription_calls().at(0);
  EXPECT_EQ(call.filename, "audio.flac");
  EXPECT_EQ(call.file_content_type, "audio/flac");
  const Decoded d = decode(call.file);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.rate, 16000);
  EXPECT_EQ(d.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  std::multimap<std::string, std::string> expected{{"model", "whisper-1"},
                                                   {"language", "en"},
                                                   {"response_format", "verbose_json"},
                                                   {"temperature", "0.2"},
                                                   {"timestamp_granularities[]", "segment"}};
  EXPECT_EQ(call.fields, expected);  // no prompt field without a prompt

  const auto text = run(w->convert_to_text_result(fx::make_wav(800, 16000, 1)));
  EXPECT_EQ(text.result, "hello world");
  EXPECT_EQ(text.tag, "transcript");
}

// The GPT-4o transcription models take "json" only (the loopback server refuses anything else, as the
// provider does): they get no timestamp granularities, and their text becomes the one fallback segment.
TEST_F(Whisper, EachModelIsAskedForTheResponseFormatItSupports) {
  struct Case {
    const char* model;
    bool plain_json;
  };
  for (const auto& c : {Case{"whisper-1", false}, Case{"gpt-4o-transcribe", true}, Case{"gpt-4o-mini-transcribe", true},
                        Case{"GPT-4o-Mini-Transcribe-2025-03-20", true}, Case{"gpt-4o-transcribe-diarize", true},
                        Case{"gpt-4o-transcriber", false}, Case{"gpt-4o", false}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(ASRBasedOpenAIAudioToText::_answers_plain_json(c.model), c.plain_json);
  }
  for (const char* model : {"gpt-4o-transcribe", "gpt-4o-mini-transcribe"}) {
    SCOPED_TRACE(model);
    const auto w = make({.model = model, .language = "en", .timestamp_granularity = "word"});
    const Transcripts segments = run(w->convert(fx::make_wav(800, 16000, 1)));
    EXPECT_EQ(segments, (Transcripts{AudioTranscript{.text = "hello world", .start_time = 0, .end_time = 0}}));
    const auto call = api.transcription_calls().back();
    EXPECT_EQ(call.fields,
              (std::multimap<std::string, std::string>{
                  {"model", model}, {"language", "en"}, {"response_format", "json"}, {"temperature", "0.0"}}));
  }
}

TEST_F(Whisper, ResolvesPathsBase64AndUrlsAndReportsWhatCannotBeLoaded) {
  const Bytes wav = fx::make_wav(1600, 16000, 1);
  orva_test::TempDir dir;
  const auto path = dir.write("call.wav", fx::to_string(wav));
  orva_test::LoopbackServer files;
  files.server().Get("/call.wav", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(fx::to_string(wav), "audio/wav");
  });
  files.start();
  const auto w = make();
  for (const std::string& source :
       {path.string(), orva_multimodal::utils::encode_file_to_base64(wav), files.url("/call.wav")}) {
    SCOPED_TRACE(source.substr(0, 60));
    EXPECT_EQ(run(w->convert(source)).at(0).text, "hello world");
  }
  EXPECT_EQ(api.transcription_calls().size(), 3U);

  const auto missing = caught([&] { (void)run(w->convert(dir.path().string() + "/private/gone.wav")); });
  EXPECT_EQ(missing.message, "We could not find gone.wav. Check that it exists and is available to this application.");
  const auto words = caught([&] { (void)run(w->convert(std::string("not audio at all"))); });
  EXPECT_EQ(words.class_name, "MediaInputInvalidError");
  EXPECT_EQ(words.message, "No media could be loaded from the supplied input. " + std::string(VALID_SOURCE_WITH_URLS));
  // Bytes that are no audio fail the conversion; nothing is sent.
  const auto garbage = caught([&] { (void)run(w->convert(fx::to_bytes("RIFF but not really audio"))); });
  EXPECT_EQ(garbage.class_name, "MediaProfilingError");
  EXPECT_EQ(garbage.debug_info["stage"], "decode");
  // A FLAC file cut short inside its first frame does not decode either.
  Bytes truncated = fx::make_audio(16000, 16000, 1, SF_FORMAT_FLAC, SF_FORMAT_PCM_16);
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(caught([&] { (void)run(w->convert(truncated)); }).class_name, "MediaProfilingError");
  EXPECT_EQ(api.transcription_calls().size(), 3U);
}

TEST_F(Whisper, SkippedFormatsAreUploadedAsTheyAre) {
  const auto w = make({.skip_conversion_for_formats = std::vector<std::string>{".WAV", "aiff"}});
  const Bytes wav = fx::make_wav(1600, 16000, 2);
  (void)run(w->convert(wav));
  auto call = api.transcription_calls().back();
  EXPECT_EQ(call.filename, "audio.wav");
  EXPECT_EQ(call.file_content_type, "audio/wav");
  EXPECT_EQ(call.file, fx::to_string(wav));

  const Bytes aiff = fx::make_audio(1600, 16000, 1, SF_FORMAT_AIFF, SF_FORMAT_PCM_16);
  (void)run(w->convert(aiff));
  call = api.transcription_calls().back();
  EXPECT_EQ(call.filename, "audio.aiff");
  EXPECT_EQ(call.file_content_type, "audio/aiff");

  // One byte over the limit fails at once: skipped audio is never reduced.
  promptable_asr::testing::ScopedMaxAudioSize limit(static_cast<std::int64_t>(wav.size()) - 1);
  const auto e = caught([&] { (void)run(w->convert(wav)); });
  EXPECT_EQ(e.class_name, "MediaOperationFailedError");
  EXPECT_NE(e.message.find("remove its format from skip_conversion_for_formats"), std::string::npos);
  EXPECT_EQ(e.debug_info["size_bytes"], wav.size());
  EXPECT_EQ(e.debug_info["stage"], "validate");
}

TEST_F(Whisper, LadderStepsDownToTheFirstRungThatFits) {
  const auto w = make();
  const Bytes wav = noise_wav(2, 48000);
  const auto full = w->_prepare_upload(wav);  // 48 kHz mono 24-bit FLAC
  const auto size = static_cast<std::int64_t>(full.bytes.size());
  {
    // Exactly at the limit: sent unreduced.
    promptable_asr::testing::ScopedMaxAudioSize limit(size);
    EXPECT_EQ(w->_prepare_upload(wav).bytes, full.bytes);
  }
  {
    // One byte over: the 16 kHz rung, a third of the samples at 16 bits, fits.
    promptable_asr::testing::ScopedMaxAudioSize limit(size - 1);
    (void)run(w->convert(wav));
    const Decoded d = decode(api.transcription_calls().back().file);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(d.samples.size(), 32000U);
    EXPECT_EQ(api.transcription_calls().back().filename, "audio.flac");
  }
  {
    // Even 2 kHz is too large: the error gives that rung's size.
    promptable_asr::testing::ScopedMaxAudioSize limit(1000);
    orva_core::testing::ScopedLogLevel debug("ASRBasedOpenAIAudioToText", orva_core::LogLevel::debug);
    orva_core::testing::LogCapture logs;
    const auto e = caught([&] { (void)run(w->convert(wav)); });
    EXPECT_EQ(e.class_name, "MediaOperationFailedError");
    EXPECT_NE(e.message.find("after reducing its quality, over the 1000 bytes upload limit"), std::string::npos);
    EXPECT_EQ(e.debug_info["stage"], "process");
    EXPECT_GT(e.debug_info["size_bytes"].get<int>(), 1000);
    EXPECT_TRUE(logs.contains("Reduced size with {'sample_rate': 2000, 'channels': 1, 'bit_depth': 16}: "));
    EXPECT_TRUE(logs.contains("MB (SR: 2000Hz, Ch: 1, Depth: 16-bit)"));
  }
}

TEST_F(Whisper, LongRecordingsUploadWhatTheirBytesHold) {
  // Long plain PCM over the upload limit is decoded for the ladder window by window while the bytes already
  // read are given back: the upload is the ladder's over bytes that are kept whole. A copy cut short inside
  // its data (its header claims more than it holds) is read to where it ends, its bytes given back or not.
  const auto w = make();
  const Bytes wav = noise_wav(88, 48000);  // 4.2 million frames: more than one window
  const Bytes cut(wav.begin(), wav.end() - 1001);
  // Below the 24-bit FLAC of either (about 12 MB), above the ladder's 16 kHz rung (under 3 MB).
  promptable_asr::testing::ScopedMaxAudioSize limit(std::int64_t{8} << 20);
  for (const Bytes* audio : {&wav, &cut}) {
    SCOPED_TRACE(audio == &cut ? "cut" : "whole");
    EXPECT_TRUE(w->_prepare_upload(*audio).bytes == w->_reduce_file_size(*audio));
  }
}

TEST_F(Whisper, AFlacOverTheLimitIsCountedAndTheLadderReadsTheSourceAgain) {
  // A stereo recording of several windows of the FLAC writer (made small here): its 24-bit FLAC of exactly
  // the limit is uploaded as it is; one byte over, the FLAC is only counted, its size logged, and the
  // upload is the ladder's over the source's samples.
  const orva_multimodal::utils::testing::ScopedFlacWindow window(4);
  const Bytes wav = noise_wav(3, 44100);  // 132300 frames: eight windows of 16384 samples and a part
  const Bytes whole = orva_multimodal::utils::convert_audio_to_mono_flac(wav);
  const auto size = static_cast<std::int64_t>(whole.size());
  const auto w = make();
  {
    promptable_asr::testing::ScopedMaxAudioSize limit(size);
    EXPECT_TRUE(w->_prepare_upload(wav).bytes == whole);
  }
  promptable_asr::testing::ScopedMaxAudioSize limit(size - 1);
  const Bytes ladder = w->_reduce_file_size(wav);
  orva_core::testing::ScopedLogLevel debug("ASRBasedOpenAIAudioToText", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  const auto upload = w->_prepare_upload(wav);
  EXPECT_TRUE(upload.bytes == ladder);
  EXPECT_EQ(decode(fx::to_string(upload.bytes)).rate, 16000);
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(ladder.size()) / 1048576.0);
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.logger == "ASRBasedOpenAIAudioToText") lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Converting audio to mono FLAC format",
                       "Audio file size " + std::to_string(size) +
                           " bytes exceeds the maximum allowed size: " + std::to_string(size - 1) + " bytes",
                       std::string("Reduced size with {'sample_rate': 16000, 'channels': 1, 'bit_depth': 16}: ") +
                           megabytes + " MB (SR: 16000Hz, Ch: 1, Depth: 16-bit)",
                       "Transcribing audio file: audio.flac"}));
}

TEST_F(Whisper, ResamplingKeepsLengthAndLoudnessAndClampsOvershoot) {
  // A 440 Hz tone at 8 kHz, up to 16 kHz and back: exact lengths, same level.
  std::vector<float> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5F * static_cast<float>(std::sin(2 * M_PI * 440 * i / 8000.0));
  auto x = tone;
  promptable_asr::detail::fourier_resample(x, 16000);
  ASSERT_EQ(x.size(), 16000U);
  promptable_asr::detail::fourier_resample(x, 8000);
  ASSERT_EQ(x.size(), 8000U);
  double err = 0;
  for (std::size_t i = 0; i < tone.size(); ++i) err = std::max(err, static_cast<double>(std::abs(x[i] - tone[i])));
  EXPECT_LT(err, 1e-4);
  // A length with a large prime factor is padded to a fast one; the count and the level still hold.
  std::vector<float> prime(48000 * 2 + 7);  // 96007 is prime
  for (std::size_t i = 0; i < prime.size(); ++i)
    prime[i] = 0.5F * static_cast<float>(std::sin(2 * M_PI * 300 * i / 48000.0));
  promptable_asr::detail::resample_rate(prime, 48000, 16000);
  ASSERT_EQ(prime.size(), 32002U);
  double peak = 0;
  for (std::size_t i = 1000; i < 31000; ++i) peak = std::max(peak, static_cast<double>(std::abs(prime[i])));
  EXPECT_NEAR(peak, 0.5, 0.01);
  // A tone lands on the new grid for whole, fractional and upward ratios; the long ones go through the
  // split transforms, and the longest is moved to room for its padding in several blocks.
  for (const auto& [from, to, seconds] : {std::tuple{48000, 16000, 12.0}, std::tuple{8000, 16000, 3.0},
                                          std::tuple{44100, 16000, 2.0}, std::tuple{44100, 16000, 30.0}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    std::vector<float> x(static_cast<std::size_t>(seconds * from));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5F * static_cast<float>(std::sin(2 * M_PI * 300 * i / from));
    promptable_asr::detail::resample_rate(x, from, to);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(seconds * from) * to / from);
    double worst = 0;
    for (std::size_t j = x.size() / 10; j < x.size() * 9 / 10; ++j) {
      worst = std::max(worst, std::abs(x[j] - 0.5 * std::sin(2 * M_PI * 300 * static_cast<double>(j) / to)));
    }
    EXPECT_LT(worst, 1e-3);
  }
  // An odd length down to an odd length.
  std::vector<float> odd(1001, 0.25F);
  promptable_asr::detail::fourier_resample(odd, 333);
  ASSERT_EQ(odd.size(), 333U);
  EXPECT_NEAR(odd[100], 0.25F, 1e-4);

  EXPECT_EQ(promptable_asr::detail::to_pcm16(std::vector<float>{1.2F, -1.2F, 0.5F, -0.5F, NAN, 1.0F, -1.0F}),
            (std::vector<std::int16_t>{32767, -32768, 16383, -16383, 0, 32767, -32767}));

  // A full-scale square wave overshoots when resampled; the upload holds clipped peaks, not wrapped ones.
  std::vector<float> square(48000);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 240) % 2 == 0 ? 1.0F : -1.0F;
  const auto w = make();
  const Bytes reduced_16k = w->_reduce_file_size(fx::make_wav_from(square, 48000, 1));
  const Decoded d = decode(fx::to_string(reduced_16k));
  ASSERT_EQ(d.rate, 16000);
  std::size_t flipped = 0;
  for (std::size_t i = 1; i + 1 < d.samples.size(); ++i) {
    // A wrapped overshoot shows as a lone sample of the opposite sign inside a plateau.
    if (d.samples[i - 1] > 0.5F && d.samples[i + 1] > 0.5F && d.samples[i] < 0) ++flipped;
    if (d.samples[i - 1] < -0.5F && d.samples[i + 1] < -0.5F && d.samples[i] > 0) ++flipped;
  }
  EXPECT_EQ(flipped, 0U);
}

TEST_F(Whisper, LongSignalsResampleToTheSameToneOnTheNewGrid) {
  // A sum of tones whole numbers of cycles long, resampled from n to m values, is the same tones sampled
  // at m points: amplitudes and phases kept, tones above the new Nyquist frequency gone, one at it (in
  // phase with the points) their alternating sign. Long signals take the split transforms; a reduction to less
  // than about half the length builds the inverse's input in the signal's own buffer, a smaller one (and
  // a growth) in a buffer of its own: m = 79 x 4096 is the longest output of n = 160 x 4096 built in place.
  // The tones sit in the spectrum's first and middle rows (multiples of 2048 and of 1024), next to the
  // new Nyquist frequency, and above it.
  constexpr std::size_t n = 160 * 4096;
  for (const std::size_t blocks : {58, 79, 80, 320}) {
    const std::size_t m = blocks * 4096;
    SCOPED_TRACE("m = " + std::to_string(blocks) + " x 4096");
    struct Tone {
      std::size_t cycles;
      double amplitude;
      double phase;
    };
    const std::size_t nyquist = std::min(n, m) / 2;
    std::vector<Tone> tones{{3, 0.1, 0.3},           {2048 * 5, 0.1, 1.1},    {2048 * 7 + 1024, 0.1, -0.7},
                            {12345, 0.1, 2.0},       {nyquist - 1, 0.1, 0.9}, {nyquist - 2048, 0.1, -1.9},
                            {nyquist + 1, 0.1, 0.4}, {n / 2 - 3, 0.1, -0.2}};
    if (m < n) tones.push_back({nyquist, 0.1, 0.0});
    // A tone of n / 2 cycles or more is another one at n points.
    std::erase_if(tones, [&](const Tone& t) { return t.cycles >= n / 2; });
    const auto sampled = [&](std::size_t points, bool keep_all) {
      std::vector<double> out(points, 0.0);
      for (const Tone& t : tones) {
        if (!keep_all && t.cycles > nyquist) continue;
        for (std::size_t i = 0; i < points; ++i) {
          const auto turn = static_cast<double>(static_cast<std::uint64_t>(t.cycles) * i % points);
          out[i] += t.amplitude * std::cos(2 * M_PI * turn / static_cast<double>(points) + t.phase);
        }
      }
      return out;
    };
    const std::vector<double> source = sampled(n, true);
    std::vector<float> x(source.begin(), source.end());
    promptable_asr::detail::fourier_resample(x, m);
    ASSERT_EQ(x.size(), m);
    const std::vector<double> expected = sampled(m, false);
    double worst = 0;
    for (std::size_t i = 0; i < m; ++i) worst = std::max(worst, std::abs(x[i] - expected[i]));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST_F(Whisper, PromptsAreJoinedIntoTheOnePromptField) {
  auto builder =
      std::make_shared<const orva_inference::PromptBuilder>(std::string("Be exact."), std::string("Names: Ana."));
  auto w = make({.prompt = builder});
  (void)run(w->convert(fx::make_wav(800, 16000, 1)));
  EXPECT_EQ(api.transcription_calls().back().fields.find("prompt")->second, "Be exact.\n\nNames: Ana.");

  orva_core::testing::LogCapture logs;
  w = make({.prompt = std::string("Speaker {name}")});
  EXPECT_TRUE(logs.contains("Passing prompt as str is deprecated"));
  const auto before = api.transcription_calls().size();
  const auto e = caught([&] { (void)run(w->convert(fx::make_wav(800, 16000, 1))); });
  EXPECT_EQ(e.message,
            "ASRBasedOpenAIAudioToText requires a value for the prompt variable name. Set it with set_prompt_context.");
  EXPECT_EQ(api.transcription_calls().size(), before);
  w->set_prompt_context(Json{{"name", "Ana"}});
  (void)run(w->convert(fx::make_wav(800, 16000, 1)));
  EXPECT_EQ(api.transcription_calls().back().fields.find("prompt")->second, "Speaker Ana");
}

TEST_F(Whisper, ServiceFailuresAreTranslatedWithoutLeakingTheKey) {
  const Bytes wav = fx::make_wav(800, 16000, 1);
  {
    auto w = make({.api_key = "sk-wrong-key-123456"});
    const auto e = caught([&] { (void)run(w->convert(wav)); });
    EXPECT_EQ(e.message, "ASRBasedOpenAIAudioToText needs a valid api_key. " + std::string(OPENAI_API_KEY_NEXT_STEP));
    EXPECT_EQ(e.debug_info["status_code"], 401);
    EXPECT_EQ(e.debug_info["error_type"], "AuthenticationError");
    EXPECT_EQ(e.debug_info.dump().find("sk-wrong"), std::string::npos);
  }
  const auto w = make();
  struct Case {
    orva_test::OpenAITestServer::Answer answer;
    std::string class_name;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {{.status = 404}, "ComponentConfigError", "needs a valid model"},
      {{.status = 400}, "MediaOperationFailedError", "rejected the request"},
      {{.status = 200, .body = "plain words", .content_type = "text/plain"},
       "MediaResultOperationError",
       std::string(promptable_asr::BAD_RESPONSE_NEXT_STEP)},
      // JSON with no transcript field, an object or not: the default next step.
      {{.status = 200, .body = R"(["a list"])"}, "MediaResultOperationError", std::string(RETRY_OR_CONTACT)},
      {{.status = 200, .body = R"("text")"}, "MediaResultOperationError", std::string(RETRY_OR_CONTACT)},
      {{.status = 200, .body = R"({"duration": 3})"}, "MediaResultOperationError", std::string(RETRY_OR_CONTACT)},
      {{.status = 200, .body = R"({"segments": [{"text": "a", "start": "soon"}]})"},
       "MediaResultOperationError",
       std::string(promptable_asr::BAD_RESPONSE_NEXT_STEP)},
      // A custom endpoint that answers with an error object.
      {{.status = 200, .body = R"({"text": "x", "error": {"message": "quota"}})"},
       "MediaOperationFailedError",
       "the transcription endpoint returned an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body + " " + std::to_string(c.answer.status));
    api.script(c.answer);
    const auto e = caught([&] { (void)run(w->convert(wav)); });
    EXPECT_EQ(e.class_name, c.class_name);
    EXPECT_NE(e.message.find(c.needle), std::string::npos) << e.message;
    EXPECT_EQ(e.debug_info.dump().find("soon"), std::string::npos);
  }
  // An endpoint that redirects elsewhere: neither the key nor the audio follows, and the redirect is named.
  orva_test::CatchAllServer elsewhere;
  orva_test::RedirectServer moved{307, elsewhere.base_url()};
  const auto e = caught([&] { (void)run(make({.base_url = moved.url("/v1")})->convert(wav)); });
  EXPECT_EQ(e.class_name, "MediaOperationFailedError");
  EXPECT_EQ(e.message,
            "The audio transcription operation failed: the transcription service answered with a redirect (HTTP "
            "307), which is not followed. Check the endpoint URL, then try again.");
  EXPECT_EQ(e.debug_info["status_code"], 307);
  EXPECT_EQ(elsewhere.request_log().size(), 0U);
  // Without a base URL the error key is not looked at (the endpoint comes from OPENAI_BASE_URL).
  orva_test::ScopedEnvVars env;
  env.set("OPENAI_BASE_URL", api.base_url() + "/v1");
  ASRBasedOpenAIAudioToText standard({.api_key = orva_test::OpenAITestServer::kApiKey});
  api.script({.status = 200, .body = R"({"text": "x", "error": {"message": "quota"}})"});
  EXPECT_EQ(run(standard.convert(wav)).at(0).text, "x");
}

TEST_F(Whisper, ParsesEveryResponseShape) {
  const auto w = make();
  const auto seg = [](std::string t, double s, double e, std::optional<std::string> lang = std::nullopt) {
    return AudioTranscript{.text = std::move(t), .start_time = s, .end_time = e, .lang_id = std::move(lang)};
  };
  struct Case {
    const char* name;
    Json response;
    Transcripts expected;
  };
  const std::vector<Case> cases = {
      {"text only", {{"text", "Hello world. How are you?"}}, {seg("Hello world. How are you?", 0, 0)}},
      {"empty segments, no text", {{"segments", Json::array()}}, {seg("", 0, 0)}},
      {"segments win over words",
       {{"segments", {{{"text", " a"}, {"start", 1}, {"end", 2}}}},
        {"words", {{{"word", "w"}, {"start", 0}, {"end", 1}}}}},
       {seg(" a", 1, 2)}},
      {"words when segments are empty",
       {{"segments", Json::array()}, {"words", {{{"word", "w1"}, {"start", 0}, {"end", 1}}, {{"word", "w2"}}}}},
       {seg("w1", 0, 1), seg("w2", 0, 0)}},
      {"missing and null times", {{"segments", {{{"text", "x"}, {"start", nullptr}}}}}, {seg("x", 0, 0)}},
      {"language name",
       {{"language", "english"}, {"segments", {{{"text", "a"}}, {{"text", "b"}}}}},
       {seg("a", 0, 0, "en"), seg("b", 0, 0, "en")}},
      {"language code and case", {{"language", "Indonesian"}, {"text", "t"}}, {seg("t", 0, 0, "id")}},
      {"unknown language", {{"language", "klingonese"}, {"text", "t"}}, {seg("t", 0, 0)}},
      {"ready-made list",
       {{"audio_transcripts", {{{"text", "r"}, {"start_time", 1}, {"end_time", 2}, {"lang_id", "fr"}}}},
        {"language", "english"}},
       {seg("r", 1, 2, "fr")}},
      {"empty ready-made list", {{"audio_transcripts", Json::array()}, {"text", "ignored"}}, {}},
      {"ready-made value that is no list", {{"audio_transcripts", "x"}, {"text", "t"}}, {seg("t", 0, 0)}},
      {"structured_output key is not unwrapped",
       {{"structured_output", {{"text", "inner"}}}, {"text", "outer"}},
       {seg("outer", 0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(w->_has_transcript_field(c.response));
    EXPECT_EQ(w->_parse_openai_whisper_response(c.response), c.expected);
  }
  EXPECT_FALSE(w->_has_transcript_field(Json{{"duration", 1}, {"text", nullptr}}));

  orva_inference::LMOutput lm;
  lm.text = "abc";
  EXPECT_EQ(w->_parse_openai_whisper_response(lm), (Transcripts{seg("abc", 0, 0)}));
  lm.structured_output = Json{{"segments", {{{"text", "s"}, {"start", 1}, {"end", 2}}}}};
  EXPECT_EQ(w->_parse_openai_whisper_response(lm), (Transcripts{seg("s", 1, 2)}));
}

TEST_F(Whisper, MergesConsecutiveDuplicatesOnlyWhenAsked) {
  const auto seg = [](std::string t, double s, double e, std::optional<std::string> lang = std::nullopt) {
    return AudioTranscript{.text = std::move(t), .start_time = s, .end_time = e, .lang_id = std::move(lang)};
  };
  using M = ASRBasedOpenAIAudioToText;
  EXPECT_EQ(M::_merge_duplicate_transcripts({seg("Hi", 0, 1), seg(" Hi ", 1, 2), seg("Hi", 2, 3)}),
            (Transcripts{seg("Hi", 0, 3)}));
  EXPECT_EQ(M::_merge_duplicate_transcripts({seg("Hi", 0, 1), seg("hi", 1, 2)}).size(), 2U);
  EXPECT_EQ(M::_merge_duplicate_transcripts({seg("A", 0, 1), seg("B", 1, 2), seg("A", 2, 3)}).size(), 3U);
  EXPECT_EQ(M::_merge_duplicate_transcripts({seg("A", 0, 5), seg("A", 1, 3)}), (Transcripts{seg("A", 0, 5)}));
  EXPECT_EQ(M::_merge_duplicate_transcripts({seg("A", 0, 1), seg("A", 1, 2, "en")}),
            (Transcripts{seg("A", 0, 2, "en")}));
  EXPECT_TRUE(M::_merge_duplicate_transcripts({}).empty());

  const Json repeated{
      {"segments", {{{"text", "Hi"}, {"start", 0}, {"end", 1}}, {{"text", "Hi"}, {"start", 1}, {"end", 2}}}}};
  EXPECT_EQ(make()->_parse_openai_whisper_response(repeated).size(), 2U);
  EXPECT_EQ(make({.merge_consecutive_duplicates = true})->_parse_openai_whisper_response(repeated),
            (Transcripts{seg("Hi", 0, 2)}));
}

}  // namespace
