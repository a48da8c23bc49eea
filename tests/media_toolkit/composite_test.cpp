// Composite components: nested-processor routing, fall-back, cache, overrides, remaps and propagation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/expect_throw.hpp"

namespace {

using orva_core::Kwargs;
using orva_multimodal::MediaBackend;
using orva_multimodal::exceptions::ComponentConfigError;
using orva_test::expect_plain_value_error;
using orva_test::expect_throw;
using namespace orva_multimodal::media_toolkit;
using processor::BackendSelectableProcessor;

using Keys = std::vector<std::pair<std::string, std::optional<BackendKey>>>;

// A plain processor that keeps the options it was built with.
class Plain : public virtual MediaToolkit {
 public:
  Plain(std::string name, Kwargs kwargs) : options(std::move(kwargs)), name_(std::move(name)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return name_; }
  Kwargs options;

 protected:
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs) override { co_return input; }

 private:
  std::string name_;
};

// A composite under a chosen name.
class Composite : public virtual MediaToolkit, public CompositeMediaMixin {
 public:
  explicit Composite(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return name_; }

 protected:
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs) override { co_return input; }

 private:
  std::string name_;
};

ToolkitClass plain_class(const std::string& name, std::vector<std::string> bases) {
  ToolkitClass cls{.name = name, .module = "tests.composite", .bases = std::move(bases)};
  cls.construct = [name](const Kwargs& o) -> ToolkitPtr { return MediaToolkit::create<Plain>(name, o); };
  return cls;
}

ToolkitClass composite_class(const std::string& name) {
  ToolkitClass cls{.name = name, .module = "tests.composite", .bases = {"CompositeMediaMixin", "MediaToolkit"}};
  cls.construct = [name](const Kwargs&) -> ToolkitPtr { return MediaToolkit::create<Composite>(name); };
  cls.build_from_registry = CompositeMediaMixin::build_from_registry_hook();
  return cls;
}

// Families: "Clip" lists only "gstreamer" (its default); "Duo" lists "a" then "b" with "b" declared
// default; "NoDefault" lists "a" then "b" with no declared default (registration order makes "a" it).
struct World {
  ToolkitRegistry registry;
  World() {
    registry.declare(BackendSelectableProcessor::descriptor());
    for (const std::string family : {"Clip", "Duo", "NoDefault"}) {
      registry.declare(ToolkitClass{
          .name = family, .module = "tests.composite", .is_abstract = true, .bases = {"BackendSelectableProcessor"}});
    }
    auto backend = [&](const std::string& name, const std::string& family, const std::string& key, bool dflt) {
      auto cls = plain_class(name, {family});
      cls.backend = key;
      if (dflt) cls.is_default = true;
      registry.declare(std::move(cls));
    };
    backend("GstClip", "Clip", "gstreamer", true);
    backend("DuoA", "Duo", "a", false);
    backend("DuoB", "Duo", "b", true);
    backend("NdA", "NoDefault", "a", false);
    backend("NdB", "NoDefault", "b", false);
    registry.declare(composite_class("Outer"));
    registry.declare(composite_class("Inner"));
  }
  std::shared_ptr<Composite> make(const std::string& name = "Outer",
                                  const std::optional<BackendKey>& backend = std::nullopt) {
    return std::dynamic_pointer_cast<Composite>(registry.build(name, backend));
  }
};

std::string built_name(const ToolkitPtr& p) {
  return std::string(p->class_name());
}

TEST(CompositeResolution, RoutesCachesAndTreatsAMemberAsItsText) {
  World w;
  auto c = w.make();
  EXPECT_FALSE(c->backend.has_value());
  auto first = c->get_processor("Clip", std::nullopt, Kwargs{{"x", 1}});
  EXPECT_EQ(built_name(first), "GstClip");
  EXPECT_EQ(c->cached_keys(), (Keys{{"Clip", std::nullopt}}));

  // Built by name with a backend: that key is the composite default; a member and its text are one key.
  auto d = w.make("Outer", MediaBackend::GSTREAMER);
  ASSERT_TRUE(d->backend.has_value());
  auto p1 = d->get_processor("Clip", std::nullopt, Kwargs{{"x", 1}});
  auto p2 = d->get_processor("Clip", BackendKey("gstreamer"), Kwargs{{"x", 2}});
  EXPECT_EQ(p1, p2);  // the same entry whatever options the later call passes
  EXPECT_EQ(std::dynamic_pointer_cast<Plain>(p1)->options.json("x"), 1);
  EXPECT_EQ(d->cached_keys(), (Keys{{"Clip", BackendKey("gstreamer")}}));

  // The uncached path builds anew each time and leaves the cache alone, but tracks the family.
  auto e = w.make();
  EXPECT_NE(e->build_processor("Duo"), e->build_processor("Duo"));
  EXPECT_TRUE(e->cached_keys().empty());
  EXPECT_EQ(e->list_processors(), std::vector<std::string>{"Duo"});
}

