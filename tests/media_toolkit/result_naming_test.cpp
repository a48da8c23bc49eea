// The result names built from a source's file name: its last component only, without control characters or
// leading dots, so that a host saving results by their names stays in its folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orva_multimodal/media_toolkit/processor/backends/_result_naming.hpp"

namespace {

using orva_multimodal::media_toolkit::processor::backends::safe_base_name;
using orva_multimodal::media_toolkit::processor::backends::source_stem;

TEST(ResultNames, OnlyTheLastComponentOfASourceNameIsKept) {
  struct Case {
    std::optional<std::string> filename;
    std::string base;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"talk.mp4", "talk.mp4", "talk"},
      {"clip.final.mov", "clip.final.mov", "clip.final"},
      {"clip", "clip", "clip"},
      {std::nullopt, "", "video"},
      {"", "", "video"},
      {"../up/evil.mp4", "evil.mp4", "evil"},
      {"/abs/dir/evil.mp4", "evil.mp4", "evil"},
      {"..\\up\\evil.mp4", "evil.mp4", "evil"},
      {"up/..", "", "video"},
      {"dir/", "", "video"},
      {".hidden", "hidden", "hidden"},
      {"...mp4", "mp4", "mp4"},
      {"ev\nil\t\x01\x7f.mp4", "evil.mp4", "evil"},
      {"a/\n../b.mp4", "b.mp4", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.value_or("<none>"));
    if (c.filename) EXPECT_EQ(safe_base_name(*c.filename), c.base);
    EXPECT_EQ(source_stem(c.filename), c.stem);
  }
}

}  // namespace
