// The engine's file-transcode recipe on generated media: the mode table, pad routing with its logs, the
// branches, the muxer and output path, and the routing hooks offered to backends.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "orva_core/handles/gst.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"
#include "support/async_test.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/media/gst_test_elements.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::media_toolkit;
using namespace orva_multimodal::media_toolkit::processor::backends;
using orva_multimodal::exceptions::MediaBackendUnavailableError;
using orva_multimodal::exceptions::MediaOperationFailedError;

struct Setup {
  ConfigArg config;
  Tracks tracks;
  std::optional<std::vector<FormatRow>> video_rows;
};

// A backend that exposes the recipe and its parts.
class Transcoder : public BaseGstreamerProcessor {
 public:
  explicit Transcoder(Setup setup) : BaseGstreamerProcessor(setup.config, setup.tracks), setup_(std::move(setup)) {}
  [[nodiscard]] std::string_view class_name() const noexcept override { return "TestTranscoder"; }
  static std::shared_ptr<Transcoder> make(Setup setup = {}) {
    return MediaToolkit::create<Transcoder>(std::move(setup));
  }

  using BaseGstreamerProcessor::_build_audio_reencode_elements;
  using BaseGstreamerProcessor::_build_video_branch;
  using BaseGstreamerProcessor::_handle_new_stream;
  using BaseGstreamerProcessor::_link_audio_pad;
  using BaseGstreamerProcessor::_link_pad_by_caps;
  using BaseGstreamerProcessor::_make_muxer_and_output_path;
  using BaseGstreamerProcessor::_on_autoplug_continue;
  using BaseGstreamerProcessor::_run_bus_loop;
  using BaseGstreamerProcessor::_run_file_transcode;
  using BaseGstreamerProcessor::_should_autoplug_continue;

 protected:
  FormatTable _video_format_map() const override {
    return setup_.video_rows ? FormatTable(*setup_.video_rows) : BaseGstreamerProcessor::_video_format_map();
  }
  orva_core::Task<MediaValue> _process_single(Attachment attachment) override { co_return attachment; }
  orva_core::Task<PipelineOutcome> _execute_pipeline(std::string, std::string output, TempFilesPtr, Kwargs) override {
    co_return PipelineOutcome{std::move(output), false};
  }

 private:
  Setup setup_;
};

class TranscodeRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    orva_test::register_gst_test_elements();
    orva_core::LoggerManager().get_logger("TestTranscoder")->set_level(orva_core::LogLevel::debug);
    folder_ = std::make_unique<orva_test::TempDir>();
  }
  std::string write(const std::string& name, const media_fixtures::Bytes& bytes) {
    const auto path = folder_->path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string path(const std::string& name) const { return (folder_->path() / name).string(); }
  static media_fixtures::Bytes bytes_of(const std::string& file) { return orva_test::bytes_of_file(file); }
  static media_fixtures::Discovered found(const std::string& file) { return media_fixtures::discover(bytes_of(file)); }

  std::unique_ptr<orva_test::TempDir> folder_;
};

const media_fixtures::Bytes& mp4() {
  static const auto bytes = media_fixtures::make_video(1.0, 160, 120, 10);
  return bytes;
}
const media_fixtures::Bytes& webm() {
  static const auto bytes = media_fixtures::make_video(1.0, 160, 120, 10, "webm");
  return bytes;
}

