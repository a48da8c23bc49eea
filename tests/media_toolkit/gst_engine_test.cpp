// The GStreamer engine: construction, encoder selection, temporary files, the bus wait and error
// classification, through a small backend that runs real pipelines on generated media.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_test::expect_throw;

namespace fs = std::filesystem;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor::backends;
using orva_multimodal::exceptions::ComponentConfigError;
using orva_multimodal::exceptions::MediaBackendUnavailableError;
using orva_multimodal::exceptions::MediaInputInvalidError;
using orva_multimodal::exceptions::MediaOperationFailedError;
using orva_multimodal::exceptions::MediaOperationTimeoutError;

// What one test wants of the backend. The config and tracks go to the base constructor; the other
// members are read by the overrides of TestBackend while it works, so a test can swap a table or
// fix an identifier without a subclass of its own.
struct Setup {
  ConfigArg config;
  Tracks tracks;
  std::optional<std::vector<FormatRow>> video_rows;
  std::optional<std::vector<FormatRow>> audio_rows;
  std::deque<std::string> uids;        // identifiers handed out before random ones
  std::function<void()> slow_started;  // called on a streaming thread when the slow pipeline's first buffer passes
};

// A backend whose pipeline decodes its input and writes it as WAV (or fails as a per-call option asks).
class TestBackend : public BaseGstreamerProcessor {
 public:
  // The base takes config and tracks before the member is initialised, so the move into setup_
  // comes too late to empty them. Virtual calls made while the base is under construction would
  // not reach the overrides below; the tables in setup_ can only take part in work done after this
  // constructor.
  explicit TestBackend(Setup setup) : BaseGstreamerProcessor(setup.config, setup.tracks), setup_(std::move(setup)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "TestGstBackend"; }
  // The one accepted option. The registry test relies on another name, such as `timeout`, being
  // refused with a TypeError.
  static constexpr std::array<orva_core::Parameter, 1> kParameters{
      {{"config", orva_core::ParameterKind::positional_or_keyword, true}}};
  // Fills nothing but the config, so a backend built through a registry has the default tracks,
  // the base class's tables and random identifiers.
  static ToolkitPtr from_kwargs(const Kwargs& kwargs) {
    orva_core::KwargsReader reader("TestGstBackend", kParameters, kwargs);
    ConfigArg config = read_config_arg(reader, kwargs);
    reader.finish();
    return MediaToolkit::create<TestBackend>(Setup{.config = std::move(config)});
  }

  using BaseGstreamerProcessor::_cleanup;
  using BaseGstreamerProcessor::_coerce_process_config;
  using BaseGstreamerProcessor::_raise_pipeline_error;
  using BaseGstreamerProcessor::_resolve_pipeline_timeout;
  using BaseGstreamerProcessor::_select_best_element;

  // What the last run saw.
  struct Observed {
    // Kept after the run, so that a test can check that the file and its folder are gone.
    std::string input_path;
    std::string input_bytes;  // the temporary input file as the pipeline found it
    // Permission bits alone. It stays 0 when the parent of the input file is not a real directory.
    unsigned folder_mode = 0;
    unsigned input_mode = 0;
    // GST_STATE_VOID_PENDING until a run has recorded its end; the tests then expect
    // GST_STATE_NULL, after success and after failure alike.
    GstState state_after_run = GST_STATE_VOID_PENDING;
    // Counts up over the runs of one backend, as nothing resets it.
    int slow_buffers = 0;  // buffers the slow pipeline let through
  };
  // Returns a copy made under the lock, because a streaming thread may be counting buffers while a
  // test looks.
  [[nodiscard]] Observed observed() const {
    const std::lock_guard lock(mutex_);
    return observed_;
  }

 protected:
  // The choice goes by whether a table was given, not by its content: an empty table replaces the
  // base class's one too.
  FormatTable _video_format_map() const override {
    return setup_.video_rows ? FormatTable(*setup_.video_rows) : BaseGstreamerProcessor::_video_format_map();
  }
  FormatTable _audio_format_map() const override {
    return setup_.audio_rows ? FormatTable(*setup_.audio_rows) : BaseGstreamerProcessor::_audio_format_map();
  }
  // Takes fixed identifiers from the front of the queue and falls back to the base class when it
  // is empty, so `.uids = {"0rvafixd"}` fixes the first identifier and leaves later ones random.
  // It changes the queue although it is const, which is why setup_ and mutex_ are mutable.
  std::string _new_temp_uid() const override {
    const std::lock_guard lock(mutex_);
    if (setup_.uids.empty()) return BaseGstreamerProcessor::_new_temp_uid();
    auto uid = setup_.uids.front();
    setup_.uids.pop_front();
    return uid;
  }

