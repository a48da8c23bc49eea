// The hybrid captioner's comprehensive flow: transcription through the Whisper-style and the language-model
// transcribers (loopback OpenAI and Gemini servers), segmentation by a segmenter or along the transcript with
// the real clipper, transcript mapping, chunk captioning keyframe by keyframe (the test keyframe extractor)
// or whole, and the summary, on generated video with a tone track.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/lm_based.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/preset.hpp"
#include "support/google_servers.hpp"
#include "support/hybrid_captioners.hpp"
#include "support/media/orientation.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/keyframes.hpp"
#include "support/openai_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_test::hybrid;
using orva_core::AudioTranscript;
namespace asr = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr;
namespace lm = orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::lm_based;

// Temporary files the flow's processors and the test extractor leave behind.
std::size_t leftovers() {
  return orva_test::count_temp_entries("orva_gst_") + orva_test::count_temp_entries("orva_frames_") +
         orva_test::count_temp_entries("orva_keyframes_");
}

Attachment video_attachment(const Bytes& bytes, std::string name = "lecture.mp4") {
  return Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)), std::move(name));
}

AudioTranscript transcript(double start, double end, std::string text = "words") {
  return AudioTranscript{.text = std::move(text), .start_time = start, .end_time = end};
}

// A Whisper verbose_json answer holding these segments.
std::string whisper_answer(const std::vector<AudioTranscript>& segments) {
  Json list = Json::array();
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    list.push_back(
        {{"id", i}, {"start", segments[i].start_time}, {"end", segments[i].end_time}, {"text", segments[i].text}});
    text += segments[i].text;
  }
  return Json{{"task", "transcribe"}, {"language", "english"}, {"duration", 6.0}, {"text", text}, {"segments", list}}
      .dump();
}

// A chat completion whose content is the image captioner's caption list.
std::string chat_answer(const std::string& caption) {
  const Json content{{"captions", Json::array({caption})}};
  return Json{{"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", content.dump()}}},
                                        {"finish_reason", "stop"}}})}}
      .dump();
}

// What one chat request carried: its images (data URLs, in order) and its context documents by name.
struct Sent {
  std::vector<std::string> images;
  std::map<std::string, Json> documents;
};
Sent sent(const orva_test::RecordedRequest& request) {
  Sent out;
  for (const Json& part : request.json["messages"][1]["content"]) {
    if (part["type"] == "image_url") out.images.push_back(part["image_url"]["url"]);
    if (part["type"] == "text") {
      const std::string text = part["text"];
      if (text.rfind("File: ", 0) != 0) continue;
      const auto newline = text.find('\n');
      out.documents[text.substr(6, newline - 6)] = Json::parse(text.substr(newline + 1));
    }
  }
  return out;
}

// The keyframes' requests, in order from `first`, each with its own picture first: each picture is the one the
// source video shows at its keyframe's time, within `difference` of it.
void expect_pictures_on_screen(const std::vector<orva_test::RecordedRequest>& requests, std::size_t first,
                               const std::vector<double>& times, const media_fixtures::Bytes& video, double difference,
                               double origin = 0.0) {
  ASSERT_GT(requests.size(), first + times.size());
  const orva_test::FfmpegPictures pictures(video);
  std::vector<Bytes> images;
  for (std::size_t k = 0; k < times.size(); ++k) {
    const std::string url = sent(requests[first + k]).images.front();
    images.push_back(media_fixtures::to_bytes(orva_test::base64_decode(url.substr(url.find(',') + 1))));
  }
  const auto ours = pictures.closest_each(images);
  for (std::size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE(times[k]);
    EXPECT_EQ(ours[k].index, pictures.shown_at(origin + times[k]));
    EXPECT_LT(ours[k].difference, difference);
  }
}

// The keyframes' times of an audio-driven run's segments, one a part of the transcript `spoken` (of as many), in
// order; each segment is expected to span its part and to hold a keyframe.
std::vector<double> keyframe_times_of_parts(const Json& segments, const std::vector<AudioTranscript>& spoken) {
  std::vector<double> times;
  for (std::size_t i = 0; i < spoken.size() && i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i]["start_time"], spoken[i].start_time);
    EXPECT_EQ(segments[i]["end_time"], spoken[i].end_time);
    EXPECT_FALSE(segments[i]["keyframes"].empty());
    for (const Json& keyframe : segments[i]["keyframes"]) times.push_back(keyframe["time_offset"].get<double>());
  }
  return times;
}

// The captions the chat server gives the keyframes of three chunks, two each, in order.
const std::vector<std::vector<std::string>> kKeyframeCaptions = {
    {"alpha", "beta"}, {"gamma", "delta"}, {"epsilon", "zeta"}};

// Three chunks of `length` seconds back to back, each captioned by its two keyframes `gap` seconds apart, at
// times from the start of the video.
void expect_keyframed_chunks(const Json& segments, double length, double gap) {
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double start = length * static_cast<double>(i);
    EXPECT_EQ(segments[i]["start_time"], start);
    EXPECT_EQ(segments[i]["end_time"], start + length);
    EXPECT_EQ(segments[i]["segment_caption"], Json(kKeyframeCaptions[i]));
    ASSERT_EQ(segments[i]["keyframes"].size(), 2U);
    EXPECT_EQ(segments[i]["keyframes"][0]["time_offset"], start);
    EXPECT_EQ(segments[i]["keyframes"][1]["time_offset"], start + gap);
  }
}

// A segmenter on the real base whose outputs carry the given metadata (the video itself as their bytes).
class ScriptedSegmenter : public orva_multimodal::media_toolkit::segmenter::BaseSegmenter {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "ScriptedSegmenter"; }
  std::vector<Json> metadata;

 protected:
  friend class orva_multimodal::media_toolkit::MediaToolkit;
  ScriptedSegmenter() = default;
  orva_core::Task<std::vector<orva_core::VideoSegment>> _segment(Attachment) override {
    co_return std::vector<orva_core::VideoSegment>(metadata.size());
  }
  orva_core::Task<Attachment> _materialize(Attachment video, orva_core::VideoSegment, int index) override {
    Attachment out = Attachment::from_bytes(inf::SharedBytes::copy_of(video.data.span()), "part.mp4");
    out.metadata = metadata[static_cast<std::size_t>(index)];
    co_return out;
  }
};

// A toolkit processor that gives back nothing, as a clipper or segmenter without output would.
class EmptyProcessor : public orva_multimodal::media_toolkit::segmenter::BaseSegmenter {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "EmptyProcessor"; }

 protected:
  friend class orva_multimodal::media_toolkit::MediaToolkit;
  EmptyProcessor() = default;
  orva_core::Task<std::vector<orva_core::VideoSegment>> _segment(Attachment) override {
    co_return std::vector<orva_core::VideoSegment>{};
  }
  orva_core::Task<Attachment> _materialize(Attachment a, orva_core::VideoSegment, int) override { co_return a; }
};

// A segmenter whose own processing (without the base's output check) gives a list holding a list.
class NestingSegmenter : public orva_multimodal::media_toolkit::segmenter::BaseSegmenter {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "NestingSegmenter"; }

 protected:
  friend class orva_multimodal::media_toolkit::MediaToolkit;
  NestingSegmenter() = default;
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs) override {
    Attachment part = input.as_attachment();
    part.metadata = Json{{"start_time", 0.0}, {"end_time", 1.0}};
    co_return MediaValue(std::vector<MediaValue>{MediaValue(part), MediaValue(std::vector<MediaValue>{part})});
  }
  orva_core::Task<std::vector<orva_core::VideoSegment>> _segment(Attachment) override {
    co_return std::vector<orva_core::VideoSegment>{};
  }
  orva_core::Task<Attachment> _materialize(Attachment a, orva_core::VideoSegment, int) override { co_return a; }
};

// The same for a keyframe extractor: one keyframe image, then a list holding another.
class NestingKeyframeExtractor : public orva_multimodal::media_toolkit::keyframe_extractor::BaseKeyframeExtractor {
 public:
  [[nodiscard]] std::string_view class_name() const noexcept override { return "NestingKeyframeExtractor"; }

 protected:
  friend class orva_multimodal::media_toolkit::MediaToolkit;
  NestingKeyframeExtractor() = default;
  orva_core::Task<MediaValue> _process(MediaValue, Kwargs) override {
    const Attachment keyframe = Attachment::from_bytes(inf::SharedBytes(media_fixtures::make_image(8, 8, ".jpg")),
                                                       "k.jpg", Json{{"time_offset", 0.0}});
    co_return MediaValue(std::vector<MediaValue>{MediaValue(keyframe), MediaValue(std::vector<MediaValue>{keyframe})});
  }
  orva_core::Task<std::vector<orva_core::Keyframe>> _extract(Attachment) override {
    co_return std::vector<orva_core::Keyframe>{};
  }
  orva_core::Task<Attachment> _materialize(Attachment a, orva_core::Keyframe, int) override { co_return a; }
};