TEST_F(TranscodeRecipe, ModeTable) {
  auto both = Transcoder::make();
  const auto in_mp4 = write("in.mp4", mp4());
  const auto in_webm = write("in.webm", webm());
  struct Case {
    const char* label;
    const std::string* input;
    FileTranscodeOptions options;
    const char* log;  // a line the routing must have written
    bool audio_linked;
  };
  const std::vector<Case> cases = {
      {"encode, passthrough", &in_mp4, {}, "Audio stream linked successfully (passthrough).", false},
      {"encode, reencode",
       &in_webm,
       {.audio_mode = "reencode"},
       "Audio stream linked successfully (re-encoded).",
       false},
      // Vorbis does not go into MP4: it is decoded and re-encoded instead of failing the run.
      {"encode, passthrough of audio the muxer refuses", &in_webm, {}, "(re-encoded).", false},
      {"encode, extract", &in_mp4, {.audio_mode = "extract"}, "Audio branch linked successfully.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const orva_core::testing::LogCapture logs;
    const auto out = path("out.mp4");
    const auto outcome = both->_run_file_transcode(*c.input, out, c.options);
    EXPECT_EQ(outcome.output_path, out);
    EXPECT_EQ(outcome.audio_linked, c.audio_linked);
    EXPECT_TRUE(logs.contains(c.log)) << logs.text();
    const auto result = found(out);
    EXPECT_EQ(result.video_streams, 1);
    EXPECT_EQ(result.audio_streams, 1);
    EXPECT_NEAR(result.seconds, 1.0, 0.15);
  }

  // Audio alone, straight into WAV: no muxer, the encoder feeds the file sink.
  auto wav = Transcoder::make({.config = Json{{"audio_encoder", "wavenc"}, {"timeout", 20}}, .tracks = {false, true}});
  const orva_core::testing::LogCapture logs;
  const auto out = path("out.wav");
  EXPECT_TRUE(
      wav->_run_file_transcode(in_webm, out, FileTranscodeOptions{.video_mode = "drop", .audio_mode = "extract"})
          .audio_linked);
  EXPECT_TRUE(logs.contains("Pad linked to fakesink."));
  EXPECT_EQ(found(out).audio_streams, 1);
  EXPECT_EQ(found(out).video_streams, 0);

  // Video alone: no audio pad ever comes, and the run ends with the input instead of at its time limit.
  const auto silent = write("silent.mp4", media_fixtures::make_video(1.0, 160, 120, 10, "mp4", false));
  EXPECT_FALSE(
      wav->_run_file_transcode(silent, out, FileTranscodeOptions{.video_mode = "drop", .audio_mode = "extract"})
          .audio_linked);

  const auto refused = [&] {
    try {
      (void)wav->_run_file_transcode(in_webm, out,
                                     FileTranscodeOptions{.video_mode = "drop", .audio_mode = "reencode"});
    } catch (const MediaOperationFailedError& e) {
      return std::string(e.message());
    }
    return std::string("accepted");
  }();
  EXPECT_NE(refused.find("the selected transcode modes cannot be combined"), std::string::npos);
}

TEST_F(TranscodeRecipe, AudioThatReachesNoOutputFailsTheRun) {
  // No audio encoder: raw audio cannot be re-encoded, and the run must not return a silent video.
  auto video_only = Transcoder::make({.tracks = {true, false}});
  try {
    (void)video_only->_run_file_transcode(write("in.webm", webm()), path("out.mp4"),
                                          FileTranscodeOptions{.audio_mode = "reencode"});
    ADD_FAILURE() << "a video without its sound was reported as success";
  } catch (const MediaOperationFailedError& e) {
    EXPECT_NE(std::string(e.message()).find("the input's audio could not be written to the output"), std::string::npos);
  }
}

// A branch that cannot reach the muxer (here one that shares no bin with it) is an error: logged as one and
// posted on the pipeline's bus, so the run ends instead of writing a track that never gets data.
TEST_F(TranscodeRecipe, AnAudioBranchThatCannotBeLinkedIsAnErrorOnTheBus) {
  auto t = Transcoder::make();
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new("refused"));
  const auto outside_mux = orva_core::GstElementRef::adopt(gst_element_factory_make("mp4mux", "mux"));
  GstElement* tone = gst_element_factory_make("audiotestsrc", "tone");
  gst_bin_add(GST_BIN(pipeline.get()), tone);
  gst_element_set_state(pipeline.get(), GST_STATE_READY);  // a bus that takes messages, as a running one does
  const auto pad = orva_core::GstPadRef::adopt(gst_element_get_static_pad(tone, "src"));
  const orva_core::testing::LogCapture logs;
  EXPECT_FALSE(t->_link_audio_pad(pad.get(), "audio/x-raw", outside_mux.get(), pipeline.get()));
  const orva_core::GstMessagePtr error(gst_bus_pop_filtered(pipeline.bus().get(), GST_MESSAGE_ERROR));
  ASSERT_TRUE(error);
  const auto records = logs.records();
  const auto failure = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("Failed to link audio re-encode element 'audio_reencode_encoder' to element 'mux'");
  });
  ASSERT_NE(failure, records.end()) << logs.text();
  EXPECT_EQ(failure->level, orva_core::LogLevel::error);
}