  // Goes straight to run_item so that the per-call options reach the pipeline. The skip rule and
  // the walk over lists take no part here: the input has to be a single attachment.
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs options) override {
    co_return co_await run_item(input.as_attachment(), std::move(options));
  }
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override {
    co_return co_await run_item(std::move(attachment), {});
  }

  orva_core::Task<PipelineOutcome> _execute_pipeline(std::string input_path, std::string output_path,
                                                     TempFilesPtr files, Kwargs per_call) override {
    // The work gets its own copies of the paths and options and so does not lean on this
    // coroutine's frame. `this` is captured bare, so the backend must outlive the run. The
    // temporary files are handed over together with the work that uses them.
    co_return co_await _run_blocking(std::move(files), [this, input_path, output_path, per_call] {
      return run_sync(input_path, output_path, per_call);
    });
  }

 private:
  // One whole call: write the attachment to a temporary file, note what lies on disk, run the
  // pipeline, read the WAV back. The notes are taken before the pipeline starts, so observed() has
  // the input's details even when the run fails or is cancelled.
  orva_core::Task<MediaValue> run_item(Attachment attachment, Kwargs options) {
    auto files = make_temp_files();
    const auto [input, uid] = co_await _write_input_tempfile(attachment, files);
    // Zeroed first, so a failed stat shows up as mode 0, which no test accepts.
    struct stat st {};
    ::stat(input.c_str(), &st);
    // lstat does not follow links: a symbolic link standing where the private folder should be
    // gives 0 here, not the mode of the folder it points to.
    struct stat folder {};
    ::lstat(fs::path(input).parent_path().c_str(), &folder);
    // Read now because the bytes cannot be had later: the "missing_input" run deletes the file,
    // and the call's clean-up removes it in the end.
    std::ifstream written(input, std::ios::binary);
    std::string input_bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    {
      const std::lock_guard lock(mutex_);
      observed_.input_path = input;
      observed_.input_bytes = std::move(input_bytes);
      observed_.input_mode = st.st_mode & 0777U;
      observed_.folder_mode = S_ISDIR(folder.st_mode) ? folder.st_mode & 0777U : 0U;
    }
    // Reuses the input's identifier, so the two files of a call are a pair such as
    // gst_in_0rvafixd.wav and gst_out_0rvafixd.wav.
    const auto output = _plan_output_path(uid, "wav", files);
    const auto outcome = co_await _execute_pipeline(input, output, files, options);
    // The pipeline encodes with wavenc whatever came in, so the type and name of the result are
    // fixed.
    Attachment out;
    out.data = co_await _read_output_file(outcome.output_path);
    out.mime_type = "audio/x-wav";
    out.filename = "out.wav";
    co_return out;
  }

  // Runs on a streaming thread for each buffer that passes the "slow" identity element.
  static void on_slow_handoff(GstElement* /*identity*/, GstBuffer* /*buffer*/, gpointer self) {
    auto* backend = static_cast<TestBackend*>(self);
    // The callback is taken out under the lock, which makes it run once, and is called after the
    // lock is released. The cancellation test's callback waits for the event loop, and the loop
    // calls observed(), which needs the same mutex: calling it with the lock held would deadlock.
    std::function<void()> started;
    {
      const std::lock_guard lock(backend->mutex_);
      ++backend->observed_.slow_buffers;
      started = std::exchange(backend->setup_.slow_started, nullptr);
    }
    if (started) started();
  }

  // decodebin adds its source pads once it knows what the stream holds, so this link cannot be
  // made while the pipeline is built. `target` is the audioconvert element;
  // gst_element_get_static_pad returns a reference of our own, which the wrapper releases.
  static void on_pad_added(GstElement* /*decodebin*/, GstPad* pad, gpointer target) {
    auto sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(static_cast<GstElement*>(target), "sink"));
    // A sink pad takes one peer, so the first decoded pad wins and a later one is left unlinked.
    if (!gst_pad_is_linked(sink.get())) gst_pad_link(pad, sink.get());
  }

  // Builds one pipeline and runs it to its end on the calling thread. The "pipeline" option picks
  // the shape: "slow", "error", "missing_input" or "bad_output", and any other value acts as the
  // plain "wav". The options "seek" and "timeout" work with each shape, while "element", "domain"
  // and "code" matter to "error" alone.
  PipelineOutcome run_sync(const std::string& input, const std::string& output, const Kwargs& per_call) {
    const std::string kind = per_call.json_or("pipeline", "wav").get<std::string>();
    // Declared before the elements and outside the try block below, so the pipeline is released
    // when `make` throws and still exists when its state is recorded after a failure.
    orva_core::GstPipelineGuard pipeline(gst_pipeline_new("test_pipeline"));
    // The bin takes over the new element's floating reference, so the returned pointer is
    // borrowed: it is valid while the pipeline lives and must not be unreferenced.
    auto make = [&](const char* factory, const char* name) {
      GstElement* e = gst_element_factory_make(factory, name);
      if (e == nullptr) throw std::runtime_error(std::string("missing element ") + factory);
      gst_bin_add(GST_BIN(pipeline.get()), e);
      return e;
    };
    GstElement* src = make("filesrc", "src");
    g_object_set(src, "location", input.c_str(), nullptr);
    // This shape has no decoder, so the file's content does not matter and the failure comes from
    // the named element. That element must have integer properties `domain` and `code`.
    if (kind == "error") {
      GstElement* failing = make(per_call.json_or("element", "orvaerror").get<std::string>().c_str(), "failing");
      g_object_set(failing, "domain", per_call.json_or("domain", 3).get<int>(), "code",
                   per_call.json_or("code", static_cast<int>(GST_STREAM_ERROR_ENCODE)).get<int>(), nullptr);
      gst_element_link_many(src, failing, make("fakesink", "sink"), nullptr);
    } else {
      GstElement* dbin = make("decodebin", "dbin");
      GstElement* conv = make("audioconvert", "conv");
      // `last` is the current tail of the chain. The slow element can thus be put in before the
      // encoder without a second version of the links that follow.
      GstElement* last = make("audioresample", "resample");
      gst_element_link(conv, last);
      if (kind == "slow") {
        GstElement* slow = make("identity", "slow");
        // sleep-time is in microseconds, so each buffer is held for 0.3 s. g_object_set reads its
        // values as variable arguments without conversion, hence the unsigned literal for an
        // unsigned property.
        g_object_set(slow, "sleep-time", 300000U, "signal-handoffs", TRUE, nullptr);
        // The backend is passed as a bare pointer and must stay alive until the pipeline has
        // stopped.
        g_signal_connect(slow, "handoff", G_CALLBACK(on_slow_handoff), this);
        gst_element_link(last, slow);
        last = slow;
      }
      GstElement* enc = make("wavenc", "enc");
      GstElement* sink = make("filesink", "sink");
      // The folder in the bad path does not exist, so filesink fails to open its file; unlike a
      // permission check, this also stops root.
      g_object_set(sink, "location", kind == "bad_output" ? "/nonexistent-orva-folder/out.wav" : output.c_str(),
                   nullptr);
      gst_element_link_many(last, enc, sink, nullptr);
      gst_element_link(src, dbin);
      // Connected before the run starts, as the pad can appear as soon as data flows.
      g_signal_connect(dbin, "pad-added", G_CALLBACK(on_pad_added), conv);
    }
    // Done after filesrc has been given the path and before the pipeline starts, so the source
    // opens a file that has just vanished.
    if (kind == "missing_input") fs::remove(input);
    std::optional<SeekWindow> seek;
    if (per_call.contains("seek")) {
      // Start and end in seconds; both must be given.
      const auto& s = per_call.json("seek");
      seek = SeekWindow{s[0].get<double>(), s[1].get<double>()};
    }
    // Left unset when the call has no such option, which differs from a JSON null: a null is an
    // invalid value that is logged before the default is used.
    TimeoutOverride timeout;
    if (per_call.contains("timeout")) timeout = per_call.json("timeout");
    // A wait of zero makes gst_element_get_state return the present state at once. It is called on
    // both ways out of _run_bus_loop, before the guard goes out of scope, so a recorded
    // GST_STATE_NULL proves that the loop itself stopped the pipeline.
    auto record_state = [&] {
      GstState state = GST_STATE_VOID_PENDING;
      gst_element_get_state(pipeline.get(), &state, nullptr, 0);
      const std::lock_guard lock(mutex_);
      observed_.state_after_run = state;
    };
    try {
      _run_bus_loop(pipeline.get(), seek, timeout);
    } catch (...) {
      record_state();
      throw;
    }
    record_state();
    return {output, false};
  }

  mutable Setup setup_;
  // Guards observed_, the identifier queue and slow_started, which change while calls run. The
  // tables in setup_ are not changed after construction and are read without it.
  mutable std::mutex mutex_;
  Observed observed_;
};

std::shared_ptr<TestBackend> make_backend(Setup setup = {}) {
  return MediaToolkit::create<TestBackend>(std::move(setup));
}

// The sample count is seconds times rate, cut to a whole number: 0.2 s at 16,000 Hz gives 3,200
// samples. The extension is passed on as given, so a test can leave it unset or make it a path.
Attachment wav_attachment(double seconds, int rate = 16000, std::optional<std::string> extension = "wav") {
  auto bytes = media_fixtures::make_wav(static_cast<int>(seconds * rate), rate, 1);
  Attachment a;
  a.data = orva_inference::SharedBytes(std::move(bytes));
  a.mime_type = "audio/x-wav";
  a.extension = std::move(extension);
  a.filename = "tone.wav";
  return a;
}

// Labels the bytes as WAV whatever they are, so that bad content is met by the decoder and not
// refused for its type.
Attachment bytes_attachment(std::string_view bytes) {
  Attachment a;
  a.data = orva_inference::SharedBytes::copy_of(bytes);
  a.mime_type = "audio/x-wav";
  a.extension = "wav";
  return a;
}

// Seconds of 16-bit mono audio at 16 kHz in a WAV written by wavenc.
double wav_seconds(const orva_inference::SharedBytes& bytes) {
  // 44 bytes of header, then two bytes per sample: 96,044 bytes give 96,000 / 32,000 = 3.0 s. The
  // subtraction is unsigned, so the data must hold at least the header.
  return static_cast<double>(bytes.size() - 44) / (16000.0 * 2);
}

// The shared fixture supplies run(), run_cancellable(), the event loop ctx_ and the private
// temporary folder.
class GstEngine : public orva_test::GstProcessorTest {};

// ---- construction ----

TEST_F(GstEngine, UnavailableGstreamerRefusesConstructionWithTheTracksAsModality) {
  // In force until the end of the test, so it has to stand before the first backend is made.
  const orva_multimodal::media_toolkit::processor::backends::testing::ScopedGstUnavailable off;
  // Both tracks are reported as "mixed" and video alone as "video"; a backend with neither track
  // still names a modality, "audio".
  const std::vector<std::pair<Tracks, std::string>> cases = {
      {{true, true}, "mixed"}, {{true, false}, "video"}, {{false, true}, "audio"}, {{false, false}, "audio"}};
  for (const auto& [track_choice, modality] : cases) {
    const Tracks tracks = track_choice;
    const auto e = expect_throw<MediaBackendUnavailableError>([&] { (void)make_backend({.tracks = tracks}); });
    EXPECT_EQ(e.debug_info["modality"], modality);
    EXPECT_EQ(e.debug_info["backend"], "gstreamer");
    EXPECT_EQ(e.debug_info["operation"], "media_toolkit.build");
  }
}

TEST_F(GstEngine, ConfigurationIsCoercedOrRefusedAsAConfigError) {
  // With neither track there is no encoder to find, so the outcome depends on the config alone.
  auto none = make_backend({.tracks = {false, false}});
  EXPECT_EQ(none->config()->timeout, DEFAULT_TIMEOUT_SECONDS);
  EXPECT_TRUE(none->config()->audio_passthrough);
  EXPECT_FALSE(none->video_encoder_info() || none->audio_encoder_info());

  auto record = std::make_shared<GstBaseConfig>();
  // Not a usable limit, yet a ready-made record is taken without checks and is not copied; a limit
  // is judged when a run resolves it.
  record->timeout = -5;
  EXPECT_EQ(make_backend({.config = record, .tracks = {false, false}})->config(), record);  // the same object

  // The unknown key is dropped without an error: the dumped record still has its four fields.
  auto mapped = make_backend({.config = Json{{"timeout", 60}, {"not_a_field", true}}, .tracks = {false, false}});
  EXPECT_EQ(mapped->config()->timeout, 60);
  EXPECT_EQ(mapped->config()->model_dump().size(), 4U);

  // A fractional limit is refused and not cut to 2, and a list does not count as a mapping.
  for (const Json& bad : {Json{{"timeout", "abc"}}, Json{{"timeout", 2.5}}, Json{{"audio_passthrough", "maybe"}},
                          Json{{"video_encoder", 5}}, Json::array({1})}) {
    const auto e = expect_throw<ComponentConfigError>([&] {
      (void)make_backend({.config = bad, .tracks = {false, false}});
    });
    EXPECT_EQ(
        e.message(),
        "GStreamer processor needs a valid config. Check the constructor config fields and value types, then retry.")
        << bad.dump();
    // The message names no field, so the cause is what tells which value was refused.
    EXPECT_TRUE(e.cause()) << bad.dump();
  }
}

