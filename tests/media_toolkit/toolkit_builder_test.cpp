// Building toolkit components by class name and from declarative specs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/builder/media_toolkit_builder.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"
#include "support_clip.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_multimodal::MediaBackend;
using orva_test::expect_throw;
using namespace orva_multimodal::builder;
using namespace orva_multimodal::media_toolkit;
using segmenter::FixedDurationSegmenter;

class ToolkitBuilder : public ::testing::Test {
 protected:
  // This runs before each test against the same process-wide registry, so the registration has to
  // tolerate being repeated.
  void SetUp() override { orva_test::register_test_clip_backend(); }
  // Fails the test unless the specs are refused with a ComponentConfigError. The text is copied
  // out of the error while that temporary still exists.
  static std::string problems(const Json& specs) {
    return orva_test::expect_throw<orva_multimodal::exceptions::ComponentConfigError>(
               [&] { (void)build_media_toolkit_bulk(specs); })
        .what();
  }
  // The list is read from the registry instead of being spelled out, so the expected messages stay
  // right when more clip backends are registered. It is rendered with quotes and brackets, as the
  // messages show it.
  static std::string clip_backends() {
    Json list = Json::array();
    for (const auto& k : MediaToolkit::available_backends_for("VideoClipProcessor")) list.push_back(k);
    return orva_core::py_repr(list);
  }
};

TEST_F(ToolkitBuilder, BuildsByNameLogsAndAppliesOverridesToCompositesOnly) {
  // The capture has to exist before the first build, or the line that build logs would be missed.
  orva_core::testing::LogCapture logs;
  auto clip = build_media_toolkit("VideoClipProcessor", BackendKey("test_clip"));
  // The log line carries the family name that was asked for, while the component answers with the
  // name of the backend class the key selected.
  EXPECT_EQ(clip->class_name(), "TestClipProcessor");
  EXPECT_TRUE(logs.contains("Building media toolkit component class_name=VideoClipProcessor backend=test_clip"));

  auto seg = build_media_toolkit("FixedDurationSegmenter", MediaBackend::GSTREAMER,
                                 ProcessorBackends{{"VideoClipProcessor", BackendKey("test_clip")}},
                                 Kwargs{{"segment_durations", {1, 2}}});
  auto* composite = dynamic_cast<CompositeMediaMixin*>(seg.get());
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(composite->backend->text(), "gstreamer");
  // The override is stored beside the composite's own backend and does not replace it: the
  // segmenter keeps "gstreamer" while its clip processor is set to "test_clip".
  EXPECT_EQ(composite->processor_backends(), (ProcessorBackends{{"VideoClipProcessor", BackendKey("test_clip")}}));
  EXPECT_TRUE(logs.contains("class_name=FixedDurationSegmenter backend=gstreamer"));

  // Overrides for a component that is not a composite are dropped without a message.
  auto plain = build_media_toolkit("TestClipProcessor", std::nullopt, ProcessorBackends{{"Nothing", BackendKey("x")}});
  EXPECT_EQ(plain->class_name(), "TestClipProcessor");
  EXPECT_TRUE(logs.contains("class_name=TestClipProcessor backend=default"));

  // The line is written before the build, also when the build is refused.
  logs.clear();
  EXPECT_THROW((void)build_media_toolkit("Nope"), orva_multimodal::exceptions::ComponentConfigError);
  EXPECT_TRUE(logs.contains("class_name=Nope backend=default"));
  // For a composite the override's key is checked during the build, so a wrong one shows up here
  // and not at the first clip.
  EXPECT_STREQ(orva_test::expect_throw<orva_multimodal::exceptions::ComponentConfigError>([&] {
                 (void)build_media_toolkit("FixedDurationSegmenter", std::nullopt,
                                           ProcessorBackends{{"VideoClipProcessor", BackendKey("zzz")}},
                                           Kwargs{{"segment_durations", {1}}});
               }).what(),
               ("VideoClipProcessor does not support backend 'zzz'. Available backends: " + clip_backends()).c_str());
}