TEST_F(TranscodeRecipe, TwoDroppedVideoStreamsEachGetADiscardSink) {
  const auto two_videos = media_fixtures::run_gst_pipeline(
      "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc ! matroskamux name=mux "
      "! filesink location={out} videotestsrc num-buffers=10 ! video/x-raw,width=80,height=60,framerate=10/1 ! "
      "vp8enc deadline=1 ! mux. audiotestsrc num-buffers=44 samplesperbuffer=1000 ! audio/x-raw,rate=44100 ! "
      "vorbisenc ! mux.",
      ".mkv");
  auto mp3 = Transcoder::make({.tracks = {false, true}});
  const orva_core::testing::LogCapture logs;
  const auto out = path("out.mp3");
  EXPECT_TRUE(mp3->_run_file_transcode(write("two.mkv", two_videos), out,
                                       FileTranscodeOptions{.video_mode = "drop", .audio_mode = "extract"})
                  .audio_linked);
  std::size_t discarded = 0;
  for (const auto& r : logs.records()) discarded += r.message == "Pad linked to fakesink." ? 1 : 0;
  EXPECT_EQ(discarded, 2U);
  EXPECT_FALSE(logs.contains("Could not add"));
  EXPECT_NEAR(found(out).seconds, 1.0, 0.1);
}

// Two streaming threads may route video pads at once; the head of the video branch goes to the one whose link
// lands first, and the other finds it taken (GST_PAD_LINK_WAS_LINKED) however recently it looked. That stream
// is drained and the run goes on. The interleaving is played out here: another picture stream is linked into
// the head just before the recipe's own link of the input's video.
TEST_F(TranscodeRecipe, AVideoHeadTakenJustBeforeTheLinkDrainsTheLaterStream) {
  auto t = Transcoder::make();
  const auto in = write("in.mp4", mp4());
  std::atomic<bool> interposed{false};
  const orva_test::ScopedBeforePadLink hook([&](GstPad* /*src*/, GstPad* sink) {
    const auto head = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(sink));
    if (!head || std::string(GST_OBJECT_NAME(head.get())) != "v_queue" || interposed.exchange(true)) return;
    GstElement* pipeline = GST_ELEMENT(GST_OBJECT_PARENT(head.get()));
    GstElement* other = gst_parse_bin_from_description(
        "videotestsrc num-buffers=10 ! capsfilter caps=video/x-raw,width=80,height=60,framerate=10/1", TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), other);
    const auto src = orva_core::GstPadRef::adopt(gst_element_get_static_pad(other, "src"));
    ASSERT_EQ(gst_pad_link(src.get(), sink), GST_PAD_LINK_OK);
    gst_element_sync_state_with_parent(other);
  });
  const orva_core::testing::LogCapture logs;
  const auto out = path("out.mp4");
  EXPECT_NO_THROW((void)t->_run_file_transcode(in, out, FileTranscodeOptions{}));
  ASSERT_TRUE(interposed.load());
  EXPECT_TRUE(logs.contains("Pad linked to fakesink.")) << logs.text();
  const auto result = found(out);
  EXPECT_EQ(result.video_streams, 1);
  EXPECT_EQ(result.audio_streams, 1);
  EXPECT_EQ(orva_test::shown_picture(bytes_of(out)).width, 80);  // the stream that took the head
}

TEST_F(TranscodeRecipe, MuxersAndTheOutputPath) {
  const std::vector<FormatRow> mjpeg = {{"avenc_mjpeg", "avimux", "avi", "video/avi"}};
  auto avi = Transcoder::make({.tracks = {true, false}, .video_rows = mjpeg});
  const auto [mux, rewritten] = avi->_make_muxer_and_output_path("/tmp/x.mp4dir/gst_out_1.mp4");
  ASSERT_TRUE(mux);
  EXPECT_EQ(std::string(gst_plugin_feature_get_name(gst_element_get_factory(mux.get()))), "avimux");
  EXPECT_EQ(rewritten, "/tmp/x.mp4dir/gst_out_1.avi");  // only the final ".mp4"

  const std::vector<FormatRow> no_muxer = {{"x264enc", "orvanomux", "mp4", "video/mp4"}};
  auto missing = Transcoder::make({.tracks = {true, false}, .video_rows = no_muxer});
  const auto in = write("in.mp4", mp4());
  auto component_of_refusal = [&](const std::shared_ptr<Transcoder>& t, const FileTranscodeOptions& o) {
    try {
      (void)t->_run_file_transcode(in, path("out.mp4"), o);
    } catch (const MediaBackendUnavailableError& e) {
      return e.debug_info.value("component", "");
    }
    return std::string("accepted");
  };
  EXPECT_EQ(component_of_refusal(missing, {}), "orvanomux");
  EXPECT_EQ(component_of_refusal(Transcoder::make({.tracks = {false, true}}),
                                 {.video_mode = "drop", .audio_mode = "extract", .muxer_name = "orvanomux"}),
            "orvanomux");
}

