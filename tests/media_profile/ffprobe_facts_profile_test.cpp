// Files whose headers the container parser misreads are profiled as ffmpeg reads them: a compressed WAVE's
// length from the samples its "fact" chunk counts (not from a byte rate ffmpeg writes twice too high for IMA
// ADPCM), an AMR file's from its frames, and the picture rate of HEVC in Matroska (ffprobe's) from the codec's
// timing where the parser takes the B-frames' block times for a variable rate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orva_core/json.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_multimodal::utils;

// ffprobe's length of a file, and the picture rate of its video when it has one (0 otherwise).
struct FormatFacts {
  double seconds = 0;
  double frame_rate = 0;
};
FormatFacts ffprobe_format_facts(const media_fixtures::Bytes& bytes, const std::string& suffix) {
  const orva_test::TempDir dir;
  const auto path = orva_test::write_bytes(dir, "in." + suffix, bytes);
  const auto out =
      orva_test::run_program({"ffprobe", "-v", "error", "-show_entries",
                              "format=duration:stream=codec_type,r_frame_rate", "-of", "json", path.string()});
  const auto json = orva_core::Json::parse(out.begin(), out.end());
  FormatFacts facts{std::stod(json["format"]["duration"].get<std::string>()), 0};
  for (const auto& stream : json["streams"]) {
    if (stream["codec_type"] != "video") continue;
    const std::string rate = stream["r_frame_rate"].get<std::string>();
    const auto slash = rate.find('/');
    facts.frame_rate = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
    break;
  }
  return facts;
}

// AMR as GStreamer's encoders write it (ffmpeg here has no AMR encoder): 6.12 s of a tone, mono.
media_fixtures::Bytes amr(const std::string& encoder, int rate) {
  return media_fixtures::run_gst_pipeline("audiotestsrc num-buffers=306 samplesperbuffer=" + std::to_string(rate / 50) +
                                              " ! audio/x-raw,rate=" + std::to_string(rate) + ",channels=1 ! " +
                                              encoder + " ! avmux_amr ! filesink location={out}",
                                          ".amr");
}

TEST(ProfileMedia, LengthsAndRatesAreFfprobes) {
  const auto tone = [](const std::string& codec) {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=6.12", "-ac", "1", "-c:a", codec},
                                    "wav");
  };
  struct Case {
    const char* name;
    media_fixtures::Bytes bytes;
    const char* suffix;
    const char* kind;
  };
  const Case cases[] = {
      {"IMA ADPCM in WAVE, 16 kHz mono", tone("adpcm_ima_wav"), "wav", "AudioMediaProfile"},
      {"MS ADPCM in WAVE, 16 kHz mono", tone("adpcm_ms"), "wav", "AudioMediaProfile"},
      {"16-bit PCM in WAVE, 16 kHz mono", tone("pcm_s16le"), "wav", "AudioMediaProfile"},
      {"AMR-WB (.awb)", amr("voamrwbenc", 16000), "awb", "AudioMediaProfile"},
      {"AMR-NB (.amr)", amr("amrnbenc", 8000), "amr", "AudioMediaProfile"},
      {"HEVC and Opus in Matroska",
       orva_test::ffmpeg_output(
           {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:v",
            "libx265", "-x265-params", "log-level=error", "-c:a", "libopus"},
           "mkv"),
       "mkv", "VideoMediaProfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's assertions end that row only.
    [&] {
      const FormatFacts expected = ffprobe_format_facts(c.bytes, c.suffix);
      const auto profile = profile_media(c.bytes, true);
      ASSERT_EQ(profile->class_name(), c.kind);
      if (const auto audio = std::dynamic_pointer_cast<const AudioMediaProfile>(profile)) {
        const auto measured = orva_test::measure(c.bytes, c.suffix);
        ASSERT_TRUE(audio->duration_seconds());
        // As long as ffmpeg plays it (its samples added up): ffprobe's length of an AMR file is a guess from the
        // bit rate of its first frames (6.32 s for these 6.12 s of AMR-NB).
        EXPECT_NEAR(*audio->duration_seconds(), measured.decoded_sound_seconds, 0.01);
        EXPECT_EQ(audio->sample_rate_hz(), measured.sample_rate);
        EXPECT_EQ(audio->channels(), measured.channels);
      } else {
        const auto video = std::dynamic_pointer_cast<const VideoMediaProfile>(profile);
        ASSERT_TRUE(video->duration_seconds());
        EXPECT_NEAR(*video->duration_seconds(), expected.seconds, 0.01);
        ASSERT_TRUE(video->fps());
        EXPECT_NEAR(*video->fps(), expected.frame_rate, 0.001);
      }
    }();
  }
}

}  // namespace
