// The audio converter root: source checks, the hook contract, the text-result form, the component entry
// and its events, and the transcript result helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr.hpp"
#include "support/async_test.hpp"

namespace {

using orva_core::AudioTranscript;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::modality_converter;
using namespace orva_multimodal::modality_converter::audio_to_text;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaOperationConfigError;

// A converter whose hook records what it received and answers with fixed segments.
class RecordingTranscriber : public audio_to_transcript::asr::ASRBasedAudioToTranscript {
 public:
  // The same text names the logger whose level the tests raise and appears in the expected event
  // lines, so changing it means changing those strings too.
  static constexpr std::string_view kClassName = "RecordingTranscriber";
  std::string_view class_name() const noexcept override { return kClassName; }

  // The default is one segment with padded text. The hook returns it as it stands, and the count
  // of 1 in the last test's finish event comes from it.
  Transcripts answer{{.text = " Hello ", .start_time = 0, .end_time = 1}};
  // Null means the hook succeeds. Once set it is thrown on every call until a test assigns
  // another, because the hook does not clear it.
  std::exception_ptr failure;
  int calls = 0;
  // Empty until the hook has run. The tests dereference it without a check, so they may read it
  // only after a conversion that reached the hook.
  std::optional<ConverterSource> seen_source;
  Json seen_kwargs;

  using BaseAudioToText::_format_input_event;
  using BaseAudioToText::_format_output_event;
  using BaseAudioToText::_run;

 protected:
  // Recording comes before the rethrow, so a failing call is still counted and its input kept.
  // `answer` is a member and is copied into the result, so repeated conversions give the same
  // segments.
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, Kwargs kwargs) override {
    ++calls;
    seen_source = std::move(audio_source);
    seen_kwargs = kwargs.to_json();
    if (failure) std::rethrow_exception(failure);
    co_return answer;
  }
};

// A converter that accepts fewer forms and leaves the hook out.
class NarrowTranscriber : public audio_to_transcript::BaseAudioToTranscript {
 public:
  std::string_view class_name() const noexcept override { return "NarrowTranscriber"; }
  // Replaces the hint for unusable text sources only. The last test that uses this class shows
  // that empty bytes still get the default bytes hint.
  std::string_view valid_input_hint() const noexcept override { return "Pass a video link."; }
};

// Copies the characters without a terminating zero, so "x" gives one byte. That is enough to pass
// the empty-source check and reach the hook.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class AudioBase : public orva_test::AsyncTest {
 protected:
  // GoogleTest builds a new fixture for each test, so the call count, the stored failure and the
  // answer never carry over from one test to another.
  RecordingTranscriber t;
};

TEST_F(AudioBase, RefusesUnusableSourcesBeforeAnyWork) {
  struct Case {
    const char* name;
    std::optional<ConverterSource> source;
    Kwargs kwargs;
    std::string_view hint;
    const char* kind;
  };
  // The blank text ends in U+3000, a space outside ASCII, so trimming ASCII white space alone
  // would let that case through. "other" is the kind for no source at all as well as for an option
  // of an unusable type such as 42.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, {}, VALID_SOURCE, "other"},
      {"source option of another kind", std::nullopt, {{"source", 42}}, VALID_SOURCE, "other"},
      {"blank text", ConverterSource(std::string(" \n\t\u3000")), {}, VALID_SOURCE, "string"},
      {"blank source option", std::nullopt, {{"source", "   "}}, VALID_SOURCE, "string"},
      {"empty bytes", ConverterSource(std::vector<std::uint8_t>{}), {}, VALID_BYTES, "bytes"},
      // The positional value wins whenever it is given, even empty.
      {"empty bytes beside a source option",
       ConverterSource(std::vector<std::uint8_t>{}),
       {{"source", "a.wav"}},
       VALID_BYTES,
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged by one case cannot decide the check of the
    // next.
    orva_core::testing::LogCapture logs;
    try {
      (void)run(t.convert(c.source, c.kwargs));
      ADD_FAILURE() << "no error";
    } catch (const MediaInputInvalidError& e) {
      EXPECT_EQ(e.message(), "No media could be loaded from the supplied input. " + std::string(c.hint));
      EXPECT_EQ(e.debug_info["source_kind"], c.kind);
      EXPECT_EQ(e.debug_info["stage"], "validate");
      EXPECT_EQ(e.debug_info["modality"], "audio");
      if (std::string_view(c.kind) == "bytes") EXPECT_EQ(e.debug_info["size_bytes"], 0);
    }
    // The converter is shared by all the cases and the counter is never reset, so one stray hook
    // call fails this case and the ones after it.
    EXPECT_EQ(t.calls, 0);
    EXPECT_FALSE(logs.contains("Starting audio-to-text conversion"));
  }
}