TEST_F(GstEngine, PluginPathSwitchIsReadInAnyLetterCaseButUntrimmed) {
  orva_test::TempDir prefix;
  // Gives the pretended CONDA_PREFIX a plugin folder, so that the switch alone decides whether the
  // path is set.
  fs::create_directories(prefix.path() / "lib" / "gstreamer-1.0");
  const char* saved_path = std::getenv("GST_PLUGIN_PATH");
  // Copied into a string, because the pointer from getenv may not survive the setenv and unsetenv
  // calls below.
  const std::optional<std::string> saved = saved_path ? std::optional<std::string>(saved_path) : std::nullopt;
  ::setenv("CONDA_PREFIX", prefix.path().c_str(), 1);
  // A leading space, "1" and "yes" all leave the path unset. GST_PLUGIN_PATH is cleared in each
  // round, so a value left by an earlier round or by the environment cannot pass for a result.
  for (const auto& [value, expect_set] :
       std::vector<std::pair<const char*, bool>>{{" true", false}, {"1", false}, {"yes", false}, {"TrUe", true}}) {
    ::unsetenv("GST_PLUGIN_PATH");
    ::setenv("ORVA_CONFIGURE_CONDA_GST", value, 1);
    // A new capture for each round, so a line logged for an earlier value cannot satisfy the
    // check.
    orva_core::testing::LogCapture logs;
    (void)make_backend({.tracks = {false, false}});
    EXPECT_EQ(std::getenv("GST_PLUGIN_PATH") != nullptr, expect_set) << value;
    EXPECT_TRUE(logs.contains(std::string("ORVA_CONFIGURE_CONDA_GST is set to: ") + value));
  }
  ::unsetenv("ORVA_CONFIGURE_CONDA_GST");
  ::unsetenv("CONDA_PREFIX");
  // A variable that was unset is put back as unset, not as an empty string, which is a different
  // state to its readers.
  if (saved) {
    ::setenv("GST_PLUGIN_PATH", saved->c_str(), 1);
  } else {
    ::unsetenv("GST_PLUGIN_PATH");
  }
  // With the switch itself unset, the log reports it as "false".
  orva_core::testing::LogCapture logs;
  (void)make_backend({.tracks = {false, false}});
  EXPECT_TRUE(logs.contains("ORVA_CONFIGURE_CONDA_GST is set to: false"));
}

// ---- encoder selection ----

TEST_F(GstEngine, InstalledEncodersAreSelectedInTableOrder) {
  auto both = make_backend();
  EXPECT_EQ(*both->video_encoder_info(), (EncoderFormatInfo{"x264enc", "mp4mux", "mp4", "video/mp4"}));
  // The audio of an encoded video goes into mp4mux, which takes MP3.
  EXPECT_EQ(both->audio_encoder_info()->encoder, "lamemp3enc");
  // Without video the same MP3 encoder is paired with id3mux, and the result is an .mp3 file
  // instead of a track in an MP4.
  auto audio = make_backend({.tracks = {false, true}});
  EXPECT_EQ(*audio->audio_encoder_info(), (EncoderFormatInfo{"lamemp3enc", "id3mux", "mp3", "audio/mpeg"}));
  EXPECT_FALSE(audio->video_encoder_info());
  // The first installed name in the given order wins; with no candidates the answer is an empty
  // string, not an error.
  EXPECT_EQ(audio->_select_best_element({"nosuchelement", "wavenc"}), "wavenc");
  EXPECT_EQ(audio->_select_best_element({}), "");
}

TEST_F(GstEngine, AutomaticWalkSkipsUnusableRows) {
  const auto log = orva_core::LoggerManager().get_logger("TestGstBackend");
  // Lowers the level so that debug messages reach the capture. The logger is looked up by name and
  // outlives this test, so the last line puts the level back.
  log->set_level(orva_core::LogLevel::debug);
  orva_core::testing::LogCapture logs;
  // The first row's encoder is not installed and the second is registered but cannot be made
  // ready, so the walk ends at the third. This needs a machine without nvh264enc.
  auto video = make_backend({.tracks = {true, false},
                             .video_rows = std::vector<FormatRow>{{"nvh264enc", "mp4mux", "mp4", "video/mp4"},
                                                                  {"orvafailready", "mp4mux", "mp4", "video/mp4"},
                                                                  {"x264enc", "mp4mux", "mp4", "video/mp4"}}});
  EXPECT_EQ(video->video_encoder_info()->encoder, "x264enc");
  EXPECT_TRUE(logs.contains("Encoder 'orvafailready' is registered but failed the runtime usability check"));
  EXPECT_FALSE(logs.contains("'nvh264enc'"));  // not installed: skipped silently

  // The rows fail in turn: the first for an absent muxer, the next two because the encoder's
  // output does not fit the muxer. The last row names one element as both encoder and muxer, so
  // there is no link to refuse and it is taken.
  auto audio = make_backend({.tracks = {false, true},
                             .audio_rows = std::vector<FormatRow>{{"lamemp3enc", "nosuchmux", "mp3", "audio/mpeg"},
                                                                  {"avenc_opus", "oggmux", "ogg", "audio/ogg"},
                                                                  {"wavenc", "mp4mux", "wav", "audio/x-wav"},
                                                                  {"wavenc", "wavenc", "wav", "audio/x-wav"}}});
  EXPECT_EQ(*audio->audio_encoder_info(), (EncoderFormatInfo{"wavenc", "wavenc", "wav", "audio/x-wav"}));
  EXPECT_TRUE(logs.contains("Encoder 'lamemp3enc' available but muxer 'nosuchmux' is not, skipping."));
  EXPECT_TRUE(logs.contains("Encoder 'avenc_opus' cannot link into muxer 'oggmux', skipping."));
  EXPECT_TRUE(logs.contains("Encoder 'wavenc' cannot link into muxer 'mp4mux', skipping."));
  log->set_level(orva_core::LogLevel::info);
}

TEST_F(GstEngine, NoUsableRowListsTheTable) {
  // None of these encoders may be installed where the test runs. The last row has the same name as
  // encoder and muxer, and the message then shows it once, "nosuchwav (.wav)", where the others
  // read like "faac + mp4mux (.m4a)".
  const std::vector<FormatRow> absent_audio = {{"faac", "mp4mux", "m4a", "audio/mp4"},
                                               {"fdkaacenc", "mp4mux", "m4a", "audio/mp4"},
                                               {"nosuchwav", "nosuchwav", "wav", "audio/x-wav"}};
  auto e1 = expect_throw<MediaBackendUnavailableError>([&] {
    (void)make_backend({.tracks = {false, true}, .audio_rows = absent_audio});
  });
  EXPECT_EQ(e1.message(),
            "The selected gstreamer backend is unavailable. Install one of the supported audio encoder/muxer "
            "combinations, or select another backend. Compatible choices: faac + mp4mux (.m4a), fdkaacenc + mp4mux "
            "(.m4a), nosuchwav (.wav).");
  // For video the message lists the encoders alone, in table order, without muxers or extensions.
  const std::vector<FormatRow> absent_video = {{"vaapih264enc", "mp4mux", "mp4", "video/mp4"},
                                               {"avenc_h264", "mp4mux", "mp4", "video/mp4"}};
  auto e2 = expect_throw<MediaBackendUnavailableError>([&] {
    (void)make_backend({.tracks = {true, false}, .video_rows = absent_video});
  });
  EXPECT_EQ(e2.message(),
            "The selected gstreamer backend is unavailable. Install a supported video encoder and muxer plugin, or "
            "select another backend. Checked: vaapih264enc, avenc_h264.");
  EXPECT_EQ(e2.debug_info["modality"], "video");
}

