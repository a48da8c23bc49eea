// Sampling, clipping and extracting the sound of an input whose reads stop answering (a network mount that hangs):
// the call ends with a typed error at the stall limit, or at its time limit where the read blocks in a read of the
// container's headers, boxes or first blocks that the processors make themselves, and a pipeline that cannot stop
// meanwhile stops in the background once the read returns, its files removed. Each case runs in a child started
// with the preloaded library that blocks reads (blocked_read_shim.c), over this test's TMPDIR, where the
// processors write their copy of the input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/stream_origin.hpp"
#include "../../src/orva_multimodal/utils/detail/bounded_read.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/blocked_reads.hpp"
#include "support/child_check.hpp"
#include "support/expect_throw.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using namespace std::chrono_literals;
using orva_core::Json;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::exceptions;

// Twenty seconds of 320x240 H.264 that start 2 s after their AAC sound, in Matroska with its index at the end: the
// container's headers lie in the first 64 KiB and the index at the end, the first blocks (which give where each
// track starts) after them.
const media_fixtures::Bytes& late_video_matroska() {
  return orva_test::made_once("blocked_read.late_video_matroska", [] {
    return orva_test::ffmpeg_output({"-f",         "lavfi",
                                     "-i",         "sine=f=440:r=48000:d=20",
                                     "-itsoffset", "2",
                                     "-f",         "lavfi",
                                     "-i",         "testsrc2=s=320x240:r=25:d=18",
                                     "-map",       "0:a",
                                     "-map",       "1:v",
                                     "-c:v",       "libx264",
                                     "-pix_fmt",   "yuv420p",
                                     "-c:a",       "aac"},
                                    "mkv");
  });
}

using orva_test::Blocked;

class BlockedRead : public orva_test::GstProcessorTest {
 protected:
  // Runs `body` in a child whose reads of files under this test's folder that `blocked` names block; once they
  // answer again, what was left to stop in the background stops, and nothing of the call remains.
  template <class Body>
  void in_child_with_blocked_reads(const Blocked& blocked, const Body& body) {
    orva_test::in_child_with_blocked_reads(folder(), blocked, body, [] {
      for (int i = 0; i < 6000 && orva_core::background_stops() > 0; ++i) std::this_thread::sleep_for(10ms);
      orva_test::check_in_child(orva_core::background_stops() == 0, 10, "a pipeline never stopped");
      orva_test::check_in_child(leftovers() == 0, 11, "the call's temporary files were left behind");
    });
  }
};

// The media after the headers stops answering while the pipeline starts reading it: a stall, reported as such.
TEST_F(BlockedRead, ABlockedReadInThePipelineEndsTheCallAtTheStallLimit) {
  const auto& video = orva_test::front_indexed_mp4();
  // 16 KiB into the media, which follows the headers.
  constexpr std::string_view kMediaBox = "mdat";
  const auto media = std::search(video.begin(), video.end(), kMediaBox.begin(), kMediaBox.end());
  ASSERT_NE(media, video.end());
  const auto blocked_from = static_cast<std::size_t>(media - video.begin()) + kMediaBox.size() + (16U << 10U);
  ASSERT_LT(blocked_from, video.size() / 2);
  struct Case {
    const char* name;
    bool clip;
  };
  for (const Case& c : {Case{"sampling", false}, Case{"clipping", true}}) {
    SCOPED_TRACE(c.name);
    in_child_with_blocked_reads({.from = blocked_from}, [&] {
      const orva_core::testing::ScopedStallLimit limit(GST_SECOND);
      const std::shared_ptr<MediaToolkit> processor =
          c.clip ? std::shared_ptr<MediaToolkit>(
                       processor::GstVideoClipProcessor::create(Json::array({Json::array({1.0, 3.0})})))
                 : processor::GstFrameSamplingProcessor::create();
      const auto e = orva_test::expect_throw<MediaOperationFailedError>(
          [&] { (void)run(processor->process(orva_test::video_attachment(video))); });
      const std::string described = orva_core::dump_json(e.debug_info);
      orva_test::check_in_child(described.find("made no progress") != std::string::npos, 3, described);
    });
  }
}

// The container's header read blocks (libmediainfo reads the file itself): the call ends at its time limit (the
// stall limit when that is longer).
TEST_F(BlockedRead, ABlockedHeaderReadEndsTheCallAtItsTimeLimit) {
  const auto& video = orva_test::front_indexed_mp4();
  struct Case {
    const char* name;
    bool clip;
  };
  for (const Case& c : {Case{"sampling", false}, Case{"clipping", true}}) {
    SCOPED_TRACE(c.name);
    in_child_with_blocked_reads({}, [&] {
      const orva_core::testing::ScopedStallLimit limit(GST_SECOND);  // shorter than the time limit
      const Json config{{"timeout", 2}};
      const std::shared_ptr<MediaToolkit> processor =
          c.clip ? std::shared_ptr<MediaToolkit>(
                       processor::GstVideoClipProcessor::create(Json::array({Json::array({1.0, 3.0})}), config))
                 : processor::GstFrameSamplingProcessor::create(nullptr, config);
      const auto e = orva_test::expect_throw<MediaOperationTimeoutError>(
          [&] { (void)run(processor->process(orva_test::video_attachment(video))); });
      orva_test::check_in_child(std::string(e.what()).find("headers") != std::string::npos, 3, e.what());
    });
  }
}

