/*
 * Checks the audio helpers on in-memory bytes: format labels, container detection, duration,
 * conversion to mono FLAC, and what happens when the codec component is declared absent. Converted
 * output is read back through libsndfile directly, so the converter is not judged by the project's
 * own reader. Detection helpers answer bad input with false or nullopt and a log line, while
 * duration and conversion throw.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::utils;
using media_fixtures::Bytes;

// Decoded view of audio bytes, read back with libsndfile straight from a temporary file.
struct Decoded {
  // Zeroed because sf_open expects format to be 0 when it reads a file that is not raw; it then
  // fills in the rest.
  SF_INFO info{};
  std::vector<float> samples;
};

// Throws when libsndfile cannot open the bytes, which fails the calling test instead of handing it
// an empty result.
Decoded decode(const Bytes& bytes) {
  orva_test::TempDir dir;
  const auto path = dir.write("audio.bin", media_fixtures::to_string(bytes));
  Decoded out;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
  // There is no handle after a failed open, so the null argument asks for the library's last open
  // error.
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  // Samples are interleaved, one per channel in each frame: 4410 stereo frames would need 8820
  // floats. The read call below counts frames, not samples.
  out.samples.resize(static_cast<std::size_t>(out.info.frames * out.info.channels));
  sf_readf_float(f, out.samples.data(), out.info.frames);
  sf_close(f);
  return out;
}

// Marks libsndfile unavailable while alive.
class AudioComponentAbsent {
 public:
  AudioComponentAbsent() : absent_(std::string(detail::AUDIO_CODEC_COMPONENT), false) {}

 private:
  orva_core::testing::ScopedOptionalPackage absent_;
};

TEST(OptionalAudioComponent, AHostDeclarationWinsAfterFirstUse) {
  const auto wav = media_fixtures::make_wav(1600);
  EXPECT_TRUE(is_binary_data_audio(wav));  // the first audio call
  AudioComponentAbsent absent;             // then the host declares libsndfile absent
  // The lookup throws, while is_binary_data_audio turns the same absence into false. Availability
  // remembered from the first call would break both checks.
  EXPECT_THROW(detail::get_optional_audio_module(detail::AUDIO_CODEC_COMPONENT), orva_core::ImportError);
  EXPECT_FALSE(is_binary_data_audio(wav));
}

TEST(AudioFormatLabels, NormaliseAndInferFromPaths) {
  EXPECT_EQ(normalize_audio_format("MPEG"), "mp3");
  EXPECT_EQ(normalize_audio_format("OGA"), "ogg");
  // There is no alias here: the label is only lower-cased and does not become "wav".
  EXPECT_EQ(normalize_audio_format("WAVE"), "wave");
  EXPECT_EQ(normalize_audio_format("Flac"), "flac");
  // Padding is kept, so trimming belongs to the path inference tested below, not to this function.
  EXPECT_EQ(normalize_audio_format(" mp3 "), " mp3 ");

  struct Case {
    const char* path;
    std::optional<std::string> format;
  };
  // Only the last dot of the file name counts, so archive.tar.WAV gives wav. A dot that starts the
  // name, or one in a directory such as data.d, gives no format.
  const Case cases[] = {
      {"  /data/Clip.MPEG  ", "mp3"},
      // White space as text methods know it: Unicode spaces and the ASCII separators too.
      {"\u00a0/data/Clip.flac\u2003", "flac"},
      {"/data/Clip.wav\x1f\x1c", "wav"},
      {"/data/voice.oga", "ogg"},
      {"/data/archive.tar.WAV", "wav"},
      {"/data/noext", std::nullopt},
      {"/data/.hidden", std::nullopt},
      {"/data.d/noext", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(infer_audio_format_from_path(c.path), c.format);
  }
}

TEST(AudioDecoding, RecognisesContainers) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* format;
  };
  const Case cases[] = {
      {"wav", media_fixtures::make_audio(8000, 8000, 1, SF_FORMAT_WAV, SF_FORMAT_PCM_16), "wav"},
      {"flac", media_fixtures::make_audio(8000, 8000, 2, SF_FORMAT_FLAC, SF_FORMAT_PCM_16), "flac"},
      {"ogg", media_fixtures::make_audio(8000, 8000, 1, SF_FORMAT_OGG, SF_FORMAT_VORBIS), "ogg"},
      {"mp3", media_fixtures::make_audio(22050, 22050, 1, SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III), "mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_binary_data_audio(c.bytes));
    EXPECT_EQ(detect_audio_format(c.bytes), c.format);
  }
}

TEST(AudioDecoding, RejectsWhatIsNotAudio) {
  const auto wav = media_fixtures::make_wav(8000);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Twenty bytes of a WAV cover the 12-byte RIFF header and the 8-byte start of the format chunk,
  // but none of its fields, so the rate and channels cannot be read.
  const Case cases[] = {
      {"empty", {}},
      {"text", media_fixtures::to_bytes("just some words, not a sound")},
      {"html", media_fixtures::to_bytes("<!doctype html><html><body>video page</body></html>")},
      {"png", media_fixtures::make_image(8, 8, ".png")},
      {"truncated header", Bytes(wav.begin(), wav.begin() + 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a message logged by one case from satisfying the next.
    orva_core::testing::LogCapture logs;
    orva_core::testing::ScopedLogLevel debug_level("orva_multimodal.utils.audio_to_text_utils",
                                                   orva_core::LogLevel::debug);
    EXPECT_FALSE(is_binary_data_audio(c.bytes));
    EXPECT_TRUE(logs.contains("The provided binary data is not a valid audio file with error: "));
    EXPECT_EQ(detect_audio_format(c.bytes), std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to detect audio format with error: "));
  }
  EXPECT_THROW((void)get_audio_duration({}), AudioCodecError);
  EXPECT_THROW((void)convert_audio_to_mono_flac(media_fixtures::to_bytes("not audio")), AudioCodecError);
}

TEST(AudioDecoding, Duration) {
  EXPECT_DOUBLE_EQ(get_audio_duration(media_fixtures::make_wav(16000, 8000)), 2.0);
  // Duration is frames over rate, 4410 / 44100 = 0.1. Counting the samples of both channels would
  // give 0.2.
  EXPECT_DOUBLE_EQ(get_audio_duration(media_fixtures::make_audio(4410, 44100, 2, SF_FORMAT_FLAC, SF_FORMAT_PCM_24)),
                   0.1);
}

TEST(MonoFlac, AveragesChannelsAndKeepsRateAndLength) {
  // Left 0.5, right -0.25: every output sample is their mean, 0.125.
  std::vector<float> stereo;
  for (int i = 0; i < 4410; ++i) stereo.insert(stereo.end(), {0.5F, -0.25F});
  const auto flac = convert_audio_to_mono_flac(media_fixtures::make_wav_from(stereo, 44100, 2));
  const auto out = decode(flac);
  EXPECT_EQ(out.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  EXPECT_EQ(out.info.channels, 1);
  EXPECT_EQ(out.info.samplerate, 44100);
  ASSERT_EQ(out.info.frames, 4410);
  // Keeping one channel would give 0.5 or -0.25, and summing them 0.25, all far outside the
  // tolerance, which only leaves room for PCM rounding.
  for (float s : out.samples) ASSERT_NEAR(s, 0.125F, 1e-4F);

  // One channel is re-encoded without averaging.
  std::vector<float> mono;
  // A changing signal, unlike the constant one above, also exposes samples that are shifted or out
  // of order.
  for (int i = 0; i < 1000; ++i) mono.push_back(static_cast<float>(std::sin(i * 0.05) * 0.5));
  const auto again = decode(convert_audio_to_mono_flac(media_fixtures::make_wav_from(mono, 16000, 1)));
  // Must stop the test on a mismatch, because the loop below indexes the decoded samples by the
  // length of the input.
  ASSERT_EQ(again.info.frames, 1000);
  EXPECT_EQ(again.info.samplerate, 16000);
  for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_NEAR(again.samples[i], mono[i], 1e-4F) << i;
}

TEST(MonoFlac, TruncatedAudioConvertsWhatIsThere) {
  // The header announces 16000 frames; only about 1000 follow it.
  const auto wav = media_fixtures::make_wav(16000, 16000);
  // 44 bytes of header plus 2000 bytes of 16-bit mono, which is 1000 frames.
  const Bytes cut(wav.begin(), wav.begin() + 44 + 2000);
  // Unlike the 20-byte cut in the rejection test, the header is whole here, so the data still
  // counts as audio.
  ASSERT_TRUE(is_binary_data_audio(cut));
  const auto out = decode(convert_audio_to_mono_flac(cut));
  EXPECT_EQ(out.info.channels, 1);
  // The upper bound shows that the output is not padded to the announced 16000 frames; the lower
  // one allows a small loss at the cut.
  EXPECT_LE(out.info.frames, 1000);
  EXPECT_GT(out.info.frames, 900);
}

TEST(AudioDecoding, MissingAudioComponent) {
  const auto wav = media_fixtures::make_wav(800);
  AudioComponentAbsent absent;
  orva_core::testing::LogCapture logs;
  orva_core::testing::ScopedLogLevel debug_level("orva_multimodal.utils.audio_to_text_utils",
                                                 orva_core::LogLevel::debug);
  EXPECT_FALSE(is_binary_data_audio(wav));
  // This message differs from the one for invalid data, so the log tells a missing library from a
  // bad file.
  EXPECT_TRUE(logs.contains("Audio validation unavailable because optional dependency is missing: "));
  EXPECT_EQ(detect_audio_format(wav), std::nullopt);
  // The unary plus turns each lambda into a plain function pointer. Without it the two have
  // different types and the list's element type cannot be deduced.
  for (auto* fn : {+[](const Bytes& b) { (void)get_audio_duration(b); },
                   +[](const Bytes& b) { (void)convert_audio_to_mono_flac(b); }}) {
    try {
      fn(wav);
      ADD_FAILURE() << "expected the availability error";
    } catch (const orva_core::ImportError& e) {
      // The error text must contain 'audio' in quotes. Another exception type is not caught here
      // and fails the test.
      EXPECT_NE(std::string(e.what()).find("'audio'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