TEST_F(GstEngine, PinnedEncoders) {
  orva_core::testing::LogCapture logs;
  // The pinned name is trimmed and lower-cased before it is compared: " X264ENC " selects x264enc.
  auto pinned = make_backend({.config = Json{{"video_encoder", " X264ENC "}}, .tracks = {true, false}});
  EXPECT_EQ(pinned->video_encoder_info()->encoder, "x264enc");
  EXPECT_TRUE(logs.contains("Using pinned video encoder: 'x264enc'"));
  // A pinned encoder is not probed: the failing-READY element is taken as pinned.
  auto unprobed = make_backend({.config = Json{{"video_encoder", "orvafailready"}},
                                .tracks = {true, false},
                                .video_rows = std::vector<FormatRow>{{"orvafailready", "mp4mux", "mp4", "video/mp4"}}});
  EXPECT_EQ(unprobed->video_encoder_info()->encoder, "orvafailready");

  struct Case {
    Json config;
    Tracks tracks;
    std::string error;  // "config" (the encoder-or-format configuration error) or "unavailable"
    // Left empty where the test does not check which component the error names.
    std::string component;
  };
  // What decides between the two errors is whether the encoder is installed. An installed one that
  // has no row or does not fit its muxer is a configuration error; one that is not installed is an
  // unavailable backend, even if, like nvh264enc, its name is well known.
  const std::vector<Case> cases = {
      {{{"video_encoder", "opusenc"}}, {true, false}, "config", ""},     // installed, no row
      {{{"audio_encoder", "avenc_opus"}}, {false, true}, "config", ""},  // cannot link into oggmux
      {{{"audio_encoder", "wavenc"}}, {true, true}, "config", ""},       // cannot link into the video's mp4mux
      {{{"video_encoder", "nosuchenc"}}, {true, false}, "unavailable", "nosuchenc"},
      {{{"video_encoder", "   "}}, {true, false}, "unavailable", ""},  // blank: no row, not installed
      {{{"video_encoder", "nvh264enc"}}, {true, false}, "unavailable", "nvh264enc"},
  };
  for (const auto& c : cases) {
    // The handler that runs shows which kind of error was raised, and it is then compared with the
    // expected kind. A backend that is built without an error is reported as a failure too.
    try {
      (void)make_backend({.config = c.config, .tracks = c.tracks});
      ADD_FAILURE() << c.config.dump();
    } catch (const ComponentConfigError& e) {
      EXPECT_EQ(c.error, "config") << c.config.dump();
      EXPECT_EQ(e.message(),
                "GStreamer processor needs a valid encoder or output format. Choose a supported output format and "
                "compatible encoder, then retry.");
    } catch (const MediaBackendUnavailableError& e) {
      EXPECT_EQ(c.error, "unavailable") << c.config.dump();
      if (!c.component.empty()) EXPECT_EQ(e.debug_info["component"], c.component) << c.config.dump();
    }
  }
}

// ---- the base processing flow ----

// Keeps the base `_process`: audio is passed through by the skip rule, everything else is "processed".
class SkipAudioBackend : public BaseGstreamerProcessor {
 public:
  // No tracks, so no encoder is selected: these tests never run a pipeline.
  SkipAudioBackend() : BaseGstreamerProcessor({}, Tracks{false, false}) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "SkipAudioBackend"; }
  // Names in the order in which _process_single took them up. It shows both the order of
  // processing and where it stopped.
  std::vector<std::string> started;

 protected:
  // A prefix test, since rfind with position 0 can match nowhere else. The attachment must have a
  // MIME type, as the optional is read unchecked.
  bool _should_skip_processing(const Attachment& a) const override { return a.mime_type->rfind("audio/", 0) == 0; }
  orva_core::Task<MediaValue> _process_single(Attachment a) override {
    started.push_back(*a.filename);
    // Thrown after the name was noted, so the failing item itself appears in `started`.
    if (*a.filename == "bad") throw std::runtime_error("item failed");
    a.metadata["processed"] = true;
    co_return a;
  }
  // Not reached by these tests, because _process_single above starts no pipeline.
  orva_core::Task<PipelineOutcome> _execute_pipeline(std::string, std::string output, TempFilesPtr, Kwargs) override {
    co_return PipelineOutcome{std::move(output)};
  }
};

TEST_F(GstEngine, BaseProcessingSkipsPassesAndStopsAtTheFirstFailure) {
  auto backend = MediaToolkit::create<SkipAudioBackend>();
  auto item = [](std::string name, std::string mime) {
    Attachment a;
    a.filename = std::move(name);
    a.mime_type = std::move(mime);
    return MediaValue(std::move(a));
  };
  // An empty list is valid input and gives an empty list back.
  EXPECT_TRUE(run(backend->process(MediaValue(std::vector<MediaValue>{}))).as_list().empty());
  const auto audio = item("a", "audio/wav");
  EXPECT_EQ(run(backend->process(audio)), audio);  // skipped: returned as it is
  // Three items, the middle one audio: the result keeps their order and count, with the skipped
  // item unchanged in its place. The unknown key in the process config does no harm.
  const auto out =
      run(backend->process(MediaValue(std::vector<MediaValue>{item("v1", "video/mp4"), audio, item("v2", "video/mp4")}),
                           Kwargs{{"process_config", Json{{"ignored", true}}}}));
  ASSERT_EQ(out.as_list().size(), 3U);
  EXPECT_EQ(out.as_list()[0].as_attachment().metadata["processed"], true);
  EXPECT_EQ(out.as_list()[1], audio);
  EXPECT_EQ(backend->started, (std::vector<std::string>{"v1", "v2"}));

  // The list still holds the names from the successful run.
  backend->started.clear();
  EXPECT_THROW((void)run(backend->process(MediaValue(std::vector<MediaValue>{
                   item("v1", "video/mp4"), item("bad", "video/mp4"), item("v3", "video/mp4")}))),
               std::runtime_error);
  // "v3" is missing: the first failure ends the walk, and the items after it are not begun.
  EXPECT_EQ(backend->started, (std::vector<std::string>{"v1", "bad"}));
}

// ---- per-call configuration and time limits ----

class OtherConfig final : public ProcessorProcessConfig {
 public:
  // The TypeError checked below shows this name as the expected type.
  static constexpr std::string_view kClassName = "OtherConfig";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  // Accepts whatever it is given. The refusal of a list in the test must therefore come from the
  // coercion, before any validation.
  static std::shared_ptr<const OtherConfig> model_validate(const Json& /*data*/) {
    return std::make_shared<const OtherConfig>();
  }
};

TEST_F(GstEngine, ProcessConfigCoercion) {
  using Model = ProcessorProcessConfig;
  // A missing key and a null both mean no config and give a null pointer, whereas an empty object
  // gives a record with the defaults.
  EXPECT_EQ(TestBackend::_coerce_process_config<Model>({}), nullptr);
  EXPECT_EQ(TestBackend::_coerce_process_config<Model>(Kwargs{{"process_config", nullptr}}), nullptr);
  EXPECT_NE(TestBackend::_coerce_process_config<Model>(Kwargs{{"process_config", Json::object()}}), nullptr);
  Kwargs kw;
  auto other = std::make_shared<const OtherConfig>();
  // Stored through a pointer to the base type, so the comparison below also shows that the derived
  // object was neither copied nor cut down to the base.
  kw.set_object("process_config", std::shared_ptr<const ProcessorProcessConfig>(other));
  EXPECT_EQ(TestBackend::_coerce_process_config<Model>(kw), other);  // a derived record is returned as it is
  // The message uses Python's names for the types: "list" for a JSON array, "dict" for an object.
  const auto wrong = expect_throw<orva_core::TypeError>([&] {
    (void)TestBackend::_coerce_process_config<OtherConfig>(Kwargs{{"process_config", Json::array()}});
  });
  EXPECT_STREQ(wrong.what(), "process_config must be a OtherConfig, dict, or None; got list.");
}

