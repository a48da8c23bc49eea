// tests/support/media/gst_processor_test.hpp: the fixture of the GStreamer processor tests. Each test gets
// a private temporary folder as TMPDIR, so the processors' leftovers ("gst_in_*", "gst_out_*") are counted
// at the end of every test without racing the test programs that run beside it.
//   class FrameSampling : public orva_test::GstProcessorTest {};
//   TEST_F(FrameSampling, X) { ... run(processor->process(video)) ...; }   // TearDown counts leftovers
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

class GstProcessorTest : public AsyncTest {
 protected:
  // Registers the test elements and sets TMPDIR to a new private folder.
  void SetUp() override;
  // Lets the loop finish, expects no leftovers, then restores TMPDIR and removes the folder.
  void TearDown() override;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_->path(); }
  // The processors' temporary files in the temporary folder.
  [[nodiscard]] static std::size_t leftovers();

 private:
  std::optional<std::string> saved_tmpdir_;
  std::unique_ptr<TempDir> folder_;
};

}  // namespace orva_test