class HybridComprehensive : public CaptionerServers {
 protected:
  std::shared_ptr<asr::ASRBasedOpenAIAudioToText> whisper(asr::Prompt prompt = {}) {
    asr::WhisperOptions options;
    options.api_key = orva_test::OpenAITestServer::kApiKey;
    options.base_url = openai_.base_url() + "/v1";
    options.prompt = std::move(prompt);
    return std::make_shared<asr::ASRBasedOpenAIAudioToText>(std::move(options));
  }
  // The language-model transcriber over the Gemini server, times kept as the model gives them.
  std::shared_ptr<lm::LMBasedAudioToTranscript> lm_transcriber(std::string user_template) {
    inf::LMInvokerConfig config;
    config.response_schema = inf::ResponseSchema{"AudioTranscripts", lm::AudioTranscripts::json_schema(), nullptr};
    auto processor = std::make_shared<inf::LMRequestProcessor>(
        std::make_shared<const inf::PromptBuilder>(std::string("You transcribe."), std::move(user_template)),
        inf::build_lm_invoker("google/gemini-2.5-flash", std::string("test-key"), config));
    return std::make_shared<lm::LMBasedAudioToTranscript>(std::move(processor), std::vector<lm::Postprocessor>{});
  }
  // A flow context as a captioner builds it: the real clipper, the components given.
  FlowContextPtr context(HybridComponents components) {
    auto ctx = std::make_shared<FlowContext>(orva_core::LoggerManager().get_logger("HybridVideoToCaption"),
                                             std::move(components));
    ctx->processor_factories[std::string(UTILITY_VIDEO_CLIPPER)] = [] {
      return orva_multimodal::media_toolkit::ToolkitPtr(
          orva_multimodal::media_toolkit::processor::video_clip_processor::GstVideoClipProcessor::create());
    };
    return ctx;
  }

  // The audio-driven preset as the example program builds it: Whisper over `openai_`, the image captioner.
  std::shared_ptr<HybridVideoToCaption> audio_driven_preset() {
    Kwargs options{{"transcriber_kwargs",
                    {{"model_id", "openai/whisper-1"},
                     {"api_key", orva_test::OpenAITestServer::kApiKey},
                     {"base_url", openai_.base_url() + "/v1"}}}};
    options.set_object("image_captioner", image_captioner());
    return HybridVideoToCaption::from_preset(HybridPreset::E2E_AUDIO_DRIVEN, options);
  }

  // The segments `captioner` gives for `video` written as a transport stream file, and where the file's clock
  // starts, from which the keyframes' times count.
  struct TransportStreamSegments {
    Json segments;
    double origin = 0;
  };
  TransportStreamSegments caption_transport_stream(const std::shared_ptr<HybridVideoToCaption>& captioner,
                                                   const Bytes& video) {
    const orva_test::TempDir dir;
    const std::string path = dir.write("rec.ts", media_fixtures::to_string(video)).string();
    const double origin = orva_test::format_start_time(path);
    const auto result = run(captioner->convert(path), std::chrono::seconds(240));
    return {std::get<Json>(result.metadata)["segments"], origin};
  }

  orva_test::OpenAITestServer openai_;
};

// ---- transcript mapping ----

TEST(HybridMapping, EachTranscriptGoesToTheChunkHoldingMostOfIt) {
  struct Case {
    const char* name;
    std::vector<Boundary> chunks;
    AudioTranscript t;
    std::int64_t best;
  };
  const std::vector<Boundary> two = {{0, 10}, {10, 20}};
  const Case cases[] = {
      {"half in each: the earlier", two, transcript(9, 11), 0},
      {"two thirds in the second", two, transcript(9, 12), 1},
      {"past every chunk", two, transcript(25, 26), -1},
      {"zero length on both bounds", two, transcript(10, 10), 0},
      {"zero length inside the second", two, transcript(15, 15), 1},
      {"end before start, outside", two, transcript(30, 29), -1},
      {"inside a window and its overlap: the earlier", {{0, 10}, {2, 5}}, transcript(2, 5), 0},
      {"no chunks", {}, transcript(0, 1), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_find_best_chunk_for_transcript(c.t, c.chunks), c.best);
  }
  const std::vector<AudioTranscript> all = {transcript(0, 10, "a"), transcript(2, 5, "b"), transcript(9, 12, "c"),
                                            transcript(40, 41, "d")};
  const auto mapped = _map_transcripts(all, two);
  ASSERT_EQ(mapped.size(), 2U);
  EXPECT_EQ(mapped[0], (Transcripts{all[0], all[1]}));  // in the transcript list's order
  EXPECT_EQ(mapped[1], (Transcripts{all[2]}));          // "d" reaches no chunk
  EXPECT_TRUE(_map_transcripts(all, {}).empty());
}

// ---- segmentation ----

TEST_F(HybridComprehensive, SegmentationChoosesItsStrategyAndReadsTheSpans) {
  const Attachment video = video_attachment(media_fixtures::make_video(2.0, 160, 120, 5));
  orva_core::testing::LogCapture logs;
  const orva_core::testing::ScopedLogLevel debug("HybridVideoToCaption", orva_core::LogLevel::debug);

  // The segmenter alone cuts, also beside transcripts; times as numbers or numeric text; a missing start is
  // the chunk's position, a missing end the start plus one second.
  auto segmenter = MediaToolkit::create<ScriptedSegmenter>();
  segmenter->metadata = {Json{{"start_time", 4.0}}, Json{{"start_time", 0}}, Json::object(),
                         Json{{"start_time", " 6.5 "}, {"end_time", "7"}},
                         Json{{"start_time", 9.0}, {"end_time", 8.0}}};
  const auto by_segmenter = run(_segment_video(context({.segmenter = segmenter}), video, {transcript(0, 1)}));
  EXPECT_EQ(by_segmenter.boundaries, (std::vector<Boundary>{{4, 5}, {0, 1}, {2, 3}, {6.5, 7}, {9, 8}}));
  EXPECT_EQ(by_segmenter.chunks.size(), 5U);
  // With the probed length, a span that starts before the video's end ends with it at the latest; one the
  // segmenter starts after the end keeps what it was given.
  const auto within = run(_segment_video(context({.segmenter = segmenter}), video, {}, 6.75));
  EXPECT_EQ(within.boundaries, (std::vector<Boundary>{{4, 5}, {0, 1}, {2, 3}, {6.5, 6.75}, {9, 8}}));
  EXPECT_TRUE(logs.contains("Running segmenter"));
  const auto none = run(_segment_video(context({.segmenter = MediaToolkit::create<EmptyProcessor>()}), video, {}));
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_TRUE(none.boundaries.empty());

  // Neither: the whole video, ending at its probed length when known.
  const auto ctx = context({.video_captioner = video_captioner()});
  EXPECT_EQ(run(_segment_video(ctx, video, {}, 600.0)).boundaries, (std::vector<Boundary>{{0, 600}}));
  const auto whole = run(_segment_video(ctx, video, {}));
  EXPECT_EQ(whole.boundaries, (std::vector<Boundary>{{0, 1}}));
  EXPECT_EQ(whole.chunks.front().data.data(), video.data.data());
  EXPECT_TRUE(logs.contains("No segmenter and no transcripts, using single video chunk"));

  // Along the transcript: without a reader of the chunks, the video itself per window and no clipper built.
  const auto bare = context({.transcriber = whisper()});
  const auto windows = run(_segment_video(bare, video, {transcript(0, 4), transcript(4, 4), transcript(9, 8.5)}));
  EXPECT_EQ(windows.boundaries, (std::vector<Boundary>{{0, 4}, {4, 5}, {9, 10}}));
  for (const auto& chunk : windows.chunks) EXPECT_EQ(chunk.data.data(), video.data.data());
  EXPECT_FALSE(bare->processors->contains(UTILITY_VIDEO_CLIPPER));
  EXPECT_TRUE(logs.contains("No segmenter found, using transcripts as segment basis"));
}