TEST_F(ToolkitBuilder, BulkBuildsInOrderAndLeavesTheSpecsAlone) {
  EXPECT_TRUE(build_media_toolkit_bulk(Json::array()).empty());
  // The backend that counts is the one inside "kwargs": the second spec's top-level "backend"
  // names nothing registered and has no effect. In the third spec an empty list stands for no
  // overrides, although a filled field has to be a dict.
  const Json specs = Json::parse(R"([
    {"name": "FixedDurationSegmenter", "kwargs": {"segment_durations": [2], "backend": "test_clip"},
     "processor_backends": {"VideoClipProcessor": "test_clip"}},
    {"name": "VideoClipProcessor", "backend": "ignored", "kwargs": {"backend": "test_clip"}},
    {"name": "FixedDurationSegmenter", "kwargs": {"segment_durations": [1]}, "processor_backends": []}
  ])");
  // The backend is given among the kwargs; this copy shows that separating it from them does not
  // alter the caller's specs.
  const Json before = specs;
  const auto built = build_media_toolkit_bulk(specs);
  // Fatal, because the checks below index three elements.
  ASSERT_EQ(built.size(), 3U);
  EXPECT_EQ(std::dynamic_pointer_cast<FixedDurationSegmenter>(built[0])->segment_durations(), std::vector<double>{2});
  EXPECT_EQ(dynamic_cast<CompositeMediaMixin&>(*built[0]).backend->text(), "test_clip");
  EXPECT_EQ(built[1]->class_name(), "TestClipProcessor");
  EXPECT_TRUE(dynamic_cast<CompositeMediaMixin&>(*built[2]).processor_backends().empty());
  EXPECT_EQ(specs, before);
}

TEST_F(ToolkitBuilder, ReportsEveryProblemOfEverySpecInOneError) {
  // What yields no line matters as much as what does. Spec 2 stops at its unknown class, so its
  // "Bogus" override goes unmentioned. Spec 3 is silent on "BaseSegmenter", and spec 4 on the
  // backend "whatever". Spec 5 passes altogether: null kwargs and a 0 for the overrides count as
  // not given.
  const Json specs = Json::parse(R"([
    {"kwargs": {}},
    {"name": "VideoClipProcessor", "kwargs": [1]},
    {"name": "NoSuchClass", "processor_backends": {"Bogus": "x"}},
    {"name": "VideoClipProcessor", "kwargs": {"backend": "ffmpeg"},
     "processor_backends": {"Bogus": "x", "VideoClipProcessor": null, "BaseSegmenter": "any"}},
    {"name": "FixedDurationSegmenter", "kwargs": {"backend": "whatever"}, "processor_backends": "text"},
    {"name": "FixedDurationSegmenter", "kwargs": null, "processor_backends": 0},
    7
  ])");
  const std::string message = problems(specs);
  // The available names come from the registry, whose content depends on what has been registered
  // in this process.
  Json names = Json::array();
  for (const auto& n : MediaToolkit::registry().names()) names.push_back(n);
  const std::string expected =
      "Invalid specs:\n"
      "  - spec[0]: missing 'name' field: {'kwargs': {}}\n"
      "  - spec[1] 'VideoClipProcessor': 'kwargs' must be a dict, got list\n"
      "  - spec[2]: unknown class name 'NoSuchClass'. Available: " +
      orva_core::py_repr(names) +
      "\n"
      "  - spec[3] 'VideoClipProcessor': backend 'ffmpeg' is not registered. Available: " +
      clip_backends() +
      "\n"
      "  - spec[3] 'VideoClipProcessor': processor_backends key 'Bogus' is an unknown class name\n"
      "  - spec[3] 'VideoClipProcessor': processor_backends['VideoClipProcessor']: backend 'None' is not "
      "registered. Available: " +
      clip_backends() +
      "\n"
      "  - spec[4] 'FixedDurationSegmenter': 'processor_backends' must be a dict, got str\n"
      "  - spec[6]: must be a dict, got int";
  EXPECT_EQ(message, expected);

  struct TypeCase {
    Json kwargs;
    std::string type;
  };
  // Empty-looking values are no substitute for a dict here: "", 0 and false are refused as kwargs,
  // whereas null passes. The message holds the kwargs line alone, with nothing about the name "X".
  for (const auto& c : std::vector<TypeCase>{{"", "str"}, {0, "int"}, {false, "bool"}, {1.5, "float"}}) {
    EXPECT_EQ(problems(Json::array({{{"name", "X"}, {"kwargs", c.kwargs}}})),
              "Invalid specs:\n  - spec[0] 'X': 'kwargs' must be a dict, got " + c.type);
  }
  EXPECT_EQ(problems(Json::object()), "Invalid specs:\n  - specs must be a list, got dict");
}

