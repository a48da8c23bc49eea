// The split FLAC encoder against libsndfile's own single-encoder FLAC of the same samples, and against
// libFLAC's decoder with MD5 checking.
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace utils = orva_multimodal::utils;
namespace fx = media_fixtures;
using Bytes = std::vector<std::uint8_t>;

// Noise of standard deviation `sd` about 0, bell-shaped (the sum of four uniform values, within 3.5 `sd`):
// millions of values are cheap in a sanitized build, where std::normal_distribution takes a logarithm for
// each one.
class Noise {
 public:
  explicit Noise(float sd) : scale_(sd * std::sqrt(3.0F) / 4294967296.0F) {}
  float operator()(std::mt19937& gen) const {
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>(gen()) - 2147483648.0;
    return static_cast<float>(sum) * scale_;
  }

 private:
  float scale_;
};

// libsndfile's FLAC of the samples (clipping on, as the converters write it).
template <class Sample>
Bytes libsndfile_flac(const std::vector<Sample>& samples, int rate) {
  orva_test::TempDir dir;
  const auto path = dir.path() / "reference.flac";
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | (std::is_same_v<Sample, float> ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if constexpr (std::is_same_v<Sample, float>) {
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  } else {
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  }
  sf_close(f);
  return orva_test::bytes_of_file(path);
}

// What libFLAC's decoder makes of a stream, with MD5 checking on.
struct FlacRead {
  bool ok = false;
  unsigned bits = 0;
  std::uint64_t total = 0;
  std::vector<std::int32_t> samples;
  Bytes::size_type pos = 0;
  const Bytes* bytes = nullptr;
};

FlacRead libflac_decode(const Bytes& bytes) {
  FlacRead r;
  r.bytes = &bytes;
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(d, true);
  const auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* n, void* data) {
    auto* s = static_cast<FlacRead*>(data);
    const size_t left = s->bytes->size() - s->pos;
    *n = std::min(*n, left);
    std::memcpy(buffer, s->bytes->data() + s->pos, *n);
    s->pos += *n;
    return *n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                        void* data) {
    auto* s = static_cast<FlacRead*>(data);
    s->samples.insert(s->samples.end(), buffer[0], buffer[0] + frame->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    auto* s = static_cast<FlacRead*>(data);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      s->bits = m->data.stream_info.bits_per_sample;
      s->total = m->data.stream_info.total_samples;
      // Room for every sample at once (a claim beyond the stream's bytes is not believed).
      s->samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s->total, 8 * s->bytes->size())));
    }
  };
  // Any lost sync, bad header or CRC mismatch is an error.
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<FlacRead*>(data)->total = ~std::uint64_t{0};
  };
  if (FLAC__stream_decoder_init_stream(d, read, nullptr, nullptr, nullptr, nullptr, write, metadata, error, &r) ==
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(d);
    // finish() is where libFLAC compares the MD5 of what it decoded with STREAMINFO's.
    r.ok = FLAC__stream_decoder_finish(d) && decoded && r.total == r.samples.size();
  }
  FLAC__stream_decoder_delete(d);
  return r;
}

// Our stream of `samples`, checked: libsndfile's bytes exactly, and decodable with a matching MD5.
template <class Sample>
FlacRead checked_stream(const std::optional<Bytes>& ours, const std::vector<Sample>& samples, int rate, unsigned bits) {
  if (!ours) {
    ADD_FAILURE() << "no stream";
    return {};
  }
  // libsndfile writes no bytes at all without samples; ours is a stream of no samples.
  if (!samples.empty()) EXPECT_TRUE(*ours == libsndfile_flac(samples, rate)) << "the stream differs from libsndfile's";
  FlacRead back = libflac_decode(*ours);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.bits, bits);
  return back;
}

// Lengths around the block (4096) and the encoders' run (262144 samples): shorter than one block, one
// sample, whole runs, a one-sample last run, and enough frames for two- and three-byte frame numbers.
const std::vector<std::size_t> kLengths = {0, 1, 4095, 4096, 4097, 262144, 262145, 3 * 262144 + 12345};

