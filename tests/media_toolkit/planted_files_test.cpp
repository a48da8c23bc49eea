// A local user who knows the names a processor will use (fixed here) plants a link to a file of theirs
// and FIFOs at every one of them: the processors write through none and wait on none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orva_multimodal/media_toolkit.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor;
using orva_test::video_attachment;

// Both subclasses return this value and SetUp builds its names from it, so gst_in_0rvafixd.mp4,
// gst_out_0rvafixd.wav and the rest are in place before a processor asks for them.
constexpr const char* kUid = "0rvafixd";

using backends::ConfigArg;

class FixedExtractor : public audio_extraction_processor::GstAudioExtractionProcessor {
 public:
  explicit FixedExtractor(ConfigArg config) : GstAudioExtractionProcessor(std::move(config)) {}

 protected:
  [[nodiscard]] std::string _new_temp_uid() const override { return kUid; }
};

class FixedSampler : public frame_sampling_processor::GstFrameSamplingProcessor {
 public:
  FixedSampler(orva_core::Json target_fps, ConfigArg config)
      : GstFrameSamplingProcessor(std::move(target_fps), std::move(config)) {}

 protected:
  [[nodiscard]] std::string _new_temp_uid() const override { return kUid; }
};

class PlantedFiles : public orva_test::GstProcessorTest {
 protected:
  void SetUp() override {
    GstProcessorTest::SetUp();
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // processor can reach it through the link.
    std::ofstream(victim()) << "someone else's";
    fs::create_symlink(victim(), folder() / (std::string("gst_in_") + kUid + ".mp4"));
    // Opening a FIFO only for writing blocks until something opens it for reading, and nothing
    // here does, so a processor that did so would hang the test.
    for (const char* extension : {"wav", "mp3", "m4a", "ogg", "mp4", "avi", "mov", "mkv"}) {
      const auto fifo = folder() / (std::string("gst_out_") + kUid + "." + extension);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
  }
  // Holds the checks both tests share, which is why their bodies only ask for a non-empty result.
  // A FIFO replaced by a regular file of the same name fails here too, as is_fifo is then false.
  void TearDown() override {
    std::ifstream in(victim());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
    for (const auto& entry : fs::directory_iterator(folder())) {
      const auto name = entry.path().filename().string();
      if (name.rfind("gst_out_", 0) == 0) EXPECT_TRUE(fs::is_fifo(entry.path())) << name;
      // Removing a symlink removes the link and not its target, so the victim has to be named here
      // as well.
      if (name.rfind("gst_", 0) == 0 || name == "victim.txt") fs::remove(entry.path());
    }
    GstProcessorTest::TearDown();
  }
  [[nodiscard]] fs::path victim() const { return folder() / "victim.txt"; }
};

TEST_F(PlantedFiles, AudioExtractionWritesNeitherThroughALinkNorIntoAFifo) {
  const auto extractor = MediaToolkit::create<FixedExtractor>(ConfigArg{});
  const auto audio = run(extractor->process(video_attachment(orva_test::h264_aac_clip()))).as_attachment();
  EXPECT_FALSE(audio.data.empty());
}

TEST_F(PlantedFiles, FrameSamplingWritesNeitherThroughALinkNorIntoAFifo) {
  const auto sampler = MediaToolkit::create<FixedSampler>(orva_core::Json(nullptr), ConfigArg{});
  const auto video = run(sampler->process(video_attachment(orva_test::h264_aac_clip()))).as_attachment();
  EXPECT_FALSE(video.data.empty());
}

}  // namespace