TEST_F(ToolkitBuilder, HostileSpecValuesStayOnTheirLineAndBounded) {
  // A class name with a line feed cannot forge a problem line; quotes are kept as written.
  const std::string message = problems(Json::array({{{"name", "Evil\n  - spec[9]: forged"}}, {{"name", "it's"}}}));
  // Two problems make two line feeds, one after the heading and one between the entries; a raw
  // line feed from the name would make a third.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
  EXPECT_NE(message.find("'Evil\\n  - spec[9]: forged'"), std::string::npos);
  EXPECT_NE(message.find("unknown class name 'it's'"), std::string::npos);

  // Deep nesting is refused before anything copies it; moderately nested values are written bounded.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The line gives only the index, without the class name, although the spec has a valid one: the
  // depth check comes before the spec is read.
  EXPECT_EQ(problems(Json::parse(R"([{"name": "VideoClipProcessor", "kwargs": {"x": )" + deep + "}}]")),
            "Invalid specs:\n  - spec[0]: nested deeper than 64 levels");
  // Forty levels, plus the few around them, stay under the limit of 64, so the spec gets as far as
  // the missing-name problem, and that message shortens the value to "[...]".
  const std::string nested = std::string(40, '[') + std::string(40, ']');
  const std::string nested_message = problems(Json::parse(R"([{"kwargs": {"x": )" + nested + "}}]"));
  EXPECT_NE(nested_message.find("[...]"), std::string::npos) << nested_message;
  // The name is 1048576 characters long and must be cut in the message. The allowance grows by 64
  // per registered class, because an unknown name is answered with the list of available ones.
  const std::string huge(1 << 20, 'a');
  EXPECT_LT(problems(Json::array({{{"name", huge}}})).size(), 2000U + MediaToolkit::registry().names().size() * 64);
}

// A spec list longer than one call builds is refused whole, before any spec is checked or built; the problems
// of a list within the bound are listed up to their own bound and the rest counted, so neither the components
// nor the message grow with a list that has no end.
TEST_F(ToolkitBuilder, SpecListsAndTheirProblemsAreBounded) {
  const Json one_spec = {{"name", "NoSuchClass"}};
  // The specs also name an unknown class, but the count is the only problem reported, so the
  // length is checked before any element.
  EXPECT_EQ(problems(Json(std::vector<Json>(MAX_TOOLKIT_SPECS + 1, one_spec))),
            "Invalid specs:\n  - specs holds 1001 specs; one call builds at most 1000");

  // Each spec gives two problems: the first MAX_LISTED_SPEC_PROBLEMS are listed, the rest counted.
  const Json two_problems = {{"name", "VideoClipProcessor"}, {"processor_backends", {{"Bogus", "x"}, {"Other", "y"}}}};
  // 1000 specs with two problems each give 2000. The first 1000 are listed, which ends with the
  // second problem of spec 499, and the other 1000 are counted.
  const std::string message = problems(Json(std::vector<Json>(MAX_TOOLKIT_SPECS, two_problems)));
  // The heading, 1000 listed problems and the closing count make 1002 lines, hence 1001 line
  // feeds.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'),
            static_cast<std::ptrdiff_t>(MAX_LISTED_SPEC_PROBLEMS + 1));
  EXPECT_TRUE(
      message.ends_with("  - spec[499] 'VideoClipProcessor': processor_backends key 'Other' is an unknown "
                        "class name\n  - and 1000 more problems"))
      << message.substr(message.size() - 300);
}

}  // namespace