TEST(FlacEncoder, SixteenBitStreamsEqualLibsndfilesAndDecodeWithTheirMd5) {
  std::mt19937 gen(3);
  const Noise noise(2000.0F);
  std::vector<std::size_t> lengths = kLengths;
  lengths.push_back(2100 * 4096 + 77);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = static_cast<std::int16_t>(
          std::clamp(8000.0F * std::sin(0.003F * static_cast<float>(i)) + noise(gen), -32768.0F, 32767.0F));
    }
    if (n > 10) s[7] = -32768, s[8] = 32767;
    const FlacRead back = checked_stream(utils::detail::encode_mono_flac16(s, 16000), s, 16000, 16);
    EXPECT_TRUE(std::equal(back.samples.begin(), back.samples.end(), s.begin(), s.end()));
  }
}

TEST(FlacEncoder, TwentyFourBitStreamsEqualLibsndfilesWithClippingApplied) {
  std::mt19937 gen(5);
  const Noise noise(0.05F);
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.4F * std::sin(0.002F * static_cast<float>(i)) + noise(gen);
    // Beyond full scale on both sides, and exactly at it.
    const std::vector<float> edges = {1.5F, -1.5F, 1.0F, -1.0F, 0.99999994F, -0.99999994F};
    for (std::size_t i = 0; i < edges.size() && i < n; ++i) s[(i * 7919) % n] = edges[i];
    const FlacRead back = checked_stream(utils::detail::encode_mono_flac24(s, 48000), s, 48000, 24);
    ASSERT_EQ(back.samples.size(), n);
    for (std::size_t i = 0; i < edges.size() && i < n; ++i) {
      const float v = edges[i] * 8388608.0F;
      const std::int32_t want = v >= 8388607.0F ? 8388607 : v <= -8388608.0F ? -8388608 : std::lrintf(v);
      EXPECT_EQ(back.samples[(i * 7919) % n], want) << edges[i];
    }
  }
  // NaN is stored as silence.
  std::vector<float> nan(300000, 0.25F);
  nan[5] = NAN;
  nan[270000] = NAN;
  const FlacRead back = libflac_decode(*utils::detail::encode_mono_flac24(nan, 8000));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.samples[5], 0);
  EXPECT_EQ(back.samples[270000], 0);
  EXPECT_EQ(back.samples[6], 2097152);
}

TEST(FlacEncoder, StopsOnlyWhenTheStreamIsLargerThanTheLimitAndRefusesRatesFlacCannotStore) {
  // Noise barely compresses: several runs, about 1.3 MB.
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  for (const std::size_t n : {std::size_t{100000}, std::size_t{700001}}) {
    SCOPED_TRACE(n);
    std::vector<std::int16_t> s(n);
    for (auto& v : s) v = static_cast<std::int16_t>(dist(gen));
    const Bytes whole = *utils::detail::encode_mono_flac16(s, 16000);
    const auto size = static_cast<std::int64_t>(whole.size());
    for (const auto& [limit, fits] : {std::tuple{size, true}, std::tuple{size + 1, true}, std::tuple{size - 1, false},
                                      std::tuple{size / 3, false}, std::tuple{std::int64_t{0}, false}}) {
      const auto got = utils::detail::encode_mono_flac16(s, 16000, limit);
      EXPECT_EQ(got.has_value(), fits) << limit;
      if (got) EXPECT_TRUE(*got == whole);
    }
  }
  const std::vector<float> one(10, 0.1F);
  EXPECT_NO_THROW(utils::detail::encode_mono_flac24(one, 655350));
  for (const int rate : {655351, 0, -8000}) {
    EXPECT_THROW(utils::detail::encode_mono_flac24(one, rate), utils::AudioCodecError) << rate;
  }
}

// What one reader and one encoder make of audio bytes: libsndfile decodes every frame it can, the
// channels are averaged, and libsndfile writes 24-bit FLAC.
Bytes one_reader_mono_flac(const Bytes& audio) {
  orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in.wav", audio);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<float> mono;
  mono.reserve(static_cast<std::size_t>(std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(audio.size()))));
  std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
  for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0;) {
    for (sf_count_t i = 0; i < n; ++i) {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += block[static_cast<std::size_t>(i * info.channels + c)];
      mono.push_back(static_cast<float>(sum / info.channels));
    }
  }
  sf_close(f);
  return libsndfile_flac(mono, info.samplerate);
}

