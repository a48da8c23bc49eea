// The README as written: every example command of its shell blocks runs in-process against the loopback
// servers (placeholders such as /path/to/clip.mp4 and talk.mp3 mapped to media made here, "..." keys to the
// servers' keys, local addresses to the servers), and every C++ block, compiled into this program, is run.
// Beside them, what the examples promise: a complete --help on standard output, one rule for provider keys,
// the caption options, and the accepted formats named for an unknown one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orva_clients/google.hpp"
#include "orva_clients/http.hpp"
#include "orva_clients/openai.hpp"
#include "orva_clients/reply_bounds.hpp"
#include "orva_clients/s3.hpp"
#include "orva_clients/snowflake.hpp"
#include "orva_clients/youtube.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/json.hpp"
#include "orva_core/retry.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_inference/lm_invoker/lm_invoker.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/google_cloud_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/qwen_asr_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/prosa_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based/gemini_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/transcript_fetch/youtube_transcript_audio_to_text.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "readme_blocks.hpp"
#include "stand_ins.hpp"
#include "support/async_test.hpp"
#include "support/embed_servers.hpp"
#include "support/google_servers.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/openai_server.hpp"
#include "support/prosa_server.hpp"
#include "support/temp_dir.hpp"
#include "support/youtube_server.hpp"

// The examples, compiled in with their main renamed.
#define ORVA_EXAMPLES_LIST(X) \
  X(caption_image)            \
  X(caption_video)            \
  X(clip_video)               \
  X(convert)                  \
  X(extract_audio)            \
  X(profile_media)            \
  X(route)                    \
  X(sample_frames)            \
  X(transcribe_audio)
// Declares one entry point per listed example through token pasting: caption_image becomes
// example_caption_image_main. The build must rename each main in the same way, or the program does
// not link. Adding an example means adding its name to the list above, which feeds both this macro
// and the lookup table.
#define ORVA_DECLARE_EXAMPLE(name) int example_##name##_main(int argc, char** argv);
ORVA_EXAMPLES_LIST(ORVA_DECLARE_EXAMPLE)

namespace readme {
// Defined in the generated snippets file. The extern is needed because a const object at namespace
// scope otherwise has internal linkage. Read it inside a test and not from another global's
// initializer, since the order in which globals of different files are initialized is not fixed.
extern const std::vector<std::string> kSnippets;
}