TEST_F(GstEngine, TimeLimitResolution) {
  auto backend = make_backend({.tracks = {false, false}});
  EXPECT_EQ(backend->_resolve_pipeline_timeout(), 300);
  EXPECT_EQ(backend->_resolve_pipeline_timeout(Json(45)), 45);
  // A value that is not a positive integer is replaced by 300 and logged as Python would print it:
  // null as None, a string in quotes, 2.0 with its fraction. Even 2.0 is refused, although it is a
  // whole number, because it is not an integer.
  for (const auto& [value, shown] : std::vector<std::pair<Json, std::string>>{{Json(0), "0"},
                                                                              {Json(-5), "-5"},
                                                                              {Json(nullptr), "None"},
                                                                              {Json(2.5), "2.5"},
                                                                              {Json(2.0), "2.0"},
                                                                              {Json("30"), "'30'"}}) {
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(backend->_resolve_pipeline_timeout(value), 300);
    EXPECT_TRUE(logs.contains("Invalid timeout value in GStreamer pipeline GstBaseConfig.timeout (" + shown +
                              "); using default of 300 seconds."))
        << logs.text();
  }
  // An unset limit in the config also ends at the default; the record is changed in place through
  // the pointer that config() returns.
  backend->config()->timeout = std::nullopt;
  EXPECT_EQ(backend->_resolve_pipeline_timeout(), 300);
  // A limit above the signed range is capped: 2^64 - 1 becomes 2^63 - 1, where a plain conversion
  // would give -1.
  EXPECT_EQ(backend->_resolve_pipeline_timeout(Json(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
}

// ---- temporary files ----

// A writer that keeps a file mapped shared. Its first write dirties the pages (and stamps the file); later
// writes land in pages that are already dirty and writable, so the file's size, identity and timestamps stay
// as they were while its bytes change.
class SharedMapping {
 public:
  // The file must not be empty, as mmap refuses a length of zero. The size is fixed here: the
  // mapping does not follow a later change of the file's length.
  explicit SharedMapping(const fs::path& path) : size_(fs::file_size(path)) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // MAP_SHARED is what makes the writes reach the file and its other readers. The mapping holds
    // the file by itself, so the descriptor can be closed straight away.
    data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  }
  ~SharedMapping() { ::munmap(data_, size_); }
  // The destructor unmaps the pages, so a copy would unmap them twice. Holders must therefore
  // build the object in place.
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  // Writes from the start of the file and stops at the end of the mapping, so longer input is cut
  // short.
  void write(std::string_view bytes) { std::memcpy(data_, bytes.data(), std::min(size_, bytes.size())); }

 private:
  std::size_t size_;
  void* data_;
};

// Returns once no file of `paths` has changed (contents, size, name or attributes: its st_ctim) for `quiet`,
// judged from the files' own stamps: when a reader that trusts timestamps takes them for settled.
void wait_until_settled(const std::vector<fs::path>& paths, std::chrono::nanoseconds quiet) {
  using Clock = std::chrono::system_clock;
  // Looks again after sleeping, since a file may have changed in the meantime; it returns once the
  // newest stamp is at least `quiet` old.
  for (;;) {
    // Starts at the clock's epoch, so an empty list of paths returns at once.
    Clock::time_point latest;
    for (const auto& p : paths) {
      struct stat st {};
      // A fatal assertion leaves this function alone; the calling test goes on with the failure
      // recorded.
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      // system_clock counts from the Unix epoch like st_ctim, so the two can be compared once
      // seconds and nanoseconds are added and brought to the clock's resolution.
      const auto changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
      latest = std::max(latest, changed);
    }
    if (Clock::now() >= latest + quiet) return;
    std::this_thread::sleep_until(latest + quiet);
  }
}

// Whatever became of the file an attachment was read from, the pipeline's input holds the attachment's bytes.
TEST_F(GstEngine, InputFileHoldsTheAttachmentsBytesWhateverBecameOfItsSourceFile) {
  auto backend = make_backend({.tracks = {false, true}});
  const orva_test::TempDir dir;
  const auto tone = media_fixtures::make_wav(3200, 16000, 1);
  const std::string original(tone.begin(), tone.end());
  std::string other = original;
  other.back() = static_cast<char>(other.back() ^ 0x5a);  // the same size, one sample apart
  const std::string zeros(original.size(), '\0');
  // Holds the mappings until the test ends, so the pages stay mapped between the write before the
  // read and the one after it. It is declared after `dir` and so is emptied before that folder is
  // removed.
  std::map<fs::path, SharedMapping> mappings;
  // Maps the file on the first call for a path and writes the bytes it already holds. The content
  // stays the same while the pages become dirty, so that the later write through them leaves no
  // new stamp.
  const auto map_dirty = [&](const fs::path& p) { mappings.try_emplace(p, p).first->second.write(original); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // long enough before the read for the file to look settled
    std::function<void(const fs::path&)> change;  // after the read
  };
  // Opening the stream with std::ios::in as well keeps it from truncating the file, so the second
  // case overwrites the same file in place, whereas the rename puts a different file under the
  // name. The last two cases need their `before` step, which creates the mapping that `change`
  // then looks up.
  const Case cases[] = {
      {"unchanged", nullptr, [](const fs::path&) {}},
      {"rewritten in place with other bytes of the same size", nullptr,
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::in) << other; }},
      {"cut short", nullptr, [&](const fs::path& p) { fs::resize_file(p, original.size() / 2); }},
      {"removed", nullptr, [](const fs::path& p) { fs::remove(p); }},
      {"replaced by another file", nullptr, [&](const fs::path& p) { fs::rename(dir.write("other.wav", other), p); }},
      {"zeroed through a shared mapping dirtied before the read", map_dirty,
       [&](const fs::path& p) { mappings.at(p).write(zeros); }},
      {"other bytes through a shared mapping dirtied before the read", map_dirty,
       [&](const fs::path& p) { mappings.at(p).write(other); }},
  };
  std::vector<fs::path> paths;
  // One file per case, all written and prepared before the wait, so a single pause settles the
  // whole set.
  for (std::size_t i = 0; i < std::size(cases); ++i) paths.push_back(dir.write(std::to_string(i) + ".wav", original));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].before) cases[i].before(paths[i]);
  }
  // A file changed a moment ago looks unsettled to a reader that trusts timestamps; these look settled.
  wait_until_settled(paths, std::chrono::milliseconds(250));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The order is what is tested: the attachment is made from the path, the file is changed
    // behind its back, and then the attachment is processed.
    Attachment attachment = Attachment::from_path(paths[i]);
    cases[i].change(paths[i]);
    (void)run(backend->process(std::move(attachment)));
    // A plain comparison inside EXPECT_TRUE keeps some 6 KB of binary data out of the report when
    // it fails.
    EXPECT_TRUE(backend->observed().input_bytes == original);
  }
  // Bytes that come from no file are written as they are.
  (void)run(
      backend->process(Attachment::from_bytes(orva_inference::SharedBytes::copy_of(std::string_view(other)), "x.wav")));
  EXPECT_TRUE(backend->observed().input_bytes == other);
}