// Along the transcript, windows end with the video: one past its end is cut at it, one that starts at or
// after it is dropped and its text stays with the last chunk; with none left, the video is the one chunk.
TEST_F(HybridComprehensive, TranscriptWindowsEndWithTheVideo) {
  const Attachment video = video_attachment(media_fixtures::make_video(2.0, 160, 120, 5));
  struct Case {
    const char* name;
    Transcripts transcripts;
    std::optional<double> duration;
    std::vector<Boundary> windows;
    std::vector<std::vector<std::string>> texts;  // per chunk
  };
  const std::vector<Case> cases = {
      {"an end past the video's",
       {transcript(0, 15, "a"), transcript(15, 25, "b")},
       20.0,
       {{0, 15}, {15, 20}},
       {{"a"}, {"b"}}},
      {"windows from the end on",
       {transcript(0, 10, "a"), transcript(10, 20, "b"), transcript(20, 22, "c"), transcript(25, 30, "d")},
       20.0,
       {{0, 10}, {10, 20}},
       {{"a"}, {"b", "c", "d"}}},
      {"no length of its own, near the end", {transcript(19.5, 19.5, "a")}, 20.0, {{19.5, 20}}, {{"a"}}},
      {"every window past the end", {transcript(20, 21, "a"), transcript(30, 31, "b")}, 20.0, {{0, 20}}, {{"a", "b"}}},
      {"length unknown",
       {transcript(15, 25, "a"), transcript(30, 31, "b")},
       std::nullopt,
       {{15, 25}, {30, 31}},
       {{"a"}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = run(_segment_video(context({.transcriber = whisper()}), video, c.transcripts, c.duration));
    EXPECT_EQ(cut.boundaries, c.windows);
    EXPECT_EQ(cut.chunks.size(), c.windows.size());
    std::vector<std::vector<std::string>> texts;
    for (const auto& chunk : _map_transcripts(c.transcripts, cut.boundaries, c.duration)) {
      texts.emplace_back();
      for (const auto& t : chunk) texts.back().push_back(t.text);
    }
    EXPECT_EQ(texts, c.texts);
  }
  // Nothing to clip when every window is past the end: the video itself, no clipper built.
  const auto ctx = context({.image_captioner = image_captioner()});
  const auto whole = run(_segment_video(ctx, video, {transcript(40, 42)}, 2.0));
  ASSERT_EQ(whole.chunks.size(), 1U);
  EXPECT_EQ(whole.chunks.front().data.data(), video.data.data());
  EXPECT_FALSE(ctx->processors->contains(UTILITY_VIDEO_CLIPPER));
}

TEST_F(HybridComprehensive, SegmentationFailuresKeepTheirOwnErrors) {
  const Attachment video = video_attachment(media_fixtures::make_video(2.0, 160, 120, 5));
  struct Case {
    const char* name;
    std::function<FlowContextPtr()> ctx;
    Transcripts transcripts;
    std::string class_name;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"a clipper that gives nothing",
       [&] {
         auto ctx = context({.image_captioner = image_captioner()});
         ctx->processor_factories[std::string(UTILITY_VIDEO_CLIPPER)] = [] {
           return orva_multimodal::media_toolkit::ToolkitPtr(MediaToolkit::create<EmptyProcessor>());
         };
         return ctx;
       },
       {transcript(0, 1)},
       "MediaOperationFailedError",
       "no clips were produced for the transcript segments"},
      {"a negative start to clip",
       [&] { return context({.image_captioner = image_captioner()}); },
       {transcript(-1, 1)},
       "MediaOperationConfigError",
       ""},
      {"junk time text from the segmenter",
       [&] {
         auto segmenter = MediaToolkit::create<ScriptedSegmenter>();
         segmenter->metadata = {Json{{"start_time", "soon"}}};
         return context({.segmenter = segmenter});
       },
       {},
       "MediaResultOperationError",
       "video segmentation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = catch_error<MultimodalError>([&] { (void)run(_segment_video(c.ctx(), video, c.transcripts)); });
    EXPECT_EQ(e.class_name, c.class_name);
    EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
  }
  EXPECT_EQ(leftovers(), 0U);
}

// ---- chunk captioning ----

// Sixteen keyframes: each is sent with up to nine keyframes before it, the latest ten captions of this
// chunk's keyframes and of the earlier segments, and the transcripts.
TEST_F(HybridComprehensive, KeyframesAreCaptionedWithSlidingWindows) {
  std::vector<Attachment> keyframes;
  for (int i = 0; i < 16; ++i) {
    Attachment k = Attachment::from_bytes(
        inf::SharedBytes(media_fixtures::make_image(8 + i, 8, ".jpg")), "k" + std::to_string(i) + ".jpg",
        i == 3 ? Json{{"time_offset", "1.5"}} : (i == 4 ? Json::object() : Json{{"time_offset", i}}));
    keyframes.push_back(std::move(k));
    chat_.script(200, chat_answer("k" + std::to_string(i)));
  }
  std::vector<std::string> earlier;
  for (int i = 1; i <= 12; ++i) earlier.push_back("s" + std::to_string(i));
  orva_multimodal::schema::Caption caption =
      orva_multimodal::schema::Caption::model_validate(Kwargs{{"language", "English"}});
  const auto ctx = context({.image_captioner = image_captioner()});
  const auto out = run(_caption_with_keyframes(ctx, keyframes, _build_transcript_attachment({transcript(0, 2, "hi")}),
                                               caption, earlier, Kwargs{}));

  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 16U);
  // The keyframe itself comes first, then the keyframes before it.
  const auto url_of = [&](std::size_t i) { return sent(requests[i]).images.front(); };
  for (const std::size_t i : {0U, 9U, 11U, 15U}) {
    SCOPED_TRACE(i);
    const Sent s = sent(requests[i]);
    const std::size_t first = i > 9 ? i - 9 : 0;
    ASSERT_EQ(s.images.size(), i - first + 1);
    for (std::size_t j = first; j < i; ++j) EXPECT_EQ(s.images[j - first + 1], url_of(j));
    std::vector<std::string> keyframe_captions;
    for (std::size_t j = (i > 10 ? i - 10 : 0); j < i; ++j) keyframe_captions.push_back("k" + std::to_string(j));
    if (i == 0) {
      EXPECT_FALSE(s.documents.contains("previous_keyframe_captions.json"));
    } else {
      EXPECT_EQ(s.documents.at("previous_keyframe_captions.json")["captions"], Json(keyframe_captions));
    }
    EXPECT_EQ(s.documents.at("previous_segment_captions.json")["captions"],
              Json(std::vector<std::string>(earlier.begin() + 2, earlier.end())));
    EXPECT_EQ(s.documents.at("transcripts.json")[0]["text"], "hi");
  }
  ASSERT_EQ(out.captions.size(), 16U);
  EXPECT_EQ(out.captions[15], "k15");
  EXPECT_EQ(out.keyframes[2].time_offset, 2.0);
  EXPECT_EQ(out.keyframes[3].time_offset, 1.5);     // numeric text
  EXPECT_EQ(out.keyframes[4].time_offset, 0.0);     // no metadata
  EXPECT_TRUE(caption.multimodal_context.empty());  // the caller's record is not changed

  // The summary falls back to the transcript texts, then to nothing.
  const auto none = context({.transcriber = whisper()});
  const Transcripts texts = {transcript(0, 1, "word"), transcript(1, 2, ""), transcript(2, 3, "another")};
  EXPECT_EQ(run(_generate_video_summary(none, keyframes[0], caption, texts, Kwargs{})), "word another");
  EXPECT_EQ(run(_generate_video_summary(none, keyframes[0], caption, {}, Kwargs{})), "");
  const auto twice = catch_error<MultimodalError>([&] {
    (void)run(HybridVideoToCaption({.transcriber = whisper()}, PipelineMode::E2E_COMPREHENSIVE)
                  .convert(media_fixtures::make_video(1.0, 160, 120, 5), Kwargs{{"transcripts", "x"}}));
  });
  EXPECT_EQ(twice.class_name, "MediaOperationFailedError");  // an option named like an argument
  EXPECT_EQ(twice.debug_info["error_type"], "TypeError");
}

// ---- the whole flow ----

// A 6 s video with a tone: transcribed once from its extracted sound with the file name as prompt context,
// cut along the three transcript segments (real clips), each clip's keyframes captioned at absolute times
// with the transcripts and earlier captions as context, then the summary from the whole video.
TEST_F(HybridComprehensive, TranscribesCutsAndCaptionsChunksInOrder) {
  openai_.script(
      {.body = whisper_answer({transcript(0, 2, "one"), transcript(2, 4, "two"), transcript(4, 6, "three")})});
  for (const char* caption : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "the summary"}) {
    chat_.script(200, chat_answer(caption));
  }
  auto extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(1.5);
  HybridVideoToCaption captioner(
      {.image_captioner = image_captioner(),
       .transcriber = whisper(std::make_shared<const inf::PromptBuilder>(std::nullopt, "Talk {clean_filename}")),
       .keyframe_extractor = extractor},
      PipelineMode::E2E_COMPREHENSIVE);
  orva_core::testing::LogCapture logs;
  const orva_core::testing::ScopedLogLevel debug("HybridVideoToCaption", orva_core::LogLevel::debug);
  const orva_test::TempDir dir;
  const std::string path =
      dir.write("lecture.mp4", media_fixtures::to_string(media_fixtures::make_video(6.0, 160, 120, 5))).string();
  const auto result = run(captioner.convert(path, Kwargs{{"language", "English"}}), std::chrono::seconds(240));

  // Transcribed once, from the sound, with the file name filling the prompt.
  const auto calls = openai_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("prompt")->second, "Talk lecture");
  EXPECT_EQ(calls[0].file_content_type.rfind("audio/", 0), 0U);
  // Three clips of about two seconds, two keyframes each, at times from the start of the video.
  EXPECT_EQ(extractor->videos(), 3);
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 3U);
  expect_keyframed_chunks(segments, 2.0, 1.5);
  const std::vector<std::string> spoken = {"one", "two", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i]["transcripts"][0]["text"], spoken[i]);
  }
  // Each chunk's requests carry its transcript and the first caption of each chunk before it.
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 7U);
  const std::vector<Json> earlier = {nullptr, Json::array({"alpha"}), Json::array({"alpha", "gamma"})};
  for (std::size_t r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    const Sent s = sent(requests[r]);
    EXPECT_EQ(s.documents.at("transcripts.json")[0]["text"], spoken[r / 2]);
    if (earlier[r / 2].is_null()) {
      EXPECT_FALSE(s.documents.contains("previous_segment_captions.json"));
    } else {
      EXPECT_EQ(s.documents.at("previous_segment_captions.json")["captions"], earlier[r / 2]);
    }
  }
  // The summary comes last, from the whole video (through its frames), without chunk captions.
  EXPECT_FALSE(sent(requests[6]).documents.contains("previous_segment_captions.json"));
  EXPECT_FALSE(sent(requests[6]).documents.contains("transcripts.json"));
  EXPECT_EQ(result.result, "the summary");

  std::vector<std::string> steps;
  for (const auto& r : logs.records()) {
    for (const char* step :
         {"Extracting audio from video for transcription.", "No segmenter found, using transcripts as segment basis",
          "Processing segment chunk", "Generating video summary from whole video..."}) {
      if (r.message.rfind(step, 0) == 0) steps.push_back(r.message);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Extracting audio from video for transcription.",
                                             "No segmenter found, using transcripts as segment basis",
                                             "Processing segment chunk 1/3.", "Processing segment chunk 2/3.",
                                             "Processing segment chunk 3/3.",
                                             "Generating video summary from whole video..."}));
  EXPECT_EQ(leftovers(), 0U);
}

