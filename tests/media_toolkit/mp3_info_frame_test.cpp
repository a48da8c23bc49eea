// The Xing frame written over an extracted MP3: the audio frames GStreamer's own muxer counts for the same
// stream (it counts its own frame too), the bytes from the frame on, for each MPEG version, and nothing
// changed where there is nothing to count; with the samples LAME took, a LAME tag with its delay and padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backends/_mp3_info_frame.hpp"
#include "support/media/fixtures.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orva_multimodal::media_toolkit::processor::backends::add_xing_frame;
namespace backends = orva_multimodal::media_toolkit::processor::backends;

struct XingFields {
  std::size_t at = 0;  // where the tag stands
  std::uint32_t frames = 0;
  std::uint32_t bytes = 0;
};

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// `mp3` with its Xing frame added; nullopt when add_xing_frame() left it as it was (it must then be unchanged).
std::optional<Bytes> with_xing_frame(Bytes mp3) {
  const Bytes before = mp3;
  if (add_xing_frame(mp3)) return mp3;
  EXPECT_EQ(mp3, before);
  return std::nullopt;
}

std::optional<XingFields> xing_of(const Bytes& mp3) {
  const std::string_view head(reinterpret_cast<const char*>(mp3.data()), std::min<std::size_t>(mp3.size(), 8192));
  const std::size_t at = head.find("Xing");
  if (at == std::string_view::npos || at + 16 > mp3.size()) return std::nullopt;
  return XingFields{at, be32(mp3, at + 8), be32(mp3, at + 12)};
}

// Where the frame that holds a Xing tag begins, and its size.
struct Frame {
  std::size_t start = 0;
  std::size_t size = 0;
};
Frame frame_at(const Bytes& mp3, std::size_t tag) {
  for (std::size_t start = tag - 9; start + 40 > tag; --start) {
    if (mp3[start] == 0xFF && (mp3[start + 1] & 0xE0) == 0xE0) {
      const int version = (mp3[start + 1] >> 3) & 3;
      static constexpr int kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
      static constexpr int kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
      static constexpr int kRates[4][3] = {
          {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
      const int kbps = (version == 3 ? kMpeg1 : kMpeg2)[mp3[start + 2] >> 4];
      const int rate = kRates[version][(mp3[start + 2] >> 2) & 3];
      return {start,
              static_cast<std::size_t>((version == 3 ? 144000 : 72000) * kbps / rate + ((mp3[start + 2] >> 1) & 1))};
    }
  }
  return {};
}

Bytes encode(int rate, int channels, const std::string& tail) {
  return media_fixtures::run_gst_pipeline(
      "audiotestsrc num-buffers=60 samplesperbuffer=1000 wave=pink-noise ! "
      "audio/x-raw,rate=" +
          std::to_string(rate) + ",channels=" + std::to_string(channels) + " ! lamemp3enc ! " + tail +
          " ! filesink location={out}",
      ".mp3");
}

TEST(Mp3InfoFrame, CountsWhatXingmuxCountsForEveryMpegVersion) {
  struct Case {
    int rate;
    int channels;
  };
  // MPEG-1 stereo, MPEG-2 mono, MPEG-2.5 stereo.
  for (const Case c : {Case{44100, 2}, Case{16000, 1}, Case{8000, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const Bytes plain = encode(c.rate, c.channels, "id3mux");
    const Bytes muxed = encode(c.rate, c.channels, "xingmux ! id3mux");
    ASSERT_FALSE(xing_of(plain));
    const std::optional<Bytes> ours = with_xing_frame(plain);
    ASSERT_TRUE(ours);
    const auto mine = xing_of(*ours);
    const auto theirs = xing_of(muxed);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->frames + 1, theirs->frames);
    // Only the frame was added, after the ID3v2 tag; the byte count runs from it to the end.
    const Frame frame = frame_at(*ours, mine->at);
    EXPECT_EQ(ours->size(), plain.size() + frame.size);
    EXPECT_EQ(mine->bytes, ours->size() - frame.start);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(frame.start), ours->begin()));
    EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(frame.start), plain.end(),
                           ours->begin() + static_cast<std::ptrdiff_t>(frame.start + frame.size)));
    const auto found = media_fixtures::discover(*ours);
    ASSERT_TRUE(found.ok);
    const double frame_seconds = (c.rate >= 32000 ? 1152.0 : 576.0) / c.rate;
    EXPECT_NEAR(found.seconds, media_fixtures::discover(muxed).seconds - frame_seconds, 0.001);
  }
}

