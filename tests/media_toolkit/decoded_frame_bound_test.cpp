// The decoded-frame bound: a few kilobytes whose frame headers declare 30000x30000 pictures (while the
// container declares 64x48) must neither exhaust the host's memory nor reach a decoder. Audio extraction
// builds no picture decoder at all; frame sampling refuses the frame before its decoder sees it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::exceptions;
using orva_test::expect_throw;
using orva_test::video_attachment;

constexpr const char* kBoundMessage = "Provide a video whose frames hold at most 89478485 pixels.";

// The address space this process has mapped now (sanitizer reservations included), in bytes.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// From now on this process may map at most `extra` more bytes: a decoder that allocates one 30000x30000
// picture (1.35 GB) fails, as it would in a host running under a memory limit.
void limit_address_space(std::uint64_t extra) {
  const rlimit limit{mapped_bytes() + extra, mapped_bytes() + extra};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(90);
}

class DecodedFrameBound : public orva_test::GstProcessorTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Attachment process(const std::shared_ptr<MediaToolkit>& processor, const Attachment& input) {
    return run(processor->process(input)).as_attachment();
  }
  [[nodiscard]] Attachment bomb() const {
    const std::string container = GetParam();
    return video_attachment(media_fixtures::mjpeg_frame_bomb(container), "bomb." + container,
                            container == "mkv" ? "video/x-matroska" : "video/quicktime");
  }
};

// In a child process whose address space is bounded: extraction takes the audio without decoding a
// picture, sampling refuses the frames, and an ordinary clip still samples under the same bound.
TEST_P(DecodedFrameBound, TenKilobytesCannotExhaustABoundedAddressSpace) {
  const Attachment input = bomb();
  const Attachment ordinary = video_attachment(orva_test::h264_aac_clip());
  ASSERT_LT(input.data.size(), 40U * 1024);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_address_space(std::uint64_t{1} << 30);
        const auto extractor = MediaToolkit::build("AudioExtractionProcessor");
        const auto sampler = MediaToolkit::build("FrameSamplingProcessor");
        try {
          const Attachment audio = process(extractor, input);
          if (audio.data.empty()) std::_Exit(2);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "extraction failed: %s\n", e.what());
          std::_Exit(3);
        }
        try {
          (void)process(sampler, input);
          std::_Exit(4);
        } catch (const MediaInputInvalidError& e) {
          if (std::string(e.what()).find(kBoundMessage) == std::string::npos) std::_Exit(5);
        }
        if (process(sampler, ordinary).data.empty()) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(DecodedFrameBound, SamplingRefusesTheFrameBeforeItsDecoder) {
  const auto sampler = MediaToolkit::build("FrameSamplingProcessor");
  const auto e = expect_throw<MediaInputInvalidError>([&] { (void)process(sampler, bomb()); });
  EXPECT_NE(std::string(e.what()).find(kBoundMessage), std::string::npos);
  EXPECT_EQ(e.debug_info["stage"], "decode");
  EXPECT_EQ(e.debug_info["modality"], "mixed");
  EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
}

// A clip decodes and re-encodes its window: the same frames are refused there, with nothing left behind.
TEST_P(DecodedFrameBound, ClippingRefusesTheFrameBeforeItsDecoder) {
  const auto clipper = MediaToolkit::build("VideoClipProcessor");
  const orva_core::Kwargs window{{"process_config", orva_core::Json{{"windows", {{0.0, 0.5}}}}}};
  const auto e = expect_throw<MediaInputInvalidError>(
      [&] { (void)run(clipper->process(bomb(), window)); });
  EXPECT_NE(std::string(e.what()).find(kBoundMessage), std::string::npos);
  EXPECT_EQ(e.debug_info["stage"], "decode");
  EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Containers, DecodedFrameBound, ::testing::Values("mkv", "mov"));

// A VP8 key frame declares its own size too: 16383x16383 in a WebM that declares 64x48.
class Vp8FrameBound : public orva_test::GstProcessorTest {};

TEST_F(Vp8FrameBound, KeyFramesAreBoundedLikeJpegFrames) {
  std::string bytes = media_fixtures::to_string(media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,framerate=5/1 ! vp8enc ! webmmux ! "
      "filesink location={out}",
      ".webm"));
  std::size_t patched = 0;
  for (auto at = bytes.find("\x9d\x01\x2a"); at != std::string::npos; at = bytes.find("\x9d\x01\x2a", at + 3)) {
    bytes[at + 3] = bytes[at + 5] = '\xFF';  // 14-bit width and height, little-endian, scale bits clear
    bytes[at + 4] = bytes[at + 6] = '\x3F';
    ++patched;
  }
  ASSERT_GT(patched, 0U);
  const auto sampler = MediaToolkit::build("FrameSamplingProcessor");
  const auto input = video_attachment(media_fixtures::to_bytes(bytes), "bomb.webm", "video/webm");
  const auto e = expect_throw<MediaInputInvalidError>([&] { (void)run(sampler->process(input)); });
  EXPECT_EQ(e.debug_info["stage"], "decode");
  EXPECT_EQ(GstProcessorTest::leftovers(), 0U);
}

}  // namespace