namespace clipping = orva_multimodal::media_toolkit::processor::video_clip_processor;

// The real clipper, noting for each call its windows and how many caption requests the chat server had by then,
// and for each window's pipeline the file it reads.
class WatchedClipper : public clipping::GstVideoClipProcessor {
 public:
  using GstVideoClipProcessor::GstVideoClipProcessor;
  struct Call {
    std::size_t windows;
    std::size_t requests_before;
  };
  std::function<std::size_t()> requests;
  std::vector<Call> calls;
  std::vector<ino_t> inputs;

 protected:
  orva_core::Task<MediaValue> _process(MediaValue input, Kwargs options) override {
    calls.push_back({_resolve_windows(options).size(), requests()});
    co_return co_await GstVideoClipProcessor::_process(std::move(input), std::move(options));
  }
  std::string _run_pipeline_sync(const std::string& input, const std::string& output, double start, double end,
                                 clipping::ClipRunSettings settings) override {
    struct stat status {};
    if (::stat(input.c_str(), &status) == 0) inputs.push_back(status.st_ino);
    return GstVideoClipProcessor::_run_pipeline_sync(input, output, start, end, settings);
  }
};

// Along the transcript the clips are cut one at a time, each once the chunk before it is captioned, so that the
// clips of a long video are never all held at once; the windows are still checked together first, and every
// cut reads one copy of the video, written once.
TEST_F(HybridComprehensive, ClipsAreCutOneAtATimeFromOneCopyOfTheVideo) {
  const Attachment video = video_attachment(media_fixtures::make_video(6.0, 160, 120, 5));
  const auto clipper = MediaToolkit::create<WatchedClipper>(Json(nullptr), clipping::ConfigArg{});
  clipper->requests = [this] { return chat_.requests().size(); };
  auto ctx = context({.image_captioner = image_captioner()});
  ctx->processor_factories[std::string(UTILITY_VIDEO_CLIPPER)] = [clipper] { return ToolkitPtr(clipper); };
  const Transcripts spoken = {transcript(0, 2, "one"), transcript(2, 4, "two"), transcript(4, 6, "three")};
  {
    const auto cut = run(_segment_video(ctx, video, spoken, 6.0));
    EXPECT_EQ(cut.size(), 3U);
    EXPECT_EQ(clipper->calls.size(), 1U);  // the first clip only, so that a clipper that fails fails here
    EXPECT_EQ(leftovers(), 1U);            // the copy of the video the later cuts read
  }
  EXPECT_EQ(leftovers(), 0U);

  openai_.script({.body = whisper_answer(spoken)});
  clipper->calls.clear();
  clipper->inputs.clear();
  HybridVideoToCaption captioner({.image_captioner = image_captioner(), .transcriber = whisper()},
                                 PipelineMode::E2E_COMPREHENSIVE);
  captioner._get_flow_context()->processors->get_or_build(UTILITY_VIDEO_CLIPPER, [&] { return ToolkitPtr(clipper); });
  const auto result = run(captioner.convert(video.data.to_vector(), Kwargs{}), std::chrono::seconds(240));
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 3U);
  ASSERT_EQ(clipper->calls.size(), 3U);
  for (std::size_t i = 0; i < clipper->calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clipper->calls[i].windows, 1U);
    if (i > 0) EXPECT_GT(clipper->calls[i].requests_before, clipper->calls[i - 1].requests_before);
    EXPECT_EQ(segments[i]["transcripts"][0]["text"], spoken[i].text);
  }
  ASSERT_EQ(clipper->inputs.size(), 3U);
  for (const ino_t inode : clipper->inputs) EXPECT_EQ(inode, clipper->inputs.front());
  EXPECT_EQ(leftovers(), 0U);

  // A window the rules refuse fails the segmentation before anything is cut, as one call over all of them would.
  clipper->calls.clear();
  const auto e = catch_error<MultimodalError>([&] {
    (void)run(_segment_video(ctx, video, {transcript(0, 2), transcript(-1, 1)}, 6.0));
  });
  EXPECT_EQ(e.class_name, "MediaOperationConfigError");
  EXPECT_NE(e.message.find("window 2"), std::string::npos) << e.message;
  EXPECT_TRUE(clipper->calls.empty());
}

}  // namespace

