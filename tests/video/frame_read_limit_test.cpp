// Extracting a frame from a video whose reads stop answering (a network mount that hangs), wherever they stop: in
// the container's headers, its boxes, the demuxer's open or the pictures before the time. The call ends at its read
// limit with the time-out, or with the cancellation when the job that runs it is cancelled or its time limit passes,
// and never waits for the read. Each case runs in a child started with the preloaded library that blocks reads
// (blocked_read_shim.c), over the folder that holds the video.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/scoped_time_limit.hpp"
#include "orva_multimodal/utils/_video_frame_reader.hpp"
#include "orva_multimodal/utils/video_utils.hpp"
#include "support/blocked_reads.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orva_multimodal::utils::extract_video_frame_at_timestamp;

// Two minutes of 160x120 H.264 at 25 fps (a key picture every 10 s) with AAC in MP4, its index at the front, as a
// phone or a web upload keeps it: an index of 76 KiB, then the media.
const media_fixtures::Bytes& long_front_indexed_mp4() {
  return orva_test::made_once("frame read limit: two minutes front-indexed mp4", [] {
    return orva_test::ffmpeg_output({"-f",        "lavfi",     "-i",      "testsrc2=s=160x120:r=25:d=120",
                                     "-f",        "lavfi",     "-i",      "sine=f=440:r=48000:d=120",
                                     "-c:v",      "libx264",   "-preset", "ultrafast",
                                     "-crf",      "40",        "-g",      "250",
                                     "-pix_fmt",  "yuv420p",   "-c:a",    "aac",
                                     "-movflags", "+faststart"},
                                    "mp4");
  });
}

// FFmpeg's demuxer reads 32 KiB at a time from where it reads: reads that start within the 64 KiB block that holds
// `byte`, past its first byte.
orva_test::Blocked demuxer_reads_in_block_of(std::size_t byte) {
  constexpr std::size_t kBlock = 64U << 10U;
  const std::size_t block = byte / kBlock;
  return {.from = block * kBlock + 1, .to = (block + 1) * kBlock};
}

// How the call ends: the exception's class and message, "" when it returned.
struct Outcome {
  std::string type;
  std::string message;
};

template <class Call>
Outcome outcome_of(const Call& call) {
  try {
    call();
  } catch (...) {
    const std::exception_ptr caught = std::current_exception();
    if (orva_core::is_cancellation(caught)) return {"cancellation", ""};
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& e) {
      return {orva_core::type_name(caught), e.what()};
    }
  }
  return {};
}

TEST(FrameReadLimit, ABlockedReadEndsTheCallAtTheReadLimitWithTheTimeOut) {
  const orva_test::TempDir dir;
  const auto& video = long_front_indexed_mp4();
  const std::filesystem::path path = dir.write("clip.mp4", media_fixtures::to_string(video));
  constexpr std::string_view kMediaBox = "mdat";
  const auto media = static_cast<std::size_t>(
      std::search(video.begin(), video.end(), kMediaBox.begin(), kMediaBox.end()) - video.begin());
  ASSERT_GT(media, 64U << 10U);
  struct Case {
    const char* name;
    orva_test::Blocked blocked;
  };
  const Case cases[] = {
      // The look at whether the file is there, before any of its bytes.
      {"the file's status", {.calls = "stat"}},
      // The demuxer's open reads with read(), from the first byte.
      {"the container's headers", {}},
      // The box reader that reads how the pictures are turned reads with pread().
      {"the boxes", {.calls = "pread"}},
      // The demuxer reads the index as it opens the file.
      {"the demuxer's open", demuxer_reads_in_block_of(media / 2)},
      // The pictures from the key picture at 90 s up to the time, read after the open.
      {"the pictures before the time", demuxer_reads_in_block_of(media + (video.size() - media) * 95 / 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::in_child_with_blocked_reads(
        dir.path(), c.blocked,
        [&] {
          orva_multimodal::utils::detail::set_frame_read_limit(2s);
          const Outcome ended = outcome_of([&] { (void)extract_video_frame_at_timestamp(path.string(), 99.0); });
          orva_test::check_in_child(ended.type == "TimeoutError", 3, ended.type + ": " + ended.message);
          orva_test::check_in_child(ended.message ==
                                        "Error extracting frame from video clip.mp4 at timestamp 99.0s: "
                                        "the video was not read within 2 seconds",
                                    4, ended.message);
        },
        [] {});
  }
}

// The read limit stays at its 300 s: the caller's own limit or cancel ends the call, within a second of it, while a
// read is held (a cancel before the call starts is the other case: ACancelledJobEndsWithTheCancellation).
TEST(FrameReadLimit, ABlockedReadEndsWithTheCancellationOfTheJobOrItsTimeLimit) {
  const orva_test::TempDir dir;
  const std::filesystem::path path = dir.write("clip.mp4", media_fixtures::to_string(long_front_indexed_mp4()));
  struct Case {
    const char* name;
    orva_test::Blocked blocked;
    bool cancelled;  // else the job's time limit passes
  };
  const Case cases[] = {
      {"a cancel while the file's status is read", {.calls = "stat"}, true},
      {"a cancel while the headers are read", {}, true},
      {"a cancel while the boxes are read", {.calls = "pread"}, true},
      {"the job's time limit while the headers are read", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::in_child_with_blocked_reads(
        dir.path(), c.blocked,
        [&] {
          std::stop_source job;
          const orva_core::ScopedStopToken running(job.get_token());
          const orva_core::ScopedTimeLimit limit(c.cancelled ? 300s : 1s);
          std::atomic<std::chrono::steady_clock::time_point> stopped_at{std::chrono::steady_clock::now() + 1s};
          std::jthread cancel;
          if (c.cancelled) {
            cancel = std::jthread([&] {
              // Once a read is held, the job is cancelled.
              const std::string held = orva_test::held_marker(dir.path()).string();
              while (::access(held.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
              stopped_at = std::chrono::steady_clock::now();
              job.request_stop();
            });
          }
          const Outcome ended = outcome_of([&] { (void)extract_video_frame_at_timestamp(path.string(), 99.0); });
          const auto late = std::chrono::steady_clock::now() - stopped_at.load();
          orva_test::check_in_child(ended.type == "cancellation", 3, ended.type + ": " + ended.message);
          orva_test::check_in_child(::access(orva_test::held_marker(dir.path()).c_str(), F_OK) == 0, 4,
                                    "no read was held");
          orva_test::check_in_child(
              late < 1s, 5,
              "the call ended " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) +
                  " ms after the stop");
        },
        [] {});
  }
}

}  // namespace
