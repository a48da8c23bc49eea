/*
 * Drives profile_media from raw bytes or an attachment to the finished record. The bytes are
 * sniffed for a MIME type, the type and the container's tracks decide between an image, audio,
 * video or base record, and the rich flag asks for measured facts on top. Most inputs are real
 * files made by GStreamer or ffmpeg; to force a failure, a test calls profile_media_with and
 * replaces the sniff or extract_rich function in its own copy of the backends. Results are read
 * through class_name, the getters and to_debug_info(true), which prints three base keys plus
 * whatever facts were found. The detector-failure test changes an environment variable and has to
 * put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::utils;
using media_fixtures::Bytes;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaProfilingError;

// The declared type may contradict the bytes. An empty `data` still counts as a buffer here,
// unlike in a default-constructed Attachment, and validation reports the two differently.
orva_inference::Attachment attachment(Bytes data, std::optional<std::string> declared) {
  orva_inference::Attachment a;
  a.data = std::move(data);
  a.mime_type = std::move(declared);
  return a;
}

// ISO media is named by its brand ("video/mp4" for an MP4 of sound alone): its track index decides. MP3
// durations are read (from the Xing header where there is one, as the toolkit writes it).
TEST(ProfileMedia, ContainersWithoutPicturesAreAudio) {
  // `branch` is the encoder and muxer placed between the raw sound and the file. Forty buffers of
  // 1000 samples at 16 kHz last 40000 / 16000 = 2.5 s.
  const auto make = [](const std::string& branch, std::string_view suffix) {
    return media_fixtures::run_gst_pipeline(
        "audiotestsrc num-buffers=40 samplesperbuffer=1000 ! audio/x-raw,rate=16000,channels=2 ! " + branch +
            " ! filesink location={out}",
        suffix);
  };
  struct Case {
    const char* label;
    Bytes bytes;
    std::string kind;
    std::string mime;
  };
  const Case cases[] = {
      {"AAC in MP4", make("voaacenc ! mp4mux", ".mp4"), "AudioMediaProfile", "audio/mp4"},
      {"AAC in 3GP", make("voaacenc ! 3gppmux", ".3gp"), "AudioMediaProfile", "audio/3gpp"},
      {"MP3 with a Xing header", make("lamemp3enc ! xingmux ! id3mux", ".mp3"), "AudioMediaProfile", "audio/mpeg"},
      {"MP3 without one", make("lamemp3enc target=bitrate cbr=true ! id3mux", ".mp3"), "AudioMediaProfile",
       "audio/mpeg"},
      {"H.264 and AAC in MP4", media_fixtures::make_video(1.0, 160, 120, 10, "mp4"), "VideoMediaProfile", "video/mp4"},
      {"H.264 alone in MP4", media_fixtures::make_video(1.0, 160, 120, 10, "mp4", false), "VideoMediaProfile",
       "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto profile = profile_media(c.bytes, true);
    EXPECT_EQ(profile->class_name(), c.kind);
    EXPECT_EQ(profile->mime_type(), c.mime);
    // The cast gives null for the two video rows, which skip these checks; the class name compared
    // above already guarantees that the audio rows enter.
    if (const auto audio = std::dynamic_pointer_cast<const AudioMediaProfile>(profile)) {
      EXPECT_EQ(audio->modality(), "audio");
      EXPECT_EQ(audio->sample_rate_hz(), 16000);
      ASSERT_TRUE(audio->duration_seconds());
      // The tolerance leaves room for encoders that pad the sound to whole frames.
      EXPECT_NEAR(*audio->duration_seconds(), 2.5, 0.15);  // 40 000 frames at 16 kHz
    }
  }
  // Bytes cut before the index say nothing of the tracks: the brand stands.
  const Bytes sound = make("voaacenc ! mp4mux faststart=false", ".mp4");
  // With faststart=false the index follows the media data, so the first 2000 bytes carry the brand
  // but not the index that would show there are no pictures.
  EXPECT_EQ(profile_media(Bytes(sound.begin(), sound.begin() + 2000))->mime_type(), "video/mp4");
}

// Matroska is named by its document type ("video/webm" for a browser's recording of a microphone), ASF and MXF
// as video (WMA too): their tracks decide, and the sound's rate and channels are ffprobe's.
TEST(ProfileMedia, MatroskaOrAsfWithoutPicturesIsAudio) {
  struct Case {
    const char* label;
    Bytes bytes;
    // Used only when measuring with ffprobe; the profiler is given bytes and no file name.
    const char* suffix;
    std::string mime;
  };
  const Case cases[] = {
      {"Opus in WebM, mono 48 kHz",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:a", "libopus", "-ac", "1"}, "webm"),
       "webm", "audio/webm"},
      {"Vorbis in Matroska, stereo 44.1 kHz",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2", "-c:a", "libvorbis", "-ac", "2"},
                                "mkv"),
       "mkv", "audio/x-matroska"},
      {"WMA, mono 44.1 kHz",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2", "-c:a", "wmav2", "-ac", "1"}, "wma"),
       "wma", "audio/x-ms-wma"},
      {"PCM in MXF (an editing system's sound track), mono 48 kHz",
       orva_test::ffmpeg_output(
           {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:a", "pcm_s24le", "-ac", "1", "-f", "mxf_opatom"}, "mxf"),
       "mxf", "audio/mxf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cast is empty for any other record class, so the assertion below checks the kind and
    // also guards the dereferences after it.
    const auto profile = std::dynamic_pointer_cast<const AudioMediaProfile>(profile_media(c.bytes, true));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->mime_type(), c.mime);
    EXPECT_EQ(profile->modality(), "audio");
    // The expected rate and channels are measured from the same bytes, not copied from the label,
    // because an encoder may change the rate it is given.
    const auto probed = orva_test::measure(c.bytes, c.suffix);
    EXPECT_EQ(profile->sample_rate_hz(), probed.sample_rate);
    EXPECT_EQ(profile->channels(), probed.channels);
  }
  // Pictures with their sound stay video.
  const auto video = profile_media(media_fixtures::make_video(1.0, 160, 120, 10, "webm"), true);
  EXPECT_EQ(video->class_name(), "VideoMediaProfile");
  EXPECT_EQ(video->mime_type(), "video/webm");
  const auto asf =
      profile_media(orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-f", "lavfi", "-i",
                                              "sine=f=440:r=44100:d=1", "-c:v", "wmv2", "-c:a", "wmav2", "-ac", "1"},
                                             "wmv"),
                    true);
  EXPECT_EQ(asf->class_name(), "VideoMediaProfile");
  // With pictures the type stays the general ASF one, whereas the sound-only file above became
  // audio/x-ms-wma.
  EXPECT_EQ(asf->mime_type(), "video/x-ms-asf");
}

TEST(ProfileMedia, KindFollowsTheContentNotTheDeclaredType) {
  const auto png = media_fixtures::make_image(640, 480, ".png");
  const auto plain = profile_media(png);
  ASSERT_EQ(plain->class_name(), "ImageMediaProfile");
  // The true here only prints facts the record already holds. This profile was made without the
  // rich flag, so the class is right but there is no width or height.
  EXPECT_EQ(plain->to_debug_info(true).dump(),
            R"({"mime_type":"image/png","modality":"image","size_bytes":)" + std::to_string(png.size()) + "}");
  const auto rich = std::dynamic_pointer_cast<const ImageMediaProfile>(profile_media(png, true));
  ASSERT_TRUE(rich);
  EXPECT_EQ(rich->width(), 640);
  EXPECT_EQ(rich->height(), 480);

  const auto mp4 = media_fixtures::make_video(1.0, 160, 120, 10, "mp4");
  // The bytes are an MP4 while the attachment declares a PNG; the checks below follow the bytes.
  const auto video = profile_media(attachment(mp4, "image/png"), true);
  // A borrowed pointer, valid only while `video` holds the record.
  const auto* v = dynamic_cast<const VideoMediaProfile*>(video.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->mime_type(), "video/mp4");
  EXPECT_EQ(v->width(), 160);
  ASSERT_TRUE(v->duration_seconds());
  EXPECT_NEAR(*v->duration_seconds(), 1.0, 0.1);
  // The wrong declared type must not appear anywhere in the output.
  EXPECT_EQ(video->to_debug_info(true).dump().find("image/png"), std::string::npos);

  const auto wav = profile_media(media_fixtures::make_wav(16000, 8000, 2), true);
  const auto* a = dynamic_cast<const AudioMediaProfile*>(wav.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->modality(), "audio");
  EXPECT_EQ(a->sample_rate_hz(), 8000);
  EXPECT_EQ(a->channels(), 2);
  EXPECT_EQ(a->to_debug_info(true).contains("width"), false);
}

TEST(ProfileMedia, OtherFamiliesGetTheBaseRecord) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* modality;
  };
  // The first row mixes zero bytes with invalid UTF-8, so it can't pass as text. For the other two
  // the modality is the part of the MIME type before the slash, hence "application" for a PDF.
  const Case cases[] = {
      {"generic bytes", Bytes{0x00, 0x9f, 0x13, 0xfe, 0x01, 0x88, 0x00, 0x42, 0xc3, 0x07}, "unknown"},
      {"text", media_fixtures::to_bytes("Meeting notes\nSecond line of plain text.\n"), "text"},
      {"pdf", media_fixtures::to_bytes("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n"),
       "application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = profile_media(c.bytes, true);
    EXPECT_EQ(p->class_name(), "MediaProfile");
    EXPECT_EQ(p->modality(), c.modality);
    // The three base keys alone: asking for rich facts adds nothing for these families.
    EXPECT_EQ(p->to_debug_info(true).size(), 3U);
  }
}

TEST(ProfileMedia, EmptyOrMissingBytesAreInvalidInput) {
  struct Case {
    const char* name;
    // Chooses the overload: nullopt calls the one for plain bytes, anything else the one for
    // attachments.
    std::optional<orva_inference::Attachment> input;
    const char* ending;
    Json expected;
  };
  // The declared type is normalized before it is reported: "VIDEO/MP4; codecs=avc1" becomes
  // video/mp4 with modality video. An empty buffer reports a size of 0, while an attachment
  // without a buffer reports no size at all.
  const Case cases[] = {
      {"empty bytes",
       std::nullopt,
       "Provide a non-empty media file and try again.",
       {{"stage", "validate"}, {"modality", "unknown"}, {"source_kind", "bytes"}, {"size_bytes", 0}}},
      {"empty attachment",
       attachment({}, "VIDEO/MP4; codecs=avc1"),
       "Provide a non-empty media file and try again.",
       {{"stage", "validate"},
        {"modality", "video"},
        {"source_kind", "attachment"},
        {"size_bytes", 0},
        {"mime_type", "video/mp4"},
        {"mime_type_source", "declared"}}},
      {"attachment without a buffer",
       orva_inference::Attachment{},
       "Provide media bytes or an attachment containing bytes.",
       {{"stage", "validate"}, {"modality", "unknown"}, {"source_kind", "attachment"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.input) {
        (void)profile_media(*c.input);
      } else {
        (void)profile_media(Bytes{});
      }
      // Reached only when nothing was thrown; without it a call that wrongly succeeded would pass
      // unnoticed.
      ADD_FAILURE() << "expected MediaInputInvalidError";
    } catch (const MediaInputInvalidError& e) {
      EXPECT_EQ(e.code(), "ORVA-MM-MEDIA-INVALID-INPUT");
      EXPECT_TRUE(std::string(e.what()).ends_with(c.ending)) << e.what();
      EXPECT_EQ(e.debug_info.value("operation", ""), "unknown");
      // A missing key reads as null here, so it fails the comparison with its name shown and
      // doesn't throw out of the loop.
      for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(e.debug_info.value(k, Json()), v) << k;
      // The loop can't notice a key that shouldn't be there, so these two lines check that size
      // and type are absent where the row omits them.
      EXPECT_EQ(e.debug_info.contains("size_bytes"), c.expected.contains("size_bytes"));
      EXPECT_EQ(e.debug_info.contains("mime_type"), c.expected.contains("mime_type"));
    }
  }
}

TEST(ProfileMedia, DetectorFailureIsAProfilingErrorWithItsCause) {
  const char* old = std::getenv("MAGIC");
  // The value is copied now because setenv may invalidate the pointer getenv returned. nullopt
  // records that the variable was not set.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // libmagic reads its database from $MAGIC; a missing one makes a newly loaded detector fail. The process's
  // shared detectors may already be loaded by an earlier test of this program, so the failing one is loaded
  // here, through the same profiling path as profile_media's.
  setenv("MAGIC", "/nonexistent/orva-magic.mgc", 1);
  // A local copy, so replacing sniff affects this test's calls alone.
  auto backends = detail::default_profiler_backends();
  backends.sniff = [](std::span<const std::uint8_t> bytes) { return orva_inference::MimeDetector().detect(bytes); };
  try {
    const Bytes pdf = media_fixtures::to_bytes("%PDF-1.4");
    (void)detail::profile_media_with(pdf, std::string("application/pdf"), "attachment", false, backends);
    ADD_FAILURE() << "expected MediaProfilingError";
  } catch (const MediaProfilingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "We could not inspect the media bytes to identify their format. Check the input and try again.");
    EXPECT_TRUE(e.cause());
    EXPECT_EQ(e.debug_info.value("stage", ""), "sniff");
    // The declared type is passed along as context, marked "declared", but it doesn't set the
    // modality: without a sniffed type that stays unknown.
    EXPECT_EQ(e.debug_info.value("modality", ""), "unknown");
    EXPECT_EQ(e.debug_info.value("size_bytes", 0), 8);
    EXPECT_EQ(e.debug_info.value("mime_type", ""), "application/pdf");
    EXPECT_EQ(e.debug_info.value("mime_type_source", ""), "declared");
  }
  // Runs after the expected error and also after a call that wrongly succeeded. A variable that
  // was unset is removed again, since an empty value is not the same as none.
  if (saved) {
    setenv("MAGIC", saved->c_str(), 1);
  } else {
    unsetenv("MAGIC");
  }
}

TEST(ProfileMedia, DetectorAnswersAndProbeFailures) {
  const Bytes bytes = media_fixtures::to_bytes("some bytes");
  auto backends = detail::default_profiler_backends();

  // No text, no slash, and one slash too many: each is an answer the profiler can't use as a MIME
  // type.
  for (const char* answer : {"", "not a mime type", "text/plain/extra"}) {
    SCOPED_TRACE(answer);
    // Capturing the pointer is enough, because string literals live as long as the program.
    backends.sniff = [answer](std::span<const std::uint8_t>) { return std::string(answer); };
    try {
      (void)detail::profile_media_with(bytes, std::nullopt, "bytes", false, backends);
      ADD_FAILURE() << "expected MediaProfilingError";
    } catch (const MediaProfilingError& e) {
      EXPECT_EQ(std::string(e.what()),
                "We could not determine a valid media format from these bytes. Provide the bytes of a supported media "
                "file or try a different file.");
      // The detector did answer, so there is no underlying exception to attach, unlike when the
      // detector itself fails.
      EXPECT_FALSE(e.cause());
      EXPECT_EQ(e.debug_info.value("size_bytes", 0), 10);
    }
  }

  backends.sniff = [](std::span<const std::uint8_t>) {
    return std::string("Abcdefghijklmnopqrstuvwxyz0123456789-Family/Sub; charset=binary");
  };
  // The modality is lowercased and cut to 32 characters: the 26 letters and then 012345. The
  // charset parameter and the subtype play no part in it.
  EXPECT_EQ(detail::profile_media_with(bytes, std::nullopt, "bytes", false, backends)->modality(),
            "abcdefghijklmnopqrstuvwxyz012345");

  backends.sniff = [](std::span<const std::uint8_t>) { return std::string("video/mp4"); };
  backends.extract_rich = [](std::span<const std::uint8_t>, std::string_view) -> detail::RichMetadata {
    throw std::runtime_error("parser crashed");
  };
  // The rich flag must be true, or the throwing extract_rich would not be exercised.
  const auto p = detail::profile_media_with(bytes, std::nullopt, "bytes", true, backends);
  // A crash in the rich probe costs only the extra facts, so the three base keys remain; a failure
  // while sniffing, by contrast, ends the call with an error.
  EXPECT_EQ(p->to_debug_info(true).size(), 3U);
}

// A PNG signature and header chunk declaring `width` x `height`, with no image data after it.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  // Type and data are gathered apart from the length because a PNG chunk's CRC covers these bytes
  // and not the length field.
  Bytes chunk = {'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    // PNG integers are stored with the highest byte first: 200000 becomes 00 03 0D 40.
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Bit depth 8, colour type 2 (RGB), then the default compression and filter methods and no
  // interlacing.
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});
  std::uint32_t crc = 0xFFFFFFFFU;
  for (auto byte : chunk) {
    crc ^= byte;
    // One CRC-32 step per bit. 0U - (crc & 1U) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  crc ^= 0xFFFFFFFFU;
  // The 8-byte signature, then the chunk length: 4 + 4 + 5 = 13 data bytes, not counting the type.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

TEST(ProfileMedia, DamagedMediaKeepsItsKindWithoutRichFacts) {
  const auto mp4 = media_fixtures::make_video(1.0, 160, 120, 10, "mp4");
  auto scrambled = mp4;
  // Starting at 64 leaves the brand at the front intact, so the file is still recognised as video.
  // XOR with a nonzero value is certain to change each byte it touches.
  for (std::size_t i = 64; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;
  const auto wav = media_fixtures::make_wav(8000);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* kind;
  };
  // The cuts keep the opening signature but end before the facts: 30 bytes stop short of a usual
  // 44-byte WAV header. The PNG headers are well formed, but 200000 is above the probe's limit of
  // 100000 and 0 is not a size.
  const Case cases[] = {
      {"truncated video", Bytes(mp4.begin(), mp4.begin() + 48), "VideoMediaProfile"},
      {"scrambled video", scrambled, "VideoMediaProfile"},
      {"truncated audio", Bytes(wav.begin(), wav.begin() + 30), "AudioMediaProfile"},
      {"huge image header", png_header(200000, 200000), "ImageMediaProfile"},
      {"zero-sized image header", png_header(0, 0), "ImageMediaProfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = profile_media(c.bytes, true);
    EXPECT_EQ(p->class_name(), c.kind) << p->to_debug_info(true).dump();
    const auto info = p->to_debug_info(true);
    // Unusable dimensions must be missing altogether, not reported as zero or as the header's
    // claim.
    EXPECT_FALSE(info.contains("width") || info.contains("height")) << info.dump();
  }
}

TEST(ProfileMedia, ConcurrentCallsShareNothing) {
  const auto mp4 = media_fixtures::make_video(1.0, 160, 120, 10, "mp4");
  const auto png = media_fixtures::make_image(64, 48, ".png");
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the strings never move, and each thread writes only its own
  // element; no lock is needed.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The other references stay
    // valid since every thread is joined before the test ends.
    threads.emplace_back([&, i] {
      // Even indexes profile the video and odd ones the image, so both kinds run at once. The last
      // of five rounds is the one kept.
      for (int k = 0; k < 5; ++k) results[i] = profile_media(i % 2 ? png : mp4, true)->to_debug_info(true).dump();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The reference comes from a call made after all threads have finished.
    EXPECT_EQ(results[i], profile_media(i % 2 ? png : mp4, true)->to_debug_info(true).dump());
  }
}

TEST(ProfileRecords, DebugInfoOrderEqualityAndHashing) {
  // The fifth argument is empty, so the expected output has no key for it, while the remaining
  // facts keep their order.
  const VideoMediaProfile v("video/mp4", "video", 10, 2.5, std::nullopt, 320, 240);
  EXPECT_EQ(
      v.to_debug_info(true).dump(),
      R"({"mime_type":"video/mp4","modality":"video","size_bytes":10,"duration_seconds":2.5,"width":320,"height":240})");
  EXPECT_EQ(v.to_debug_info().dump(), R"({"mime_type":"video/mp4","modality":"video","size_bytes":10})");

  // These three hold the same base values and differ only in class, so the inequalities below show
  // that the class itself takes part in equality.
  const MediaProfile base("video/mp4", "video", 10);
  const VideoMediaProfile bare("video/mp4", "video", 10);
  const AudioMediaProfile audio("video/mp4", "video", 10);
  EXPECT_FALSE(base == bare);
  EXPECT_FALSE(bare == audio);
  EXPECT_TRUE(bare == VideoMediaProfile("video/mp4", "video", 10));
  EXPECT_FALSE(v == bare);

  std::unordered_set<VideoMediaProfile> set;
  set.insert(v);
  set.insert(VideoMediaProfile(v));
  set.insert(bare);
  // The copy of `v` must hash and compare equal to it, which leaves `v` and `bare`: three inserts,
  // two elements.
  EXPECT_EQ(set.size(), 2U);
}

}  // namespace