TEST_F(TranscodeRecipe, BranchesAreBuiltAsAsked) {
  auto t = Transcoder::make();
  auto names_in = [](GstElement* pipeline) {
    std::set<std::string> names;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      names.insert(GST_OBJECT_NAME(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
  };
  struct VideoCase {
    bool preserve;
    std::optional<int> fps;
    bool rate_pair;
  };
  for (const auto& c : {VideoCase{false, 1, true}, VideoCase{true, 5, false}, VideoCase{false, std::nullopt, false}}) {
    orva_core::GstPipelineGuard pipeline(gst_pipeline_new("p"));
    GstElement* mux = gst_element_factory_make("mp4mux", "mux");
    gst_bin_add(GST_BIN(pipeline.get()), mux);
    GstElement* head = t->_build_video_branch(pipeline.get(), mux, "", 30, c.preserve, c.fps);
    // A new rate drops pictures before the queue, which then holds a few pictures only.
    EXPECT_EQ(std::string(GST_OBJECT_NAME(head)), c.rate_pair ? "v_rate" : "v_queue");
    guint queued_pictures = 0;
    g_object_get(pipeline.by_name("v_queue").get(), "max-size-buffers", &queued_pictures, nullptr);
    EXPECT_EQ(queued_pictures, c.rate_pair ? 16U : 0U);
    const auto names = names_in(pipeline.get());
    EXPECT_EQ(names.contains("v_rate") && names.contains("v_caps"), c.rate_pair);
    EXPECT_TRUE(names.contains("v_enc") && names.contains("v_conv"));
    // Upright pictures pass no videoflip, which copies each one at its identity direction.
    EXPECT_FALSE(names.contains("v_flip"));
    if (c.rate_pair) {
      GstCaps* caps = nullptr;
      g_object_get(pipeline.by_name("v_caps").get(), "caps", &caps, nullptr);
      const orva_core::GCharPtr text(gst_caps_to_string(caps));
      EXPECT_EQ(std::string(text.get()), "video/x-raw, framerate=(fraction)1/1");
      gst_caps_unref(caps);
    }
  }
  // Each turn or mirror a file's header asks for gets one, set to it; the identity none.
  const orva_test::TempDir dir;
  int made = 0;
  for (const auto& oriented : orva_test::oriented_videos()) {
    SCOPED_TRACE(oriented.name);
    orva_core::GstPipelineGuard pipeline(gst_pipeline_new("p"));
    GstElement* mux = gst_element_factory_make("mp4mux", "mux");
    gst_bin_add(GST_BIN(pipeline.get()), mux);
    const auto path = orva_test::write_bytes(dir, "oriented_" + std::to_string(made++) + ".mp4", oriented.video);
    (void)t->_build_video_branch(pipeline.get(), mux, path.string(), 30, false, 1);
    const auto flip = pipeline.by_name("v_flip");
    const bool upright = oriented.matrix == std::array<int, 4>{1, 0, 0, 1};
    ASSERT_EQ(!flip, upright);
    if (upright) continue;
    int direction = 0;
    g_object_get(flip.get(), "video-direction", &direction, nullptr);
    EXPECT_NE(direction, 0);  // GST_VIDEO_ORIENTATION_IDENTITY
  }

  struct AudioCase {
    std::optional<int> rate;
    std::optional<int> channels;
    const char* caps;  // nullptr: no caps filter
  };
  for (const auto& c :
       {AudioCase{16000, 1, "audio/x-raw, rate=(int)16000, channels=(int)1"}, AudioCase{0, std::nullopt, nullptr},
        AudioCase{std::nullopt, 2, "audio/x-raw, channels=(int)2"}}) {
    const auto elements = t->_build_audio_reencode_elements(c.rate, c.channels);
    std::vector<std::string> names;
    for (const auto& e : elements) names.emplace_back(GST_OBJECT_NAME(e.get()));
    std::vector<std::string> expected{"a_queue", "a_conv", "a_resample"};
    if (c.caps != nullptr) expected.emplace_back("a_caps");
    expected.emplace_back("a_enc");
    EXPECT_EQ(names, expected);
    if (c.caps != nullptr) {
      GstCaps* caps = nullptr;
      g_object_get(elements[3].get(), "caps", &caps, nullptr);
      const orva_core::GCharPtr text(gst_caps_to_string(caps));
      EXPECT_EQ(std::string(text.get()), c.caps);
      gst_caps_unref(caps);
    }
  }
}

// A backend's own pipeline wired by the routing hooks (filesrc, decodebin, mp4mux, filesink), run from `input` to
// `out`; the run's state afterwards.
TranscodeRunStatePtr run_through_hooks(Transcoder& t, const std::string& input, const std::string& out) {
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new("hooks"));
  GstElement* src = gst_element_factory_make("filesrc", "src");
  GstElement* dbin = gst_element_factory_make("decodebin", "dbin");
  GstElement* mux = gst_element_factory_make("mp4mux", "mux");
  GstElement* sink = gst_element_factory_make("filesink", "sink");
  g_object_set(src, "location", input.c_str(), nullptr);
  g_object_set(sink, "location", out.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), src, dbin, mux, sink, nullptr);
  gst_element_link(src, dbin);
  gst_element_link(mux, sink);
  GstElement* head = t._build_video_branch(pipeline.get(), mux, input, 30);
  struct Wiring {
    Transcoder* t;
    GstElement* head;
    GstElement* mux;
    GstElement* pipeline;
    TranscodeRunStatePtr state;
  } wiring{&t, head, mux, pipeline.get(), std::make_shared<TranscodeRunState>()};
  g_signal_connect(dbin, "autoplug-continue",
                   G_CALLBACK(+[](GstElement* e, GstPad* p, GstCaps* c, gpointer w) -> gboolean {
                     return static_cast<Wiring*>(w)->t->_on_autoplug_continue(e, p, c) ? TRUE : FALSE;
                   }),
                   &wiring);
  g_signal_connect(dbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer w) {
                     auto* wi = static_cast<Wiring*>(w);
                     wi->t->_handle_new_stream(pad, wi->head, wi->mux, wi->pipeline, wi->state);
                   }),
                   &wiring);
  t._run_bus_loop(pipeline.get());
  return wiring.state;
}

