// Damaged media through every helper that decodes it: each answers with its result or its typed
// error, never a crash, an endless loop or a huge allocation (the sanitizer build watches the memory).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>
#include <vips/vips8>

#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/image_fixtures.hpp"

namespace {

using media_fixtures::Bytes;
namespace utils = orva_multimodal::utils;

// Deterministic damage: `flips` bytes overwritten at pseudo-random places, then the tail cut at `keep`.
Bytes damage(const Bytes& original, std::uint32_t seed, int flips, std::size_t keep) {
  Bytes out(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(std::min(keep, original.size())));
  std::uint32_t state = seed * 2654435761U + 1;
  for (int i = 0; i < flips && !out.empty(); ++i) {
    state = state * 1664525U + 1013904223U;
    out[state % out.size()] = static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xff);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Runs every decoding helper over `bytes`; only the errors each one documents may leave it.
void through_every_helper(const Bytes& bytes) {
  try {
    const auto profile = utils::profile_media(bytes, true);
    EXPECT_GE(profile->size_bytes(), 1);
  } catch (const orva_multimodal::exceptions::MediaInputInvalidError&) {
    EXPECT_TRUE(bytes.empty());
  }
  (void)utils::is_binary_data_audio(bytes);
  (void)utils::detect_audio_format(bytes);
  try {
    const double seconds = utils::get_audio_duration(bytes);
    EXPECT_GE(seconds, 0.0);
  } catch (const utils::AudioCodecError&) {
  }
  try {
    (void)utils::convert_audio_to_mono_flac(bytes);
  } catch (const utils::AudioCodecError&) {
  }
  orva_test::expect_metadata_or_documented_error(bytes);
  try {
    (void)utils::resize_image(bytes, 16, 16);
  } catch (const vips::VError&) {
  }
}

TEST(BadInput, DamagedMediaGivesResultsOrTypedErrors) {
  struct Case {
    const char* name;
    Bytes original;
  };
  const Case cases[] = {
      {"png", media_fixtures::make_image(40, 30, ".png")},
      {"jpeg", media_fixtures::make_image(40, 30, ".jpg")},
      {"gif", media_fixtures::make_image(40, 30, ".gif")},
      {"webp", media_fixtures::make_image(40, 30, ".webp")},
      {"wav", media_fixtures::make_wav(4000, 8000, 2)},
      {"flac", media_fixtures::make_audio(4000, 8000, 2, SF_FORMAT_FLAC, SF_FORMAT_PCM_16)},
      {"ogg", media_fixtures::make_audio(4000, 8000, 1, SF_FORMAT_OGG, SF_FORMAT_VORBIS)},
      {"mp4", media_fixtures::make_video(0.3, 64, 48, 10)},
  };
  for (const auto& c : cases) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      const std::size_t keep = seed % 3 == 0 ? c.original.size() / (seed + 1) : c.original.size();
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      through_every_helper(damage(c.original, seed, static_cast<int>(seed % 5) + 1, keep));
    }
  }
  through_every_helper({});
  through_every_helper({0x00});
}

TEST(BadInput, AbsurdAudioHeaders) {
  // A 16-bit stereo PCM WAV: channels at 22, sample rate at 24, byte rate at 28, block align at 32,
  // data size at 40.
  const Bytes wav = media_fixtures::make_wav(800, 8000, 2);
  ASSERT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    int width;
  };
  const Case cases[] = {
      {"no channels", 22, 0, 2},
      {"65535 channels", 22, 65535, 2},
      {"1024 channels", 22, 1024, 2},
      {"no sample rate", 24, 0, 4},
      {"huge sample rate", 24, 0xFFFFFFFF, 4},
      {"no block align", 32, 0, 2},
      {"data claims 4 GiB", 40, 0xFFFFFFFF, 4},
      {"RIFF claims 4 GiB", 4, 0xFFFFFFFF, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = wav;
    if (c.width == 2) {
      put_u16(bytes, c.at, static_cast<std::uint16_t>(c.value));
    } else {
      put_u32(bytes, c.at, c.value);
    }
    through_every_helper(bytes);
  }
}

}  // namespace