TEST_F(GstEngine, InputFileIsPrivateNamedAfterASafeExtensionAndRemoved) {
  auto backend = make_backend({.tracks = {false, true}});
  // A leading dot is not doubled. A missing or empty extension, or one with a path separator,
  // becomes ".tmp", so an extension such as "../x" cannot lead the file out of its folder.
  for (const auto& [extension, suffix] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{"wav", ".wav"},
                                                                       {".wav", ".wav"},
                                                                       {std::nullopt, ".tmp"},
                                                                       {"", ".tmp"},
                                                                       {"../x", ".tmp"},
                                                                       {"a/b", ".tmp"}}) {
    (void)run(backend->process(wav_attachment(0.2, 16000, extension)));
    const auto seen = backend->observed();
    const auto name = fs::path(seen.input_path).filename().string();
    // The name is "gst_in_" (7 characters), 8 lower-case hexadecimal digits and the suffix, which
    // therefore starts at position 15.
    EXPECT_EQ(name.substr(0, 7), "gst_in_");
    EXPECT_EQ(name.substr(15), suffix) << name;
    EXPECT_EQ(name.substr(7, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    // Reading and writing for the owner alone; the folder adds the owner's right to enter it.
    EXPECT_EQ(seen.input_mode, 0600U);
    // In a private folder of the call, gone with it.
    const auto folder = fs::path(seen.input_path).parent_path();
    // temp_directory_path reads TMPDIR, so this is the fixture's folder and the private one lies
    // directly in it.
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(folder.filename().string().substr(0, 9), "orva_gst_");
    EXPECT_EQ(seen.folder_mode, 0700U);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A local user who plants a link or a FIFO where the names of one call's files could be predicted (the
// identifier is known here) reaches none of them: each call writes in a folder of its own.
TEST_F(GstEngine, FilesPlantedAtPredictableNamesAreNeverWrittenThrough) {
  const auto tmp = fs::temp_directory_path();
  const auto target = tmp / "victim.txt";
  std::ofstream(target) << "someone else's";
  // A write through the input's predictable name would follow this link and overwrite the target.
  fs::create_symlink(target, tmp / "gst_in_0rvafixd.wav");
  // Opening a FIFO for writing blocks until somebody reads it, so a pipeline that used this path
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo((tmp / "gst_out_0rvafixd.wav").c_str(), 0600), 0);
  // Makes the call use the very identifier in the planted names; with a random one the names would
  // not meet and the test would prove nothing.
  auto backend = make_backend({.tracks = {false, true}, .uids = {"0rvafixd"}});
  const auto out = run(backend->process(wav_attachment(0.2)));
  EXPECT_FALSE(out.as_attachment().data.empty());
  EXPECT_EQ(fs::path(backend->observed().input_path).filename(), "gst_in_0rvafixd.wav");
  EXPECT_NE(fs::path(backend->observed().input_path).parent_path(), tmp);
  std::ifstream in(target);
  // The target's text is intact, so nothing was written through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  EXPECT_TRUE(fs::is_fifo(tmp / "gst_out_0rvafixd.wav"));
  // These lie directly in the temporary folder and do not belong to the call, so the test removes
  // them itself. Removing the link does not touch its target.
  for (const char* name : {"gst_in_0rvafixd.wav", "gst_out_0rvafixd.wav", "victim.txt"}) fs::remove(tmp / name);
}

// Holds the process's file-size limit at `bytes`, with its signal ignored, so that a write past it fails
// with EFBIG instead of ending the program.
class ScopedFileSizeLimit {
 public:
  // The limit and the signal setting belong to the whole process, so while this object lives a
  // write to a file by another thread is capped as well. Keep its scope as small as the call under
  // test.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit comes down, so that no write in between can end the program.
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit keeps its value, which lets an unprivileged
    // process raise the soft one again.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit has been lifted, so the old signal action cannot be set off by the
    // lowered limit.
    std::signal(SIGXFSZ, saved_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// TMPDIR set but empty counts as unset, as every variable does: the private folder is made in /tmp (an empty
// path was refused as a missing folder) and removed with what it holds.
TEST_F(GstEngine, AnEmptyTemporaryFolderVariableMeansTmp) {
  auto backend = make_backend({.tracks = {false, true}});
  // TMPDIR has to be set when the test begins, since a std::string cannot be built from a null
  // pointer.
  const std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", "", 1);
  // Held back instead of being let through, so that TMPDIR has its old value again before an
  // assertion can leave the test.
  std::exception_ptr failure;
  try {
    (void)run(backend->process(wav_attachment(0.2)));
  } catch (...) {
    failure = std::current_exception();
  }
  ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_FALSE(failure) << orva_core::type_name(failure);
  const fs::path private_folder = fs::path(backend->observed().input_path).parent_path();
  EXPECT_EQ(private_folder.parent_path(), "/tmp");
  EXPECT_FALSE(fs::exists(private_folder));
}

TEST_F(GstEngine, UnwritableTemporaryFolderFailsWithoutLeftovers) {
  auto backend = make_backend({.tracks = {false, true}});
  const Attachment input = wav_attachment(0.2);  // 6,444 bytes
  // Returns the exception, or null after success, instead of letting it through: the caller can
  // then undo its change to the environment or the limit before it checks anything.
  auto failure_of = [&] {
    try {
      (void)run(backend->process(input));
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  // A folder that does not exist: nothing can be created.
  const std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (folder() / "missing").c_str(), 1);
  const std::exception_ptr missing = failure_of();
  ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(orva_core::type_name(missing), "FileNotFoundError");

  // The input file is made and its write then fails: the part written is removed (TearDown counts
  // leftovers in the private folder).
  std::exception_ptr too_large;
  {
    // 4,096 bytes are less than the input's 6,444, so the file can be created and its write fails
    // partway. The block ends before the checks, so their own output is not capped.
    const ScopedFileSizeLimit limit(4096);
    too_large = failure_of();
  }
  ASSERT_EQ(orva_core::type_name(too_large), "OSError");
  try {
    std::rethrow_exception(too_large);
  } catch (const orva_core::OSError& e) {
    EXPECT_EQ(static_cast<const std::system_error&>(e).code(), std::make_error_code(std::errc::file_too_large));
    // The file by its name alone and the cause, said once.
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("the temporary file 'gst_in_", 0), 0U) << what;
    const std::string tail = ".wav' cannot be written: File too large";
    // The smaller of the two sizes keeps substr within range when the message is shorter than the
    // expected ending.
    EXPECT_EQ(what.substr(what.size() - std::min(what.size(), tail.size())), tail) << what;
    // The message gives the file's name without its folder, so that local paths do not reach the
    // reader of the error.
    EXPECT_EQ(what.find(folder().string()), std::string::npos) << what;
  }
}

// Every processor says what became of its temporary storage when it fails: which folder or file, the
// operating system's cause, and what to check. The temporary folder is made unusable the ways that stop
// root too: a TMPDIR that does not exist, one that is a regular file, and a file-size limit that the input
// file passes once it has been made (the write fails half-way, as on a full file system).
class TemporaryStorage : public orva_test::GstProcessorTest {};

TEST_F(TemporaryStorage, EveryProcessorNamesTheFileThatFailedAndWhy) {
  // The advice that ends the message whatever the storage failure was.
  const std::string next_step =
      ". Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.";
  struct Processor {
    const char* task;
    std::function<std::shared_ptr<MediaToolkit>()> make;
  };
  const Processor processors[] = {
      {"video clipping",
       [] {
         return processor::video_clip_processor::GstVideoClipProcessor::create(Json::array({Json::array({0, 1})}));
       }},
      {"frame sampling",
       [] { return processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(1)); }},
      {"audio extraction", [] { return processor::audio_extraction_processor::GstAudioExtractionProcessor::create(); }},
  };
  const std::string regular_file = (folder() / "tmp-is-a-file").string();
  std::ofstream(regular_file) << "not a folder";
  struct Storage {
    const char* name;
    // The value TMPDIR has during the call; the fixture's folder is put back afterwards.
    std::string tmpdir;
    bool capped;         // the input file is made, and its write passes the file-size limit
    std::string reason;  // the whole reason, or its start when `ending` is given
    std::string ending;  // after the random part of the file's name
  };
  const Storage storages[] = {
      {"TMPDIR does not exist", (folder() / "missing").string(), false,
       "the temporary folder (TMPDIR, else /tmp) is unusable: No such file or directory", ""},
      {"TMPDIR is a regular file", regular_file, false,
       "the temporary folder (TMPDIR, else /tmp) is unusable: Not a directory", ""},
      {"the input file cannot be written whole", folder().string(), true, "the temporary file 'gst_in_",
       ".mp4' cannot be written: File too large"},
  };
  const auto input = orva_test::video_attachment(orva_test::h264_aac_clip());  // 2 s, well past 4 KiB
  for (const auto& p : processors) {
    for (const auto& s : storages) {
      SCOPED_TRACE(std::string(p.task) + ", " + s.name);
      // Made while TMPDIR is still usable, so that the failure can come from process() alone.
      const auto made = p.make();
      ::setenv("TMPDIR", s.tmpdir.c_str(), 1);
      // Filled inside the narrower block and read after it, when the limit is lifted and TMPDIR
      // restored.
      std::optional<MediaOperationFailedError> failure;
      {
        std::optional<ScopedFileSizeLimit> cap;
        // Built in place because the limit object cannot be copied; when it is not capped, the
        // optional stays empty and nothing changes.
        if (s.capped) cap.emplace(4096);
        failure.emplace(orva_test::expect_throw<MediaOperationFailedError>([&] { (void)run(made->process(input)); }));
      }
      ::setenv("TMPDIR", folder().c_str(), 1);
      const std::string message = failure->message();
      const std::string head = "The " + std::string(p.task) + " operation failed: " + s.reason;
      // Without an ending the whole message is known and compared as one. Otherwise a random
      // identifier stands in the middle, and the two ends are checked apart.
      if (s.ending.empty()) {
        EXPECT_EQ(message, head + next_step);
      } else {
        EXPECT_EQ(message.rfind(head, 0), 0U) << message;
        const std::string tail = s.ending + next_step;
        // The 8 is the length of the identifier between the two known parts. Being fatal, this
        // check also keeps the substr below from starting out of range.
        ASSERT_GE(message.size(), head.size() + 8 + tail.size()) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
      }
      EXPECT_TRUE(failure->cause());
      // The failed call may leave nothing behind, not even the private folder it had made for a
      // file that could not be finished.
      EXPECT_EQ(leftovers(), 0U);
    }
  }
}

// The output file, written by the pipeline's file sink in the private folder, is named with its cause as
// the input file is, by every processor that writes one and in each audio format, under the processor's own
// task: a file-size limit that the input passes and the output does not. The input is made small for what it
// holds (2 s of noise at the coarsest quantiser, AAC at 16 kbit/s: about 9 KB), so that every output outgrows
// it (the clip and the sampled video re-encode the noise at 2 Mbit/s; MP3 and M4A carry 2 s of stereo noise).
TEST_F(TemporaryStorage, AnOutputFileThatCannotBeWrittenIsNamedWithItsCause) {
  // Both tracks last about 2 s: 20 frames at 10 per second, and 94 buffers of 1,024 samples, which
  // is 96,256 samples at 48,000 Hz.
  static const auto compact = media_fixtures::run_gst_pipeline(
      "videotestsrc pattern=snow num-buffers=20 ! video/x-raw,width=320,height=240,framerate=10/1 ! "
      "x264enc pass=qual quantizer=50 speed-preset=veryslow ! h264parse ! mp4mux name=mux ! filesink "
      "location={out} audiotestsrc wave=white-noise num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! "
      "avenc_aac bitrate=16000 ! aacparse ! mux.",
      ".mp4");
  const auto input = orva_test::video_attachment(compact);
  using processor::audio_extraction_processor::GstAudioExtractionProcessor;
  struct Case {
    const char* task;
    const char* extension;
    std::function<std::shared_ptr<MediaToolkit>()> make;
  };
  const Case cases[] = {
      {"audio extraction", "wav",
       [] {
         return GstAudioExtractionProcessor::create(Json{{"output_format", "wav"}});
       }},
      {"audio extraction", "mp3",
       [] {
         return GstAudioExtractionProcessor::create(Json{{"output_format", "mp3"}});
       }},
      {"audio extraction", "m4a",
       [] {
         return GstAudioExtractionProcessor::create(Json{{"output_format", "m4a"}});
       }},
      {"video clipping", "mp4",
       [] {
         return processor::video_clip_processor::GstVideoClipProcessor::create(Json::array({Json::array({0, 2})}));
       }},
      {"frame sampling", "mp4",
       [] { return processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(10)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.task) + ", " + c.extension);
    const auto made = c.make();
    std::optional<MediaOperationFailedError> failure;
    {
      // For an input of about 9 KB the cap is about 10 KB: the input's copy fits with 1 KB to
      // spare, while two seconds of video at 2 Mbit/s come to some 500 KB. If the input grew, the
      // cap would grow with it, and the outputs would have to stay larger.
      const ScopedFileSizeLimit cap(input.data.size() + 1024);
      failure.emplace(orva_test::expect_throw<MediaOperationFailedError>([&] { (void)run(made->process(input)); }));
    }
    const std::string message = failure->message();
    // "gst_out_" shows that the output failed; a cap that the input did not fit under would name a
    // "gst_in_" file instead.
    const std::string head = "The " + std::string(c.task) + " operation failed: the temporary file 'gst_out_";
    EXPECT_EQ(message.rfind(head, 0), 0U) << message;
    const std::string tail = "." + std::string(c.extension) +
                             "' cannot be written: File too large. Check that TMPDIR (else /tmp) names a writable "
                             "folder with free space, then try again.";
    EXPECT_GE(message.size(), head.size() + 8 + tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), tail.size())), tail) << message;
    EXPECT_EQ(message.find(folder().string()), std::string::npos) << message;
    // The stage tells this failure from an error of the encoder or muxer, which the sink's refusal
    // could otherwise be taken for.
    EXPECT_EQ(failure->debug_info["stage"], "temporary_output_write");
    EXPECT_TRUE(failure->cause());
    EXPECT_EQ(leftovers(), 0U);
  }
}