namespace {

// A Gemini generateContent answer whose one part is `text`.
std::string gemini_answer(const std::string& text) {
  const Json candidate{{"finishReason", "STOP"},
                       {"index", 0},
                       {"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}};
  return Json{{"candidates", Json::array({candidate})}}.dump();
}
std::string transcripts_answer(const std::vector<AudioTranscript>& segments) {
  Json list = Json::array();
  for (const auto& t : segments) list.push_back(t.model_dump());
  return gemini_answer(Json{{"audio_transcripts", list}}.dump());
}
std::string caption_answer(const std::string& summary) {
  return gemini_answer(Json{{"video_summary", summary}, {"segments", Json::array()}}.dump());
}

// The texts and the inline media of a Gemini request.
struct GeminiSent {
  std::string text;
  std::string mime_type;
  std::size_t inline_size = 0;
};
GeminiSent gemini_sent(const orva_test::RecordedRequest& request) {
  GeminiSent out;
  for (const Json& content : request.json["contents"]) {
    for (const Json& part : content["parts"]) {
      if (part.contains("text")) out.text += part["text"].get<std::string>() + "\n";
      if (part.contains("inlineData")) {
        out.mime_type = part["inlineData"]["mimeType"];
        out.inline_size = part["inlineData"]["data"].get<std::string>().size();
      }
    }
  }
  return out;
}

std::vector<orva_test::RecordedRequest> model_requests(const orva_test::GeminiTestServer& server) {
  std::vector<orva_test::RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path.find(":generateContent") != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

TEST_F(HybridComprehensive, WithoutSoundTranscriptOrChunksTheConversionGoesOn) {
  orva_core::testing::LogCapture logs;
  // No sound track: the video itself is transcribed, after one warning naming the failure's class.
  gemini_.script(200, transcripts_answer({transcript(0, 1, "hi")}));
  gemini_.script(200, caption_answer("the chunk"));
  gemini_.script(200, caption_answer("the whole"));
  HybridVideoToCaption silent({.video_captioner = video_captioner(), .transcriber = lm_transcriber("Transcribe.")},
                              PipelineMode::E2E_COMPREHENSIVE);
  const auto quiet = run(silent.convert(media_fixtures::make_video(2.0, 160, 120, 5, "mp4", false), Kwargs{}));
  EXPECT_TRUE(logs.contains("Audio extraction failed (MediaTrackMissingError), falling back to original video bytes."));
  auto requests = model_requests(gemini_);
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(gemini_sent(requests[0]).mime_type, "video/mp4");
  EXPECT_EQ(quiet.result, "the whole");
  EXPECT_EQ(std::get<Json>(quiet.metadata)["segments"][0]["segment_caption"], Json::array({"the chunk"}));

  // Nothing to cut along: the whole video is the one chunk, ending at its probed length; its keyframes are
  // captioned by the image captioner at their own times.
  for (const char* caption : {"start", "later", "summary"}) chat_.script(200, chat_answer(caption));
  auto extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(2.0);
  HybridVideoToCaption uncut({.image_captioner = image_captioner(), .keyframe_extractor = extractor},
                             PipelineMode::E2E_COMPREHENSIVE);
  const auto whole = run(uncut.convert(media_fixtures::make_video(3.0, 160, 120, 5), Kwargs{}));
  const Json only = std::get<Json>(whole.metadata)["segments"];
  ASSERT_EQ(only.size(), 1U);
  EXPECT_EQ(only[0]["start_time"], 0.0);
  EXPECT_NEAR(only[0]["end_time"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(only[0]["segment_caption"], Json::array({"start", "later"}));
  EXPECT_EQ(only[0]["keyframes"][1]["time_offset"], 2.0);
  EXPECT_EQ(whole.result, "summary");

  // A segmenter that gives nothing: no segments, a summary still.
  gemini_.script(200, caption_answer("just the summary"));
  HybridVideoToCaption empty(
      {.video_captioner = video_captioner(), .segmenter = MediaToolkit::create<EmptyProcessor>()},
      PipelineMode::E2E_COMPREHENSIVE);
  const auto summary_only = run(empty.convert(media_fixtures::make_video(1.0, 160, 120, 5), Kwargs{}));
  EXPECT_EQ(summary_only.result, "just the summary");
  EXPECT_TRUE(std::get<Json>(summary_only.metadata)["segments"].empty());
  EXPECT_EQ(leftovers(), 0U);
}

// A video without sound: the Whisper-style transcriber cannot identify a media format in the video handed to
// it instead ("We could not identify a media format"), so the caller hears the extraction's failure, the one
// that says what to fix; nothing is uploaded and no chunk is captioned.
TEST_F(HybridComprehensive, AnUnreadableFallbackReportsTheExtractionsFailure) {
  orva_core::testing::LogCapture logs;
  HybridVideoToCaption captioner({.video_captioner = video_captioner(), .transcriber = whisper()},
                                 PipelineMode::E2E_COMPREHENSIVE);
  const auto e = catch_error<MultimodalError>(
      [&] { (void)run(captioner.convert(media_fixtures::make_video(2.0, 160, 120, 5, "mp4", false), Kwargs{})); });
  EXPECT_EQ(e.class_name, "MediaTrackMissingError");
  EXPECT_EQ(e.message,
            "This media has no readable audio track. Provide media with a readable audio track or choose an "
            "operation that does not require one.");
  EXPECT_TRUE(logs.contains("Transcribing the original video bytes failed too (MediaProfilingError).")) << logs.text();
  EXPECT_TRUE(openai_.transcription_calls().empty());
  EXPECT_TRUE(model_requests(gemini_).empty());
  EXPECT_EQ(leftovers(), 0U);
}

// A video without sound whose own bytes the transcriber's service refuses (401, a bad key): the caller hears the
// extraction's failure, and the transcriber's refusal of the key is its cause.
TEST_F(HybridComprehensive, ATranscribersRefusalIsTheCauseOfTheExtractionsFailure) {
  gemini_.script(401, orva_test::GeminiTestServer::error_body(401, "UNAUTHENTICATED", "API key not valid"));
  HybridVideoToCaption captioner({.video_captioner = video_captioner(), .transcriber = lm_transcriber("Transcribe.")},
                                 PipelineMode::E2E_COMPREHENSIVE);
  const auto e = catch_error<MultimodalError>(
      [&] { (void)run(captioner.convert(media_fixtures::make_video(1.0, 160, 120, 5, "mp4", false), Kwargs{})); });
  EXPECT_EQ(e.class_name, "MediaTrackMissingError");
  ASSERT_NE(e.cause, nullptr);
  const auto cause = catch_error<MultimodalError>([&] { std::rethrow_exception(e.cause); });
  EXPECT_EQ(cause.class_name, "ComponentConfigError");
  EXPECT_EQ(cause.message,
            "LMBasedAudioToTranscript needs a valid api_key. Check the model provider's API key and try again.");
  EXPECT_EQ(cause.debug_info["stage"], "provider_call");
  EXPECT_EQ(cause.debug_info["parameter"], "api_key");
  EXPECT_EQ(model_requests(gemini_).size(), 1U);
  EXPECT_EQ(leftovers(), 0U);
}

// A video captioner refuses images: with it alone the keyframe extractor is not run and each chunk is
// captioned whole, after one warning per conversion.
TEST_F(HybridComprehensive, KeyframesNeedAnImageCaptioner) {
  openai_.script({.body = whisper_answer({transcript(0, 1, "a"), transcript(1, 2, "b")})});
  for (const char* caption : {"first", "second", "whole"}) gemini_.script(200, caption_answer(caption));
  auto extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(0.5);
  HybridVideoToCaption captioner(
      {.video_captioner = video_captioner(), .transcriber = whisper(), .keyframe_extractor = extractor},
      PipelineMode::E2E_COMPREHENSIVE);
  orva_core::testing::LogCapture logs;
  const auto result = run(captioner.convert(media_fixtures::make_video(2.0, 160, 120, 5), Kwargs{}));
  EXPECT_EQ(extractor->videos(), 0);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message.rfind("Keyframes need an image captioner", 0) == 0 ? 1 : 0;
  EXPECT_EQ(warnings, 1U);
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[1]["segment_caption"], Json::array({"second"}));
  EXPECT_EQ(model_requests(gemini_).size(), 3U);
}

TEST_F(HybridComprehensive, TranscriptsPastTheEndOrByTheThousand) {
  // The segments end with the probed video: a window past its end is clipped at it; one that starts after
  // it is cut from nothing, its text kept by the last segment.
  openai_.script(
      {.body = whisper_answer({transcript(0, 1, "early"), transcript(1, 5, "over"), transcript(40, 42, "late")})});
  for (const char* caption : {"first", "second", "whole"}) gemini_.script(200, caption_answer(caption));
  HybridVideoToCaption late({.video_captioner = video_captioner(), .transcriber = whisper()},
                            PipelineMode::E2E_COMPREHENSIVE);
  const auto ended = run(late.convert(media_fixtures::make_video(2.0, 160, 120, 5), Kwargs{}));
  const Json cut = std::get<Json>(ended.metadata)["segments"];
  ASSERT_EQ(cut.size(), 2U);
  EXPECT_EQ(cut[0]["end_time"], 1.0);
  EXPECT_EQ(cut[1]["start_time"], 1.0);
  EXPECT_EQ(cut[1]["end_time"], std::get<Json>(ended.metadata)["video_duration"]);
  ASSERT_EQ(cut[1]["transcripts"].size(), 2U);
  EXPECT_EQ(cut[1]["transcripts"][1]["text"], "late");
  EXPECT_EQ(cut[1]["segment_caption"], Json::array({"second"}));
  EXPECT_EQ(model_requests(gemini_).size(), 3U);
  EXPECT_EQ(leftovers(), 0U);

  // Three thousand transcript segments, nothing to caption them: one chunk each, the video never copied.
  std::vector<AudioTranscript> many;
  for (int i = 0; i < 3000; ++i) many.push_back(transcript(i * 0.001, i * 0.001 + 0.001, "w" + std::to_string(i)));
  openai_.script({.body = whisper_answer(many)});
  HybridVideoToCaption told({.transcriber = whisper()}, PipelineMode::E2E_COMPREHENSIVE);
  const auto result = run(told.convert(media_fixtures::make_video(3.0, 160, 120, 5), Kwargs{}));
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 3000U);
  EXPECT_EQ(segments[2999]["transcripts"][0]["text"], "w2999");
  EXPECT_EQ(result.result.rfind("w0 w1 w2 ", 0), 0U);
}

// A segmenter's chunk that runs past the probed video ends with it, as a transcript window does, and the
// text of a transcript segment past the end stays with the last chunk.
TEST_F(HybridComprehensive, SegmenterChunksEndWithTheVideo) {
  openai_.script({.body = whisper_answer(
                      {transcript(0, 1, "early"), transcript(1.6, 1.9, "inside"), transcript(40, 42, "late")})});
  for (const char* caption : {"first", "second", "whole"}) gemini_.script(200, caption_answer(caption));
  HybridVideoToCaption captioner(
      {.video_captioner = video_captioner(),
       .segmenter = MediaToolkit::create<orva_multimodal::media_toolkit::segmenter::FixedDurationSegmenter>(
           std::vector<double>{1.5, 1.5}),
       .transcriber = whisper()},
      PipelineMode::E2E_COMPREHENSIVE);
  const auto result = run(captioner.convert(media_fixtures::make_video(2.0, 160, 120, 5), Kwargs{}));
  const Json metadata = std::get<Json>(result.metadata);
  const Json segments = metadata["segments"];
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0]["end_time"], 1.5);
  EXPECT_EQ(segments[1]["start_time"], 1.5);
  EXPECT_EQ(segments[1]["end_time"], metadata["video_duration"]);
  std::vector<std::string> last;
  for (const Json& t : segments[1]["transcripts"]) last.push_back(t["text"].get<std::string>());
  EXPECT_EQ(last, (std::vector<std::string>{"inside", "late"}));
  EXPECT_EQ(leftovers(), 0U);
}

// An output list holding a list fails the step that gave it, before anything is captioned; nothing of it is
// dropped.
TEST_F(HybridComprehensive, NestedOutputsFailTheirStep) {
  struct Case {
    const char* name;
    HybridComponents components;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"segmenter",
       {.video_captioner = video_captioner(), .segmenter = MediaToolkit::create<NestingSegmenter>()},
       "The video segmentation operation failed: the segmenter failed unexpectedly. Check the media input and "
       "processing options, then try again."},
      {"keyframe extractor",
       {.image_captioner = image_captioner(), .keyframe_extractor = MediaToolkit::create<NestingKeyframeExtractor>()},
       "The keyframe extraction operation failed: the keyframe extractor failed unexpectedly. Check the media "
       "input and processing options, then try again."},
  };
  const Bytes video = media_fixtures::make_video(1.0, 160, 120, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridVideoToCaption captioner(c.components, PipelineMode::E2E_COMPREHENSIVE);
    const auto e = catch_error<MultimodalError>([&] { (void)run(captioner.convert(video, Kwargs{})); });
    EXPECT_EQ(e.class_name, "MediaOperationFailedError");
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.debug_info["error_type"], "TypeError");
  }
  EXPECT_EQ(model_requests(gemini_).size(), 0U);
  EXPECT_EQ(chat_.requests().size(), 0U);
}