namespace {

namespace fs = std::filesystem;
using orva_core::Json;

// Maps an example's name to its renamed main. The table is a function-local static, built on the
// first call, so it does not depend on the order in which globals are initialized.
const std::map<std::string, int (*)(int, char**), std::less<>>& examples() {
// Makes one table row from one list entry: the stringized name and the address of the pasted
// function, so caption_image gives {"caption_image", &example_caption_image_main}.
#define ORVA_EXAMPLE_ROW(name) {#name, &example_##name##_main},
  static const std::map<std::string, int (*)(int, char**), std::less<>> table{ORVA_EXAMPLES_LIST(ORVA_EXAMPLE_ROW)};
#undef ORVA_EXAMPLE_ROW
  return table;
}

struct Outcome {
  // Stays -1 until an example's main has returned, so an unset status is not mistaken for success.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs an example's main with `args` (the program name first), its standard output and error captured.
Outcome run_example(const std::string& name, std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the buffers of args, which this function owns by value. The vector must
  // not grow or shrink until main has returned, or argv would dangle.
  for (auto& arg : args) argv.push_back(arg.data());
  // C and C++ promise programs that argv[argc] is null. The count passed to main is args.size(),
  // which leaves this extra entry out.
  argv.push_back(nullptr);
  Outcome outcome;
  // GoogleTest allows one capture per stream at a time, so both captures are ended before this
  // function returns. A test that captures output itself must not call run_example() inside its
  // own capture.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome.status = examples().at(name)(static_cast<int>(args.size()), argv.data());
  // Text still held in the C library's buffer is pushed out before the capture is read, so the end
  // of the output is not lost.
  std::fflush(stdout);
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

// Reads the bytes unchanged, without newline translation. A path that cannot be opened gives an
// empty string and no error, which is why scans built on this function assert that they found
// something before they trust an empty result.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One README command: its environment assignments, the example it runs and the example's arguments.
struct Command {
  // The command line as read from the README, kept for failure messages and for PrintTo().
  std::string text;
  std::vector<std::pair<std::string, std::string>> env;
  std::string example;
  std::vector<std::string> args;
};

// GoogleTest finds this overload through the namespace of Command and prints the command line as
// the test's parameter, where it would otherwise dump the object's bytes.
void PrintTo(const Command& command, std::ostream* out) {
  *out << command.text;
}

// Collects the README's example invocations. It is called to generate test parameters, before a
// fixture exists, so it may read the README but can use neither the servers nor the temporary
// folder; placeholders are therefore kept as written and mapped later, in run_command().
std::vector<Command> readme_commands() {
  constexpr std::string_view kPrefix = "build/release/examples/";
  std::vector<Command> commands;
  for (const auto& block : readme::read_blocks(read_file(ORVA_README))) {
    if (block.language != "sh") continue;
    for (const auto& text : readme::commands_of(block.text)) {
      // Shell blocks also hold commands that run no example, and those are passed over.
      if (text.find(kPrefix) == std::string::npos) continue;
      Command command{.text = text};
      // Position decides what a word is. Up to the program, a word with '=' is an environment
      // assignment; after it, the same form is an argument. So in "GOOGLE_API_KEY=...
      // build/release/examples/convert --option timeout=60", the first word goes to env and
      // timeout=60 goes to args.
      for (const auto& word : readme::words_of(text)) {
        const std::size_t equals = word.find('=');
        if (command.example.empty() && word.starts_with(kPrefix)) {
          // Cutting off the prefix leaves the bare name, such as caption_image, which is the key
          // of examples(). From here on example is not empty, and that switches the parsing of
          // later words to arguments.
          command.example = word.substr(kPrefix.size());
        } else if (command.example.empty() && equals != std::string::npos) {
          // Splits at the first '=', so a value may itself contain the character.
          command.env.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        } else {
          command.args.push_back(word);
        }
      }
      commands.push_back(std::move(command));
    }
  }
  return commands;
}

// An in-process Snowflake session: the transcription query answers one transcript.
struct StageSession : orva_clients::SnowflakeSession {
  std::vector<orva_clients::SqlRow> execute(std::string_view statement,
                                            const std::vector<orva_clients::SqlValue>&) override {
    // Matches on the start of the statement, so its arguments may vary. The answer is one row with
    // one column, whose value is JSON text and not a JSON object.
    if (statement.starts_with("SELECT AI_TRANSCRIBE")) {
      return {{orva_clients::SqlValue(Json{{"text", "halo"}, {"audio_duration", 2.0}}.dump())}};
    }
    // Other statements succeed with no rows, which is enough for setup and clean-up statements
    // whose results are not read.
    return {};
  }
  // Accepts an upload without reading the file, since the answer to the query does not depend on
  // it.
  void put(const fs::path&, std::string_view) override {}
  void close() override {}
};
// Makes a new session on each request, for a created and for an active one alike, so nothing a
// session does can carry over to the next.
struct StageProvider : orva_clients::SnowflakeSessionProvider {
  std::string_view name() const noexcept override { return "readme"; }
  bool available() const override { return true; }
  std::unique_ptr<orva_clients::SnowflakeSession> create_session(const Json&) override {
    return std::make_unique<StageSession>();
  }
  std::shared_ptr<orva_clients::SnowflakeSession> active_session() override { return std::make_shared<StageSession>(); }
};

// The keys the servers accept, by the variable a command sets to "...".
const std::map<std::string, std::string, std::less<>> kKeys{{"GOOGLE_API_KEY", "test-key"},
                                                            {"OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey},
                                                            {"TWELVE_LABS_API_KEY", "tl-key"},
                                                            {"PROSA_API_KEY", orva_test::ProsaTestServer::kApiKey}};

// The servers every provider of the README stands behind, the media its placeholders name, and an
// environment that points every provider's address at its server.
class ReadmeWorld : public orva_test::AsyncTest {
 protected:
  // Prepares the process for one test in a fixed order: settings inherited from the caller are
  // removed, provider addresses are pointed at the loopback servers, replies are scripted, and the
  // media are written before the working folder changes. A test or a derived fixture may then
  // replace replies or set keys.
  void SetUp() override {
    // The cache belongs to the process, while the token server is new for each test. A token left
    // by an earlier test would be sent to a server that never issued it.
    orva_clients::clear_google_token_cache();
    // A key in the developer's own environment must not decide a result, so the provider keys
    // start unset. Each command or test sets those it needs.
    for (const auto& [variable, value] : kKeys) env_.unset(variable);
    // These variables change which model, address or connection is used by default, so a value
    // inherited from the shell would send an example somewhere else than the test expects.
    for (const char* variable : {"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "DEFAULT_VIDEO_CAPTIONING_MODEL_ID",
                                 "DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID", "DEFAULT_TRANSCRIBER_MODEL_ID",
                                 "DEFAULT_ROUTER_MODEL_ID", "TWELVELABS_BASE_URL", "SNOWFLAKE_CONNECTION_NAME"}) {
      env_.unset(variable);
    }
    // These four addresses come from the environment. The Google Cloud, YouTube and Snowflake
    // replacements are made through the scoped members at the end of the class instead.
    env_.set("OPENAI_BASE_URL", openai_.base_url() + "/v1")
        .set("GOOGLE_GEMINI_BASE_URL", gemini_.base_url())
        .set("TWELVE_LABS_BASE_URL", embed_.base_url())
        .set("PROSA_STT_URL", prosa_.stt_url());

    // Replies every command can take: captions (text and structured), a route, a transcript.
    const std::string captions = R"({"captions": ["Sebuah pola uji."], "image_type": "Diagram"})";
    // One reply serves two kinds of request: a structured captioner can parse it as JSON, and a
    // plain one can take it as text. The chat server gets the same reply, so a command works with
    // either endpoint.
    gemini_.set_reply_text(captions);
    chat_.set_reply_text(captions);
    // Includes segments with start and end times beside the text, for a converter that reads times
    // as well as words.
    openai_.set_transcription({{"text", "Halo."},
                               {"language", "indonesian"},
                               {"duration", 1.0},
                               {"segments", {{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "Halo."}}}}});
    // The route's text and the image get the same vector, so the nearest route for an image is the
    // one described by "general image", whatever the picture shows.
    embed_.set_text_vector("general image", orva_test::axis_vector(3));
    embed_.set_image_vector(orva_test::axis_vector(3));
    youtube_.add_video("dQw4w9WgXcQ", {.tracks = {{.code = "en", .xml = orva_test::timedtext_xml(2)}}});
    cloud_.add_bucket("my-bucket");
    // The operation already carries its response, so the Google speech converter finds a finished
    // result when it asks for it.
    cloud_.set_operation({.response = Json{{"results",
                                            {{{"alternatives", {{{"transcript", "halo"}, {"confidence", 0.9}}}},
                                              {"resultEndTime", "1s"},
                                              {"languageCode", "en-us"}}}}}});
    prosa_.set_result(Json::array({{{"channel", 0}, {"time_start", 0.0}, {"time_end", 1.0}, {"transcript", "halo"}}}));

    // The media the placeholders name, in a folder that is also the working folder (relative names).
    const auto video = media_fixtures::make_video(13.0, 160, 120, 5);
    // Two real encodings are made, so that files named .png hold PNG data and files named .jpg
    // hold JPEG data. The data URLs checked later name the type.
    const auto image = media_fixtures::make_image(256, 192, ".png");
    const auto jpeg = media_fixtures::make_image(256, 192, ".jpg");
    const auto wav = media_fixtures::make_wav(16000);
    // Encoded by a GStreamer pipeline, with {out} standing for the output path. The call therefore
    // needs the lamemp3enc element on the machine that runs the tests.
    const auto mp3 = media_fixtures::run_gst_pipeline(
        "audiotestsrc num-buffers=20 ! audio/x-raw,rate=16000,channels=1 ! lamemp3enc ! filesink location={out}",
        ".mp3");
    // Names that differ in the README may share one recording; what matters to a command is that
    // the path exists and holds media of the right kind.
    for (const char* name : {"clip.mp4", "talk.mp4"}) files_.write(name, media_fixtures::to_string(video));
    for (const char* name : {"chart.png", "org.png", "flow.png", "diagram.png"}) {
      files_.write(name, media_fixtures::to_string(image));
    }
    for (const char* name : {"photo.jpg", "scan.jpg"}) files_.write(name, media_fixtures::to_string(jpeg));
    files_.write("call.wav", media_fixtures::to_string(wav));
    for (const char* name : {"call.mp3", "talk.mp3"}) files_.write(name, media_fixtures::to_string(mp3));
    // The same image is also served over HTTP, for the commands that name a URL. mapped() rewrites
    // the README's web address to this one.
    media_.add_file("diagram.png", media_fixtures::to_string(image), "image/png");
    // Saved before the change, so that TearDown() can go back. Relative names in commands and
    // snippets, for reading and for writing, now resolve inside the temporary folder.
    previous_folder_ = fs::current_path();
    fs::current_path(files_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time files_ goes away.
  void TearDown() override { fs::current_path(previous_folder_); }

  // A README word with its placeholders mapped: media paths to the files made here, /tmp/ outputs into the
  // folder, local addresses and example.com to the servers (the local OpenAI-compatible address to the
  // transcription server for transcribe_audio, else to the chat server), the service-account key file to
  // one of the Google server's.
  std::string mapped(const std::string& word, bool transcription) {
    std::string out = word;
    const auto replace = [&](const std::string& from, const std::string& to) {
      // The search resumes after the inserted text, so a replacement that contains the searched
      // text is not rewritten again and the loop ends.
      for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
      }
    };
    // Replaces inside the word, because an address may be embedded in a model ID: the provider
    // before it and the model name after it are kept.
    replace("http://127.0.0.1:8000/v1", transcription ? openai_.base_url() + "/v1" : chat_.api_base());
    replace("http://127.0.0.1:8080", gemini_.base_url());
    replace("https://example.com/diagram.png", media_.url("/files/diagram.png"));
    // Compared with the whole word, unlike the replacements above. The key file is written on
    // demand, when a command names it.
    if (out == "/keys/sa.json") return google_.write_key_file(files_.path()).string();
    // Five characters are the length of "/tmp/", so "/tmp/out.mp3" becomes out.mp3 in the test's
    // folder, and nothing is written to the shared one.
    if (out.starts_with("/tmp/")) return (files_.path() / out.substr(5)).string();
    // Nine characters are the length of "/path/to/": "/path/to/clip.mp4" becomes clip.mp4 in the
    // folder, one of the files made in SetUp().
    if (out.starts_with("/path/to/")) return (files_.path() / out.substr(9)).string();
    return out;
  }

  // Runs a README command as its example, in-process, with its environment and the placeholders mapped.
  Outcome run_command(const Command& command) {
    // The README uses one local address for two kinds of server, so the example decides which is
    // meant. Both the environment values and the arguments are mapped with the same choice.
    const bool transcription = command.example == "transcribe_audio";
    // Holds the command's own assignments for the length of this call, on top of those made in
    // SetUp().
    orva_test::ScopedEnvVars env;
    for (const auto& [variable, value] : command.env) {
      const auto key = kKeys.find(variable);
      // "..." becomes the server's key only for a variable listed in kKeys. Other values go
      // through mapped(), since an assignment may hold a file path, an address or a model ID.
      env.set(variable, value == "..." && key != kKeys.end() ? key->second : mapped(value, transcription));
    }
    // The example's name goes first, in the place of argv[0], and the usage texts repeat it.
    std::vector<std::string> args{command.example};
    for (const auto& arg : command.args) args.push_back(mapped(arg, transcription));
    return run_example(command.example, std::move(args));
  }

  orva_test::ScopedEnvVars env_;
  orva_test::GeminiTestServer gemini_{"test-key"};
  // Members are initialized in the order of declaration and destroyed in reverse. This one reads
  // gemini_'s address, so it must stay below it; it is then also undone while the server still
  // exists. The same holds for the YouTube and Google Cloud pairs below.
  orva_inference::testing::ScopedGoogleGenAIEndpoints gemini_endpoints_{gemini_.base_url(), gemini_.base_url()};
  orva_test::ChatCompletionsTestServer chat_{""};
  orva_test::OpenAITestServer openai_;
  orva_test::TwelveLabsTestServer embed_{"tl-key"};
  orva_test::YouTubeTestServer youtube_;
  orva_clients::testing::ScopedYouTubeBaseUrl youtube_base_{youtube_.base_url()};
  orva_test::GoogleTestServer google_;
  // Built on google_, so it must be declared after it.
  orva_test::GoogleCloudTestServer cloud_{google_};
  orva_clients::testing::ScopedGoogleCloudEndpoints cloud_endpoints_{cloud_.base_url(), cloud_.base_url()};
  orva_test::ProsaTestServer prosa_;
  // Time is real, but the wait between two polls returns at once, so a Prosa transcription is
  // polled without delay while its time limit still works on the true clock.
  orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::testing::ScopedProsaPollClock
      prosa_clock_{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds) -> orva_core::Task<void> { co_return; }};
  // Replaces the Snowflake provider while the fixture lives, so the Snowflake commands need
  // neither a driver nor an account.
  orva_clients::testing::ScopedSnowflakeProvider snowflake_{std::make_shared<StageProvider>()};
  orva_test::MediaHttpServer media_;
  orva_test::TempDir files_;
  fs::path previous_folder_;
};

// ----- the README's commands

class ReadmeCommand : public ReadmeWorld, public testing::WithParamInterface<Command> {
 protected:
  // The base fixture must come first: it scripts the general replies, and the calls below replace
  // those that do not fit this command. In the other order, the general reply would overwrite the
  // special one.
  void SetUp() override {
    ReadmeWorld::SetUp();
    const Command& command = GetParam();
    // The replies in JSON a command's requests ask for.
    if (command.example == "caption_video") {
      // The video captioner reads an object with a summary and segments, so the image-caption
      // reply from the base fixture would not fit it.
      gemini_.set_json_reply(R"({"video_summary": "Pola uji dengan nada.", "segments": []})");
    } else if (command.example == "route") {
      gemini_.set_json_reply(R"({"route": "general_image"})");
    } else if (command.example == "transcribe_audio") {
      // Two transcribers of the same example use different servers: the language-model one gets
      // JSON from Gemini, the Qwen one a tagged text from the chat endpoint. Both are set,
      // whichever converter the command names.
      gemini_.set_json_reply(R"({"audio_transcripts": [{"text": "halo", "start_time": 0, "end_time": 1}]})");
      openai_.set_chat_reply("<|language|>English<|text|>Hello.<|timestamps|><|0.0|>Hello.<|1.0|>");
      // The Qwen3-ASR command names a local server, which takes no key.
      if (std::find(command.args.begin(), command.args.end(), "qwen") != command.args.end()) openai_.accept_any_key();
    }
  }
};

// Runs one README command per test. It checks success and some output rather than exact text, so
// the README's examples may change without an edit here, as long as their placeholders and
// providers are known to the fixture.
TEST_P(ReadmeCommand, RunsAsWritten) {
  const Command& command = GetParam();
  // Asserted first, because the table is read with at(), which throws for an unknown name. A
  // misspelt example in the README then fails with its command line shown.
  ASSERT_TRUE(examples().contains(command.example)) << command.text;
  const Outcome outcome = run_command(command);
  EXPECT_EQ(outcome.status, 0) << command.text << "\nstdout:\n" << outcome.out << "\nstderr:\n" << outcome.err;
  EXPECT_FALSE(outcome.out.empty()) << command.text;
}

// Builds names such as "0_caption_image". The index keeps them distinct when the README runs one
// example several times, and letters, digits and underscores are the characters a GoogleTest name
// may hold.
std::string command_name(const testing::TestParamInfo<Command>& info) {
  return std::to_string(info.index) + "_" + info.param.example;
}

// Makes one test per command, so a failing command is reported and can be rerun by itself.
INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCommand, testing::ValuesIn(readme_commands()), command_name);

// ----- the README's C++ blocks (generated into readme_snippets.cpp; these are what the tests call)

}  // namespace

namespace readme {
namespace using_it_from_a_host_application {
// A README block may define main, since inside its namespace it is an ordinary function. The
// namespace is the slug of the section heading, so renaming a heading changes it, and the program
// no longer links until this declaration follows.
int main(int argc, char** argv);
}
namespace logging {
// Blocks of plain statements are wrapped by the generator into a coroutine called run(). Blocks of
// declarations keep their own function names, as describe() below shows.
orva_core::Task<void> run();
}
namespace captioning_an_image {
orva_core::Task<void> describe(std::string source);
}
namespace captioning_a_video {
orva_core::Task<void> describe(std::string source);
}
namespace routing_an_image_to_the_right_converter {
orva_core::Task<void> route(std::string source);
}
namespace captioning_a_video_2 {
// The suffix _2 marks the second C++ block under the same heading. Inserting a block before it in
// that section would shift the number.
orva_core::Task<void> describe_frame_by_frame(std::string source);
orva_core::Task<void> describe_along_the_sound(std::string source);
orva_core::Task<void> describe_on_my_server(std::string source, std::string key);
}  // namespace captioning_a_video_2
namespace building_converters_from_settings {
orva_core::Task<void> run();
}
namespace transcribing_audio {
orva_core::Task<void> transcribe(std::string source);
}
namespace transcribing_audio_with_a_language_model_or_from_a_youtube_transcript {
orva_core::Task<void> transcribe(std::string source, std::string api_key);
}
namespace transcribing_audio_with_a_speech_recognition_service {
orva_core::Task<void> run();
}
namespace more_use_cases_diagrams_ocr_single_frames_resizing {
orva_core::Task<void> use_cases(std::string key);
orva_core::Task<void> read_document(std::string source);
}  // namespace more_use_cases_diagrams_ocr_single_frames_resizing
namespace errors_a_caller_can_catch {
orva_core::Task<void> run();
}
namespace errors_a_caller_can_catch_2 {
orva_core::Task<void> run();
}
}  // namespace readme

namespace {

// The blocks the tests below run; a block added to the README needs a test here.
const std::vector<std::string> kSnippetsRun{"building_converters_from_settings",
                                            "captioning_a_video",
                                            "captioning_a_video_2",
                                            "captioning_an_image",
                                            "errors_a_caller_can_catch",
                                            "errors_a_caller_can_catch_2",
                                            "logging",
                                            "more_use_cases_diagrams_ocr_single_frames_resizing",
                                            "routing_an_image_to_the_right_converter",
                                            "transcribing_audio",
                                            "transcribing_audio_with_a_language_model_or_from_a_youtube_transcript",
                                            "transcribing_audio_with_a_speech_recognition_service",
                                            "using_it_from_a_host_application"};

using ReadmeSnippet = ReadmeWorld;

// Ties the README to this file in both directions: a new block without an entry and an entry whose
// block is gone both make the lists differ.
TEST_F(ReadmeSnippet, EveryBlockIsRunBelow) {
  std::vector<std::string> blocks = readme::kSnippets;
  // The generated list follows the order of the README, while the expected one is written in
  // alphabetical order. The copy is sorted, as the original is const.
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(blocks, kSnippetsRun);
}

TEST_F(ReadmeSnippet, HostProgramPrintsTheProfile) {
  std::vector<std::string> args{"describe", "clip.mp4"};
  // The pointers refer into args, which is not changed afterwards. The count of 2 leaves out the
  // closing null.
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  testing::internal::CaptureStdout();
  const int status = readme::using_it_from_a_host_application::main(2, argv.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("video/mp4"), std::string::npos) << out;
}

TEST_F(ReadmeSnippet, Logging) {
  run(readme::logging::run());
  // The relative name resolves in the temporary folder, so a log from an earlier run cannot
  // satisfy this check.
  EXPECT_TRUE(fs::exists("orva.log"));
}

TEST_F(ReadmeSnippet, CaptioningAnImageAndAVideo) {
  env_.set("GOOGLE_API_KEY", "test-key");
  run(readme::captioning_an_image::describe("photo.jpg"));
  // The prompt is looked for in the serialized request, so the check does not depend on where in
  // the body the prompt is placed.
  EXPECT_NE(gemini_.requests().back().json.dump().find("Create 3 captions in English."), std::string::npos);
  gemini_.set_json_reply(R"({"video_summary": "Pola uji.", "segments": []})");
  // Counted between the two snippets. Without the growth checked below, back() could still be the
  // image snippet's request, which mentions English too.
  const std::size_t before = gemini_.requests().size();
  run(readme::captioning_a_video::describe("talk.mp4"));
  EXPECT_GT(gemini_.requests().size(), before);
  EXPECT_NE(gemini_.requests().back().json.dump().find("English"), std::string::npos);
}

TEST_F(ReadmeSnippet, CaptioningAVideoThroughTheHybridCaptioner) {
  env_.set("GOOGLE_API_KEY", "test-key").set("OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey);
  std::size_t before = gemini_.requests().size();
  run(readme::captioning_a_video_2::describe_frame_by_frame("talk.mp4"));
  EXPECT_GT(gemini_.requests().size(), before);  // the frames, through the image captioner
  // Taken again after the first snippet, so that its requests cannot satisfy the check on the
  // second.
  before = gemini_.requests().size();
  run(readme::captioning_a_video_2::describe_along_the_sound("talk.mp4"));
  EXPECT_EQ(openai_.transcription_calls().size(), 1U);  // the sound, transcribed through Whisper
  EXPECT_GT(gemini_.requests().size(), before);         // its parts, captioned by the image captioner added
}

TEST_F(ReadmeSnippet, CaptioningAVideoAlongTheSoundOnTheHostsOwnServer) {
  // No key in the environment: the snippet's key is the one sent, to the one server it names.
  readme::stand_ins::addresses["http://127.0.0.1:8000/v1"] = openai_.base_url() + "/v1";
  // This server plays both parts of the snippet: it answers the transcription calls and, with this
  // reply, the chat requests that caption the frames.
  openai_.set_chat_reply(R"({"captions": ["Sebuah pola uji."], "image_type": "Diagram"})");
  const std::size_t gemini_before = gemini_.requests().size();
  run(readme::captioning_a_video_2::describe_on_my_server("talk.mp4", orva_test::OpenAITestServer::kApiKey));
  EXPECT_EQ(openai_.transcription_calls().size(), 1U);
  const auto chats = openai_.chat_bodies();
  ASSERT_FALSE(chats.empty());  // the parts, captioned on the same server
  // A body without a model reads as an empty string and so fails the comparison, where a direct
  // lookup would throw.
  for (const auto& body : chats) EXPECT_EQ(body.value("model", ""), "my-vlm");
  // Covers both kinds of request, since transcription and captioning go to the same server and
  // must carry the same key.
  for (const auto& authorization : openai_.authorizations()) {
    EXPECT_EQ(authorization, "Bearer " + std::string(orva_test::OpenAITestServer::kApiKey));
  }
  EXPECT_EQ(gemini_.requests().size(), gemini_before);  // nothing went to the preset's Gemini model
}

TEST_F(ReadmeSnippet, RoutingAnImageThroughATransformerBuiltInCode) {
  env_.set("GOOGLE_API_KEY", "test-key");
  gemini_.set_json_reply(R"({"route": "general_image"})");
  const std::size_t before = gemini_.requests().size();
  run(readme::routing_an_image_to_the_right_converter::route("chart.png"));
  // Counts at least two new requests. With one, the image would have been captioned without asking
  // the router, or routed and then not converted.
  EXPECT_GE(gemini_.requests().size(), before + 2);  // the router's question, then the captioner's request
}

TEST_F(ReadmeSnippet, BuildingConvertersFromSettings) {
  // The snippet reads its key from this global, so it has to be set before run() is called.
  readme::stand_ins::key = "test-key";
  env_.set("OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey);
  run(readme::building_converters_from_settings::run());
  ASSERT_EQ(openai_.transcription_calls().size(), 1U);
  // The fields are kept in a multimap-like container, hence find(). The assertion above guarantees
  // that there is a call to read.
  EXPECT_EQ(openai_.transcription_calls()[0].fields.find("model")->second, "whisper-1");
}

TEST_F(ReadmeSnippet, TranscribingAudio) {
  env_.set("OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey);
  run(readme::transcribing_audio::transcribe("call.mp3"));
  // The snippet transcribes through the Whisper-style endpoint twice, so a change in the README
  // that drops or adds a call shows up here.
  EXPECT_EQ(openai_.transcription_calls().size(), 2U);
  // Set between the two snippets: the next one asks Gemini for a transcript and expects this JSON,
  // which the caption reply from SetUp() would not match.
  gemini_.set_json_reply(R"({"audio_transcripts": [{"text": "halo", "start_time": 0, "end_time": 1}]})");
  run(readme::transcribing_audio_with_a_language_model_or_from_a_youtube_transcript::transcribe("talk.mp3",
                                                                                                "test-key"));
  // Shows that the second half of the snippet, which fetches a YouTube transcript, reached the
  // loopback server.
  EXPECT_GT(youtube_.requests(), 0);
}

TEST_F(ReadmeSnippet, SpeechRecognitionServices) {
  // The snippet has one key for its services, and the Prosa server checks it. The server used for
  // Qwen3-ASR is told below to accept what it is sent.
  readme::stand_ins::key = orva_test::ProsaTestServer::kApiKey;
  readme::stand_ins::addresses["http://127.0.0.1:8000/v1"] = openai_.base_url() + "/v1";
  openai_.accept_any_key();
  openai_.set_chat_reply("<|language|>English<|text|>Hello.<|timestamps|><|0.0|>Hello.<|1.0|>");
  run(readme::transcribing_audio_with_a_speech_recognition_service::run());
  // Qwen3-ASR is asked through chat completions, unlike Whisper, so its one request is counted
  // among the chat bodies.
  EXPECT_EQ(openai_.chat_bodies().size(), 1U);
}

TEST_F(ReadmeSnippet, DiagramsFramesResizingAndOcr) {
  // The diagram converter is answered with a fenced Mermaid block. The test has no checks of its
  // own: it passes when both coroutines finish without throwing.
  gemini_.set_reply_text("```mermaid\ngraph TD\n  A --> B\n```");
  run(readme::more_use_cases_diagrams_ocr_single_frames_resizing::use_cases("test-key"));
  run(readme::more_use_cases_diagrams_ocr_single_frames_resizing::read_document("scan.jpg"));
}

TEST_F(ReadmeSnippet, ErrorsACallerCanCatch) {
  // Names a file that was never written in the test's folder. The snippet catches the error itself
  // and records a response, so run() returns normally.
  readme::stand_ins::source = (files_.path() / "missing.png").string();
  run(readme::errors_a_caller_can_catch::run());
  ASSERT_EQ(readme::stand_ins::responses.size(), 1U);
  EXPECT_EQ(readme::stand_ins::responses[0]["code"], "ORVA-MM-SOURCE-NOT-FOUND");
}

// The three clauses of the second block: a record refused by model_validate reaches the second with its
// fields, a configuration the builder refuses the first, as the taxonomy's error.
TEST_F(ReadmeSnippet, ErrorsACallerCanCatchWithThreeClauses) {
  // A null response marks the row whose error is compared by its code alone; the other row is
  // compared as a whole.
  struct Case {
    std::string name;
    orva_core::Json settings;
    orva_core::Json response;
  };
  // The rows fail at different stages. "many" cannot be read as an integer, so the record is
  // refused with its field named. The number 3 is a valid integer, but the builder does not accept
  // it with this preset.
  const std::vector<Case> cases = {
      {"a field of the wrong type",
       {{"batch_size", "many"}},
       {{"field", {"batch_size"}},
        {"message", "Input should be a valid integer, unable to parse string as an integer"}}},
      {"a setting the builder refuses", {{"preset", "domain_specific"}, {"batch_size", 3}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snippets append to these globals, so they are emptied for each row; otherwise the count
    // of one would fail on the second.
    readme::stand_ins::responses.clear();
    readme::stand_ins::developer_lines.clear();
    // This is the snippet's input: the block reads its settings from here.
    readme::stand_ins::settings = c.settings;
    run(readme::errors_a_caller_can_catch_2::run());
    ASSERT_EQ(readme::stand_ins::responses.size(), 1U);
    // Neither row may leave a line for developers; both errors are expected to be answered through
    // the response alone.
    EXPECT_TRUE(readme::stand_ins::developer_lines.empty());
    if (c.response.is_null()) {
      EXPECT_EQ(readme::stand_ins::responses[0]["code"], "ORVA-MM-INVALID-CONFIG");
    } else {
      EXPECT_EQ(readme::stand_ins::responses[0], c.response);
    }
  }
}

// ----- what the examples promise

std::vector<std::string> split(const std::string& text, char separator) {
  // Empty parts in the middle are kept, but a separator at the end adds none: "a\nb\n" gives a and
  // b. The three-line checks on usage errors rely on this. A table line that begins with '|'
  // yields an empty first part, so its first column is part 1.
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// transcribe_audio --language: the Whisper-style endpoint is sent it; a converter that takes no language
// runs without it, and a warning naming the converter says so.
TEST_F(ReadmeWorld, TranscribeAudioLanguageIsSentOrSaidUnused) {
  // No key is set in this test, so the server must accept a request without one.
  openai_.accept_any_key();
  const Outcome whisper = run_example("transcribe_audio", {"transcribe_audio", "call.wav", "--language", "en"});
  ASSERT_EQ(whisper.status, 0) << whisper.err;
  // Empty standard error is the point of this half: the language was used, so no warning may
  // appear.
  EXPECT_EQ(whisper.err, "");
  const auto calls = openai_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& fields = calls[0].fields;
  // Asserted before find() is dereferenced, and it also shows that the field was sent once and not
  // twice.
  ASSERT_EQ(fields.count("language"), 1U);
  EXPECT_EQ(fields.find("language")->second, "en");

  // The Qwen converter reads this tagged form: the language, the text, then the words between
  // their times.
  openai_.set_chat_reply("<|language|>English<|text|>Hello.<|timestamps|><|0.0|>Hello.<|1.0|>");
  const Outcome qwen =
      run_example("transcribe_audio", {"transcribe_audio", "call.wav", "--converter", "qwen", "--language", "en"});
  ASSERT_EQ(qwen.status, 0) << qwen.err;
  // The whole of standard error is compared, so a second warning or a stray log line fails too.
  // The status stays 0, because an unused language is no error.
  EXPECT_EQ(qwen.err,
            "warning: the qwen converter takes no language: --language 'en' is not used (whisper, youtube and google "
            "take one).\n");
  EXPECT_EQ(Json::parse(qwen.out).at(0).at("text"), "Hello.");
}

// convert --model-id: where the conversion reads a model, the media goes to the endpoint named, asking for
// the model named, and to no other provider (whose key is then not asked for either); where nothing would read
// it, --model-id is refused (by the builder for an image converter, as a bad argument for a transcriber) and
// nothing is sent.
TEST_F(ReadmeWorld, ConvertSendsToTheModelNamedOrRefusesIt) {
  // Names the chat server as an endpoint of its own, which lets the checks tell a request sent
  // there from one sent to the preset's usual Gemini model.
  const std::string local_model = "openai-chat-completions/" + chat_.api_base() + ":my-vlm";
  gemini_.set_json_reply(R"({"audio_transcripts": [{"text": "halo", "start_time": 0, "end_time": 1}]})");
  openai_.accept_any_key();
  // Where a conversion's requests go, and the model each endpoint was last asked for.
  enum class Endpoint { chat, gemini, transcription, prosa };
  // The order here must match the order of the Endpoint enumerators, since an enumerator is used
  // below as the index of the count that should grow.
  const auto counts = [&] {
    return std::vector<std::size_t>{chat_.requests().size(), gemini_.requests().size(),
                                    openai_.transcription_calls().size(), prosa_.submissions().size()};
  };
  // Finds the model in the latest request of an endpoint. Each provider states it elsewhere: in
  // the JSON body, in the URL path, in a form field or in a nested config object. Call it only
  // after a request has arrived there, as back() needs a non-empty list.
  const auto last_model = [&](Endpoint endpoint) -> std::string {
    switch (endpoint) {
      case Endpoint::chat:
        return chat_.requests().back().json.value("model", "");
      case Endpoint::gemini: {
        const std::string path = gemini_.requests().back().path;  // /v1beta/models/<model>:generateContent
        // Eight is the length of "/models/". From "/v1beta/models/gemini-2.5-pro:generateContent"
        // the text between that marker and the next colon is gemini-2.5-pro.
        const std::size_t start = path.find("/models/") + 8;
        return path.substr(start, path.find(':', start) - start);
      }
      case Endpoint::transcription:
        return openai_.transcription_calls().back().fields.find("model")->second;
      case Endpoint::prosa:
        return prosa_.submissions().back().body.at("config").value("model", "");
    }
    // Reached by no enumerator; it gives the function a value on the path after the switch.
    return "";
  };
  const std::vector<std::string> image{"convert", "image", "text"};
  const std::vector<std::string> transcript{"convert", "audio", "text", "--task", "transcript"};
  // Takes the first part by value, so the shared beginnings above stay unchanged and can be reused
  // by many rows.
  const auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;  // "<unset>": the variable is unset
    std::vector<std::string> args;
    std::optional<Endpoint> endpoint;  // none: --model-id is refused
    std::string expected;              // the model the endpoint is asked for, or the refusal's line
    bool by_builder = false;           // refused by the builder (its error's message), not as a bad argument
  };
  const std::string builder_refusal = "Modality converter builder needs a valid model_id. ";
  // The rows with an endpoint come first, then those where nothing would read the model. The first
  // two differ just in the Google key: with or without one, the conversion must go to the named
  // endpoint and succeed.
  const std::vector<Case> cases{
      {"image captioning from a preset, a Google key at hand",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--preset", "default", "--model-id", local_model,
                    "photo.jpg"}),
       Endpoint::chat,
       "my-vlm"},
      {"image captioning from a preset, no Google key",
       {{"GOOGLE_API_KEY", "<unset>"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--preset", "default", "--model-id", local_model,
                    "photo.jpg"}),
       Endpoint::chat,
       "my-vlm"},
      {"image captioning beside other invoker options",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image,
            {"--task", "captioning", "--approach", "lm_based", "--preset", "structured", "--model-id", local_model,
             "--option", R"(lm_invoker_kwargs={"config": {"retry_config": {"timeout": 60}}})", "photo.jpg"}),
       Endpoint::chat,
       "my-vlm"},
      {"image mermaid from a preset",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "mermaid", "--approach", "lm_based", "--preset", "default", "--model-id", local_model,
                    "flow.png"}),
       Endpoint::chat,
       "my-vlm"},
      {"image, the task chosen, from a preset",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--preset", "default", "--model-id", local_model, "photo.jpg"}),
       Endpoint::chat,
       "my-vlm"},
      {"transcript by a language model",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(transcript, {"--approach", "lm_based", "--model-id", "google/gemini-2.5-pro", "talk.mp3"}),
       Endpoint::gemini,
       "gemini-2.5-pro"},
      {"transcript by the Gemini transcriber",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(transcript, {"--approach", "gemini", "--model-id", "google/gemini-2.5-pro", "talk.mp3"}),
       Endpoint::gemini,
       "gemini-2.5-pro"},
      {"transcript by speech recognition",
       {},
       with(transcript, {"--approach", "asr", "--model-id", "openai/whisper-large", "talk.mp3"}),
       Endpoint::transcription,
       "whisper-large"},
      {"transcript by Whisper",
       {},
       with(transcript, {"--approach", "whisper", "--model-id", "openai/whisper-large", "talk.mp3"}),
       Endpoint::transcription,
       "whisper-large"},
      {"transcript by Prosa",
       {},
       with(transcript, {"--approach", "prosa", "--model-id", "prosa/stt-fast", "--option",
                         std::string("api_key=") + orva_test::ProsaTestServer::kApiKey, "--option",
                         "base_url=" + prosa_.stt_url(), "talk.mp3"}),
       Endpoint::prosa,
       "stt-fast"},
      // Nothing would read the model.
      {"image captioning from a request-processor configuration",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--model-id", local_model, "--option",
                    R"(lmrp_config={"model_id": "google/gemini-2.5-flash"})", "photo.jpg"}),
       std::nullopt,
       builder_refusal + "The LMRP strategy builds the model that lmrp_config names: put the model in lmrp_config's "
                         "model_id and leave model_id out, or build from a preset.",
       true},
      {"image captioning from the converter's own options",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--strategy", "kwargs", "--model-id", local_model,
                    "photo.jpg"}),
       std::nullopt,
       builder_refusal + "The KWARGS strategy uses the model of the converter's own lm_request_processor: build from "
                         "a preset, such as default, to use this model ID, or leave model_id out.",
       true},
      {"image captioning without a preset",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--model-id", local_model, "photo.jpg"}),
       std::nullopt,
       builder_refusal + "Pass a preset, such as default: the model ID is the model of the preset's language-model "
                         "invoker.",
       true},
      {"image captioning, the invoker options naming another model",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(image, {"--task", "captioning", "--approach", "lm_based", "--preset", "default", "--model-id", local_model,
                    "--option", R"(lm_invoker_kwargs={"model_id": "google/gemini-2.5-flash"})", "photo.jpg"}),
       std::nullopt,
       builder_refusal + "The model ID differs from the model_id of lm_invoker_kwargs: give the model once, in either "
                         "place.",
       true},
      {"transcript by a language model from the converter's own options",
       {{"GOOGLE_API_KEY", "test-key"}},
       with(transcript,
            {"--approach", "lm_based", "--strategy", "kwargs", "--model-id", "google/gemini-2.5-pro", "talk.mp3"}),
       std::nullopt,
       "--model-id 'google/gemini-2.5-pro' is not used with --strategy kwargs, where the converter's own options name "
       "its parts: build from a --preset, such as default."},
      {"a fetched transcript",
       {},
       with(transcript,
            {"--approach", "transcript_fetch", "--model-id", "youtube/captions", "https://youtu.be/dQw4w9WgXcQ"}),
       std::nullopt,
       "--model-id 'youtube/captions' is not used by the youtube transcriber, which reads no model: leave it out."},
      {"a YouTube transcript",
       {},
       with(transcript, {"--approach", "youtube", "--model-id", "youtube/captions", "https://youtu.be/dQw4w9WgXcQ"}),
       std::nullopt,
       "--model-id 'youtube/captions' is not used by the youtube transcriber, which reads no model: leave it out."},
      {"a Snowflake transcript",
       {},
       with(transcript, {"--approach", "asr", "--model-id", "snowflake/ai-transcribe", "@my_stage/call.wav"}),
       std::nullopt,
       "--model-id 'snowflake/ai-transcribe' is not used by the snowflake transcriber, which reads no model: leave "
       "it out."},
      {"audio, the task chosen",
       {},
       {"convert", "audio", "text", "--model-id", "openai/whisper-large", "talk.mp3"},
       std::nullopt,
       "--model-id 'openai/whisper-large' is not used with --task auto on audio: give --task transcript and an "
       "--approach."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop, so the variables of one row do not stay set for the next.
    orva_test::ScopedEnvVars env;
    // The marker "<unset>" exists because an empty value and an absent variable are different
    // situations, and rows may need either.
    for (const auto& [variable, value] : c.env) value == "<unset>" ? env.unset(variable) : env.set(variable, value);
    const auto before = counts();
    const Outcome outcome = run_example("convert", c.args);
    auto expected_counts = before;
    if (c.endpoint) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      // Exactly one request more is expected, and at the named endpoint alone: counts of {2, 0, 0,
      // 0} must become {3, 0, 0, 0} for a chat row. A request sent anywhere else makes the vectors
      // differ.
      ++expected_counts[static_cast<std::size_t>(*c.endpoint)];
      EXPECT_EQ(counts(), expected_counts);
      // Guarded, because last_model() reads the last request: after a failed count there may be
      // none to read.
      if (counts() == expected_counts) EXPECT_EQ(last_model(*c.endpoint), c.expected);
    } else if (c.by_builder) {
      // A refusal by the builder is a failure of the conversion, so the status is 1 and standard
      // error holds JSON with a code. A bad argument, in the branch below, gives 2 and plain
      // lines.
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      const Json printed = Json::parse(outcome.err);
      EXPECT_EQ(printed.value("code", ""), "ORVA-MM-INVALID-CONFIG");
      EXPECT_EQ(printed.value("message", ""), c.expected);
      // A refusal must come before a request goes out, so the four counts are unchanged.
      EXPECT_EQ(counts(), before);
    } else {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out, "");
      const std::vector<std::string> lines = split(outcome.err, '\n');
      // Expects the reason, the synopsis and the pointer to --help, one line each. It is asserted
      // because line index 2 is read below.
      ASSERT_EQ(lines.size(), 3U) << outcome.err;
      EXPECT_EQ(lines[0], c.expected);
      EXPECT_EQ(lines[2], "Run 'convert --help' for the whole usage.");
      EXPECT_EQ(counts(), before);
    }
  }
  // The image went to the endpoint named as an image.
  EXPECT_NE(chat_.requests().front().json.dump().find("data:image/jpeg;base64,"), std::string::npos);
}