TEST_F(GstEngine, CleanupRemovesEachPathOnceAndNeverThrows) {
  orva_test::TempDir dir;
  const auto a = dir.write("a.wav", "x");
  const auto nested = dir.path() / "busy";
  fs::create_directories(nested / "child");  // a non-empty folder cannot be removed as a file
  auto backend = make_backend({.tracks = {false, false}});
  orva_core::testing::LogCapture logs;
  // The path that cannot be removed comes first, so the missing a.wav afterwards shows that
  // clean-up went on past the failure. The repeated path and the one that never existed must not
  // make it throw.
  backend->_cleanup({nested.string(), a.string(), a.string(), (dir.path() / "missing").string()});
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(logs.contains("Could not remove GStreamer temporary file 'busy' ("));
  // The log names the entry alone, without the folder it lies in.
  EXPECT_FALSE(logs.contains(dir.path().string()));
}

// ---- running pipelines ----

TEST_F(GstEngine, EndOfStreamAndSeekWindow) {
  auto backend = make_backend({.tracks = {false, true}});
  const auto whole = run(backend->process(wav_attachment(3.0)));
  // The tolerance of 0.05 s is 1,600 bytes of samples.
  EXPECT_NEAR(wav_seconds(whole.as_attachment().data), 3.0, 0.05);
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);

  // The window from 1.0 to 2.5 s leaves 1.5 s, or 48,000 bytes of samples, and the run has to end
  // at the window's end, not at the file's.
  const auto window = run(backend->process(wav_attachment(3.0), Kwargs{{"seek", Json::array({1.0, 2.5})}}));
  EXPECT_NEAR(wav_seconds(window.as_attachment().data), 1.5, 0.05);
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);
}

TEST_F(GstEngine, RunPastItsLimitTimesOut) {
  // The slow run holds each buffer for 0.3 s. The window of 2.25 s is about 18 buffers of 0.128 s,
  // over 5 s of waiting, so a limit of 1 s is passed early in the run.
  auto backend = make_backend({.tracks = {false, true}});
  const auto e = expect_throw<MediaOperationTimeoutError>([&] {
    (void)run(backend->process(wav_attachment(3.0),
                               Kwargs{{"pipeline", "slow"}, {"timeout", 1}, {"seek", Json::array({0.5, 2.75})}}));
  });
  // The window appears in the message with three decimals and an en dash between its ends.
  EXPECT_EQ(e.message(),
            "The media operation failed due to timeout: the pipeline did not finish within 1 seconds while clipping "
            "[0.500s \u2013 2.750s]. Try a shorter media file or increase the configured timeout, then retry.");
  // Follows from the backend's tracks: it was made for audio alone.
  EXPECT_EQ(e.debug_info["modality"], "audio");
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);

  // 18446744074 s is 2^64 ns plus 0.29 s: a limit too large for nanoseconds is clamped, never wrapped
  // into a fraction of a second that the slow run would exceed.
  const auto out =
      run(backend->process(wav_attachment(0.4), Kwargs{{"pipeline", "slow"}, {"timeout", Json(18446744074LL)}}));
  // 0.4 s is 12,800 bytes of samples, four buffers of at most 4,096 bytes, so the run takes about
  // 1.2 s: more than the 0.29 s a wrapped limit would allow.
  EXPECT_NEAR(wav_seconds(out.as_attachment().data), 0.4, 0.05);
}

TEST_F(GstEngine, RefusedSeekFailsAndStops) {
  auto backend = make_backend({.tracks = {false, true}});
  // Neither end can be expressed in nanoseconds, so the request has to be refused and not turned
  // into some other window.
  const auto e = expect_throw<MediaOperationFailedError>([&] {
    (void)run(backend->process(wav_attachment(1.0), Kwargs{{"seek", Json::array({1e300, 2e300})}}));
  });
  EXPECT_NE(e.message().find("the requested time range could not be selected"), std::string::npos);
  // The pipeline is stopped although the run ended before any output was waited for.
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);
}

TEST_F(GstEngine, PipelineFailuresBecomeTypedErrors) {
  auto backend = make_backend({.tracks = {false, true}});
  // Undecodable, empty and truncated media.
  const auto wav = media_fixtures::make_wav(16000, 16000, 1);
  // One repeated byte, nothing at all, and a WAV that breaks off at byte 30, inside its 44-byte
  // header.
  for (const std::string& bytes :
       {std::string(4096, '\x5a'), std::string(), std::string(wav.begin(), wav.begin() + 30)}) {
    const auto e = expect_throw<MediaInputInvalidError>([&] { (void)run(backend->process(bytes_attachment(bytes))); });
    // The same stage for each of the three, so an empty file is reported as bad media and not as a
    // failed read.
    EXPECT_EQ(e.debug_info["stage"], "decode") << bytes.size();
    EXPECT_TRUE(e.cause()) << bytes.size();
  }
  // The input file vanished before the run: the file source fails.
  const auto missing = expect_throw<MediaOperationFailedError>([&] {
    (void)run(backend->process(wav_attachment(0.2), Kwargs{{"pipeline", "missing_input"}}));
  });
  EXPECT_NE(missing.message().find("the temporary input file could not be read by the media pipeline"),
            std::string::npos);
  EXPECT_EQ(missing.debug_info["stage"], "temporary_input_read");
  // The output cannot be written: the file sink fails.
  const auto output = expect_throw<MediaOperationFailedError>([&] {
    (void)run(backend->process(wav_attachment(0.2), Kwargs{{"pipeline", "bad_output"}}));
  });
  // The message uses the factory's name, "filesink"; the element itself was named "sink" when the
  // pipeline was built.
  EXPECT_NE(output.message().find("error from element 'filesink'"), std::string::npos);
  EXPECT_EQ(output.debug_info["component"], "filesink");
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);
}

