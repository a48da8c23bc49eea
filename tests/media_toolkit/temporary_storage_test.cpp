// Every processor says what became of its temporary storage when it fails: which folder or file, the
// operating system's cause, and what to check. The temporary folder is made unusable the ways that stop
// root too: a TMPDIR that does not exist, one that is a regular file, and a file-size limit that the input
// file passes once it has been made (the write fails half-way, as on a full file system).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orva_core/kwargs.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using orva_core::Json;
using orva_multimodal::exceptions::MediaOperationFailedError;
using orva_multimodal::media_toolkit::MediaToolkit;
namespace processor = orva_multimodal::media_toolkit::processor;

// Holds the process's file-size limit at `bytes` with its signal ignored, so that a write past it fails
// with EFBIG instead of ending the program.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

class TemporaryStorage : public orva_test::GstProcessorTest {};

TEST_F(TemporaryStorage, EveryProcessorNamesTheFileThatFailedAndWhy) {
  const std::string next_step =
      ". Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.";
  struct Processor {
    const char* task;
    std::function<std::shared_ptr<MediaToolkit>()> make;
  };
  const Processor processors[] = {
      {"video clipping",
       [] {
         return processor::video_clip_processor::GstVideoClipProcessor::create(Json::array({Json::array({0, 1})}));
       }},
      {"frame sampling",
       [] { return processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(1)); }},
      {"audio extraction", [] { return processor::audio_extraction_processor::GstAudioExtractionProcessor::create(); }},
  };
  const std::string regular_file = (folder() / "tmp-is-a-file").string();
  std::ofstream(regular_file) << "not a folder";
  struct Storage {
    const char* name;
    std::string tmpdir;
    bool capped;         // the input file is made, and its write passes the file-size limit
    std::string reason;  // the whole reason, or its start when `ending` is given
    std::string ending;  // after the random part of the file's name
  };
  const Storage storages[] = {
      {"TMPDIR does not exist", (folder() / "missing").string(), false,
       "the temporary folder (TMPDIR, else /tmp) is unusable: No such file or directory", ""},
      {"TMPDIR is a regular file", regular_file, false,
       "the temporary folder (TMPDIR, else /tmp) is unusable: Not a directory", ""},
      {"the input file cannot be written whole", folder().string(), true, "the temporary file 'gst_in_",
       ".mp4' cannot be written: File too large"},
  };
  const auto input = orva_test::video_attachment(orva_test::h264_aac_clip());  // 2 s, well past 4 KiB
  for (const auto& p : processors) {
    for (const auto& s : storages) {
      SCOPED_TRACE(std::string(p.task) + ", " + s.name);
      const auto made = p.make();
      ::setenv("TMPDIR", s.tmpdir.c_str(), 1);
      std::optional<MediaOperationFailedError> failure;
      {
        std::optional<FileSizeCap> cap;
        if (s.capped) cap.emplace(4096);
        failure.emplace(orva_test::expect_throw<MediaOperationFailedError>([&] { (void)run(made->process(input)); }));
      }
      ::setenv("TMPDIR", folder().c_str(), 1);
      const std::string message = failure->message();
      const std::string head = "The " + std::string(p.task) + " operation failed: " + s.reason;
      if (s.ending.empty()) {
        EXPECT_EQ(message, head + next_step);
      } else {
        EXPECT_EQ(message.rfind(head, 0), 0U) << message;
        const std::string tail = s.ending + next_step;
        ASSERT_GE(message.size(), head.size() + 8 + tail.size()) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
      }
      EXPECT_TRUE(failure->cause());
      EXPECT_EQ(leftovers(), 0U);
    }
  }
}

}  // namespace