// The LAME tag after the Xing data (and its quality field): LAME's delay and the padding, or nullopt when the
// frame has none.
struct Delays {
  std::uint32_t delay = 0;
  std::uint32_t padding = 0;
};
std::optional<Delays> lame_delays(const Bytes& mp3) {
  const auto xing = xing_of(mp3);
  if (!xing || (be32(mp3, xing->at + 4) & 0x8) == 0) return std::nullopt;
  const std::size_t lame = xing->at + 120;
  if (std::string_view(reinterpret_cast<const char*>(mp3.data() + lame), 4) != "LAME") return std::nullopt;
  const std::uint32_t both =
      (std::uint32_t{mp3[lame + 21]} << 16) | (std::uint32_t{mp3[lame + 22]} << 8) | mp3[lame + 23];
  return Delays{both >> 12, both & 0xFFF};
}

// Given the samples LAME took, the padding is what the frames hold beyond its delay of 576 and the sound, for
// each MPEG version; a count the frames cannot hold, or one that leaves more padding than the 12-bit field
// takes, gets no LAME tag (the Xing data as without a count).
TEST(Mp3InfoFrame, PadsWhatTheFramesHoldBeyondTheSound) {
  struct Case {
    int rate;
    int channels;
  };
  for (const Case c : {Case{44100, 1}, Case{44100, 2}, Case{16000, 1}, Case{8000, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const Bytes plain = encode(c.rate, c.channels, "id3mux");
    const std::optional<Bytes> without = with_xing_frame(plain);
    ASSERT_TRUE(without);
    EXPECT_FALSE(lame_delays(*without));
    const std::uint64_t held = std::uint64_t{xing_of(*without)->frames} * (c.rate >= 32000 ? 1152 : 576);
    struct Count {
      std::uint64_t samples;
      std::optional<std::uint32_t> padding;
    };
    for (const Count n :
         {Count{60000, static_cast<std::uint32_t>(held - 576 - 60000)}, Count{held - 576, 0},
          Count{held - 575, std::nullopt}, Count{held - 576 - 4095, 4095}, Count{held - 576 - 4096, std::nullopt}}) {
      SCOPED_TRACE(std::to_string(n.samples) + " samples");
      Bytes mp3 = plain;
      ASSERT_TRUE(backends::add_xing_frame(mp3, n.samples));
      const auto delays = lame_delays(mp3);
      ASSERT_EQ(delays.has_value(), n.padding.has_value());
      if (!delays) {
        EXPECT_EQ(mp3, *without);
        continue;
      }
      EXPECT_EQ(delays->delay, 576U);
      EXPECT_EQ(delays->padding, *n.padding);
      EXPECT_EQ(xing_of(mp3)->frames, xing_of(*without)->frames);
    }
  }
}

TEST(Mp3InfoFrame, LeavesWhatItCannotCountAsItIs) {
  const Bytes tagged = encode(44100, 2, "xingmux ! id3mux");
  EXPECT_FALSE(with_xing_frame(tagged));  // the first frame is a Xing frame already
  EXPECT_FALSE(with_xing_frame(media_fixtures::make_wav(1600)));
  EXPECT_FALSE(with_xing_frame(Bytes{}));
  EXPECT_FALSE(with_xing_frame(Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0x7F, 0x7F}));  // a tag larger than the file
  // A frame header cut short after the tag.
  Bytes cut = encode(44100, 2, "id3mux");
  const std::optional<Bytes> whole = with_xing_frame(cut);
  ASSERT_TRUE(whole);
  cut.resize(cut.size() - 1);
  const std::optional<Bytes> shorter = with_xing_frame(cut);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(xing_of(*shorter)->frames + 1, xing_of(*whole)->frames);
}

}  // namespace