// Two conversions in flight on one captioner, of the same video under two names, reach the transcriber
// together: each transcription reads the prompt context of its own file.
TEST_F(HybridComprehensive, TwoConversionsInFlightKeepTheirOwnPromptContext) {
  gemini_.set_json_reply(Json{{"audio_transcripts", Json::array({transcript(0, 1, "hi").model_dump()})}}.dump());
  HybridVideoToCaption captioner({.transcriber = lm_transcriber("File {clean_filename}")},
                                 PipelineMode::E2E_COMPREHENSIVE);
  const orva_test::TempDir dir;
  const std::string video = media_fixtures::to_string(media_fixtures::make_video(2.0, 160, 120, 5));
  const std::string first = dir.write("first.mp4", video).string();
  const std::string second = dir.write("second.mp4", video).string();
  using namespace boost::asio::experimental::awaitable_operators;
  const auto both = run(
      [&]() -> orva_core::Task<std::pair<orva_multimodal::schema::TextResult, orva_multimodal::schema::TextResult>> {
        auto [a, b] = co_await (captioner.convert(first, Kwargs{}) && captioner.convert(second, Kwargs{}));
        co_return std::make_pair(std::move(a), std::move(b));
      }(),
      std::chrono::seconds(240));
  EXPECT_EQ(both.first.result, "hi");
  EXPECT_EQ(both.second.result, "hi");
  std::multiset<std::string> names;
  for (const auto& r : model_requests(gemini_)) {
    const std::string text = gemini_sent(r).text;
    for (const char* name : {"first", "second"}) {
      if (text.find(std::string("File ") + name + "\n") != std::string::npos) names.insert(name);
    }
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"first", "second"}));
}

// ---- from the audio-driven preset ----

// The preset's captioner on a 30 s video with a tone: the transcriber is built by the converter factory from
// "openai/whisper-1", the caller's image captioner, video captioner and keyframe extractor join it. The video
// is cut along the three transcript windows (real clips, read back by the extractor), each clip's keyframes are
// captioned by the image captioner at times from the start of the video, the summary comes from the video
// captioner, and the context documents reach the chat server byte for byte.
TEST_F(HybridComprehensive, AudioDrivenPresetCaptionsAThirtySecondVideo) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  openai_.script(
      {.body = whisper_answer({transcript(0, 10, "one"), transcript(10, 20, "two"), transcript(20, 30, "three")})});
  for (const char* caption : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}) {
    chat_.script(200, chat_answer(caption));
  }
  gemini_.set_json_reply(R"({"video_summary": "A tone over a test pattern.", "segments": []})");
  auto extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(6.0);
  Kwargs options{{"transcriber_kwargs",
                  {{"model_id", "openai/whisper-1"},
                   {"api_key", orva_test::OpenAITestServer::kApiKey},
                   {"base_url", openai_.base_url() + "/v1"}}}};
  options.set_object("image_captioner", image_captioner());
  options.set_object("video_captioner", video_captioner());
  options.set_object("keyframe_extractor", extractor);
  const auto captioner = HybridVideoToCaption::from_preset(HybridPreset::E2E_AUDIO_DRIVEN, options);
  EXPECT_EQ(captioner->pipeline_mode(), "e2e_comprehensive");

  const orva_test::TempDir dir;
  const std::string path =
      dir.write("talk.mp4", media_fixtures::to_string(media_fixtures::make_video(30.0, 160, 120, 5))).string();
  const auto result = run(captioner->convert(path), std::chrono::seconds(300));

  const auto calls = openai_.transcription_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].fields.find("model")->second, "whisper-1");
  EXPECT_EQ(calls[0].file_content_type.rfind("audio/", 0), 0U);
  // Three clips of about ten seconds (their length read from each clip): two keyframes each, six seconds apart.
  EXPECT_EQ(extractor->videos(), 3);
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 3U);
  expect_keyframed_chunks(segments, 10.0, 6.0);
  const auto& captions = kKeyframeCaptions;

  // The documents as the chat server received them, byte for byte.
  const auto documents = [](const orva_test::RecordedRequest& request) {
    std::map<std::string, std::string> out;
    for (const Json& part : request.json["messages"][1]["content"]) {
      if (part["type"] != "text") continue;
      const std::string text = part["text"];
      if (text.rfind("File: ", 0) != 0) continue;
      const auto newline = text.find('\n');
      out[text.substr(6, newline - 6)] = text.substr(newline + 1);
    }
    return out;
  };
  const auto transcripts_json = [](const char* text, int start) {
    return std::string("[\n  {\n    \"text\": \"") + text + "\",\n    \"start_time\": " + std::to_string(start) +
           ".0,\n    \"end_time\": " + std::to_string(start + 10) +
           ".0,\n    \"lang_id\": \"en\"\n  }\n]";  // whisper_answer's "english"
  };
  const auto captions_json = [](std::string_view description, const std::vector<std::string>& list) {
    std::string out = "{\n  \"description\": \"" + std::string(description) + "\",\n  \"captions\": [";
    for (std::size_t i = 0; i < list.size(); ++i) out += std::string(i == 0 ? "" : ",") + "\n    \"" + list[i] + "\"";
    return out + "\n  ]\n}";
  };
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 6U);
  const char* spoken[] = {"one", "two", "three"};
  for (std::size_t r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    const auto sent_documents = documents(requests[r]);
    EXPECT_EQ(sent_documents.at("transcripts.json"), transcripts_json(spoken[r / 2], static_cast<int>(r / 2) * 10));
    std::vector<std::string> earlier_segments;
    for (std::size_t s = 0; s < r / 2; ++s) earlier_segments.push_back(captions[s][0]);
    if (earlier_segments.empty()) {
      EXPECT_FALSE(sent_documents.contains("previous_segment_captions.json"));
    } else {
      EXPECT_EQ(sent_documents.at("previous_segment_captions.json"),
                captions_json(PREVIOUS_SEGMENT_CAPTIONS_DESCRIPTION, earlier_segments));
    }
    if (r % 2 == 1) {
      EXPECT_EQ(sent_documents.at("previous_keyframe_captions.json"),
                captions_json(PREVIOUS_KEYFRAME_CAPTIONS_DESCRIPTION, {captions[r / 2][0]}));
    }
  }
  // One summary request with the whole video, answered by the video captioner.
  std::size_t summaries = 0;
  for (const auto& request : gemini_.requests())
    summaries += request.path.find(":generateContent") != std::string::npos;
  EXPECT_EQ(summaries, 1U);
  EXPECT_EQ(result.result, "A tone over a test pattern.");
  EXPECT_EQ(leftovers(), 0U);
}