TEST(CompositeResolution, ExplicitUnlistedKeyIsRefusedAndNothingIsTracked) {
  World w;
  auto c = w.make();
  EXPECT_EQ(expect_plain_value_error([&] { (void)c->get_processor("Clip", BackendKey("ffmpeg")); }),
            "Clip does not support backend 'ffmpeg'. Available backends: ['gstreamer']");
  EXPECT_TRUE(c->list_processors().empty());
  EXPECT_TRUE(c->cached_keys().empty());

  // An unregistered name: the registry's configuration error, before tracking.
  EXPECT_THROW((void)c->get_processor("Missing"), ComponentConfigError);
  EXPECT_TRUE(c->list_processors().empty());

  // An explicit key is remapped before the check, and the message names the remapped key.
  c->remap_backends({{"gstreamer", "elsewhere"}});
  EXPECT_EQ(expect_plain_value_error([&] { (void)c->get_processor("Clip", MediaBackend::GSTREAMER); }),
            "Clip does not support backend 'elsewhere'. Available backends: ['gstreamer']");
}

TEST(CompositeResolution, ImplicitUnlistedKeyFallsBackWithAWarning) {
  struct Case {
    std::string family;
    std::optional<BackendKey> composite_default;
    BackendRemap remap;
    std::string expected_backend_class;
  };
  const std::vector<Case> cases = {
      // family default preferred
      {"Clip", BackendKey("ffmpeg"), {}, "GstClip"},
      {"Duo", BackendKey("a"), {{"a", "zzz"}}, "DuoB"},
      // no declared default here, but registration order made "a" the family default
      {"NoDefault", BackendKey("b"), {{"b", "zzz"}}, "NdA"},
      {"NoDefault", BackendKey("q"), {}, "NdA"},
  };
  for (const auto& c : cases) {
    World w;
    auto comp = w.make("Outer", c.composite_default);
    comp->remap_backends(c.remap);
    orva_core::testing::LogCapture logs;
    auto p = comp->get_processor(c.family);
    EXPECT_EQ(built_name(p), c.expected_backend_class) << c.family;
    EXPECT_TRUE(logs.contains("is not supported by '" + c.family + "'. Falling back to")) << logs.text();
    // The map still reports the routed key, while the cache holds the fall-back.
    const auto routed = comp->processor_backend_map();
    ASSERT_EQ(routed.size(), 1U);
    EXPECT_NE(routed[0].second, comp->cached_keys()[0].second);
  }
  World w;
  auto comp = w.make("Outer", BackendKey("ffmpeg"));
  orva_core::testing::LogCapture logs;
  (void)comp->get_processor("Clip");
  EXPECT_TRUE(
      logs.contains("Resolved backend 'ffmpeg' is not supported by 'Clip'. Falling back to 'gstreamer'. "
                    "Available backends: ['gstreamer']"));
  EXPECT_EQ(comp->cached_keys(), (Keys{{"Clip", BackendKey("gstreamer")}}));
}

TEST(CompositeResolution, NonFamilyClassTakesAnyKeyAndANestedCompositeInheritsIt) {
  World w;
  auto outer = w.make("Outer", BackendKey("anything"));
  auto inner = std::dynamic_pointer_cast<Composite>(outer->get_processor("Inner"));
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->backend.has_value());
  EXPECT_EQ(inner->backend->text(), "anything");
  EXPECT_EQ(outer->cached_keys(), (Keys{{"Inner", BackendKey("anything")}}));
  // An override of none routes the family to none although the default is set.
  outer->configure_processor_backends({{"Clip", std::nullopt}});
  (void)outer->get_processor("Clip");
  EXPECT_EQ(outer->cached_keys().back(), (std::pair<std::string, std::optional<BackendKey>>{"Clip", std::nullopt}));
}

TEST(CompositeOverrides, BeforeAndAfterUse) {
  World w;
  auto c = w.make();
  EXPECT_EQ(expect_plain_value_error([&] { c->set_processor_backend("Clip", BackendKey("gstreamer")); }),
            "Cannot set backend for 'Clip' before it is used. Call get_processor(...) or build_processor(...) first.");
  c->configure_processor_backends({{"Clip", BackendKey("gstreamer")}});
  EXPECT_TRUE(c->list_processors().empty());

  // An override drops only its own family's entries.
  (void)c->get_processor("Clip");
  (void)c->get_processor("Duo");
  c->set_processor_backend("Duo", BackendKey("a"));
  EXPECT_EQ(c->cached_keys(), (Keys{{"Clip", BackendKey("gstreamer")}}));
  EXPECT_EQ(built_name(c->get_processor("Duo")), "DuoA");
  EXPECT_EQ(expect_plain_value_error([&] { c->set_processor_backend("Duo", BackendKey("zzz")); }),
            "Duo does not support backend 'zzz'. Available backends: ['a', 'b']");

  // configure: pairs before a failing one stay applied, the failing one and later ones change nothing.
  auto d = w.make();
  EXPECT_EQ(expect_plain_value_error([&] {
              d->configure_processor_backends(
                  {{"Duo", BackendKey("a")}, {"Clip", BackendKey("ffmpeg")}, {"NoDefault", BackendKey("b")}});
            }),
            "Clip does not support backend 'ffmpeg'. Available backends: ['gstreamer']");
  EXPECT_EQ(d->processor_backends(), (ProcessorBackends{{"Duo", BackendKey("a")}}));
  EXPECT_THROW(d->configure_processor_backends({{"Missing", BackendKey("a")}}), ComponentConfigError);
}

