/*
 * Checks how a prompt, given as text, as a builder or not at all, becomes the system and user
 * texts of a request. Probe stands in for a real converter and does nothing but render, so the
 * tests need no service. Setting a context renders the prompt and stores the resulting pair, and a
 * request then uses that pair until it is cleared or the prompt is replaced. Without a stored pair
 * the request renders the prompt itself, which works only if no variable lacks a value.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp"
#include "support/expect_throw.hpp"

namespace promptable = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;
namespace ex = orva_multimodal::exceptions;
using orva_core::Json;
using promptable::PromptComponents;

namespace {

// A promptable converter that only renders its prompt.
class Probe : public promptable::PromptableASRBasedAudioToTranscript {
 public:
  // The prompt is assigned in the body because a member of a base class cannot be set in this
  // class's initializer list.
  explicit Probe(promptable::Prompt p) { prompt = std::move(p); }
  // The expected error messages below start with this name, so changing it here breaks them.
  std::string_view class_name() const noexcept override { return "ASRBasedQwenAudioToText"; }
  PromptComponents request() const { return _prompt_components_for_request(); }
};

// A part passed as nullopt comes out as an empty string in the rendered pair. The defaults supply
// values for variables that no context sets.
std::shared_ptr<const orva_inference::PromptBuilder> builder(std::optional<std::string> system,
                                                             std::optional<std::string> user,
                                                             Json defaults = Json::object()) {
  return std::make_shared<const orva_inference::PromptBuilder>(std::move(system), std::move(user), std::move(defaults));
}

TEST(PromptableBase, AbstractBasesCannotBeBuilt) {
  namespace t = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript;
  // The trait is false for an abstract class, which lets the test state this without code that
  // would fail to compile.
  EXPECT_FALSE((std::is_constructible_v<t::BaseAudioToTranscript>));
  EXPECT_FALSE((std::is_constructible_v<t::asr::ASRBasedAudioToTranscript>));
  EXPECT_FALSE((std::is_constructible_v<promptable::PromptableASRBasedAudioToTranscript>));
}

TEST(PromptableBase, RendersTextPromptsWithAndWithoutContext) {
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<Json> context;  // none: no context fixed
    std::string expected_user;
  };
  // Text prompts fill only the user part, with outer blanks trimmed. The format specs follow
  // Python: 'ab' in quotes is 4 characters, so >8 puts 4 spaces before it, and 3.14159 with 05.1f
  // becomes 3.1, then 003.1 to reach width 5.
  const Case cases[] = {
      {"empty prompt", "", std::nullopt, ""},
      {"spaces only", "   ", std::nullopt, ""},
      {"doubled braces only", " {{literal}} ", std::nullopt, "{literal}"},
      {"a variable and an extra key", "Speaker: {speaker}", Json{{"speaker", "Ana"}, {"unused", 1}}, "Speaker: Ana"},
      {"attribute and index parts", "{person.name} says {lines[1]}",
       Json{{"person", {{"name", "Ana"}}}, {"lines", {"hi", "bye"}}}, "Ana says bye"},
      {"conversion and format spec", "[{name!r:>8}] [{n:05.1f}] [{w:^7}] [{big:,}]",
       Json{{"name", "ab"}, {"n", 3.14159}, {"w", "mid"}, {"big", 1234567}},
       "[    'ab'] [003.1] [  mid  ] [1,234,567]"},
      {"nested width", "[{x:>{width}}]", Json{{"x", "a"}, {"width", 3}}, "[  a]"},
      {"identifiers of any script", "{nama_pembicara} {名前}", Json{{"nama_pembicara", "Budi"}, {"名前", "Ken"}},
       "Budi Ken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe(c.prompt);
    // Cases without a context skip this call, so they cover rendering at request time rather than
    // from a stored pair.
    if (c.context) probe.set_prompt_context(*c.context);
    EXPECT_EQ(probe.request(), (PromptComponents{"", c.expected_user}));
  }
  // With no prompt at all, a context is accepted and changes nothing.
  Probe none(std::monostate{});
  none.set_prompt_context(Json{{"anything", 1}});
  EXPECT_EQ(none.request(), (PromptComponents{"", ""}));
}

TEST(PromptableBase, MalformedTemplatesAndPositionalFields) {
  const char* kNext =
      "ASRBasedQwenAudioToText needs a valid prompt. Write literal braces in the prompt as {{ and }}, "
      "or pass a PromptBuilder.";
  // A context gives values by name, so the positional forms {} and {0} are refused together with
  // the broken ones.
  for (const char* bad :
       {"{}", "{0}", "{two words}", "{open", "close}", "a {", "{a!}", "{a!rx}", "{.x}", "{[0]}", "{a{b}}"}) {
    SCOPED_TRACE(bad);
    // The same template must fail twice, once when the context is set and once when the request
    // renders it with no stored pair.
    Probe probe{std::string(bad)};
    const auto on_set =
        orva_test::expect_throw<ex::ComponentConfigError>([&] { probe.set_prompt_context(Json::object()); });
    EXPECT_EQ(std::string(on_set.what()), kNext);
    EXPECT_THROW((void)probe.request(), ex::ComponentConfigError);
  }
}

TEST(PromptableBase, MissingVariablesAndContextChecks) {
  // A value missing at request time is an operation error, while one missing from a context being
  // set is a configuration error, as the loop below expects.
  Probe one(std::string("Speaker: {speaker}"));
  const auto request = orva_test::expect_throw<ex::MediaOperationConfigError>([&] { (void)one.request(); });
  EXPECT_EQ(
      std::string(request.what()),
      "ASRBasedQwenAudioToText requires a value for the prompt variable speaker. Set it with set_prompt_context.");
  Probe two(std::string("{domain} and {speaker}"));
  EXPECT_EQ(std::string(orva_test::expect_throw<ex::MediaOperationConfigError>([&] { (void)two.request(); }).what()),
            "ASRBasedQwenAudioToText requires values for the prompt variables domain, speaker. Set them with "
            "set_prompt_context.");
  Probe sorted(std::string("{b} {a}"));
  // A null context counts as an empty mapping: it passes the type check and fails on the missing
  // variables, which are listed in sorted order, a before b.
  for (const Json& context : {Json::object(), Json(nullptr)}) {
    const auto e = orva_test::expect_throw<ex::ComponentConfigError>([&] { sorted.set_prompt_context(context); });
    EXPECT_NE(std::string(e.what()).find("Include values for the prompt variables a, b."), std::string::npos);
  }
  // A context that is not a mapping is refused before the template is looked at.
  Probe malformed(std::string("{"));
  for (const Json& not_mapping : {Json::array({1}), Json("text")}) {
    const auto e =
        orva_test::expect_throw<ex::ComponentConfigError>([&] { malformed.set_prompt_context(not_mapping); });
    EXPECT_EQ(e.debug_info["parameter"], "prompt_context");
  }
}

TEST(PromptableBase, BuilderPromptsAndTheStoredPair) {
  // The builder's own default is enough here, so the request succeeds without any context.
  Probe with_default(builder(std::nullopt, "Language {language}", Json{{"language", "id"}}));
  EXPECT_EQ(with_default.request(), (PromptComponents{"", "Language id"}));

  Probe both(builder("  System {a}  ", "User {b}"));
  both.set_prompt_context(Json{{"a", 1}, {"b", "two"}});
  EXPECT_EQ(both.request(), (PromptComponents{"System 1", "User two"}));
  // A failed set keeps the pair; changing the prompt changes nothing until the context is set or cleared.
  EXPECT_THROW(both.set_prompt_context(Json{{"a", 1}}), ex::ComponentConfigError);
  both.prompt = std::string("other {x}");
  EXPECT_EQ(both.request(), (PromptComponents{"System 1", "User two"}));
  // Clearing drops the stored pair, so the request now renders the new prompt and fails because x
  // has no value.
  both.clear_prompt_context();
  EXPECT_THROW((void)both.request(), ex::MediaOperationConfigError);
}

TEST(PromptableBase, PromptCapabilitiesFoundByCastReplaceThePrompt) {
  namespace t = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript;
  // Held through the general base type, so the capabilities have to be found by a cast at run
  // time.
  std::shared_ptr<orva_multimodal::modality_converter::audio_to_text::BaseAudioToText> held =
      std::make_shared<Probe>(std::string("old {speaker}"));
  auto* settable = dynamic_cast<t::PromptContextSettable*>(held.get());
  auto* replaceable = dynamic_cast<t::PromptReplaceable*>(held.get());
  // These must be ASSERT and not EXPECT, because the lines below dereference both pointers.
  ASSERT_NE(settable, nullptr);
  ASSERT_NE(replaceable, nullptr);
  EXPECT_TRUE(replaceable->prompt_reaches_requests());
  auto& probe = static_cast<Probe&>(*held);
  settable->set_prompt_context(Json{{"speaker", "Ana"}});
  EXPECT_EQ(probe.request(), (PromptComponents{"", "old Ana"}));
  // The pair rendered from the old prompt goes with it; the next context renders the new one.
  const auto customer = builder(std::nullopt, "File '{clean_filename}'");
  replaceable->replace_prompt(customer);
  // Compares the pointers: the converter keeps the caller's builder itself, not a copy of it.
  EXPECT_EQ(std::get<std::shared_ptr<const orva_inference::PromptBuilder>>(probe.prompt), customer);
  EXPECT_THROW((void)probe.request(), ex::MediaOperationConfigError);
  // The unused filename key is ignored, so a caller can pass one context to prompts that use
  // different variables.
  settable->set_prompt_context(Json{{"filename", "talk.mp4"}, {"clean_filename", "talk"}});
  EXPECT_EQ(probe.request(), (PromptComponents{"", "File 'talk'"}));
}

}  // namespace