// The reads the processors make of the input themselves while they build the pipeline block, after the container's
// headers were read: where the pictures start (an MP4's edit lists, a Matroska file's first blocks), how they are
// shown, whether the input is a transport stream. The call ends at its time limit all the same.
TEST_F(BlockedRead, ABlockedReadOfTheInputsBoxesOrFirstBlocksEndsTheCallAtItsTimeLimit) {
  const auto& mp4 = orva_test::front_indexed_mp4();
  const auto& matroska = late_video_matroska();
  ASSERT_GT(matroska.size(), 256U << 10U);
  enum class Job { sampling, clipping, extracting };
  struct Case {
    const char* name;
    Job job;
    const media_fixtures::Bytes& input;
    const char* file;
    const char* mime;
    Blocked blocked;
    const char* message;
  };
  constexpr const char* kVideo =
      "The media operation failed due to timeout: the video's headers could not be read within 2 seconds. Check that "
      "the media file can be read, then retry.";
  const Case cases[] = {
      // The boxes of an MP4 are read with pread(), the container parser and GStreamer's file source use read().
      {"sampling an MP4", Job::sampling, mp4, "input.mp4", "video/mp4", {.calls = "pread"}, kVideo},
      {"clipping an MP4", Job::clipping, mp4, "input.mp4", "video/mp4", {.calls = "pread"}, kVideo},
      {"extracting an MP4's sound",
       Job::extracting,
       mp4,
       "input.mp4",
       "video/mp4",
       {.calls = "pread"},
       "The media operation failed due to timeout: the media's headers could not be read within 2 seconds. Check "
       "that the media file can be read, then retry."},
      // The container's headers read from the first 64 KiB and the index at the end; the first blocks, after them,
      // do not answer.
      {"sampling a Matroska file",
       Job::sampling,
       matroska,
       "input.mkv",
       "video/x-matroska",
       {.from = 64U << 10U, .to = matroska.size() / 2},
       kVideo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_child_with_blocked_reads(c.blocked, [&] {
      const orva_core::testing::ScopedStallLimit limit(GST_SECOND);  // shorter than the time limit
      const Json config{{"timeout", 2}};
      std::shared_ptr<MediaToolkit> processor;
      switch (c.job) {
        case Job::sampling:
          processor = processor::GstFrameSamplingProcessor::create(nullptr, config);
          break;
        case Job::clipping:
          processor = processor::GstVideoClipProcessor::create(Json::array({Json::array({1.0, 3.0})}), config);
          break;
        case Job::extracting:
          processor = processor::GstAudioExtractionProcessor::create(Json{{"output_format", "m4a"}, {"timeout", 2}});
          break;
      }
      const auto e = orva_test::expect_throw<MediaOperationTimeoutError>(
          [&] { (void)run(processor->process(orva_test::video_attachment(c.input, c.file, c.mime))); });
      orva_test::check_in_child(std::string(e.what()) == c.message, 3, e.what());
    });
  }
}

// What this process has read with read() and pread() so far, as the kernel counts it, and how many threads it runs.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}
std::size_t threads_now() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The clock walk of a transport stream reads the whole file, a window at a time, inside its caller's bounded header
// read. A read that stops answering past the walk's second window ends the caller's read at its limit; once the read
// answers again, the walk reads no further window (it once read on to the file's end on its own thread).
TEST_F(BlockedRead, TheClockWalkOfATransportStreamStopsOnceItsCallerGivesUp) {
  // 64 recordings joined with `cat`: over 40 MiB.
  const auto& recording = orva_test::jumping_transport_stream("joined");
  const std::filesystem::path path = folder() / "long.ts";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 64; ++i) out.write(reinterpret_cast<const char*>(recording.data()), recording.size());
  }
  const std::uint64_t size = std::filesystem::file_size(path);
  ASSERT_GT(size, 40U << 20U);
  std::uint64_t read_before_release = 0;
  std::size_t threads_before = 0;
  orva_test::in_child_with_blocked_reads(
      folder(), {.calls = "pread", .from = 2U << 20U},
      [&] {
        threads_before = threads_now();
        const auto started = std::chrono::steady_clock::now();
        const auto e = orva_test::expect_throw<orva_core::TimeoutError>([&] {
          (void)orva_multimodal::utils::detail::read_within(
              1s, [file = path.string()] { return processor::backends::packet_clock(file); });
        });
        const auto took = std::chrono::steady_clock::now() - started;
        orva_test::check_in_child(took < 2s, 3,
                                  "the read ended after " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                      " ms");
        orva_test::check_in_child(::access(orva_test::held_marker(folder()).c_str(), F_OK) == 0, 4,
                                  "no read was held");
        read_before_release = bytes_read_so_far();
      },
      [&] {
        // The walk's thread ends once its held read returns.
        while (threads_now() > threads_before) std::this_thread::sleep_for(10ms);
        const std::uint64_t read_after = bytes_read_so_far() - read_before_release;
        orva_test::check_in_child(read_after <= (1U << 20U) + (64U << 10U), 5,
                                  "the walk read " + std::to_string(read_after) + " bytes after its caller gave up");
      });
}

}  // namespace