// convert --language and --captions: the image captioner reads them; any other conversion runs without them,
// and a warning naming the converter says so of each one given.
TEST_F(ReadmeWorld, ConvertLanguageIsReadByTheCaptionerOrSaidUnused) {
  env_.set("GOOGLE_API_KEY", "test-key");
  openai_.accept_any_key();
  const std::string local_model = "openai-chat-completions/" + chat_.api_base() + ":my-vlm";
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // all of standard error
  };
  // Pairs a command with its full warning text. The row with both options on a diagram expects two
  // warnings, language before captions; the captioning rows expect an empty text.
  const std::vector<Case> cases{
      {{"convert", "audio", "text", "--task", "transcript", "--approach", "asr", "--model-id", "openai/whisper-1",
        "--language", "en", "talk.mp3"},
       "warning: the asr transcript converter takes no language: --language 'en' is not used (image captioning "
       "takes one).\n"},
      {{"convert", "image", "text", "--task", "mermaid", "--approach", "lm_based", "--preset", "default", "--model-id",
        local_model, "--language", "English", "flow.png"},
       "warning: the mermaid converter takes no language: --language 'English' is not used (image captioning "
       "takes one).\n"},
      {{"convert", "image", "text", "--task", "captioning", "--approach", "lm_based", "--preset", "default",
        "--language", "English", "photo.jpg"},
       ""},
      {{"convert", "audio", "text", "--task", "transcript", "--approach", "asr", "--model-id", "openai/whisper-1",
        "--captions", "3", "talk.mp3"},
       "warning: the asr transcript converter takes no number of captions: --captions '3' is not used (image "
       "captioning takes one).\n"},
      {{"convert", "image", "text", "--task", "mermaid", "--approach", "lm_based", "--preset", "default", "--model-id",
        local_model, "--language", "English", "--captions", "3", "flow.png"},
       "warning: the mermaid converter takes no language: --language 'English' is not used (image captioning "
       "takes one).\nwarning: the mermaid converter takes no number of captions: --captions '3' is not used (image "
       "captioning takes one).\n"},
      {{"convert", "image", "text", "--task", "captioning", "--approach", "lm_based", "--preset", "default",
        "--captions", "3", "photo.jpg"},
       ""},
  };
  for (const auto& c : cases) {
    std::string given;
    for (const auto& arg : c.args) given += arg + " ";
    SCOPED_TRACE(given);
    // The environment is shared by the rows: the Gemini key is set for the whole test, and the
    // speech server accepts a request without a key.
    const Outcome outcome = run_example("convert", c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, c.warning);
  }
  // The transcriber was sent no language it does not take.
  const auto calls = openai_.transcription_calls();
  // Two rows transcribe audio, the one with --language and the one with --captions, and each makes
  // one call. Keep the number in step when rows are added.
  ASSERT_EQ(calls.size(), 2U);
  for (const auto& call : calls) EXPECT_EQ(call.fields.count("language"), 0U);
}

