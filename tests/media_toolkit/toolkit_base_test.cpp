// The toolkit base: class-name registry, processor families, MIME checks, single, list and batch processing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"

namespace {

// The package surfaces: media_toolkit offers MediaToolkit with the three families and the segmenter; the
// processor package the engine's per-call record base (not the older separate declaration) and MediaToolkit.
namespace mt = orva_multimodal::media_toolkit;
// These checks compare types, not behaviour: an alias that came to name a separate class of the
// same shape would stop the build here, before a test runs.
static_assert(
    std::is_same_v<mt::AudioExtractionProcessor, mt::processor::audio_extraction_processor::AudioExtractionProcessor>);
static_assert(
    std::is_same_v<mt::FrameSamplingProcessor, mt::processor::frame_sampling_processor::FrameSamplingProcessor>);
static_assert(std::is_same_v<mt::VideoClipProcessor, mt::processor::video_clip_processor::VideoClipProcessor>);
static_assert(std::is_same_v<mt::FixedDurationSegmenter, mt::segmenter::FixedDurationSegmenter>);
static_assert(std::is_same_v<mt::processor::MediaToolkit, mt::MediaToolkit>);
static_assert(std::is_same_v<mt::processor::ProcessorProcessConfig, mt::processor::backends::ProcessorProcessConfig>);

using orva_test::expect_throw;

using orva_core::Kwargs;
using orva_multimodal::MediaBackend;
using orva_multimodal::exceptions::ComponentConfigError;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaInputUnsupportedError;
using namespace orva_multimodal::media_toolkit;
using orva_multimodal::media_toolkit::processor::BackendSelectableProcessor;

// A component that records what it processed; its name and accepted patterns are chosen per test.
class Recorder : public MediaToolkit {
 public:
  // The options are stored as received, so a test can read back exactly what the registry handed
  // to the construct hook.
  Recorder(std::string name, std::vector<std::string> patterns, Kwargs options)
      : name_(std::move(name)), patterns_(std::move(patterns)), options_(std::move(options)) {}
  // The view points into name_, so it is valid only while this object lives; a caller that
  // outlives the recorder must copy the text, as built_name does.
  [[nodiscard]] std::string_view class_name() const noexcept override { return name_; }
  [[nodiscard]] const std::vector<std::string>& supported_mimetypes() const override { return patterns_; }
  [[nodiscard]] const Kwargs& options() const { return options_; }

  // A name is added only after the failure check in _process, so an attachment that fails is
  // missing here although process_calls has counted it.
  std::vector<std::string> seen;       // names of the attachments processed, in order
  std::optional<std::string> fail_on;  // an attachment name whose processing fails
  // Counts entries into _process, not attachments: a whole list handed to process() adds one, and
  // a failing item adds one too. Zero therefore proves that the input was refused before any
  // processing.
  int process_calls = 0;

 protected:
  // The body is a coroutine, so the exception for fail_on reaches a test through run() on the
  // task. Input that holds no attachment, such as a list, is counted and returned but leaves no
  // name in seen.
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs /*options*/) override {
    ++process_calls;
    if (const auto* a = input.attachment()) {
      const std::string name = a->filename.value_or("");
      if (fail_on && name == *fail_on) throw std::runtime_error("processing failed");
      seen.push_back(name);
    }
    co_return input;
  }

 private:
  std::string name_;
  std::vector<std::string> patterns_;
  Kwargs options_;
};

// The construct hook captures its own copy of the name, which is why the name is copied into the
// descriptor and not moved. Each Recorder built this way answers class_name() with its registered
// name, so a test can tell from the object which entry the registry chose. The hook receives
// options only, no backend key.
ToolkitClass concrete(std::string name, std::vector<std::string> bases = {"MediaToolkit"},
                      std::string module = "tests.toolkit") {
  ToolkitClass cls{.name = name, .module = std::move(module), .bases = std::move(bases)};
  cls.construct = [name](const Kwargs& options) -> ToolkitPtr {
    return MediaToolkit::create<Recorder>(name, std::vector<std::string>{"*/*"}, options);
  };
  return cls;
}

