// tests/support/media/gst_processor_test.hpp: the fixture of the GStreamer processor tests. Each test gets
// a private temporary folder as TMPDIR, so the processors' leftovers ("orva_gst_*" folders, and any
// "gst_in_*", "gst_out_*") are counted
// at the end of every test without racing the test programs that run beside it.
//   class FrameSampling : public orva_test::GstProcessorTest {};
//   TEST_F(FrameSampling, X) { ... run(processor->process(video)) ...; }   // TearDown counts leftovers
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/kwargs.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "support/async_test.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

class GstProcessorTest : public AsyncTest {
 protected:
  // Registers the test elements and sets TMPDIR to a new private folder.
  void SetUp() override;
  // Lets the loop finish, expects no leftovers, then restores TMPDIR and removes the folder.
  void TearDown() override;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_->path(); }
  // The processors' temporary files and private folders in the temporary folder.
  [[nodiscard]] static std::size_t leftovers();

 private:
  std::optional<std::string> saved_tmpdir_;
  std::unique_ptr<TempDir> folder_;
};

// A video attachment over a copy of `bytes`, its extension taken from the file name.
orva_inference::Attachment video_attachment(const media_fixtures::Bytes& bytes,
                                            std::optional<std::string> filename = "clip.mp4",
                                            std::string mime = "video/mp4");

// Clips generated once per test program, 160x120 at 10 fps: H.264/AAC in MP4 (2 s), H.264 alone in MP4
// (1 s), VP8/Vorbis in WebM (1 s), and H.264 with raw 16-bit PCM in Matroska (1 s).
const media_fixtures::Bytes& h264_aac_clip();
const media_fixtures::Bytes& silent_clip();
const media_fixtures::Bytes& vp8_vorbis_clip();
const media_fixtures::Bytes& pcm_matroska_clip();
// 2.5 s of Matroska with two H.264 picture streams (160x120, then 80x60) and two AAC sound streams (mono at
// 32 kHz, then stereo at 48 kHz): an output's picture size and sound tell which streams it kept.
const media_fixtures::Bytes& two_of_each_clip();

// The options of a process call holding `record` as its "process_config".
orva_core::Kwargs with_process_config(std::shared_ptr<const orva_core::Object> record);

// What a test may swap in a video backend: the video table (to pin a test encoder), the output after a run
// (gone: a run that reports success but leaves nothing), a pause before a seek (for a backend that seeks).
struct BackendOverrides {
  std::optional<std::vector<orva_multimodal::media_toolkit::processor::backends::FormatRow>> video_rows;
  bool lose_output = false;
  std::chrono::milliseconds hold_before_seek{0};
};

// `Backend` (constructed from its older argument and `config`) with `BackendOverrides` applied: the table here,
// the output in the test's own `_run_pipeline_sync` through `after_run`.
template <class Backend>
class OverriddenBackend : public Backend {
 public:
  using ConfigArg = orva_multimodal::media_toolkit::processor::backends::ConfigArg;
  using FormatTable = orva_multimodal::media_toolkit::processor::backends::FormatTable;
  OverriddenBackend(orva_core::Json argument, ConfigArg config, BackendOverrides overrides)
      : Backend(std::move(argument), std::move(config)), overrides_(std::move(overrides)) {}

 protected:
  FormatTable _video_format_map() const override {
    return overrides_.video_rows ? FormatTable(*overrides_.video_rows) : Backend::_video_format_map();
  }
  std::string after_run(std::string written) const {
    if (overrides_.lose_output) std::filesystem::remove(written);
    return written;
  }
  [[nodiscard]] const BackendOverrides& overrides() const noexcept { return overrides_; }

 private:
  BackendOverrides overrides_;
};

}  // namespace orva_test