// The rows of the README's table of environment variables: the names of the first column ("`AWS_X` (or
// `_FILE`)" names AWS_X and AWS_X_FILE) and the words in backticks of the second, "Read by" (`route`,
// `transcribe_audio --converter google`, ...).
struct TableRow {
  // Names in full, with a shortened form such as `_FILE` already expanded.
  std::vector<std::string> variables;
  // The quoted texts as written, so an entry may hold an example's name followed by options.
  std::vector<std::string> readers;
};
// Reads the table from the README on each call. The tests use it to compare what the README
// promises with the examples' help texts and with the sources.
std::vector<TableRow> readme_table() {
  const std::string text = read_file(ORVA_README);
  const std::size_t start = text.find("\n## Environment variables\n");
  // The search starts one character further on, so the heading just found is not matched again. If
  // this is the last section, end is npos and substr() simply runs to the end of the text.
  const std::size_t end = text.find("\n## ", start + 1);
  std::vector<TableRow> rows;
  std::stringstream section(text.substr(start, end - start));
  for (std::string line; std::getline(section, line);) {
    // Rows are recognized by a quoted name in the first column, which leaves out the header, the
    // line of dashes and the surrounding text.
    if (!line.starts_with("| `")) continue;
    const std::vector<std::string> cells = split(line, '|');
    TableRow row;
    // Splitting at backticks puts the quoted words at the odd indexes. For " `AWS_X` (or `_FILE`)"
    // the parts are a space, AWS_X, " (or ", _FILE and ")".
    const std::vector<std::string> quoted = split(cells.at(1), '`');
    std::string last;
    for (std::size_t i = 1; i < quoted.size(); i += 2) {
      // A word that begins with an underscore is a suffix of the name before it, so _FILE after
      // AWS_X becomes AWS_X_FILE.
      last = quoted[i].starts_with("_") ? last + quoted[i] : quoted[i];
      row.variables.push_back(last);
    }
    const std::vector<std::string> readers = split(cells.at(2), '`');
    for (std::size_t i = 1; i < readers.size(); i += 2) row.readers.push_back(readers[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Flattens the table to a set of names, for the check that a variable read in the sources has a
// row.
std::set<std::string> readme_variables() {
  std::set<std::string> names;
  for (const auto& row : readme_table()) names.insert(row.variables.begin(), row.variables.end());
  return names;
}

// Each variable of the table with the readers its row names.
std::map<std::string, std::vector<std::string>> readme_readers() {
  std::map<std::string, std::vector<std::string>> readers;
  for (const auto& row : readme_table()) {
    for (const auto& variable : row.variables) {
      // Appends instead of assigning, so a variable that appears in two rows keeps the readers of
      // both.
      readers[variable].insert(readers[variable].end(), row.readers.begin(), row.readers.end());
    }
  }
  return readers;
}

// The names of an "environment:" section of a usage: the first column of its lines, each name of a line
// such as "SNOWFLAKE_ACCOUNT, SNOWFLAKE_USER" on its own.
std::set<std::string> environment_of_usage(const std::string& usage) {
  std::set<std::string> names;
  const std::size_t start = usage.find("\nenvironment:\n");
  // A usage without this section names no variables. The caller compares the sets for equality, so
  // a missing section still fails there.
  if (start == std::string::npos) return names;
  // Fourteen is the length of the heading with its two newlines. The loop below reads until the
  // first empty line, which closes the section.
  std::stringstream lines(usage.substr(start + 14));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    // A name stands after exactly two spaces. A line whose third character is also a space
    // continues the description above it and names nothing.
    if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ') continue;  // a text under a long name
    // The column ends at the next pair of spaces: "  HOME  the home folder" gives HOME. If the
    // line has no description, the search finds nothing and the rest of the line is taken.
    const std::string first_column = line.substr(2, line.find("  ", 2) - 2);
    // Removes the space that follows each comma, so "SNOWFLAKE_ACCOUNT, SNOWFLAKE_USER" gives two
    // clean names.
    for (std::string name : split(first_column, ',')) names.insert(name.substr(name.find_first_not_of(' ')));
  }
  return names;
}

// The variables read in a source file of its own: the names given to orva_core::env_value and the constants
// that name a variable (DEFAULT_..._ID_ENV).
std::set<std::string> variables_read_in(const fs::path& file) {
  std::set<std::string> read;
  const std::string text = read_file(file);
  // Has two alternatives. The first captures the quoted name in a call to env_value. The second
  // captures a constant's name without its _ENV ending, so DEFAULT_ROUTER_MODEL_ID_ENV gives
  // DEFAULT_ROUTER_MODEL_ID. It relies on constants being named after their variable.
  static const std::regex pattern(R"re(env_value\("([A-Za-z0-9_]+)"\)|\b([A-Z][A-Z0-9_]*)_ENV\b)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    // One of the two groups takes part in a match, so the other is left unmatched and must not be
    // read as the name.
    read.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return read;
}

// Every example answers --help on standard output with status 0, naming beside its arguments its presets
// and its defaults, and exactly the environment variables it reads: those its own code reads, and those
// the README's table says it reads (the AWS family as "AWS_*").
TEST(ExampleHelp, NamesArgumentsEnvironmentPresetsAndDefaults) {
  // Words each help text must contain. The keys also serve as the list of examples, which is
  // compared with the built ones below, so a new example needs an entry here and another in the
  // environment map.
  const std::map<std::string, std::vector<std::string>> expected{
      {"caption_image",
       {"SOURCE", "PRESET", "structured", "pelkin-eng-svlm", "keyframe_captioning", "--language", "--captions",
        "Indonesian"}},
      {"caption_video",
       {"VIDEO", "--image-captioner", "e2e_lm_only", "e2e_audio_driven", "pelkin_e2e_audio_driven",
        "--transcriber-model", "--language", "--captions", "captions per segment of the video", "Indonesian",
        "google/gemini-2.5-flash"}},
      {"clip_video", {"VIDEO", "OUTDIR", "START:END"}},
      {"convert",
       {"SOURCE_MODALITY", "--task", "--approach", "--preset", "--model-id", "--strategy", "--option", "--language",
        "--captions", "Indonesian"}},
      {"extract_audio", {"VIDEO", "OUTPUT", "--format", "mp3 (the default)", "--sample-rate", "--channels"}},
      {"profile_media", {"SOURCE"}},
      {"route",
       {"IMAGE", "--type", "--router", "domain_specific", "--model", "--skip-routing", "general_image", "--language",
        "--captions", "Indonesian"}},
      {"sample_frames", {"VIDEO", "OUTPUT", "--fps", "default: 1"}},
      {"transcribe_audio", {"SOURCE", "--converter", "whisper", "snowflake", "--model", "--language"}},
  };
  const std::set<std::string> log{"ORVA_LOG_LEVEL"};
  // The groups below collect variables that several examples share. "AWS_*" is one entry, as the
  // usages write the family that way and do not list its members.
  const std::set<std::string> sources{"AWS_*", "HOME", "GCP_CREDENTIALS", "GOOGLE_APPLICATION_CREDENTIALS"};
  const std::set<std::string> gstreamer{"ORVA_CONFIGURE_CONDA_GST", "GST_PLUGIN_PATH", "CONDA_PREFIX", "TMPDIR"};
  const std::set<std::string> providers{"GOOGLE_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                                        "GOOGLE_GEMINI_BASE_URL"};
  const std::set<std::string> speech{"PATH", "TMPDIR"};
  // Joins groups into one set. A name present in two groups, such as TMPDIR, does no harm.
  const auto all = [](std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> out;
    for (const auto& set : sets) out.insert(set.begin(), set.end());
    return out;
  };
  // The complete set for each example. It is compared for equality, so both a variable missing
  // from the help and one listed without being expected make the test fail.
  const std::map<std::string, std::set<std::string>> environment{
      {"caption_image", all({{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID"}, providers, sources, log})},
      {"caption_video",
       all({{"DEFAULT_VIDEO_CAPTIONING_MODEL_ID", "DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "DEFAULT_TRANSCRIBER_MODEL_ID"},
            providers,
            sources,
            gstreamer,
            log})},
      {"clip_video", all({gstreamer, log})},
      {"convert", all({{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID"},
                       providers,
                       sources,
                       speech,
                       log})},
      {"extract_audio", all({gstreamer, log})},
      {"profile_media", all({sources, log})},
      {"route", all({{"TWELVE_LABS_API_KEY", "TWELVE_LABS_BASE_URL", "TWELVELABS_BASE_URL", "DEFAULT_ROUTER_MODEL_ID",
                      "DEFAULT_IMAGE_CAPTIONING_MODEL_ID"},
                     providers,
                     log})},
      {"sample_frames", all({gstreamer, log})},
      {"transcribe_audio",
       all({{"OPENAI_API_KEY", "OPENAI_BASE_URL", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL",
             "DEFAULT_AUDIO_TRANSCRIPTION_MODEL_ID", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_STORAGE_BUCKET",
             "PROSA_API_KEY", "PROSA_STT_URL", "SNOWFLAKE_CONNECTION_NAME", "SNOWFLAKE_DEFAULT_CONNECTION_NAME",
             "SNOWFLAKE_ACCOUNT", "SNOWFLAKE_USER", "SNOWFLAKE_PASSWORD", "SNOWFLAKE_ROLE", "SNOWFLAKE_WAREHOUSE",
             "SNOWFLAKE_DATABASE", "SNOWFLAKE_SCHEMA"},
            speech,
            log})},
  };
  // Every example of the folder is covered, and compiled in.
  std::vector<std::string> names;
  // A std::map is walked in key order, so names comes out sorted, and the list from the build has
  // to be sorted before the two are compared.
  for (const auto& [name, words] : expected) names.push_back(name);
  std::vector<std::string> built = split(ORVA_EXAMPLES, ',');
  std::sort(built.begin(), built.end());
  EXPECT_EQ(names, built);
  // The variables the README's table says each example reads ("Read by": `profile_media`, `transcribe_audio
  // --converter google`, ...).
  std::map<std::string, std::set<std::string>> in_table;
  for (const auto& [variable, readers] : readme_readers()) {
    for (const auto& reader : readers) {
      // Keeps the first word, so "transcribe_audio --converter google" counts for
      // transcribe_audio. Without a space, find() gives npos and the whole text is used.
      const std::string example = reader.substr(0, reader.find(' '));
      // Quoted words that are not examples are ignored. Names of the AWS family are folded into
      // "AWS_*", the form the usages use.
      if (expected.contains(example)) in_table[example].insert(variable.starts_with("AWS_") ? "AWS_*" : variable);
    }
  }
  // Guards the loops below: with a changed table layout the map would be empty, and they would
  // pass without checking anything.
  ASSERT_TRUE(in_table["profile_media"].contains("GCP_CREDENTIALS")) << "the README's table is not read";
  // What an example does not offer, since it cannot work here.
  const std::map<std::string, std::vector<std::string>> not_offered{{"extract_audio", {"ogg", "Opus"}}};
  for (const auto& [name, words] : expected) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(name + " " + flag);
      const Outcome outcome = run_example(name, {name, flag});
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      // The synopsis must be the very start of the output, with the example's name in it, so
      // nothing may be printed before it.
      EXPECT_TRUE(outcome.out.starts_with("usage: " + name + " ")) << outcome.out;
      for (const auto& word : words)
        EXPECT_NE(outcome.out.find(word), std::string::npos) << word << "\n" << outcome.out;
      if (const auto absent = not_offered.find(name); absent != not_offered.end()) {
        for (const auto& word : absent->second)
          EXPECT_EQ(outcome.out.find(word), std::string::npos) << word << "\n" << outcome.out;
      }
      const std::set<std::string> named = environment_of_usage(outcome.out);
      // Three sources are compared with the help text: the list in this test, the example's own
      // source file and the README's table. The first comparison is exact; the two loops after it
      // name the variable that is missing and where it was read or promised.
      EXPECT_EQ(named, environment.at(name)) << outcome.out;
      // Finds only reads in the example's own file; those made deeper in the library are covered
      // by the list above and by the table.
      for (const auto& variable : variables_read_in(fs::path(ORVA_SOURCE_DIR) / "examples" / (name + ".cpp"))) {
        EXPECT_TRUE(named.contains(variable)) << variable << " is read by " << name << ".cpp";
      }
      for (const auto& variable : in_table[name]) {
        EXPECT_TRUE(named.contains(variable)) << variable << " is read by " << name << " as the README says";
      }
    }
  }
}

// A bad argument of any example is named in one line, with the value given and what is accepted, before
// the synopsis and a pointer to --help; status 2, nothing on standard output, nothing sent or written.
TEST_F(ReadmeWorld, BadArgumentsAreNamedBeforeTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line of standard error
    // Has a default, so rows that need no variable can leave it out.
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  // Phrases that several rows share are kept once, so a change of wording is made in one place.
  const std::string windows = "two numbers of seconds around a colon, such as 1.5:3";
  const std::string transcriber = "--transcriber-model takes provider/model, such as openai/whisper-1; got ";
  const std::vector<Case> cases{
      // A value that is no number, or out of range.
      {{"clip_video", "talk.mp4", "OUT", "a:b"}, "START:END takes " + windows + "; got 'a:b'."},
      {{"clip_video", "talk.mp4", "OUT", "1:2", "nan:3"}, "START:END takes " + windows + "; got 'nan:3'."},
      {{"sample_frames", "clip.mp4", "o.mp4", "--fps", "0"},
       "--fps takes a whole number of frames per second, such as 2; got '0'."},
      {{"sample_frames", "clip.mp4", "o.mp4", "--fps", "0.5"},
       "--fps takes a whole number of frames per second, such as 2; got '0.5' (frame sampling takes whole frame rates "
       "only)."},
      {{"caption_image", "photo.jpg", "--captions", "many"},
       "--captions takes a whole number above 0, such as 3; got 'many'."},
      {{"extract_audio", "clip.mp4", "out.mp3", "--channels", "0"},
       "--channels takes a whole number above 0, such as 1; got '0'."},
      {{"caption_image", "photo.jpg", "--language", ""}, "--language takes a language name, such as English; got ''."},
      // An unknown choice.
      {{"transcribe_audio", "call.wav", "--converter", "whisperx"},
       "--converter takes whisper, lm, youtube, qwen, google, prosa or snowflake; got 'whisperx'."},
      {{"caption_image", "photo.jpg", "fancy"},
       "PRESET takes default, structured, pelkin-eng-svlm or keyframe_captioning; got 'fancy'."},
      {{"route", "chart.png", "--router", "semantic"}, "--router takes multimodal or domain_specific; got 'semantic'."},
      {{"caption_video", "talk.mp4", "--preset", "fancy"},
       "--preset takes e2e_lm_only, e2e_audio_driven or pelkin_e2e_audio_driven; got 'fancy'."},
      {{"convert", "image", "text", "--option", "timeout", "photo.jpg"},
       "--option takes name=value, such as timeout=60; got 'timeout'."},
      // A missing value, an option given twice, an unknown option.
      {{"sample_frames", "clip.mp4", "o.mp4", "--fps"},
       "--fps takes a whole number of frames per second, such as 2; got nothing."},
      {{"route", "chart.png", "--type", "generic", "--type", "standard"},
       "--type is given twice ('generic' and 'standard'): give it once."},
      {{"transcribe_audio", "call.wav", "--lang", "en"},
       "Unknown option '--lang': the options are --converter, --model and --language."},
      {{"profile_media", "--verbose", "clip.mp4"}, "Unknown option '--verbose': profile_media takes no options."},
      // Too few or too many arguments.
      {{"clip_video", "talk.mp4", "OUT"}, "Missing START:END: a window in seconds, such as 1.5:3."},
      {{"convert", "image", "text"},
       "Missing SOURCE: a path, an http(s) URL, base64 text or another source the converter takes."},
      {{"sample_frames", "clip.mp4", "o.mp4", "extra.mp4"}, "Unexpected argument 'extra.mp4' after VIDEO and OUTPUT."},
      {{"caption_image", "photo.jpg", "default", "scan.jpg"},
       "Unexpected argument 'scan.jpg' after SOURCE and PRESET."},
      // The audio-driven presets' transcriber, in the terms of the options.
      {{"caption_video", "talk.mp4", "--preset", "e2e_audio_driven"},
       "--preset e2e_audio_driven needs a transcriber: give --transcriber-model provider/model, such as "
       "openai/whisper-1, or set DEFAULT_TRANSCRIBER_MODEL_ID."},
      {{"caption_video", "talk.mp4", "--preset", "e2e_audio_driven", "--transcriber-model", "whisper-1"},
       transcriber + "'whisper-1'."},
      {{"caption_video", "talk.mp4", "--preset", "e2e_audio_driven", "--transcriber-model", "twelvelabs/marengo3.0"},
       transcriber + "'twelvelabs/marengo3.0' (no transcriber of provider twelvelabs)."},
      {{"caption_video", "talk.mp4", "--preset", "pelkin_e2e_audio_driven"},
       "DEFAULT_TRANSCRIBER_MODEL_ID takes provider/model, such as openai/whisper-1; got 'whisper-1'.",
       {{"DEFAULT_TRANSCRIBER_MODEL_ID", "whisper-1"}}},
      {{"caption_video", "talk.mp4", "--transcriber-model", "openai/whisper-1"},
       "--transcriber-model 'openai/whisper-1' needs an audio-driven --preset: e2e_audio_driven or "
       "pelkin_e2e_audio_driven."},
  };
  // Keys are present so that a refusal can only concern the argument. Without them, a missing key
  // might be reported instead.
  env_.set("GOOGLE_API_KEY", "test-key").set("OPENAI_API_KEY", orva_test::OpenAITestServer::kApiKey);
  for (const auto& c : cases) {
    // The program's name is the first argument, and the synopsis and the pointer to --help must
    // repeat it.
    const std::string& name = c.args[0];
    SCOPED_TRACE(c.line);
    orva_test::ScopedEnvVars env;
    for (const auto& [variable, value] : c.env) env.set(variable, value);
    const Outcome outcome = run_example(name, c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // The lines must come in this order: what is wrong, the synopsis, the way to the whole usage.
    // Just the start of the synopsis is checked, so its options may change.
    const std::vector<std::string> lines = split(outcome.err, '\n');
    ASSERT_EQ(lines.size(), 3U) << outcome.err;
    EXPECT_EQ(lines[0], c.line);
    EXPECT_TRUE(lines[1].starts_with("usage: " + name + " ")) << lines[1];
    EXPECT_EQ(lines[2], "Run '" + name + " --help' for the whole usage.");
  }
  // Checked once after the loop. The servers are new for this test, so a total of zero covers all
  // rows.
  EXPECT_EQ(gemini_.requests().size() + chat_.requests().size(), 0U);
  EXPECT_EQ(openai_.requests(), 0);
  // OUT and o.mp4 are the outputs named in the rows above. Their absence shows that arguments are
  // checked before a folder or file is created.
  EXPECT_FALSE(fs::exists("OUT"));
  EXPECT_FALSE(fs::exists("o.mp4"));
}

// One rule for keys: a provider that needs one refuses to start without it (status 2, naming the variable,
// nothing sent), OpenAI's own service also when named by its address; another OpenAI-compatible endpoint
// named by its address runs without one, and is sent none; a router that is not asked needs none.
TEST_F(ReadmeWorld, KeysAreRequiredWhereTheProviderNeedsOne) {
  // An endpoint named by its address, which is the case that may run without a key.
  const std::string local_model = "openai-chat-completions/" + chat_.api_base() + ":my-vlm";
  openai_.accept_any_key();  // the local transcription endpoint takes no key
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;  // "<unset>": the variable is unset
    std::vector<std::string> args;
    int status;
    std::string named;  // the variable the refusal names
  };
  // Status 0 rows need no key; status 2 rows must name the variable to set. The row with an empty
  // key also unsets the base address, because SetUp() points it at the local speech server, where
  // no key is needed.
  const std::vector<Case> cases{
      {"caption_image, a local endpoint without a key",
       {{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", local_model}},
       {"caption_image", "photo.jpg"},
       0,
       ""},
      {"route generic, a local endpoint without a key",
       {},
       {"route", "org.png", "--type", "generic", "--model", local_model},
       0,
       ""},
      {"route without routing needs no router key",
       {{"GOOGLE_API_KEY", "test-key"}},
       {"route", "chart.png", "--skip-routing"},
       0,
       ""},
      {"route with the semantic router",
       {{"GOOGLE_API_KEY", "test-key"}},
       {"route", "chart.png"},
       2,
       "TWELVE_LABS_API_KEY"},
      {"caption_image with Gemini", {}, {"caption_image", "photo.jpg"}, 2, "GOOGLE_API_KEY"},
      {"caption_video with Gemini", {}, {"caption_video", "talk.mp4"}, 2, "GOOGLE_API_KEY"},
      {"convert, a Gemini preset while another provider's key is set",
       {{"OPENAI_API_KEY", "sk-other"}},
       {"convert", "image", "text", "--preset", "default", "photo.jpg"},
       2,
       "Set GOOGLE_API_KEY"},
      {"caption_image with OpenAI's own service named by its address",
       {{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/https://api.openai.com/v1:gpt-4o-mini"}},
       {"caption_image", "photo.jpg"},
       2,
       "OPENAI_API_KEY"},
      {"convert, the language-model transcriber's preset with Gemini",
       {},
       {"convert", "audio", "text", "--task", "transcript", "--approach", "lm_based", "--preset", "default",
        "talk.mp3"},
       2,
       "Set GOOGLE_API_KEY to the API key of the model provider"},
      {"convert, a transcriber of OpenAI's own service by model ID, the key set empty",
       {{"OPENAI_API_KEY", ""}, {"OPENAI_BASE_URL", "<unset>"}},
       {"convert", "audio", "text", "--task", "transcript", "--approach", "asr", "--model-id", "openai/whisper-1",
        "talk.mp3"},
       2,
       "OPENAI_API_KEY"},
      {"transcribe_audio, a local Whisper-style endpoint without a key", {}, {"transcribe_audio", "call.wav"}, 0, ""},
      {"transcribe_audio, a local Qwen3-ASR endpoint without a key",
       {},
       {"transcribe_audio", "call.wav", "--converter", "qwen"},
       0,
       ""},
      {"convert, a transcriber of a local Whisper-style endpoint without a key",
       {},
       {"convert", "audio", "text", "--task", "transcript", "--approach", "asr", "--model-id", "openai/whisper-1",
        "talk.mp3"},
       0,
       ""},
      {"caption_video, the audio-driven preset's transcriber at a local Whisper-style endpoint without a key",
       {{"GOOGLE_API_KEY", "test-key"}},
       {"caption_video", "talk.mp4", "--preset", "e2e_audio_driven", "--transcriber-model", "openai/whisper-1",
        "--image-captioner"},
       0,
       ""},
  };
  // Adds up the requests at the four servers these rows can reach, so one number shows whether a
  // refused command sent something.
  const auto sent = [&] {
    return static_cast<int>(gemini_.requests().size() + chat_.requests().size()) + embed_.requests() +
           openai_.requests();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orva_test::ScopedEnvVars env;
    // Unlike an empty value, "<unset>" removes the variable, which matters for an address whose
    // presence alone changes the endpoint.
    for (const auto& [variable, value] : c.env) value == "<unset>" ? env.unset(variable) : env.set(variable, value);
    const int before = sent();
    const Outcome outcome = run_example(c.args[0], c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (!c.named.empty()) {
      // Looks for the variable's name inside the message, so the rest of the wording is free. Rows
      // that begin with "Set" pin a little more of it.
      EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
      EXPECT_EQ(sent(), before);
    }
  }
  // The local speech endpoints were sent no key at all: transcribe_audio twice (Whisper-style, Qwen3-ASR),
  // convert and caption_video once each.
  EXPECT_EQ(openai_.authorizations(), std::vector<std::optional<std::string>>(4, std::nullopt));
  // The key a local endpoint runs without is sent when it is set.
  for (const auto& request : chat_.requests()) EXPECT_FALSE(request.headers.contains("authorization"));
  // Set after the loop, so the key cannot reach the rows that must run without one.
  orva_test::ScopedEnvVars env;
  env.set("OPENAI_API_KEY", "sk-local");
  ASSERT_EQ(run_example("route", {"route", "org.png", "--type", "generic", "--model", local_model}).status, 0);
  // The same command ran without a key in the table above and sent no such header; here the key is
  // set and is passed on as a bearer token.
  EXPECT_EQ(chat_.requests().back().headers.at("authorization"), "Bearer sk-local");
  // Without routing the semantic router's service is never asked.
  EXPECT_EQ(embed_.requests(), 0);
}

// The variables the library and the examples read: the names given as text to the one reader
// (orva_core::env_value, called env in the S3 client and env_or in the GStreamer start-up) and the
// constants that name a variable (DEFAULT_..._ENV).
std::map<std::string, std::string> variables_read() {
  std::map<std::string, std::string> read;  // name -> a file that reads it
  // Converted to unsigned char first, because std::isalnum is undefined for negative values, and
  // bytes outside ASCII may be negative in a char.
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  // The tests folder is left out, so variables read by the tests alone need no row in the README.
  for (const char* folder : {"src", "platform", "examples", "include"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(ORVA_SOURCE_DIR) / folder)) {
      const std::string extension = entry.path().extension().string();
      // Looks at C++ sources and headers only. A folder can carry such an extension too, hence the
      // check for a regular file.
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      // Helpers in a testing folder are skipped, as what they read is no setting for users.
      if (entry.path().string().find("/testing/") != std::string::npos) continue;
      const std::string text = read_file(entry.path());
      // Searches plain text for the openings of a read. Each one ends in the quote before the
      // variable's name, so a name passed through a variable is not seen.
      for (const std::string opening : {"env_value(\"", "env(\"", "env_or(\"", "_ENV = \""}) {
        for (std::size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
          // A word character before the match means a longer function name: in getenv("X") the
          // text env(" is found after the t and skipped. The constant form begins with an
          // underscore and is meant to follow a name, so it is exempt.
          if (opening.front() != '_' && at > 0 && is_word(text[at - 1])) continue;  // getenv(, my_env(
          const std::size_t begin = at + opening.size();
          const std::size_t close = text.find('"', begin);
          // The name runs to the closing quote. emplace() keeps the first file found for a name
          // and ignores later ones, so a failure mentions one place to look.
          read.emplace(text.substr(begin, close - begin), entry.path().lexically_relative(ORVA_SOURCE_DIR).string());
        }
      }
    }
  }
  return read;
}

// Every variable the library and the examples read is in the README's table, which says what it does.
TEST(ReadmeTable, NamesEveryVariableReadFromTheEnvironment) {
  const std::set<std::string> listed = readme_variables();
  const std::map<std::string, std::string> read = variables_read();
  // Known names are required first. If a folder moved or a reader was renamed, the scan would come
  // back empty and the loop below would pass with nothing to check.
  ASSERT_TRUE(read.contains("OPENAI_API_KEY") && read.contains("DEFAULT_TRANSCRIBER_MODEL_ID") &&
              read.contains("TMPDIR"))
      << "the scan of the sources finds nothing";
  // One direction only: a variable in the table that nothing reads is not reported here.
  for (const auto& [name, file] : read) EXPECT_TRUE(listed.contains(name)) << name << ", read in " << file;
}

// The README's section on limits states the figures the clients hold: each reply bound of its table, the
// default deadline, the connect limits, the progress floor, the speech client's defaults and the limits of
// the transfers that set their own.
TEST(ReadmeTable, LimitsAreTheClientsOwn) {
  // The figures are taken from the compiled constants and looked for in the README's text, so
  // changing a limit in the code fails here until the README states the new value.
  const std::string text = read_file(ORVA_README);
  const std::size_t start = text.find("\n## Limits\n");
  ASSERT_NE(start, std::string::npos);
  // Cuts the section out up to the next heading of the same level, so a figure stated elsewhere in
  // the README cannot satisfy a check.
  const std::string section = text.substr(start, text.find("\n## ", start + 1) - start);
  // Writes sizes as the README does: a whole multiple of 2^30 bytes in GiB, so 2147483648 gives "2
  // GiB". Other sizes are worded by describe_bound().
  const auto size_text = [](std::size_t bytes) {
    return bytes % (std::size_t{1} << 30) == 0 ? std::to_string(bytes >> 30) + " GiB"
                                               : orva_core::describe_bound(bytes);
  };
  // Keyed by the constant's name, as that is what stands in the first column of the table.
  const std::map<std::string, std::size_t> bounds{
      {"MAX_MODEL_REPLY_BYTES", orva_clients::MAX_MODEL_REPLY_BYTES},
      {"MAX_TRANSCRIPT_REPLY_BYTES", orva_clients::MAX_TRANSCRIPT_REPLY_BYTES},
      {"MAX_EMBEDDING_REPLY_BYTES", orva_clients::MAX_EMBEDDING_REPLY_BYTES},
      {"MAX_SEARCH_REPLY_BYTES", orva_clients::MAX_SEARCH_REPLY_BYTES},
      {"MAX_METADATA_REPLY_BYTES", orva_clients::MAX_METADATA_REPLY_BYTES},
      {"MAX_CREDENTIAL_REPLY_BYTES", orva_clients::MAX_CREDENTIAL_REPLY_BYTES},
      {"MAX_VIDEO_PAGE_REPLY_BYTES", orva_clients::MAX_VIDEO_PAGE_REPLY_BYTES},
      {"MAX_PLAYER_REPLY_BYTES", orva_clients::MAX_PLAYER_REPLY_BYTES},
      {"MAX_CAPTION_TRACK_REPLY_BYTES", orva_clients::MAX_CAPTION_TRACK_REPLY_BYTES},
      {"DEFAULT_MAX_BODY_BYTES", orva_clients::DEFAULT_MAX_BODY_BYTES},
  };
  std::set<std::string> rows;
  std::vector<std::string> qwen_rows;  // the Qwen3-ASR converter's answers are chat completions: model answers
  std::stringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::vector<std::string> cells = split(line, '|');
    // The first column holds the name between backticks, so splitting there puts it at index 1.
    // The section has other tables too, and rows without a known constant are skipped.
    const std::string name = split(cells.at(1), '`').at(1);
    if (!bounds.contains(name)) continue;
    rows.insert(name);
    // The cell must hold the size and nothing else but one space on either side, so the table's
    // spacing is part of the check.
    EXPECT_EQ(cells.at(2), " " + size_text(bounds.at(name)) + " ") << name;
    if (cells.at(3).find("Qwen3-ASR") != std::string::npos) qwen_rows.push_back(name);
  }
  // The loop above checks the rows that exist; this one reports a constant that has none.
  for (const auto& [name, bytes] : bounds) EXPECT_TRUE(rows.contains(name)) << name << " has no row";
  EXPECT_EQ(qwen_rows, std::vector<std::string>{"MAX_MODEL_REPLY_BYTES"});
  // These two are compared with fixed texts and not with the section, so they fail when the
  // constants change, even if the README stays as it is.
  EXPECT_EQ(orva_core::describe_bound(orva_core::MAX_KEY_FILE_BYTES), "64 KiB");
  EXPECT_EQ(orva_core::describe_bound(orva_clients::MAX_AWS_SHARED_FILE_BYTES), "1 MiB");

  // Default-constructed objects give the values a caller gets without setting anything, which are
  // the ones the README states.
  const orva_clients::HttpRequest request;
  const orva_clients::OpenAIClientOptions speech;
  const auto seconds = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  // Whole minutes are counted and the rest is cut off, so a timeout of 90 seconds would read as 1.
  // The defaults should stay whole minutes for the text to be exact.
  const auto minutes = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count());
  };
  // Sentences are rebuilt from the figures and searched word for word. The line break after "at
  // least" is where the README wraps, so rewrapping that paragraph fails here. The total counts
  // attempts, one more than the retries: 2 retries make three attempts.
  for (const std::string& promise : {
           "at least\n" + std::to_string(request.min_bytes_per_second) + " bytes a second on average over every " +
               seconds(request.read_timeout) + " s",
           "else " + seconds(orva_inference::DEFAULT_REQUEST_DEADLINE) + " s; " +
               std::to_string(orva_core::RetryConfig{}.max_retries) + " retries",
           minutes(speech.timeout) + " minutes per attempt, " + std::to_string(speech.max_retries) +
               " retries, the whole request within " + minutes(speech.timeout * (speech.max_retries + 1)) +
               " minutes; while the file is sent and once the answer has begun, the floor over " +
               minutes(speech.stall_timeout) + " minutes",
       }) {
    EXPECT_NE(section.find(promise), std::string::npos) << promise;
  }
  // The speech converters' own defaults, as their rows state them.
  namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
  namespace lm_based = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;
  const lm_based::GeminiAudioToTextOptions gemini;
  // Prints a number of seconds held as a double without decimals: 60.0 gives "60", where
  // std::to_string would give "60.000000".
  const auto whole = [](double value) { return std::to_string(static_cast<long long>(value)); };
  // The first entry includes the column bars, so it must be a row of the table for that converter.
  // The others may stand anywhere in the section.
  for (const std::string& promise : {
           "| `GeminiAudioToText` | `timeout` " + gemini.timeout.dump() + " s, `max_retries` " +
               gemini.max_retries.dump() + "; a `timeout` of none is the default limit of " +
               seconds(orva_inference::DEFAULT_REQUEST_DEADLINE) + " s |",
           "`timeout` " + whole(asr::promptable_asr::DEFAULT_REQUEST_TIMEOUT) + " s per attempt",
           "every `polling_interval` (" + std::to_string(asr::MIN_POLLING_INTERVAL) +
               " s, the least) until `max_wait_time` (" + std::to_string(asr::DEFAULT_MAX_WAIT_TIME) + " s)",
           "the operation is waited for up to `timeout` (" + std::to_string(asr::GoogleCloudOptions{}.timeout) + " s)",
       }) {
    EXPECT_NE(section.find(promise), std::string::npos) << promise;
  }
  // The transfers that set limits of their own, as the text and their rows state them (lines joined).
  std::string flat = section;
  // Turns line breaks into spaces, so the sentences below are found wherever the README wraps
  // them. The earlier checks use the section with its breaks.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  namespace transcript_fetch =
      orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::transcript_fetch;
  // Each limit is matched together with the words that say what it applies to, so two transfers
  // whose limits were swapped would not pass unless the figures are equal.
  for (const std::string& promise : {
           "A transfer has " + seconds(request.connect_timeout) + " s to connect unless its request sets a limit",
           "`Attachment::from_url` gives " + seconds(orva_inference::ATTACHMENT_URL_CONNECT_TIMEOUT) + " s",
           "(" + seconds(orva_clients::CONTAINER_CREDENTIALS_TIMEOUT) + " s for the container credentials service, " +
               seconds(orva_clients::INSTANCE_METADATA_TIMEOUT) + " s for each instance-metadata request)",
           "| `Attachment::from_url` | " + seconds(orva_inference::ATTACHMENT_URL_CONNECT_TIMEOUT) + " s to connect, " +
               seconds(orva_inference::ATTACHMENT_URL_TIMEOUT) + " s in all |",
           "| media from a URL (the media loader, `profile_media URL`) | " +
               std::to_string(orva_multimodal::utils::URL_TIMEOUT_SECONDS) + " s for the whole download |",
           "| an audio URL given to the speech converters | " +
               std::to_string(orva_multimodal::utils::AUDIO_URL_TIMEOUT_SECONDS) + " s for the whole download |",
           "| a YouTube transcript | `timeout` " + whole(transcript_fetch::DEFAULT_TIMEOUT_SECONDS) +
               " s for each request",
           "| the Snowflake login (the built-in ODBC session) | " +
               seconds(orva_clients::DEFAULT_SNOWFLAKE_LOGIN_TIMEOUT) + " s |",
       }) {
    EXPECT_NE(flat.find(promise), std::string::npos) << promise;
  }
}

// The caption examples ask for five captions in Indonesian unless --language and --captions say otherwise.
TEST_F(ReadmeWorld, CaptionLanguageAndCountDefaultAndCanBeChosen) {
  // Three examples share one captioner prompt, so they are checked with the same sentence. The
  // video captioner words its request differently and has its own loop below.
  env_.set("GOOGLE_API_KEY", "test-key");
  const std::vector<std::vector<std::string>> commands{
      {"caption_image", "photo.jpg"},
      {"convert", "image", "text", "--task", "captioning", "--approach", "lm_based", "--preset", "default",
       "photo.jpg"},
      {"route", "photo.jpg", "--type", "generic"},
  };
  for (const auto& command : commands) {
    for (const bool chosen : {false, true}) {
      SCOPED_TRACE(command[0] + (chosen ? " with options" : " by default"));
      std::vector<std::string> args = command;
      // Appended at the end, after the source, which also shows that options are accepted behind
      // the positional arguments.
      if (chosen) args.insert(args.end(), {"--language", "English", "--captions", "3"});
      const Outcome outcome = run_example(command[0], args);
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      // Reads the latest request, the captioner's own. The assertion before it stops the test if
      // the command failed, so an older request is not examined by mistake.
      const std::string sent = gemini_.requests().back().json.dump();
      EXPECT_NE(sent.find(chosen ? "Create 3 captions in English." : "Create 5 captions in Indonesian."),
                std::string::npos)
          << sent;
    }
  }
  // A count that is no whole positive number is a usage error.
  for (const char* count : {"0", "two", "1.5"}) {
    // Zero, a word and a fraction are the three ways a count can be wrong. Status 2 marks a bad
    // argument, as opposed to 1 for work that failed.
    EXPECT_EQ(run_example("caption_image", {"caption_image", "photo.jpg", "--captions", count}).status, 2) << count;
  }
  // The video captioner takes them too.
  gemini_.set_json_reply(R"({"video_summary": "Pola uji.", "segments": []})");
  // Needs the JSON reply set just above, since the video captioner expects a summary with segments
  // and not a list of captions.
  for (const bool chosen : {false, true}) {
    std::vector<std::string> args{"caption_video", "talk.mp4"};
    if (chosen) args.insert(args.end(), {"--language", "English", "--captions", "3"});
    const Outcome outcome = run_example("caption_video", args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string sent = gemini_.requests().back().json.dump();
    EXPECT_NE(sent.find(chosen ? "produce 3 captions in English" : "produce 5 captions in Indonesian"),
              std::string::npos)
        << sent;
  }
}

// extract_audio says which line is the file it wrote and which the result's own name, and names the formats
// it writes when given another: not ogg, which this GStreamer cannot write (avenc_opus does not link into
// oggmux), however it is spelt.
TEST_F(ReadmeWorld, ExtractAudioOutputAndFormats) {
  const Outcome written = run_example("extract_audio", {"extract_audio", "clip.mp4", "out.mp3"});
  ASSERT_EQ(written.status, 0) << written.err;
  // Both lines are matched as one text, so they must stand next to each other and in this order.
  // The result's name comes from the source, clip.mp4, and differs from the path that was written.
  EXPECT_NE(written.out.find("written: out.mp3\nresult name: audio_clip.mp3\n"), std::string::npos) << written.out;
  // Builds the longer refusal for ogg. The given spelling is repeated as typed, so ".OGG" is
  // recognized as ogg but shown unchanged.
  const auto ogg = [](const std::string& given) {
    return "--format takes mp3, wav or m4a; got '" + given +
           "' (Debian 12's GStreamer cannot link avenc_opus into oggmux, so extract_audio does not write ogg).";
  };
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"flac", "--format takes mp3, wav or m4a; got 'flac'."},
      {"ogg", ogg("ogg")},
      {".OGG", ogg(".OGG")},
  };
  for (const auto& [format, message] : refusals) {
    SCOPED_TRACE(format);
    const Outcome refused =
        run_example("extract_audio", {"extract_audio", "clip.mp4", "out.audio", "--format", format});
    EXPECT_EQ(refused.status, 2);
    // The first line alone is compared; the synopsis and the pointer after it are covered by the
    // test of bad arguments.
    EXPECT_EQ(split(refused.err, '\n').at(0), message);
    EXPECT_EQ(refused.out, "");
    // The output path has an extension that names no format, so --format decides, and a refusal
    // must leave no file behind.
    EXPECT_FALSE(fs::exists("out.audio"));
  }
}

// A video whose file name is no valid UTF-8 and holds a control character: clip_video writes each clip under
// a name the file system takes (two equal windows, two names) and prints one JSON line per clip, and
// profile_media prints the name with the ill-formed byte replaced.
TEST_F(ReadmeWorld, ExamplesPrintAndWriteWhateverTheSourceIsNamed) {
  // The byte FF never occurs in valid UTF-8. The bytes C2 85 are valid and encode U+0085, a
  // control character. The name therefore tests two different problems.
  const std::string source =
      "t\xFF"
      "lk\xC2\x85.mp4";
  // The fixture's video is copied under this name, so the file system has to accept arbitrary
  // bytes in a name.
  fs::copy_file("clip.mp4", source);
  const Outcome clipped = run_example("clip_video", {"clip_video", source, "clips", "1:2", "1:2"});
  ASSERT_EQ(clipped.status, 0) << clipped.err;
  std::vector<std::string> names;
  std::istringstream lines(clipped.out);
  // Each line must parse by itself, so an unescaped control character or an ill-formed byte in the
  // output would throw here.
  for (std::string line; std::getline(lines, line);) names.push_back(Json::parse(line).at("name").get<std::string>());
  // The bytes EF BF BD are U+FFFD, put in place of the ill-formed byte, and the control character
  // is dropped. The two windows are equal, so the second clip gets _2 and does not overwrite the
  // first.
  const std::vector<std::string> expected{"clip_1.000_2.000_t\xEF\xBF\xBDlk.mp4",
                                          "clip_1.000_2.000_t\xEF\xBF\xBDlk_2.mp4"};
  EXPECT_EQ(names, expected);
  for (const auto& name : expected) EXPECT_TRUE(fs::is_regular_file(fs::path("clips") / name)) << name;
  const Outcome profiled = run_example("profile_media", {"profile_media", source});
  ASSERT_EQ(profiled.status, 0) << profiled.err;
  // Here the control character is kept, unlike in the clip names: the profile reports a name,
  // while clip_video has to create files.
  EXPECT_EQ(Json::parse(profiled.out).at("filename"), "t\xEF\xBF\xBDlk\xC2\x85.mp4");
}

// A failure says what happened, with the figure or the name that shows it: a file that holds text, a path
// that names a folder or a pipe, an output folder that does not exist, the window that breaks a rule, the
// service whose key was refused, a model ID no invoker takes. Generic routing asks no router: no route.
TEST_F(ReadmeWorld, FailuresSayWhatHappened) {
  // Text under a video's extension: the refusal must come from the content, as the name alone
  // looks right.
  files_.write("notavideo.mp4", "These are notes, not a video.\n");
  fs::create_directory("media");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
  // example must find out what the path is before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo("live.mp4", 0600), 0);
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string err;  // standard error, whole
  };
  // The texts are compared whole, so each must carry the detail that helps: the file, the missing
  // folder, or the number and values of the failing window.
  const std::vector<Case> cases{
      {"a text file named as a video",
       {},
       {"extract_audio", "notavideo.mp4", "out.mp3"},
       "No media could be loaded from the supplied input. The file notavideo.mp4 holds text, not media. Provide a "
       "file that holds media.\n"},
      {"an output folder that does not exist",
       {},
       {"extract_audio", "clip.mp4", "missing/out.mp3"},
       "Could not write the output file missing/out.mp3: the folder missing does not exist.\n"},
      {"a folder to profile",
       {},
       {"profile_media", "media/"},
       "We could not read media: it is a directory, not a regular file. Provide the path of a media file.\n"},
      {"a pipe to profile",
       {},
       {"profile_media", "live.mp4"},
       "We could not read live.mp4: it is a FIFO, not a regular file. Provide the path of a media file.\n"},
      {"a window that ends before it starts",
       {},
       {"clip_video", "talk.mp4", "clips", "0:1", "5:2"},
       "Video clipping requires windows. Check the process_config options: window end must be > start (window 2: "
       "start 5, end 2).\n"},
      {"a model ID no invoker takes",
       {{"DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "nonsense/model"}},
       {"caption_image", "photo.jpg"},
       Json{{"code", "ORVA-MM-INVALID-CONFIG"},
            {"message",
             "Image caption preset needs a valid model_id. Use a model ID of one of these providers: google, openai, "
             "openai-chat-completions, such as google/gemini-2.5-flash. The model ID comes from "
             "DEFAULT_IMAGE_CAPTIONING_MODEL_ID."}}
           .dump(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    orva_test::ScopedEnvVars env;
    for (const auto& [variable, value] : c.env) env.set(variable, value);
    const Outcome outcome = run_example(c.args[0], c.args);
    // Status 1, as the arguments are well formed and the work itself failed; status 2 is kept for
    // usage errors.
    EXPECT_EQ(outcome.status, 1);
    if (c.args[0] == "caption_image") {
      // The safe mapping also carries a reference id, which differs on every run.
      Json printed = Json::parse(outcome.err);
      // Removed before the comparison, and the rest is printed again with the same indent of 2 as
      // the expected text, so the layouts agree.
      printed.erase("reference_id");
      EXPECT_EQ(printed.dump(2), c.err);
    } else {
      EXPECT_EQ(outcome.err, c.err);
    }
  }
  // The examples must not create a missing output folder on the way to a failure. For clip_video
  // this includes the first window, 0:1, which is valid: nothing is written when a later window is
  // refused.
  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_FALSE(fs::exists("clips"));

  // The semantic router's key refused by the embedding service: the embedding service's credential is named.
  {
    // The block limits the refused key to this one command; the generic route below runs without
    // it.
    orva_test::ScopedEnvVars env;
    // The Google key is valid, so the refusal can only come from the embedding service, and the
    // message has to name that one.
    env.set("TWELVE_LABS_API_KEY", "not-the-key").set("GOOGLE_API_KEY", "test-key");
    const Outcome refused = run_example("route", {"route", "chart.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Json::parse(refused.err).value("message", ""),
              "Image routing requires a valid embedding service credential (TwelveLabs refused the key it was "
              "given). Check that the configured credentials are valid and can access the selected model, then try "
              "again.");
  }
  // Generic routing takes no route: the printed route is null, not an empty label.
  const Outcome generic = run_example("route", {"route", "org.png", "--type", "generic", "--model",
                                                "openai-chat-completions/" + chat_.api_base() + ":vlm"});
  // No key is needed, since the model is named by a local address and the router is not asked.
  ASSERT_EQ(generic.status, 0) << generic.err;
  // Compares with JSON null. An empty string would pass for a label that happens to be blank, and
  // callers could not tell the two apart.
  EXPECT_EQ(Json::parse(generic.out)["route"], nullptr);
}

// An MPEG-TS file is loaded however it is given and whichever table comes first: ffmpeg's own (its service table
// first), a segment of ffmpeg's HLS stream and GStreamer's (its program table first), as a path (by profile_media
// and extract_audio alike), as a URL and as base64 text; the profile gives ffprobe's length.
TEST_F(ReadmeWorld, AnMpegTsFileIsLoadedHoweverGivenWhicheverTableComesFirst) {
  // Writes one second of a test picture and a tone to standard output, which run_program() returns
  // as bytes. ffmpeg with libx264 must be installed for this test.
  const auto ffmpeg_ts = orva_test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f",
       "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts", "pipe:1"});
  files_.write("ffmpeg.ts", media_fixtures::to_string(ffmpeg_ts));
  // The same bytes are served over HTTP, so the path, URL and base64 cases read equal data and
  // their results can be compared.
  media_.add_file("ffmpeg.ts", media_fixtures::to_string(ffmpeg_ts), "video/mp2t");
  (void)orva_test::run_program({"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=160x120:rate=10:duration=2",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=duration=2",
                                "-c:v",
                                "libx264",
                                "-g",
                                "10",
                                "-c:a",
                                "aac",
                                "-f",
                                "hls",
                                "-hls_time",
                                "1",
                                "-hls_segment_filename",
                                "segment%d.ts",
                                "stream.m3u8"});
  // Muxed by GStreamer, for the other order of tables. It holds ten frames of video and no sound,
  // so it is profiled but not used for the extraction.
  files_.write("gstreamer.ts", media_fixtures::to_string(media_fixtures::run_gst_pipeline(
                                   "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120 ! x264enc ! "
                                   "h264parse ! mpegtsmux ! filesink location={out}",
                                   ".ts")));
  // ffprobe's length of each file, probed once however many cases read it.
  std::map<std::string, double> probed;
  // Asks ffprobe on first use and keeps the answer by file name. The output options reduce its
  // report to the bare number, which std::stod() can read.
  const auto ffprobe_seconds = [&probed](const std::string& file) {
    const auto found = probed.find(file);
    if (found != probed.end()) return found->second;
    return probed[file] = std::stod(media_fixtures::to_string(orva_test::run_program(
               {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file})));
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* file;  // whose length the profile gives; none for an extraction
  };
  // segment1.ts is the second piece of the two-second stream: with ten frames a second and a key
  // frame every ten, a cut can fall at one second. It starts in the middle of a stream, so its
  // times need not begin at zero.
  const std::vector<Case> cases{
      {"ffmpeg's, a path to profile", {"profile_media", "ffmpeg.ts"}, "ffmpeg.ts"},
      {"ffmpeg's, a path to extract the audio of", {"extract_audio", "ffmpeg.ts", "out.mp3"}, nullptr},
      {"ffmpeg's, a URL to profile", {"profile_media", media_.url("/files/ffmpeg.ts")}, "ffmpeg.ts"},
      {"ffmpeg's, base64 text to profile", {"profile_media", orva_core::base64_encode(ffmpeg_ts)}, "ffmpeg.ts"},
      {"an HLS segment, a path to profile", {"profile_media", "segment1.ts"}, "segment1.ts"},
      {"GStreamer's, a path to profile", {"profile_media", "gstreamer.ts"}, "gstreamer.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = run_example(c.args[0], c.args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // An extraction prints what it wrote and no profile, so for that row the status and the empty
    // standard error are the whole check.
    if (c.file == nullptr) continue;
    const Json profile = Json::parse(outcome.out);
    EXPECT_EQ(profile["mime_type"], "video/mp2t");
    // Allows 0.05 seconds, half a frame at ten frames a second, for the difference between two
    // ways of measuring the length.
    EXPECT_NEAR(profile["duration_seconds"].get<double>(), ffprobe_seconds(c.file), 0.05);
  }
}

}  // namespace