// No construct hook is set: an abstract entry serves as a base to be named by others, not as
// something to build.
ToolkitClass abstract_class(std::string name, std::vector<std::string> bases) {
  return ToolkitClass{
      .name = std::move(name), .module = "tests.toolkit", .is_abstract = true, .bases = std::move(bases)};
}

// Both optionals carry a meaning when empty: no key means the class declares none, and an empty
// is_default means it says nothing on the matter, which the tests keep apart from an explicit
// false.
ToolkitClass backend(std::string name, std::string base, std::optional<BackendKey> key,
                     std::optional<bool> is_default) {
  auto cls = concrete(std::move(name), {std::move(base)});
  cls.backend = std::move(key);
  cls.is_default = is_default;
  return cls;
}

// A registry holding only the family root, as the library declares it.
struct FamilyRegistry {
  ToolkitRegistry registry;
  // Bases are given by name, so the root is entered first and ClipFamily then refers to a class
  // the registry already holds.
  FamilyRegistry() {
    registry.declare(BackendSelectableProcessor::descriptor());
    registry.declare(abstract_class("ClipFamily", {"BackendSelectableProcessor"}));
  }
  // The built component is a temporary that is gone after this statement, and class_name() returns
  // a view into it; the copy into a string keeps the name valid for the caller.
  [[nodiscard]] std::string built_name(const std::optional<BackendKey>& key = std::nullopt) const {
    return std::string(registry.build("ClipFamily", key)->class_name());
  }
};

// An empty optional is passed on as an absent MIME type, which the check treats differently from
// an empty string.
Attachment attachment(std::optional<std::string> mime, std::string name = "a.bin") {
  Attachment a;
  a.mime_type = std::move(mime);
  a.filename = std::move(name);
  return a;
}

// ---- registry ----

TEST(ToolkitRegistry, BuildsByExactRegisteredNameAndPassesOptions) {
  // A local registry keeps the made-up classes out of the process-wide one that
  // MediaToolkit::registry() returns.
  ToolkitRegistry registry;
  registry.declare(concrete("Clipper"));
  auto built = registry.build("Clipper", MediaBackend::GSTREAMER, Kwargs{{"window", 3}});
  EXPECT_EQ(built->class_name(), "Clipper");
  // A class that keeps the base hook ignores the backend key.
  EXPECT_EQ(std::dynamic_pointer_cast<Recorder>(built)->options().json("window"), 3);

  // Lookup is exact: a change of case, a blank on either side and an empty name all miss, although
  // "Clipper" itself is registered.
  for (const std::string name : {"MediaToolkit", "clipper", " Clipper", "Clipper ", ""}) {
    const auto e = expect_throw<ComponentConfigError>([&] { (void)registry.build(name); });
    EXPECT_EQ(e.message(), "Media toolkit needs a valid class_name. Select a registered media toolkit class.") << name;
    EXPECT_EQ(e.debug_info["parameter"], "class_name");
  }
  // An unknown name is an error, while a known class that is no family base gives an empty list;
  // callers can rely on the difference.
  EXPECT_THROW((void)registry.available_backends_for("Missing"), ComponentConfigError);
  EXPECT_EQ(registry.available_backends_for("Clipper"), std::vector<std::string>{});
}

