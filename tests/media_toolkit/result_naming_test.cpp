// The result names built from a source's file name: one name a file system saves as it is (its last component
// only, valid UTF-8, at most 255 bytes, no control, reordering or drive characters), and no name twice in one
// call; checked on the helpers and on what each GStreamer processor and the segmenter give back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orva_core/text.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"
#include "orva_multimodal/utils/_result_names.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::utils::make_names_unique;
using orva_multimodal::utils::result_name;
using orva_multimodal::utils::safe_base_name;
using orva_multimodal::utils::source_stem;
using namespace orva_multimodal::media_toolkit;

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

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
      // Ill-formed UTF-8 is replaced, C1 controls and the characters that reorder text are dropped.
      {"t\xC3\x28lk\xFF.mp4", "t\xEF\xBF\xBD(lk\xEF\xBF\xBD.mp4", "t\xEF\xBF\xBD(lk\xEF\xBF\xBD"},
      {"ta\xC2\x85lk\xC2\x9F.mp4", "talk.mp4", "talk"},
      {"evil\xE2\x80\xAE"
       "4pm.exe",
       "evil4pm.exe", "evil4pm"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xE2\x80\x8E"
       "\xE2\x80\x8F\xD8\x9Cx.mp4",
       "x.mp4", "x"},
      {"caf\xC3\xA9 \xE4\xB8\xAD.mp4", "caf\xC3\xA9 \xE4\xB8\xAD.mp4", "caf\xC3\xA9 \xE4\xB8\xAD"},
      // A drive prefix is no part of a name, with or without a folder after it.
      {"C:evil.mp4", "evil.mp4", "evil"},
      {"c:..\\d:.evil.mp4", "evil.mp4", "evil"},
      {"C:", "", "video"},
      {"a:b:c.mp4", "c.mp4", "c"},
      {"talk:2.mp4", "talk:2.mp4", "talk:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.value_or("<none>"));
    if (c.filename) EXPECT_EQ(safe_base_name(*c.filename), c.base);
    EXPECT_EQ(source_stem(c.filename), c.stem);
  }
}

// A name is at most 255 bytes: the stem is cut at whole code points, then the head; the extension stays.
TEST(ResultNames, BoundedByShorteningTheStem) {
  struct Case {
    const char* name;
    std::string head;
    std::string stem;
    std::string tail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "audio_", "talk", ".mp3", "audio_talk.mp3"},
      {"ASCII stem", "audio_", std::string(300, 'a'), ".mp3", "audio_" + std::string(245, 'a') + ".mp3"},
      {"two-byte stem, cut between characters", "audio_", repeat("\xC3\xA9", 150), ".mp3",
       "audio_" + repeat("\xC3\xA9", 122) + ".mp3"},
      {"four-byte stem", "", repeat("\xF0\x9F\x8E\xAC", 80), ".mp4", repeat("\xF0\x9F\x8E\xAC", 62) + ".mp4"},
      {"head too long as well", std::string(260, 'h'), "talk", ".mp4", std::string(251, 'h') + ".mp4"},
      {"exactly the bound", "", std::string(251, 'a'), ".mp4", std::string(251, 'a') + ".mp4"},
      // A tail that fills the bound alone is cut instead: the name keeps its start, never only the dot.
      {"a tail alone past the bound", "", "talk", "." + std::string(300, 'x'), "talk." + std::string(250, 'x')},
      {"a tail of exactly the bound", "audio_", "talk", "." + std::string(254, 'x'),
       "audio_talk." + std::string(244, 'x')},
      {"a tail one byte short of it", "audio_", "talk", "." + std::string(253, 'x'), "a." + std::string(253, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = result_name(c.head, c.stem, c.tail);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), orva_multimodal::utils::MAX_RESULT_NAME_BYTES);
    EXPECT_TRUE(orva_core::utf8::is_valid(name));
  }
}

TEST(ResultNames, RepeatsTakeTheFirstFreeNumber) {
  const std::string long_name = std::string(251, 'a') + ".mp4";
  std::vector<std::string> names = {"clip_a.mp4", "clip_a.mp4", "clip_a_2.mp4", "clip_a.mp4", "b",
                                    "b",          long_name,    long_name,      "c.mp4",      ".mp4"};
  std::vector<std::string*> pointers;
  for (auto& n : names) pointers.push_back(&n);
  EXPECT_TRUE(make_names_unique(pointers));
  EXPECT_EQ(names, (std::vector<std::string>{"clip_a.mp4", "clip_a_3.mp4", "clip_a_2.mp4", "clip_a_4.mp4", "b", "b_2",
                                             long_name, std::string(249, 'a') + "_2.mp4", "c.mp4", ".mp4"}));
  EXPECT_FALSE(make_names_unique(pointers));
}

// Each processor and the segmenter, given a source whose name is ill-formed, holds controls, a reordering
// character and a drive prefix, and is longer than a file system takes, names its results savably; two equal
// windows give two names.
class ProcessorResultNames : public orva_test::GstProcessorTest {};

TEST_F(ProcessorResultNames, EveryResultNameIsSavableAndUniqueWithinItsCall) {
  const std::string source =
      "C:\xC3\x28\xC2\x85talk\xE2\x80\xAE"
      "4pm" +
      repeat("\xC3\xA9", 150) + ".mp4";
  const std::string stem = "\xEF\xBF\xBD(talk4pm";  // then the kept "é"s
  struct Case {
    const char* name;
    std::function<ToolkitPtr()> make;
    Kwargs options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"audio extraction",
       [] {
         return processor::audio_extraction_processor::GstAudioExtractionProcessor::create(
             Json{{"output_format", "mp3"}});
       },
       {},
       {"audio_" + stem + repeat("\xC3\xA9", 117) + ".mp3"}},
      {"frame sampling",
       [] { return processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(1)); },
       {},
       {"1fps_" + stem + repeat("\xC3\xA9", 117) + ".mp4"}},
      {"clipping, two equal windows",
       [] { return processor::video_clip_processor::GstVideoClipProcessor::create(); },
       Kwargs{{"process_config", Json{{"windows", Json::array({Json::array({0, 0.5}), Json::array({0, 0.5})})}}}},
       {"clip_0.000_0.500_" + stem + repeat("\xC3\xA9", 111) + ".mp4",
        "clip_0.000_0.500_" + stem + repeat("\xC3\xA9", 110) + "_2.mp4"}},
      {"segmenting",
       [] { return MediaToolkit::create<segmenter::FixedDurationSegmenter>(std::vector<double>{0.5}); },
       {},
       {stem + repeat("\xC3\xA9", 115) + "_segment_0.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaValue out =
        run(c.make()->process(orva_test::video_attachment(orva_test::h264_aac_clip(), source), c.options));
    std::vector<std::string> names;
    if (const auto* one = out.attachment()) names.push_back(one->filename.value_or(""));
    for (const auto& item : out.list() != nullptr ? *out.list() : std::vector<MediaValue>{}) {
      names.push_back(item.as_attachment().filename.value_or(""));
    }
    EXPECT_EQ(names, c.expected);
    for (const auto& name : names) {
      EXPECT_LE(name.size(), orva_multimodal::utils::MAX_RESULT_NAME_BYTES);
      EXPECT_TRUE(orva_core::utf8::is_valid(name));
      EXPECT_TRUE(Json(name).dump().size() > 0);  // dumps without a type_error
    }
  }
}

}  // namespace