TEST_F(TranscodeRecipe, RoutingHooksWireAPipelineOfABackend) {
  auto parse = [](const char* text) { return orva_core::GstCapsPtr(gst_caps_from_string(text)); };
  const auto aac = parse("audio/mpeg, mpegversion=(int)4");
  const auto raw_video = parse("video/x-raw");
  EXPECT_FALSE(Transcoder::_should_autoplug_continue(aac.get(), "passthrough"));
  EXPECT_TRUE(Transcoder::_should_autoplug_continue(raw_video.get(), "passthrough"));
  EXPECT_TRUE(Transcoder::_should_autoplug_continue(aac.get(), "reencode"));
  EXPECT_TRUE(Transcoder::_should_autoplug_continue(aac.get(), "extract"));
  EXPECT_TRUE(Transcoder::make({.config = Json{{"audio_passthrough", false}}})
                  ->_on_autoplug_continue(nullptr, nullptr, aac.get()));
  // Passed through, but no muxer to ask (no pipeline): decoded.
  EXPECT_TRUE(Transcoder::make()->_on_autoplug_continue(nullptr, nullptr, aac.get()));

  // A backend's own pipeline: decodebin stops at encoded audio, pads are routed by caps; of two video and two
  // sound streams the output keeps the first of each (160x120 pictures; mono sound at 32 kHz), the others are
  // drained.
  const auto source = media_fixtures::discover(orva_test::two_of_each_clip());
  ASSERT_EQ(source.video_streams, 2);
  ASSERT_EQ(source.audio_streams, 2);
  ASSERT_EQ(source.sample_rate, 32000);
  auto t = Transcoder::make();
  const auto out = path("hooked.mp4");
  const orva_core::testing::LogCapture logs;
  const auto state = run_through_hooks(*t, write("in.mkv", orva_test::two_of_each_clip()), out);
  EXPECT_TRUE(logs.contains("Video stream linked successfully."));
  EXPECT_TRUE(logs.contains("Audio stream linked successfully (passthrough)."));
  EXPECT_TRUE(logs.contains("An audio stream is already written; dropping audio pad"));
  EXPECT_TRUE(state->audio_written.load());
  const auto result = found(out);
  EXPECT_EQ(result.video_streams, 1);
  EXPECT_EQ(result.audio_streams, 1);
  EXPECT_EQ(result.sample_rate, 32000);
  EXPECT_EQ(result.channels, 1);
  EXPECT_EQ(orva_test::shown_picture(bytes_of(out)).width, 160);
}