TEST(ToolkitRegistry, DuplicateNameIsRefusedAndTheFirstClassKept) {
  ToolkitRegistry registry;
  registry.declare(concrete("Clipper", {"MediaToolkit"}, "pkg.first"));
  registry.declare(concrete("Clipper", {"MediaToolkit"}, "pkg.first"));  // the same class again: no-op
  auto second = concrete("Clipper", {"MediaToolkit"}, "pkg.second");
  // The qualified name differs as well, yet the clash is still found, because it rests on the
  // plain class name.
  second.qualname = "Outer.Clipper";
  const auto e = expect_throw<orva_core::TypeError>([&] { registry.declare(second); });
  EXPECT_STREQ(e.what(),
               "Duplicate processor class name 'Clipper': already registered by 'pkg.first.Clipper'. Rename the new "
               "class or use a unique name.");
  // The refused declaration must not have overwritten the entry, so the module is still that of
  // the first class.
  EXPECT_EQ(registry.find("Clipper")->module, "pkg.first");
}

TEST(ToolkitRegistry, AbstractClassesAreEnteredButCannotBeBuilt) {
  const auto& registry = MediaToolkit::registry();
  // These names are known, so the refusal is a TypeError about the class and not the
  // ComponentConfigError that an unregistered name gets.
  for (const char* name : {"BackendSelectableProcessor", "BaseGstreamerProcessor"}) {
    ASSERT_TRUE(registry.contains(name)) << name;
    EXPECT_THROW((void)MediaToolkit::build(name), orva_core::TypeError) << name;
  }
  EXPECT_FALSE(registry.contains("MediaToolkit"));
}

// ---- processor families ----

TEST(ProcessorFamilies, DefaultAndNamedBackendsBuildTheBackendClass) {
  FamilyRegistry f;
  f.registry.declare(backend("GstClip", "ClipFamily", MediaBackend::GSTREAMER, true));
  EXPECT_EQ(f.registry.available_backends_for("ClipFamily"), std::vector<std::string>{"gstreamer"});
  // No key, the enum value and its text all have to resolve to the same class; the text form is
  // what the registry lists.
  EXPECT_EQ(f.built_name(), "GstClip");
  EXPECT_EQ(f.built_name(MediaBackend::GSTREAMER), "GstClip");
  EXPECT_EQ(f.built_name("gstreamer"), "GstClip");
  // Only a family base lists keys; a backend built by its own name ignores any key.
  EXPECT_TRUE(f.registry.available_backends_for("GstClip").empty());
  EXPECT_TRUE(f.registry.available_backends_for("BackendSelectableProcessor").empty());
  EXPECT_EQ(f.registry.build("GstClip", "no-such-backend")->class_name(), "GstClip");
  // Of the three levels only the middle one is a family base: the root above it has no backends of
  // its own, and the backend below it is what a family chooses from.
  EXPECT_TRUE(BackendSelectableProcessor::is_family_base(*f.registry.find("ClipFamily")));
  EXPECT_FALSE(BackendSelectableProcessor::is_family_base(*f.registry.find("GstClip")));
  EXPECT_FALSE(BackendSelectableProcessor::is_family_base(*f.registry.find("BackendSelectableProcessor")));

  // Keys are compared as exactly as class names: "GStreamer" fails on its capitals and "
  // gstreamer" on its blank, although "gstreamer" is registered.
  for (const std::string key : {"GStreamer", "ffmpeg", " gstreamer"}) {
    const auto e = expect_throw<ComponentConfigError>([&] { (void)f.built_name(key); });
    EXPECT_EQ(e.message(), "ClipFamily needs a valid backend. Select one of the registered backends: ['gstreamer'].");
    EXPECT_EQ(e.debug_info["operation"], "media_toolkit.build");
    EXPECT_EQ(e.debug_info["stage"], "configure");
  }
}