TEST_F(AudioBase, PassesTheSourceAndOptionsToTheHookAndLogsOnlyALabel) {
  // Debug level is set on the converter's own logger, and before the conversion, so that the start
  // line is there to be captured.
  orva_core::testing::ScopedLogLevel debug("RecordingTranscriber", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  auto by_position = run(t.convert(std::string("/secret/folder/call.wav"), {{"language", "en"}}));
  EXPECT_EQ(std::get<std::string>(*t.seen_source), "/secret/folder/call.wav");
  EXPECT_EQ(t.seen_kwargs, (Json{{"language", "en"}}));
  // The label keeps only the last part of the path: "/secret/folder/call.wav" becomes "call.wav",
  // while the hook still receives the full text.
  EXPECT_TRUE(logs.contains("Starting audio-to-text conversion. source_type=str, source=call.wav"));
  EXPECT_FALSE(logs.contains("/secret/folder"));

  // The same text as the option "source" behaves alike, and the option does not reach the hook.
  auto by_name = run(t.convert(std::nullopt, {{"source", "/secret/folder/call.wav"}, {"language", "en"}}));
  // The hook's answer is fixed, so equal results alone say little; the two checks below show that
  // the source and the options arrived the same way.
  EXPECT_EQ(by_name, by_position);
  EXPECT_EQ(std::get<std::string>(*t.seen_source), "/secret/folder/call.wav");
  EXPECT_EQ(t.seen_kwargs, (Json{{"language", "en"}}));

  // Bytes as a JSON binary value under "source".
  (void)run(t.convert(std::nullopt, {{"source", Json::binary({1, 2, 3})}}));
  // Alternative 0 of the source variant is the byte vector, so this also shows that the JSON
  // binary value was unpacked before the hook saw it.
  EXPECT_EQ(std::get<0>(*t.seen_source), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(logs.contains("source_type=bytes, source=<bytes len=3>"));
}

TEST_F(AudioBase, HookErrorsPassUnchanged) {
  // A standard exception comes first, to show that errors from outside the library's own hierarchy
  // are not wrapped either.
  t.failure = std::make_exception_ptr(std::out_of_range("plain"));
  EXPECT_THROW((void)run(t.convert(bytes("x"))), std::out_of_range);
  t.failure = std::make_exception_ptr(orva_multimodal::exceptions::MediaProfilingError());
  EXPECT_THROW((void)run(t.convert(bytes("x"))), orva_multimodal::exceptions::MediaProfilingError);

  // This class has no hook of its own, so a source that passes the checks ends in the root's
  // default hook, which throws.
  NarrowTranscriber narrow;
  try {
    (void)run(narrow.convert(bytes("x")));
    ADD_FAILURE();
  } catch (const orva_core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must implement `_convert` to define the audio to text conversion process.");
  }
}

TEST_F(AudioBase, TextResultJoinsTrimmedTextsAndKeepsEverySegment) {
  // The first segment starts at 5, later than the others, so sorting by time would change the
  // result. Blank texts add neither words nor separators: " one ", "", "   " and "two  words" give
  // "one two  words", with the inner double space kept.
  t.answer = {{.text = " one ", .start_time = 5, .end_time = 6},
              {.text = "", .start_time = 0, .end_time = 1},
              {.text = "   ", .start_time = 1, .end_time = 2},
              {.text = "two  words", .start_time = 2, .end_time = 3}};
  const auto r = run(t.convert_to_text_result(std::string("a.wav"), {{"language", "id"}}));
  EXPECT_EQ(r.result, "one two  words");
  EXPECT_EQ(r.tag, "transcript");
  // Compared with the untrimmed answer: trimming affects the joined text only, and the metadata
  // holds all four segments, blank ones included.
  EXPECT_EQ(std::get<orva_multimodal::schema::AudioTranscriptMetadata>(r.metadata).segments, t.answer);
  EXPECT_EQ(t.seen_kwargs, (Json{{"language", "id"}}));

  // Through the root, as code holding any converter calls it; an empty transcript.
  t.answer.clear();
  BaseModalityConverter& any = t;
  const auto empty = run(any.convert_to_text_result(std::string("a.wav")));
  EXPECT_EQ(empty.result, "");
  EXPECT_TRUE(std::get<orva_multimodal::schema::AudioTranscriptMetadata>(empty.metadata).segments.empty());

  // Back to segments from either form.
  t.answer = {{.text = " x ", .start_time = 0, .end_time = 1}, {.text = "", .start_time = 1, .end_time = 2}};
  // The joined text here would be just "x", so getting back " x " and the blank segment shows that
  // the segments are read from the metadata.
  EXPECT_EQ(resolve_audio_transcripts(transcripts_to_text_result(t.answer)), t.answer);
  EXPECT_EQ(resolve_audio_transcripts(t.answer), t.answer);
  // Metadata may also be plain JSON instead of the typed struct. The result text is empty, so the
  // "a" found below can only come from the "segments" list.
  orva_multimodal::schema::TextResult mapping{
      .result = "",
      .tag = "transcript",
      .metadata = Json{{"segments", {{{"text", "a"}, {"start_time", 0}, {"end_time", 1}}}}}};
  EXPECT_EQ(resolve_audio_transcripts(mapping).at(0).text, "a");
  EXPECT_TRUE(resolve_audio_transcripts(orva_multimodal::schema::TextResult{.result = "", .tag = "x"}).empty());
}

TEST_F(AudioBase, ComponentEntryReadsOnlyTheAudioSource) {
  (void)run(t._run({{"audio_source", Json::binary({7, 8})}, {"language", "en"}, {"source", "b.wav"}}));
  EXPECT_EQ(std::get<0>(*t.seen_source), (std::vector<std::uint8_t>{7, 8}));
  // "language" is dropped and "source" is neither used nor forwarded, so the hook gets an empty
  // object, not null.
  EXPECT_EQ(t.seen_kwargs, Json::object());

  // convert() accepts "source", but this entry does not fall back to it: without audio_source the
  // call is a configuration error, not an invalid input.
  try {
    (void)run(t._run({{"source", "b.wav"}}));
    ADD_FAILURE();
  } catch (const MediaOperationConfigError& e) {
    EXPECT_EQ(e.message(), "Audio transcription requires audio_source. Pass the audio as the audio_source argument. " +
                               std::string(VALID_SOURCE));
    EXPECT_EQ(e.debug_info["source_kind"], "unknown");
    EXPECT_EQ(e.debug_info["parameter"], "audio_source");
  }
  // An empty string counts as given, so it passes the presence check and is refused by the source
  // check, with the other error type.
  try {
    (void)run(t._run({{"audio_source", ""}}));
    ADD_FAILURE();
  } catch (const MediaInputInvalidError& e) {
    EXPECT_EQ(e.debug_info["source_kind"], "string");
  }

  // A subclass's own hint shows in its errors; the empty-bytes hint stays the default.
  NarrowTranscriber narrow;
  try {
    (void)run(narrow.convert(std::string(" ")));
    ADD_FAILURE();
  } catch (const MediaInputInvalidError& e) {
    EXPECT_EQ(e.message(), "No media could be loaded from the supplied input. Pass a video link.");
  }
  try {
    (void)run(narrow.convert(std::vector<std::uint8_t>{}));
    ADD_FAILURE();
  } catch (const MediaInputInvalidError& e) {
    EXPECT_EQ(e.message(), "No media could be loaded from the supplied input. " + std::string(VALID_BYTES));
  }
}

TEST_F(AudioBase, EventsNameTheConcreteClassAndNeverShowBytes) {
  // Event text shows bytes without their length, unlike the log label "<bytes len=3>", and shows a
  // string in quotes.
  EXPECT_EQ(t._format_input_event({{"audio_source", Json::binary({1, 2, 3})}}),
            "[Start 'RecordingTranscriber'] Converting audio to text from: <bytes>");
  EXPECT_EQ(t._format_input_event({{"audio_source", "a.wav"}}),
            "[Start 'RecordingTranscriber'] Converting audio to text from: 'a.wav'");
  // Three default segments suffice, since the output event reports only how many there are.
  EXPECT_EQ(t._format_output_event(Transcripts(3)),
            "[Finished 'RecordingTranscriber'] Converted audio to text: 3 audio transcript(s)");
  // run() goes through _run and logs both events.
  orva_core::testing::ScopedLogLevel debug("RecordingTranscriber", orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  (void)run(t.run({{"audio_source", "a.wav"}}));
  EXPECT_TRUE(logs.contains("[Finished 'RecordingTranscriber'] Converted audio to text: 1 audio transcript(s)"));
}

}  // namespace