// Sound the MP4 muxer takes only once parsed (MP3 without its layer, AAC at 96 kHz without its rate, as read from
// an MP4 written by ffmpeg): a backend's own pipeline passes it through as ffmpeg's `-c:a copy` does, its codec,
// rate, channels and length kept.
TEST_F(TranscodeRecipe, RoutingHooksPassThroughSoundTheMuxerTakesOnlyOnceParsed) {
  auto t = Transcoder::make();
  for (const char* name : {"mp3.mp4", "aac96k.mp4"}) {
    SCOPED_TRACE(name);
    const auto& source = orva_test::ffmpeg_tone_video(name);
    const auto out = path(std::string("hooked-") + name);
    const auto state = run_through_hooks(*t, write(name, source), out);
    EXPECT_TRUE(state->audio_written.load());
    const auto ours = orva_test::measure(bytes_of(out), "mp4");
    const auto theirs = orva_test::ffmpeg_result(source, "mp4", {"-c", "copy"}, "mp4");
    EXPECT_EQ(ours.audio_codec, theirs.audio_codec);
    EXPECT_EQ(ours.sample_rate, theirs.sample_rate);
    EXPECT_EQ(ours.channels, theirs.channels);
    EXPECT_NEAR(ours.decoded_sound_seconds, theirs.decoded_sound_seconds, 0.03);  // within a frame of sound
  }
}

// A picture stream the routing hooks cannot link is an error, as in the recipe: logged as one and posted on the
// pipeline's bus, so the run ends instead of writing a video track that never gets data.
TEST_F(TranscodeRecipe, APictureStreamTheHooksCannotLinkIsAnErrorOnTheBus) {
  auto t = Transcoder::make();
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new("refused"));
  GstElement* decoded = gst_element_factory_make("identity", "decoded");
  gst_bin_add(GST_BIN(pipeline.get()), decoded);
  // A head in a bin of its own, which no pad of the pipeline may link to.
  const auto elsewhere = orva_core::GstElementRef::adopt(gst_bin_new("elsewhere"));
  GstElement* head = gst_element_factory_make("queue", "v_queue");
  gst_bin_add(GST_BIN(elsewhere.get()), head);
  gst_element_set_state(pipeline.get(), GST_STATE_READY);  // a bus that takes messages, as a running one does
  // A pad with the caps of decoded pictures, as decodebin hands one over.
  const auto pad = orva_core::GstPadRef::adopt(gst_element_get_static_pad(decoded, "src"));
  gst_pad_set_active(pad.get(), TRUE);
  (void)gst_pad_push_event(pad.get(), gst_event_new_stream_start("pictures"));
  const orva_core::GstCapsPtr caps(gst_caps_from_string("video/x-raw,format=I420,width=64,height=48"));
  (void)gst_pad_push_event(pad.get(), gst_event_new_caps(caps.get()));
  TranscodeRunState state;
  const orva_core::testing::LogCapture logs;
  t->_link_pad_by_caps(pad.get(), head, nullptr, pipeline.get(), state);
  const orva_core::GstMessagePtr error(gst_bus_pop_filtered(pipeline.bus().get(), GST_MESSAGE_ERROR));
  EXPECT_TRUE(error);
  EXPECT_TRUE(logs.contains(
      "Failed to link video pad 'src' to element 'v_queue' sink pad (Gst.PadLinkReturn=WRONG_HIERARCHY)."))
      << logs.text();
  gst_pad_set_active(pad.get(), FALSE);
}

}  // namespace