TEST(ProcessorFamilies, DefaultFollowsDeclarationThenRegistrationOrder) {
  {  // nobody declares a default: the first registered is the default
    FamilyRegistry f;
    f.registry.declare(backend("A", "ClipFamily", "a", std::nullopt));
    // B declares false and A declares nothing, so neither claims the default and it stays with A,
    // which came first.
    f.registry.declare(backend("B", "ClipFamily", "b", false));
    EXPECT_EQ(f.registry.available_backends_for("ClipFamily"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.built_name(), "A");
  }
  {  // a declared default replaces one that registration order only implied
    FamilyRegistry f;
    f.registry.declare(backend("A", "ClipFamily", "a", std::nullopt));
    f.registry.declare(backend("B", "ClipFamily", "b", true));
    // After A alone the default was "a", by order only; B's explicit true moves it to "b" although
    // B came later.
    EXPECT_EQ(f.built_name(), "B");
  }
  {  // two declared defaults: the second is refused, the first stays the default
    FamilyRegistry f;
    f.registry.declare(backend("A", "ClipFamily", "a", true));
    const auto e =
        expect_throw<std::invalid_argument>([&] { f.registry.declare(backend("B", "ClipFamily", "b", true)); });
    EXPECT_STREQ(e.what(),
                 "Duplicate IS_DEFAULT=True for family 'ClipFamily': 'B' conflicts with already-default backend 'a'. "
                 "Only one backend may declare IS_DEFAULT=True per family.");
    // The throw must leave the family usable: "a" is still the default and a build without a key
    // still works.
    EXPECT_EQ(f.built_name(), "A");
  }
  {  // a family without backends
    FamilyRegistry f;
    const auto e = expect_throw<ComponentConfigError>([&] { (void)f.built_name(); });
    EXPECT_EQ(e.message(), "ClipFamily needs a valid backend. Select one of the registered backends: [].");
  }
}

TEST(ProcessorFamilies, RegistrationRulesForKeysAndIntermediateClasses) {
  // One registry serves the whole test, so each step also runs against what the earlier ones left
  // behind.
  FamilyRegistry f;
  // Missing key: refused, though the class stays entered by name.
  auto e1 = expect_throw<orva_core::TypeError>(
      [&] { f.registry.declare(backend("NoKey", "ClipFamily", std::nullopt, true)); });
  EXPECT_STREQ(e1.what(), "NoKey must define class variable BACKEND to be auto-registered under family ClipFamily.");
  EXPECT_TRUE(f.registry.contains("NoKey"));

  // This succeeds although NoKey claimed the default before it: a refused class takes neither a
  // key nor the default of its family.
  f.registry.declare(backend("GstClip", "ClipFamily", MediaBackend::GSTREAMER, true));
  // A subclass of a backend inherits its key, so it collides.
  auto e2 = expect_throw<std::invalid_argument>([&] { f.registry.declare(concrete("FastClip", {"GstClip"})); });
  EXPECT_STREQ(e2.what(), "Duplicate backend 'gstreamer' for family 'ClipFamily'. Already registered by GstClip.");

  // An abstract intermediate registers nothing; a backend below it joins the family base's map.
  f.registry.declare(abstract_class("ClipMiddle", {"ClipFamily"}));
  f.registry.declare(backend("OtherClip", "ClipMiddle", "other", false));
  // FastClip is absent from the list, so its collision left nothing in the map, and "other" has
  // been filed under ClipFamily and not under ClipMiddle.
  EXPECT_EQ(f.registry.available_backends_for("ClipFamily"), (std::vector<std::string>{"gstreamer", "other"}));

  // A family base that declares a key gets its own empty map and is not a backend.
  auto keyed = abstract_class("KeyedFamily", {"BackendSelectableProcessor"});
  keyed.backend = BackendKey("gstreamer");
  f.registry.declare(keyed);
  EXPECT_TRUE(f.registry.available_backends_for("KeyedFamily").empty());

  // A backend deriving from an engine base first and its family second finds the family.
  f.registry.declare(abstract_class("EngineBase", {"MediaToolkit"}));
  // EngineBase leads straight to MediaToolkit without passing a family, so a search that followed
  // only the first base would miss KeyedFamily.
  auto both = concrete("EngineClip", {"EngineBase", "KeyedFamily"});
  both.backend = BackendKey("engine");
  f.registry.declare(both);
  EXPECT_EQ(f.registry.available_backends_for("KeyedFamily"), std::vector<std::string>{"engine"});
}

// ---- MIME checks ----

enum class Verdict { accepted, invalid, unsupported };

struct MimeCase {
  std::vector<std::string> patterns;
  std::optional<std::string> mime;
  Verdict verdict;
};

TEST(MimeCheck, NormalisedFormAndPatterns) {
  // The length limit counts the whole type: "video/" is 6 characters and the subtype 121, which
  // makes 127 and is accepted; one more letter makes 128 and is invalid.
  const std::string long_subtype(127 - 6, 'a');
  // Parameters after ";" are cut off before the form is checked, so ";video/mp4" leaves nothing
  // and is invalid. Three blanks are invalid although an empty string is accepted, even with no
  // patterns at all. In the bracket patterns "webm" passes [mw] by its first letter, while "mp4"
  // fails [!m] by its own.
  const std::vector<MimeCase> cases = {
      {{"*/*"}, "video/mp4", Verdict::accepted},
      {{"*/*"}, "video/mp4; codecs=avc1", Verdict::accepted},
      {{"*/*"}, "  VIDEO/MP4  ", Verdict::accepted},
      {{"*/*"}, "", Verdict::accepted},
      {{"*/*"}, "video/" + long_subtype, Verdict::accepted},
      {{"*/*"}, "video/" + long_subtype + "a", Verdict::invalid},
      {{"*/*"}, std::nullopt, Verdict::invalid},
      {{"*/*"}, "video", Verdict::invalid},
      {{"*/*"}, "video/", Verdict::invalid},
      {{"*/*"}, "/mp4", Verdict::invalid},
      {{"*/*"}, "video/*", Verdict::invalid},
      {{"*/*"}, ";video/mp4", Verdict::invalid},
      {{"*/*"}, "   ", Verdict::invalid},
      {{"video/*"}, "video/mp4;codecs=x", Verdict::accepted},
      // Matched in normalised form: capitals and blanks are still a video.
      {{"video/*"}, "VIDEO/MP4", Verdict::accepted},
      {{"video/*"}, " video/mp4", Verdict::accepted},
      {{"video/*"}, "audio/wav", Verdict::unsupported},
      {{"video/[mw]*"}, "video/webm", Verdict::accepted},
      {{"video/[!m]*"}, "video/mp4", Verdict::unsupported},
      {{}, "video/mp4", Verdict::unsupported},
      {{}, "", Verdict::accepted},
  };
  for (const auto& c : cases) {
    Recorder r("Recorder", c.patterns, {});
    // The check returns its error instead of throwing it, and a null pointer means accepted.
    const auto error = r._mimetype_error(attachment(c.mime));
    // The label keeps an absent type apart from an empty one, and the pattern count separates rows
    // that differ only in having no patterns.
    const std::string label = c.mime.value_or("<absent>") + " with " + std::to_string(c.patterns.size()) + " patterns";
    switch (c.verdict) {
      case Verdict::accepted:
        EXPECT_EQ(error, nullptr) << label;
        break;
      case Verdict::invalid:
        // The fatal assertion must come first: a wrongly accepted type gives a null error, which
        // the message check below would dereference.
        ASSERT_NE(dynamic_cast<MediaInputInvalidError*>(error.get()), nullptr) << label;
        EXPECT_EQ(
            error->message(),
            "No media could be loaded from the supplied input. Provide an attachment with a valid media MIME type.");
        break;
      case Verdict::unsupported:
        ASSERT_NE(dynamic_cast<MediaInputUnsupportedError*>(error.get()), nullptr) << label;
        break;
    }
  }
}

class ToolkitProcessing : public orva_test::AsyncTest {};

TEST_F(ToolkitProcessing, UnsupportedTypeNamesTheTypeAndThePatterns) {
  auto r = MediaToolkit::create<Recorder>("Recorder", std::vector<std::string>{"video/*"}, Kwargs{});
  try {
    (void)run(r->process(attachment("Audio/WAV")));
    FAIL() << "expected MediaInputUnsupportedError";
  } catch (const MediaInputUnsupportedError& e) {
    // The input was "Audio/WAV"; the message shows the normalised form that was matched, not the
    // caller's spelling.
    EXPECT_EQ(e.message(),
              "The input is valid, but this operation does not support media type (MIME type audio/wav). Use one of "
              "these media types: video/*.");
    EXPECT_EQ(e.debug_info["operation"], "media_toolkit.process");
    EXPECT_EQ(e.debug_info["stage"], "validate");
    EXPECT_EQ(e.debug_info["source_kind"], "attachment");
  }
  EXPECT_EQ(r->process_calls, 0);
}

TEST_F(ToolkitProcessing, ListIsCheckedElementByElementThenProcessedWhole) {
  auto r = MediaToolkit::create<Recorder>("Recorder", std::vector<std::string>{"video/*"}, Kwargs{});
  // The second element is a nested list (not an attachment), the third unsupported: the second reports.
  const MediaValue input(
      std::vector<MediaValue>{attachment("video/mp4"), MediaValue(std::vector<MediaValue>{}), attachment("audio/wav")});
  try {
    (void)run(r->process(input));
    FAIL() << "expected MediaInputInvalidError";
  } catch (const MediaInputInvalidError& e) {
    EXPECT_EQ(
        e.message(),
        "No media could be loaded from the supplied input. Provide an Attachment or a list of Attachment objects.");
    // The source kind follows the outer input: a list reports "attachment_batch", also when a
    // single element is at fault.
    EXPECT_EQ(e.debug_info["source_kind"], "attachment_batch");
  }
  EXPECT_EQ(r->process_calls, 0);

  // No element can fail the check in an empty list, so it goes on to _process and comes back as a
  // list. An empty process_batch, by contrast, makes no call.
  const auto out = run(r->process(MediaValue(std::vector<MediaValue>{})));
  EXPECT_TRUE(out.is_list());
  EXPECT_EQ(r->process_calls, 1);  // an empty list is processed as one (empty) input
}

TEST_F(ToolkitProcessing, BatchRunsItemsInOrderAndStopsAtTheFirstFailure) {
  auto r = MediaToolkit::create<Recorder>("Recorder", std::vector<std::string>{"*/*"}, Kwargs{});
  EXPECT_TRUE(run(r->process_batch({})).empty());
  EXPECT_EQ(r->process_calls, 0);

  const auto out = run(r->process_batch({attachment("video/mp4", "1"), attachment("video/mp4", "2")}));
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[1].as_attachment().filename, "2");
  EXPECT_EQ(r->seen, (std::vector<std::string>{"1", "2"}));

  // seen only grows, so it is cleared to leave the names of the next batch alone.
  r->seen.clear();
  r->fail_on = "b";
  EXPECT_THROW((void)run(r->process_batch(
                   {attachment("video/mp4", "a"), attachment("video/mp4", "b"), attachment("video/mp4", "c")})),
               std::runtime_error);
  // "b" throws before its name is recorded. "c" would have been recorded had it started, so its
  // absence shows that the batch stopped.
  EXPECT_EQ(r->seen, std::vector<std::string>{"a"});

  // One bad item refuses the whole batch before any work.
  r->seen.clear();
  // fail_on is still "b", which matches neither name, so the refusal comes from the MIME check:
  // "not a type" has no slash.
  EXPECT_THROW((void)run(r->process_batch({attachment("video/mp4", "x"), attachment("not a type", "y")})),
               MediaInputInvalidError);
  // "x" is valid and comes first, yet it is missing, so the types of all items are checked before
  // the first one is processed.
  EXPECT_TRUE(r->seen.empty());
}

}  // namespace
