#include "support/media/gst_processor_test.hpp"

#include <cstdlib>

#include "support/media/gst_test_elements.hpp"

namespace orva_test {

void GstProcessorTest::SetUp() {
  register_gst_test_elements();
  if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
  folder_ = std::make_unique<TempDir>();
  ::setenv("TMPDIR", folder_->path().c_str(), 1);
}

void GstProcessorTest::TearDown() {
  AsyncTest::TearDown();
  EXPECT_EQ(leftovers(), 0U);
  saved_tmpdir_ ? (void)::setenv("TMPDIR", saved_tmpdir_->c_str(), 1) : (void)::unsetenv("TMPDIR");
  folder_.reset();
}

std::size_t GstProcessorTest::leftovers() {
  return count_temp_entries("gst_in_") + count_temp_entries("gst_out_");
}

}  // namespace orva_test