TEST(FlacEncoder, LongRecordingsConvertToTheStreamOfOneReaderAndOneEncoder) {
  // Long enough to be read in many blocks and encoded in runs (three whole runs of 262144 samples and a
  // part, within one window of the writer); a copy cut short inside its data, whose header claims more
  // frames than it holds, is decoded as far as it goes.
  std::mt19937 gen(13);
  const Noise noise(0.01F);
  const std::size_t frames = 3 * std::size_t{262144} + 4321;
  std::vector<float> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.6F * std::sin(0.01F * static_cast<float>(i));
    stereo[2 * i] = v + noise(gen);
    stereo[2 * i + 1] = 0.5F * v + noise(gen);
  }
  const Bytes wav = fx::make_wav_from(stereo, 44100, 2);
  const Bytes cut(wav.begin(), wav.end() - 1001);
  for (const Bytes* audio : {&wav, &cut}) {
    const Bytes ours = utils::convert_audio_to_mono_flac(*audio);
    EXPECT_TRUE(ours == one_reader_mono_flac(*audio)) << (audio == &cut ? "cut" : "whole");
    EXPECT_TRUE(libflac_decode(ours).ok);
  }
}

}  // namespace

namespace {

// Recordings longer than the window of samples the conversion holds (here 8 blocks, in runs of one block):
// decoded, mixed and encoded a window at a time, they give the stream of one reader and one encoder. Cases:
// exactly one window (never split), one sample past it (a last run of one sample), and two windows and a
// part of a run.
TEST(FlacEncoder, ConversionInWindowsGivesTheBytesOfTheWholeSignal) {
  constexpr std::size_t kBlocks = 8;
  constexpr std::size_t kWindow = kBlocks * 4096;
  const utils::testing::ScopedFlacWindow window(kBlocks);
  const struct {
    std::size_t frames;
    int channels;
  } cases[] = {{kWindow, 1}, {kWindow + 1, 2}, {2 * kWindow + 4321, 1}};
  std::mt19937 gen(29);
  const Noise noise(0.01F);
  for (const auto& c : cases) {
    std::vector<float> signal(c.frames * static_cast<std::size_t>(c.channels));
    for (std::size_t i = 0; i < signal.size(); ++i) {
      signal[i] = 0.5F * std::sin(0.003F * static_cast<float>(i)) + noise(gen);
    }
    const Bytes wav = fx::make_wav_from(signal, 8000, c.channels);
    std::vector<float>().swap(signal);
    const Bytes ours = utils::convert_audio_to_mono_flac(wav);
    EXPECT_TRUE(ours == one_reader_mono_flac(wav)) << c.frames << " frames of " << c.channels;
    const FlacRead read = libflac_decode(ours);
    EXPECT_TRUE(read.ok) << c.frames;
    EXPECT_EQ(read.total, c.frames);
  }
}

// A writer with a limit keeps the stream while it is at most that long and only counts it past that: the
// stream of exactly the limit is the whole stream, one byte less keeps nothing, and the count is the whole
// stream's length either way, for a stream of one window and one of several windows whose limit falls in
// the first window's metadata, inside a later window, or at the end.
TEST(FlacEncoder, AWriterKeepsTheStreamUpToItsLimitAndCountsItPast) {
  constexpr std::size_t kBlocks = 4;
  const utils::testing::ScopedFlacWindow window(kBlocks);
  std::mt19937 gen(5);
  const Noise noise(0.05F);
  for (const std::size_t frames : {kBlocks * 4096 - 100, 5 * kBlocks * 4096 + 777}) {
    std::vector<float> signal(frames);
    for (std::size_t i = 0; i < frames; ++i) signal[i] = 0.4F * std::sin(0.02F * static_cast<float>(i)) + noise(gen);
    const Bytes whole = *utils::detail::encode_mono_flac24(signal, 16000);
    const auto size = static_cast<std::int64_t>(whole.size());
    for (const std::int64_t limit : {size, size - 1, size / 2, std::int64_t{10}}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, limit " + std::to_string(limit));
      utils::detail::MonoFlac24Writer writer(16000, limit);
      // Blocks that do not line up with the window.
      for (std::size_t at = 0; at < frames; at += 3001) {
        writer.append(std::span<const float>(signal).subspan(at, std::min<std::size_t>(3001, frames - at)));
      }
      const std::optional<Bytes> kept = writer.finish();
      EXPECT_EQ(writer.size(), whole.size());
      if (limit >= size) {
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(*kept == whole);
      } else {
        EXPECT_FALSE(kept.has_value());
      }
    }
  }
}

}  // namespace