// The audio-driven preset as the example program runs it (a Whisper-style transcriber, an image captioner)
// cuts one clip per transcript segment and captions each through its sampled frames: a segment shorter than
// a frame interval (0.15 s on a 5 fps video), and a video whose sound a clip holds as MP3 (PCM in QuickTime,
// as cameras write it), each give a caption per segment.
TEST_F(HybridComprehensive, AudioDrivenPresetCaptionsEverySegmentOfEveryVideo) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  struct Case {
    std::string name;
    Bytes video;
    std::vector<AudioTranscript> spoken;
  };
  const Case cases[] = {
      {"talk.mp4",
       media_fixtures::make_video(4.0, 160, 120, 5),
       {transcript(0, 0.9, "well"), transcript(0.9, 1.05, "yes"), transcript(1.05, 4, "so")}},
      {"camera.mov", orva_test::ffmpeg_tone_video("pcm.mov"), {transcript(0, 2, "one"), transcript(2, 4, "two")}},
      // Speech after the last picture: 6 s of pictures, 6.3 s of sound.
      {"sound past the pictures.mp4",
       orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=6", "-f", "lavfi", "-i",
                                 "sine=f=440:r=48000:d=6.3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                "mp4"),
       {transcript(0, 3, "one"), transcript(3, 6.05, "two"), transcript(6.05, 6.25, "after")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai_.script({.body = whisper_answer(c.spoken)});
    const auto captioner = audio_driven_preset();
    const orva_test::TempDir dir;
    const std::string path = dir.write(c.name, media_fixtures::to_string(c.video)).string();
    const auto result = run(captioner->convert(path), std::chrono::seconds(240));
    const Json segments = std::get<Json>(result.metadata)["segments"];
    ASSERT_EQ(segments.size(), c.spoken.size());
    for (std::size_t i = 0; i < c.spoken.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(segments[i]["start_time"], c.spoken[i].start_time);
      EXPECT_EQ(segments[i]["end_time"], c.spoken[i].end_time);
      EXPECT_EQ(segments[i]["transcripts"][0]["text"], c.spoken[i].text);
      ASSERT_FALSE(segments[i]["segment_caption"].empty());
      EXPECT_EQ(segments[i]["segment_caption"][0], "A cat on a mat.");
    }
  }
  EXPECT_EQ(leftovers(), 0U);
}

// Pictures that last less than their sound (a podcast's cover of 0.04 s, slides at one a second and one every
// five seconds that stop before the narration) or come seconds apart, cut along the transcript and read by the
// keyframe extractor: every segment is captioned from its start to its end, and each keyframe is the picture
// ffmpeg shows at its time, the last one for the words said after the pictures end. One video of the table below per
// test, each within its own time limit (the minute of narration takes long under the sanitizers).
struct PicturesUnderSound {
  const char* name;
  const media_fixtures::Bytes& (*video)();
  std::vector<AudioTranscript> spoken;
  double interval;
};
void PrintTo(const PicturesUnderSound& c, std::ostream* out) { *out << c.name; }
class AudioDrivenPictures : public HybridComprehensive, public ::testing::WithParamInterface<PicturesUnderSound> {};

TEST_P(AudioDrivenPictures, KeyframesAreThePicturesOnScreen) {
  const PicturesUnderSound& c = GetParam();
  openai_.script({.body = whisper_answer(c.spoken)});
  HybridVideoToCaption captioner(
      {.image_captioner = image_captioner(),
       .transcriber = whisper(),
       .keyframe_extractor = MediaToolkit::create<orva_test::IntervalKeyframeExtractor>(c.interval)},
      PipelineMode::E2E_COMPREHENSIVE);
  const std::size_t before = chat_.requests().size();
  const orva_test::TempDir dir;
  const std::string path = dir.write("talk.mp4", media_fixtures::to_string(c.video())).string();
  const auto result = run(captioner.convert(path), std::chrono::seconds(240));
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), c.spoken.size());
  std::vector<double> times;
  for (std::size_t i = 0; i < c.spoken.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i]["start_time"], c.spoken[i].start_time);
    EXPECT_EQ(segments[i]["transcripts"][0]["text"], c.spoken[i].text);
    ASSERT_FALSE(segments[i]["keyframes"].empty());
    EXPECT_EQ(segments[i]["keyframes"][0]["time_offset"], c.spoken[i].start_time);
    // To its end: the segment's clip shows the picture on screen throughout, after the last picture too.
    EXPECT_GT(segments[i]["keyframes"].back()["time_offset"].get<double>(),
              segments[i]["end_time"].get<double>() - c.interval - 0.01);
    for (const Json& keyframe : segments[i]["keyframes"]) times.push_back(keyframe["time_offset"].get<double>());
  }
  // The keyframes' requests, in order, each with its own picture first; the summary's (one per batch of the
  // whole video's frames) come last.
  expect_pictures_on_screen(chat_.requests(), before, times, c.video(), 8.0);
  EXPECT_EQ(leftovers(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    UnderLongerSound, AudioDrivenPictures,
    ::testing::Values(
        PicturesUnderSound{"PodcastCoverUnder20sOfSound", []() -> const media_fixtures::Bytes& {
                             return orva_test::cover_picture_mp4(20);
                           },
                           {transcript(0, 7, "one"), transcript(7, 20, "two")}, 3.0},
        PicturesUnderSound{"SixSecondsAt1FpsUnder29sOfSound", []() -> const media_fixtures::Bytes& {
                             return orva_test::slides_mp4("1", 6, 29);
                           },
                           {transcript(0, 2.5, "one"), transcript(2.5, 5.5, "two"), transcript(5.5, 29, "three")},
                           3.0},
        PicturesUnderSound{"SixSlidesAt0_2FpsUnder60sOfNarration", []() -> const media_fixtures::Bytes& {
                             return orva_test::slides_mp4("0.2", 30, 60);
                           },
                           {transcript(0, 12, "one"), transcript(12, 40, "two"), transcript(40, 60, "three")},
                           10.0},
        // A window wholly between the pictures at 1 and 9 s shows the one from 1 s throughout.
        PicturesUnderSound{"ScreenRecordingsSparsePictures", []() -> const media_fixtures::Bytes& {
                             return orva_test::sparse_screen_video();
                           },
                           {transcript(0, 2, "one"), transcript(2, 8.9, "two")}, 3.0}),
    [](const ::testing::TestParamInfo<PicturesUnderSound>& info) { return std::string(info.param.name); });

// VP9 and AV1 in MP4, as YouTube serves them (6 s of 320x240 at 30 fps, key pictures at 0 and 4.27 s, with AAC),
// whose decoders give their pictures no length: a segment's clip once held the pictures of the second before it,
// and the keyframe extractor asked for a picture at 12 s in a segment of 3-6 s. Two segments, meeting between two
// pictures.
const media_fixtures::Bytes& web_video_mp4(const std::string& codec) {
  return orva_test::made_once("audio driven " + codec + " aac mp4", [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=6",
                                       "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6"};
    if (codec == "vp9")
      arguments.insert(arguments.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"});
    if (codec == "av1")
      arguments.insert(arguments.end(), {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"});
    arguments.insert(arguments.end(), {"-c:a", "aac"});
    return orva_test::ffmpeg_output(arguments, "mp4");
  });
}
INSTANTIATE_TEST_SUITE_P(
    WebVideoInMp4, AudioDrivenPictures,
    ::testing::Values(PicturesUnderSound{"Vp9",
                                         []() -> const media_fixtures::Bytes& { return web_video_mp4("vp9"); },
                                         {transcript(0, 3.01, "one"), transcript(3.01, 6, "two")},
                                         1.0},
                      PicturesUnderSound{"Av1",
                                         []() -> const media_fixtures::Bytes& { return web_video_mp4("av1"); },
                                         {transcript(0, 3.01, "one"), transcript(3.01, 6, "two")},
                                         1.0}),
    [](const ::testing::TestParamInfo<PicturesUnderSound>& info) { return std::string(info.param.name); });

// A screen recorder writes a picture only when the screen changes (pictures at 0, 2.15, 10.15, 13, 16 and 19.9 s
// under 24 s of sound, in MP4 and in Matroska). Each chunk cut along the words is sampled a picture a second, and
// the picture sent for each keyframe is the one on screen at its time: at 9 and 10 s the one from 2.15 s, never
// the nearer one that comes after. The last chunk's last keyframe is the last picture, on screen from 19.9 s
// until the sound ends, though the pictures end at 19.95 s.
TEST_F(HybridComprehensive, AudioDrivenKeyframesOfAChangeOnlyRecordingAreThePicturesOnScreen) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  const std::vector<AudioTranscript> spoken = {transcript(0, 10.5, "one"), transcript(10.5, 12.5, "two"),
                                               transcript(12.5, 24, "three")};
  for (const char* name : {"mp4", "mkv"}) {
    const std::string container(name);
    SCOPED_TRACE(container);
    const Bytes& video = orva_test::change_only_recording(container);
    openai_.script({.body = whisper_answer(spoken)});
    const auto captioner = audio_driven_preset();
    const std::size_t before = chat_.requests().size();
    const orva_test::TempDir dir;
    const std::string path = dir.write("screen." + container, media_fixtures::to_string(video)).string();
    const auto result = run(captioner->convert(path), std::chrono::seconds(240));
    const Json segments = std::get<Json>(result.metadata)["segments"];
    ASSERT_EQ(segments.size(), spoken.size());
    std::vector<double> times;
    for (const Json& segment : segments) {
      for (const Json& keyframe : segment["keyframes"]) times.push_back(keyframe["time_offset"].get<double>());
    }
    // The first chunk's pictures at 0-10 s make one stride and a tail: keyframes at 9 and 10 s.
    ASSERT_GE(times.size(), 2U);
    EXPECT_EQ(times[0], 9.0);
    EXPECT_EQ(times[1], 10.0);
    EXPECT_GE(times.back(), 19.9);
    // The keyframes' requests, in order, each with its own picture first; the summary's come last.
    // A JPEG of a flat colour lies within 30 of it; the other colours lie 85 or more away.
    expect_pictures_on_screen(chat_.requests(), before, times, video, 30.0);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// MPEG transport streams count from their streams' earliest first time: a chunk cut along the words from the
// start is clipped from there, and its keyframe at 3 s is the picture the source shows 3 s in, never a frame
// late (a recorder's stream from its program table, whose clock wraps) nor 0.62 s early (pictures that start
// after the sound), nor another second's in a dashcam's stream of one picture and one clock reference a second or a
// slide show's of a picture every two seconds.
TEST_F(HybridComprehensive, AudioDrivenKeyframesOfTransportStreamsAreThePicturesOnScreen) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  const orva_test::NamedTransportStream streams[] = {
      {"wrapping", orva_test::recorded_transport_stream("wrapping")},
      {"video after sound", orva_test::recorded_transport_stream("video after sound")},
      {"one picture a second", orva_test::picture_a_second_transport_stream("ffmpeg aac")},
      {"a picture every two seconds", orva_test::slide_show_transport_stream("h264 aac")},
  };
  for (const auto& [kind, video] : streams) {
    SCOPED_TRACE(kind);
    openai_.script({.body = whisper_answer({transcript(0, 3.5, "one")})});
    const auto captioner = audio_driven_preset();
    const std::size_t before = chat_.requests().size();
    const auto [segments, origin] = caption_transport_stream(captioner, video);
    ASSERT_EQ(segments.size(), 1U);
    ASSERT_EQ(segments[0]["keyframes"].size(), 1U);
    EXPECT_EQ(segments[0]["keyframes"][0]["time_offset"], 3.0);
    // A picture of testsrc2 lies within 30 of its JPEG; the pictures a frame before and after lie further.
    expect_pictures_on_screen(chat_.requests(), before, {3.0}, video, 30.0, origin);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// A recorder's stream whose clock references wrap 0.7 s in, its presentation times already past the wrap, cut at
// two windows along the words: each keyframe is the picture the source shows at its time, the second window's
// (read from the file's start, as every window of a stream whose clock wraps) too.
TEST_F(HybridComprehensive, AudioDrivenKeyframesOfAStreamWhoseReferencesWrapAreThePicturesOnScreen) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  const Bytes& video = orva_test::recorded_transport_stream("wrapping late");
  const std::vector<AudioTranscript> spoken = {transcript(0, 4, "one"), transcript(4, 8, "two")};
  openai_.script({.body = whisper_answer(spoken)});
  const auto captioner = audio_driven_preset();
  const std::size_t before = chat_.requests().size();
  const auto [segments, origin] = caption_transport_stream(captioner, video);
  ASSERT_EQ(segments.size(), spoken.size());
  const std::vector<double> times = keyframe_times_of_parts(segments, spoken);
  expect_pictures_on_screen(chat_.requests(), before, times, video, 30.0, origin);
  EXPECT_EQ(leftovers(), 0U);
}

// Constrained-baseline H.264 as x264's fastest preset, browsers and IP cameras write it: a talk with subtitles in
// Matroska (one key picture), intra refresh every 2 s in MP4 and a browser's WebRTC recording (intra refresh, Opus,
// Matroska without Cues). Each chunk cut along the words is clipped and captioned from the pictures on screen at
// its keyframes' times, the second half's too, on any machine.
TEST_F(HybridComprehensive, AudioDrivenConstrainedBaselineIsCaptionedFromThePicturesOnScreen) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  // The second chunk starts past the third recovery point of the intra-refresh streams: decoding starts from a
  // recovery point there, not from the IDR picture at the start.
  const struct {
    const char* name;
    const Bytes& video;
    const char* file;
    double split;
    double seconds;
  } cases[] = {
      {"subtitled talk", orva_test::subtitled_ultrafast_mkv(), "talk.mkv", 3.0, 6.0},
      {"intra refresh every 2 s", orva_test::ultrafast_intra_refresh("mp4", 2), "camera.mp4", 6.5, 8.0},
      {"browser recording", orva_test::browser_intra_refresh_mkv(), "call.webm", 6.5, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AudioTranscript> spoken = {transcript(0, c.split, "one"), transcript(c.split, c.seconds, "two")};
    openai_.script({.body = whisper_answer(spoken)});
    const auto captioner = audio_driven_preset();
    const std::size_t before = chat_.requests().size();
    const orva_test::TempDir dir;
    const std::string path = dir.write(c.file, media_fixtures::to_string(c.video)).string();
    const auto result = run(captioner->convert(path), std::chrono::seconds(240));
    const Json segments = std::get<Json>(result.metadata)["segments"];
    ASSERT_EQ(segments.size(), spoken.size());
    const std::vector<double> times = keyframe_times_of_parts(segments, spoken);
    // A picture of testsrc2 lies within 30 of its JPEG; the pictures a frame before and after lie further.
    expect_pictures_on_screen(chat_.requests(), before, times, c.video, 30.0);
  }
  EXPECT_EQ(leftovers(), 0U);
}

// A picture wider than 8688 (as 8K is) is coded at H.264 level 6.0, beyond the levels openh264dec decodes: it
// drops every picture without an error. On a process held to one core every chunk cut along the words is still
// captioned, from the pictures on screen at its keyframes' times. A picture 32 high keeps the level at a fraction of
// 8K's cost; each picture is a colour of its own (any two lie 47 or more apart), which a strip of testsrc2 that thin is
// not.
TEST_F(HybridComprehensive, AudioDrivenPicturesBeyondOpenh264sLevelsAreCaptionedOnOneProcessor) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  const Bytes& video = orva_test::made_once("level 6.0 constrained baseline, a colour a picture", [] {
    return orva_test::ffmpeg_output(
        {"-f", "lavfi", "-i",
         "color=black:s=8704x32:r=5:d=4,format=rgb24,geq=r='mod(N*13,256)':g='mod(N*101,256)':b='mod(N*37,256)'", "-f",
         "lavfi", "-i", "sine=f=440:r=48000:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-c:a", "aac"},
        "mp4");
  });
  const std::vector<AudioTranscript> spoken = {transcript(0, 2, "one"), transcript(2, 4, "two")};
  openai_.script({.body = whisper_answer(spoken)});
  const auto captioner = audio_driven_preset();
  const std::size_t before = chat_.requests().size();
  const orva_test::TempDir dir;
  const std::string path = dir.write("wide.mp4", media_fixtures::to_string(video)).string();
  orva_multimodal::schema::TextResult result;
  {
    const orva_test::HeldToOneProcessor one;
    result = run(captioner->convert(path), std::chrono::seconds(240));
  }
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), spoken.size());
  const std::vector<double> times = keyframe_times_of_parts(segments, spoken);
  // The keyframes' requests, in order, each with its own picture first: a JPEG of a flat colour lies within 20
  // of it.
  expect_pictures_on_screen(chat_.requests(), before, times, video, 20.0);
  EXPECT_EQ(leftovers(), 0U);
}

// The audio-driven flow sends anamorphic pictures square-pixelled too: each picture of each chunk has the size
// ffmpeg gives it (scale=iw*sar:ih), for PAL 16:9 and HDV.
TEST_F(HybridComprehensive, AudioDrivenPicturesAreSquarePixelled) {
  const hybrid_video_to_caption::testing::ScopedPresetEnvironmentReload environment;
  for (const char* name : {"pal", "hdv"}) {
    SCOPED_TRACE(name);
    const Bytes& video = orva_test::anamorphic_video(name);
    const auto [width, height] = orva_test::ffmpeg_square_size(video);
    openai_.script({.body = whisper_answer({transcript(0, 1, "one"), transcript(1, 2, "two")})});
    const auto captioner = audio_driven_preset();
    const std::size_t before = chat_.requests().size();
    const orva_test::TempDir dir;
    const std::string path = dir.write(std::string(name) + ".mp4", media_fixtures::to_string(video)).string();
    (void)run(captioner->convert(path), std::chrono::seconds(240));
    const auto requests = chat_.requests();
    std::size_t images = 0;
    for (std::size_t r = before; r < requests.size(); ++r) {
      for (const std::string& url : sent(requests[r]).images) {
        const auto picture =
            orva_test::picture_of(media_fixtures::to_bytes(orva_test::base64_decode(url.substr(url.find(',') + 1))));
        EXPECT_EQ(picture.width, width);
        EXPECT_EQ(picture.height, height);
        ++images;
      }
    }
    EXPECT_GT(images, 0U);
  }
  EXPECT_EQ(leftovers(), 0U);
}

}  // namespace