TEST_F(GstEngine, FailingEncoderIsNamedAsTheSelectedEncoder) {
  // The element that fails in the "error" pipeline is pinned here as the video encoder, so that
  // its name matches the selected one. Pinning also avoids the usability check.
  auto backend = make_backend({.config = Json{{"video_encoder", "orvaerror"}},
                               .tracks = {true, false},
                               .video_rows = std::vector<FormatRow>{{"orvaerror", "mp4mux", "mp4", "video/mp4"}}});
  const auto e = expect_throw<MediaOperationFailedError>([&] {
    (void)run(backend->process(wav_attachment(0.2), Kwargs{{"pipeline", "error"}}));
  });
  // Says "encoder", where an element that was not selected as one is called "element".
  EXPECT_NE(e.message().find("error from encoder 'orvaerror'"), std::string::npos);
  EXPECT_EQ(e.debug_info["modality"], "video");
  // The same element with another code: a missing codec is reported as an unavailable backend even
  // when the selected encoder raises it.
  const auto codec = expect_throw<MediaBackendUnavailableError>([&] {
    (void)run(
        backend->process(wav_attachment(0.2),
                         Kwargs{{"pipeline", "error"}, {"code", static_cast<int>(GST_STREAM_ERROR_CODEC_NOT_FOUND)}}));
  });
  EXPECT_EQ(codec.message(),
            "The selected gstreamer backend is unavailable. Install a decoder for this media format or select another "
            "backend.");
}

TEST_F(GstEngine, ErrorClassificationTable) {
  // Both tracks, so that x264enc is the selected video encoder. voaacenc is not selected, and its
  // error is therefore put down to a plain "element".
  auto backend = make_backend({.tracks = {true, true}});
  struct Case {
    const char* factory;  // null: a bare pipeline, which has no factory
    GQuark domain;
    int code;
    const char* debug;
    // The start of the expected result: "invalid", "unavailable", or "failed: " and the beginning
    // of the reason.
    std::string expect;
  };
  // The element comes before the code: a filesrc error concerns the input file even when its code
  // speaks of decoding or a missing codec. For decodebin the code decides, and
  // GST_STREAM_ERROR_FAILED counts as invalid media only with the debug text about streams without
  // buffers.
  const std::vector<Case> cases = {
      {"filesrc", GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "d", "failed: the temporary input file"},
      {"filesrc", GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, "d", "failed: the temporary input file"},
      {"decodebin", GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, "d", "unavailable"},
      {"decodebin", GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "d", "invalid"},
      {"decodebin", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "d",
       "failed: the media pipeline reported an error from element 'decodebin'"},
      // decodebin's report that no stream gave data stands for a demuxer error it dropped.
      {"decodebin", GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "gstdecodebin2.c(4720): all streams without buffers",
       "invalid"},
      {"decodebin", GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "d",
       "failed: the media pipeline reported an error from element 'decodebin'"},
      {"x264enc", GST_STREAM_ERROR, GST_STREAM_ERROR_ENCODE, "d",
       "failed: the media pipeline reported an error from encoder 'x264enc'"},
      {"voaacenc", GST_STREAM_ERROR, GST_STREAM_ERROR_ENCODE, nullptr,
       "failed: the media pipeline reported an error from element 'voaacenc'"},
      {nullptr, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, nullptr,
       "failed: the media pipeline reported an error from an unidentified element"},
  };
  for (const auto& c : cases) {
    // Without a factory name the message comes from a pad, which is no element.
    auto element =
        orva_core::GstObjectRef<GstObject>::adopt(c.factory ? GST_OBJECT(gst_element_factory_make(c.factory, nullptr))
                                                            : GST_OBJECT(gst_pad_new("bare", GST_PAD_SRC)));
    orva_core::GErrorPtr error(g_error_new_literal(c.domain, c.code, "broken"));
    orva_core::GstMessagePtr message(gst_message_new_error(GST_OBJECT(element.get()), error.get(), c.debug));
    // Stays empty if nothing is thrown, which the comparison with the expected text then reports.
    std::string got;
    std::exception_ptr cause;
    orva_core::Json info;
    try {
      // Called directly with a message made by hand, so each combination can be tried without a
      // pipeline that fails in just that way.
      backend->_raise_pipeline_error(message.get(), error.get(), c.debug, "mixed");
    } catch (const MediaInputInvalidError& e) {
      got = "invalid";
      cause = e.cause();
      info = e.debug_info;
    } catch (const MediaBackendUnavailableError& e) {
      got = "unavailable";
      cause = e.cause();
      info = e.debug_info;
    } catch (const MediaOperationFailedError& e) {
      // Drops the opening that these errors share, so that the table can begin with the reason
      // itself.
      got = "failed: " + e.message().substr(std::string("The media operation failed: ").size());
      cause = e.cause();
      info = e.debug_info;
    }
    const std::string label = std::string(c.factory ? c.factory : "pipeline") + " " + std::to_string(c.code);
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << label;
    EXPECT_EQ(info["modality"], "mixed") << label;
    // A pad has no factory, so the error carries no component instead of an empty or made-up one.
    EXPECT_EQ(info.contains("component"), c.factory != nullptr) << label;
    try {
      std::rethrow_exception(cause);
    } catch (const std::runtime_error& e) {
      // The cause keeps GStreamer's own text and debug string; a missing debug string is written
      // as "None".
      EXPECT_EQ(std::string(e.what()), std::string("broken. Debug: ") + (c.debug ? c.debug : "None")) << label;
    }
  }
}

TEST_F(GstEngine, ACancelledCallStopsItsPipelineThenRemovesItsFiles) {
  // Cancelled from the loop once the slow pipeline has begun; its first buffer waits until the cancel has
  // been emitted, so the cancel always meets a running pipeline, however loaded the machine. The pipeline
  // (six seconds of sound: 47 buffers, one every 0.3 s, 14 s to its end) stops within a buffer or two; the
  // call then ends as cancelled, and only then are its files removed.
  boost::asio::cancellation_signal signal;
  // Declared apart from its construction because the callback given to make_backend refers to it.
  // The callback runs during process(), when the pointer has been assigned.
  std::shared_ptr<TestBackend> backend;
  std::string input_path;
  bool there_before_cancel = false;
  bool there_after_cancel = false;
  std::chrono::steady_clock::time_point cancelled_at;
  // Orders the two threads: the loop fills the variables above and sets this last, and the
  // streaming thread waits for it before it lets the first buffer go.
  std::promise<void> cancelled;
  backend = make_backend({.tracks = {false, true}, .slow_started = [&] {
                            // Posted to the loop that runs the call, as a cancellation signal must
                            // not be emitted from another thread while the call may be using it.
                            boost::asio::post(ctx_, [&] {
                              input_path = backend->observed().input_path;
                              there_before_cancel = fs::exists(input_path);
                              cancelled_at = std::chrono::steady_clock::now();
                              signal.emit(boost::asio::cancellation_type::terminal);
                              // Looked at right after the cancel, while the first buffer is still
                              // held: the pipeline may be reading the file, so it must not be gone
                              // yet.
                              there_after_cancel = fs::exists(input_path);
                              cancelled.set_value();
                            });
                            cancelled.get_future().wait();  // on the streaming thread
                          }});
  const std::exception_ptr outcome =
      run_cancellable(backend->process(wav_attachment(6.0), Kwargs{{"pipeline", "slow"}}), signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  // Far below the 14 s of a full run, so the call cannot merely have waited for the pipeline to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  EXPECT_LE(backend->observed().slow_buffers, 10);  // a loaded machine may take a few more
  EXPECT_TRUE(there_before_cancel);
  EXPECT_TRUE(there_after_cancel);
  // Gone by the time the call has ended, so the caller need not clean up after a cancel.
  EXPECT_FALSE(fs::exists(input_path));
  EXPECT_EQ(backend->observed().state_after_run, GST_STATE_NULL);
}

TEST_F(GstEngine, BuiltByClassNameThroughARegistry) {
  ToolkitRegistry registry;
  register_builtin_toolkit_classes(registry);
  registry.declare(toolkit_class<TestBackend>("TestGstBackend", "tests.gst", {"BaseGstreamerProcessor"}));
  // Goes through from_kwargs, so the mapping is turned into a config record on the way.
  auto built = registry.build("TestGstBackend", std::nullopt, Kwargs{{"config", Json{{"timeout", 7}}}});
  EXPECT_EQ(std::dynamic_pointer_cast<TestBackend>(built)->config()->timeout, 7);
  // A record passed as an object is kept as that object; an unknown option is refused by the parameter list.
  Kwargs with_record;
  auto record = std::make_shared<GstBaseConfig>();
  with_record.set_object("config", record);
  EXPECT_EQ(
      std::dynamic_pointer_cast<TestBackend>(registry.build("TestGstBackend", std::nullopt, with_record))->config(),
      record);
  EXPECT_THROW((void)registry.build("TestGstBackend", std::nullopt, Kwargs{{"timeout", 7}}), orva_core::TypeError);
  // The logger bears the name that class_name() returns, which the tests use to find it and set
  // its level.
  EXPECT_EQ(built->logger()->name(), "TestGstBackend");
  // from_kwargs sets no tracks, and the default ones accept both kinds of media.
  EXPECT_EQ(built->supported_mimetypes(), (std::vector<std::string>{"video/*", "audio/*"}));
}

}  // namespace