TEST(CompositeRemap, MergesChecksTrackedFamiliesAndEmptiesTheCache) {
  World w;
  auto c = w.make("Outer", BackendKey("a"));
  (void)c->get_processor("Duo");
  (void)c->get_processor("Clip");  // routed "a" falls back for Clip: every remap must now fix "a"
  EXPECT_EQ(expect_plain_value_error([&] {
              c->remap_backends({{"b", "a"}});
            }),
            "Clip does not support backend 'a'. Available backends: ['gstreamer']");
  EXPECT_TRUE(c->backend_remap().empty());
  EXPECT_EQ(c->cached_keys().size(), 2U);  // a refused remap changes nothing

  auto d = w.make();
  d->remap_backends({{"a", "b"}});
  d->remap_backends({{"c", "d"}});
  d->remap_backends({{"a", "e"}});
  EXPECT_EQ(d->backend_remap(), (BackendRemap{{"a", "e"}, {"c", "d"}}));
  // Only one lookup: a -> e, not followed further.
  EXPECT_EQ(d->_apply_backend_remap(BackendKey("a"))->text(), "e");
  (void)d->get_processor("Clip");
  d->remap_backends({{"nothing", "else"}});
  EXPECT_TRUE(d->cached_keys().empty());

  // A remap made before use still applies to a later override, which is checked before the remap.
  auto e = w.make();
  e->remap_backends({{"gstreamer", "gone"}});
  e->configure_processor_backends({{"Clip", BackendKey("gstreamer")}});
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(built_name(e->get_processor("Clip")), "GstClip");
  EXPECT_TRUE(logs.contains("Resolved backend 'gone'"));
}

TEST(CompositePropagation, ReachesCachedCompositesOnceAndChecksAllBeforeChanging) {
  World w;
  // "Root" and "Shared" always build the same instances, so caches can share a child and form a cycle.
  std::shared_ptr<Composite> root;
  std::shared_ptr<Composite> shared;
  for (const std::string name : {"Root", "Shared"}) {
    ToolkitClass cls = composite_class(name);
    auto* slot = name == "Root" ? &root : &shared;
    cls.construct = [slot](const Kwargs&) -> ToolkitPtr { return *slot; };
    w.registry.declare(std::move(cls));
  }
  root = w.make("Outer");
  shared = w.make("Inner");
  auto inner = std::dynamic_pointer_cast<Composite>(root->get_processor("Inner"));
  (void)root->get_processor("Shared");
  (void)inner->get_processor("Shared");
  (void)shared->get_processor("Root");  // a cycle: root -> shared -> root
  (void)inner->get_processor("Duo");
  (void)shared->get_processor("Duo");

  // Propagated override: root never used Duo and is unchanged; the others take it.
  root->set_processor_backend("Duo", BackendKey("a"), true);
  EXPECT_TRUE(root->processor_backends().empty());
  EXPECT_EQ(inner->processor_backends(), (ProcessorBackends{{"Duo", BackendKey("a")}}));
  EXPECT_EQ(shared->processor_backends(), (ProcessorBackends{{"Duo", BackendKey("a")}}));
  EXPECT_EQ(expect_plain_value_error([&] { root->set_processor_backend("Duo", BackendKey("zzz"), true); }),
            "Duo does not support backend 'zzz'. Available backends: ['a', 'b']");
  EXPECT_EQ(inner->processor_backends(), (ProcessorBackends{{"Duo", BackendKey("a")}}));

  // A propagated remap that a nested composite refuses leaves every composite as it was.
  (void)inner->get_processor("Duo");
  (void)shared->get_processor("Duo");
  const auto root_keys = root->cached_keys();
  const auto inner_keys = inner->cached_keys();
  const auto shared_keys = shared->cached_keys();
  EXPECT_EQ(expect_plain_value_error([&] {
              root->remap_backends({{"a", "zzz"}}, true);
            }),
            "Duo does not support backend 'zzz'. Available backends: ['a', 'b']");
  for (const auto& c : {root, inner, shared}) EXPECT_TRUE(c->backend_remap().empty());
  EXPECT_EQ(root->cached_keys(), root_keys);
  EXPECT_EQ(inner->cached_keys(), inner_keys);
  EXPECT_EQ(shared->cached_keys(), shared_keys);

  // An accepted one reaches every composite once (the cycle ends) and empties every cache.
  root->remap_backends({{"a", "b"}}, true);
  for (const auto& c : {root, inner, shared}) {
    EXPECT_EQ(c->backend_remap(), (BackendRemap{{"a", "b"}}));
    EXPECT_TRUE(c->cached_keys().empty());
  }
}

}  // namespace
