// The hybrid captioner's direct flow end to end: the language-model video captioner over the loopback Gemini
// server, and frame by frame through the language-model image captioner over the loopback chat completions
// server, on generated video through the real frame sampler and frame decoder.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_frame_decoder.hpp"
#include "support/google_servers.hpp"
#include "support/hybrid_captioners.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/orientation.hpp"
#include "support/media/user_media.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orva_test::hybrid;
namespace frame_decoder =
    orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::detail;
using orva_multimodal::modality_converter::image_to_text::image_to_caption::BaseImageToCaption;

class HybridFlow : public CaptionerServers {};

// The images and the captions document of one chat request's user message.
struct FlowRequest {
  std::size_t images = 0;
  std::vector<std::string> previous_captions;
};
FlowRequest flow_request(const orva_test::RecordedRequest& request) {
  FlowRequest out;
  for (const Json& part : request.json["messages"][1]["content"]) {
    if (part["type"] == "image_url") ++out.images;
    if (part["type"] == "text") {
      const std::string text = part["text"];
      const std::string head = "File: previous_captions.json\n";
      if (text.rfind(head, 0) == 0) out.previous_captions = Json::parse(text.substr(head.size()))["captions"];
    }
  }
  return out;
}

TEST_F(HybridFlow, VideoCaptionerTakesTheWholeVideoOnce) {
  gemini_.set_json_reply(
      R"({"video_summary": "A test pattern.", "segments": [{"start_time": 0.0, "end_time": 0.02, "segment_caption": ["Bars."]}]})");
  HybridVideoToCaption captioner({.video_captioner = video_captioner(), .image_captioner = image_captioner()});
  orva_core::testing::LogCapture logs;
  const orva_core::testing::ScopedLogLevel debug("HybridVideoToCaption", orva_core::LogLevel::debug);
  const auto result = run(captioner.convert(media_fixtures::make_video(2.0, 160, 120, 5), {{"language", "English"}}));
  EXPECT_EQ(result.result, "A test pattern.");
  EXPECT_EQ(std::get<Json>(result.metadata)["segments"][0]["end_time"], 2.0);  // seconds, not converted again
  EXPECT_EQ(gemini_.count("/v1beta/models/"), 1U);
  EXPECT_EQ(chat_.requests().size(), 0U);
  EXPECT_TRUE(logs.contains("HybridVideoToCaption dispatching to flow: 'direct_lm_caption'"));
}

// A video captioner on the real base whose every result is the text "the text" with the given metadata.
class FixedResultCaptioner : public BaseVideoToCaption {
 public:
  explicit FixedResultCaptioner(Json metadata = Json::object())
      : BaseVideoToCaption(orva_multimodal::modality_converter::video_to_text::preset_checked<FixedResultCaptioner>()),
        metadata_(std::move(metadata)) {}
  static std::shared_ptr<FixedResultCaptioner> from_preset(std::optional<std::string> = "default") {
    return std::make_shared<FixedResultCaptioner>();
  }
  static constexpr std::string_view kClassName = "FixedResultCaptioner";
  std::string_view class_name() const noexcept override { return kClassName; }

 protected:
  orva_core::Task<orva_multimodal::schema::TextResult> _convert(
      orva_multimodal::modality_converter::video_to_text::VideoSource, Kwargs) override {
    co_return orva_multimodal::schema::TextResult{.result = "the text", .tag = "caption", .metadata = metadata_};
  }
  orva_core::Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment, Caption, VideoDuration,
                                                                     Kwargs) override {
    co_return std::nullopt;
  }

 private:
  Json metadata_;
};

// A video captioner's summary that is not text fails either flow as a result of unexpected form; the
// result's text never stands in for it.
TEST_F(HybridFlow, ASummaryThatIsNotTextFailsTheFlow) {
  const auto odd = std::make_shared<FixedResultCaptioner>(Json{{"video_summary", 5}, {"segments", Json::array()}});
  const Bytes video = media_fixtures::make_video(1.0, 160, 120, 5);
  for (const PipelineMode mode : {PipelineMode::DIRECT_LM_CAPTION, PipelineMode::E2E_COMPREHENSIVE}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HybridVideoToCaption captioner({.video_captioner = odd}, mode);
    const auto e = catch_error<MultimodalError>([&] { (void)run(captioner.convert(video, Kwargs{})); });
    EXPECT_EQ(e.class_name, "MediaResultOperationError");
    EXPECT_EQ(e.message,
              "The hybrid video caption result is missing or has an unexpected format. The caption flow returned data "
              "in an unexpected format. Check the caption flow output.");
    EXPECT_EQ(e.debug_info["error_type"], "ValidationError");
  }
}

TEST_F(HybridFlow, ImageSourcesGoToTheImageCaptioner) {
  auto ctx = std::make_shared<FlowContext>(orva_core::LoggerManager().get_logger("hybrid_flow_test"),
                                           HybridComponents{.video_captioner = video_captioner(),
                                                            .image_captioner = image_captioner()});
  const Bytes png = media_fixtures::make_image(8, 8, ".png");
  const auto image = Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(png)), "a.png");
  const auto out = run(_caption_source(ctx, image, Kwargs{}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->video_summary, "A cat on a mat.");
  EXPECT_TRUE(out->segments.empty());
  EXPECT_EQ(chat_.requests().size(), 1U);
  EXPECT_EQ(gemini_.requests().size(), 0U);
  // An option named like the source is a second value for it.
  const auto twice = catch_error<MultimodalError>([&] { (void)run(_caption_source(ctx, image, Kwargs{{"source", "x"}})); });
  EXPECT_EQ(twice.class_name, "MediaOperationFailedError");
  EXPECT_EQ(twice.debug_info["error_type"], "TypeError");
}

// An answer nested far deeper than any caption (valid JSON, 100,000 levels) fails the flow exactly as an answer
// that is no JSON at all, whichever captioner gave it.
TEST_F(HybridFlow, AnAnswerNestedTooDeeplyFailsAsOneThatIsNoJson) {
  const std::string levels = std::string(100000, '[') + std::string(100000, ']');
  HybridVideoToCaption captioner({.video_captioner = video_captioner(), .image_captioner = image_captioner()});
  const auto by_video = [&](const std::string& answer) {
    gemini_.set_json_reply(answer);
    return catch_error<MultimodalError>(
        [&] { (void)run(captioner.convert(media_fixtures::make_video(2.0, 160, 120, 5), Kwargs{})); });
  };
  auto ctx = std::make_shared<FlowContext>(
      orva_core::LoggerManager().get_logger("hybrid_flow_test"),
      HybridComponents{.video_captioner = video_captioner(), .image_captioner = image_captioner()});
  const Bytes png = media_fixtures::make_image(8, 8, ".png");
  const auto image = Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(png)), "a.png");
  const auto by_image = [&](const std::string& answer) {
    chat_.set_reply_text(answer);
    return catch_error<MultimodalError>([&] { (void)run(_caption_source(ctx, image, Kwargs{})); });
  };
  struct Case {
    const char* name;
    std::function<orva_test::Caught(const std::string&)> outcome;
    std::string deep;
    std::string expected_class;
  };
  const std::vector<Case> cases = {
      {"video captioner", by_video, R"({"video_summary": "s", "segments": )" + levels + "}",
       "MediaResultOperationError"},
      {"image captioner", by_image, R"({"captions": )" + levels + "}", "MediaResultOperationError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_test::Caught malformed = c.outcome("Here you go: not json");
    const orva_test::Caught deep = c.outcome(c.deep);
    EXPECT_EQ(malformed.class_name, c.expected_class);
    EXPECT_EQ(deep.class_name, malformed.class_name);
    EXPECT_EQ(deep.message, malformed.message);
  }
}

// One stride of ten frames is captioned by its last frame with the nine before it; a shorter video by its
// last frame; the shorter stride at the end of a longer video by its last frame with the frames before it in
// that stride, as a shorter segment that ends with the video.
TEST_F(HybridFlow, FrameByFrameThroughTheImageCaptioner) {
  struct Case {
    double seconds;
    std::size_t calls;
    std::vector<std::size_t> images;  // per call: the frame and its context frames
    std::vector<std::pair<double, double>> segments;
  };
  const std::vector<Case> cases = {
      {1.0, 1, {1}, {{0.0, 1.0}}},
      {7.0, 1, {7}, {{0.0, 7.0}}},
      {10.0, 1, {10}, {{0.0, 10.0}}},
      {15.0, 2, {10, 5}, {{0.0, 10.0}, {10.0, 15.0}}},
      {25.0, 3, {10, 10, 5}, {{0.0, 10.0}, {10.0, 20.0}, {20.0, 25.0}}},
  };
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::size_t before = chat_.requests().size();
    const auto result =
        run(captioner.convert(media_fixtures::make_video(c.seconds, 160, 120, 5, "mp4", false), Kwargs{}));
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size() - before, c.calls);
    for (std::size_t i = 0; i < c.calls; ++i) {
      const FlowRequest s = flow_request(requests[before + i]);
      EXPECT_EQ(s.images, c.images[i]);
      EXPECT_EQ(s.previous_captions.size(), i);  // the earlier captions, none for the first call
    }
    const Json segments = std::get<Json>(result.metadata)["segments"];
    ASSERT_EQ(segments.size(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(segments[i]["start_time"], c.segments[i].first);
      EXPECT_EQ(segments[i]["end_time"], c.segments[i].second);
      EXPECT_EQ(segments[i]["keyframes"][0]["time_offset"], c.segments[i].second - 1.0);
    }
    EXPECT_EQ(segments.back()["end_time"], std::get<Json>(result.metadata)["video_duration"]);
    std::string summary = "A cat on a mat.";
    for (std::size_t i = 1; i < c.calls; ++i) summary += " A cat on a mat.";
    EXPECT_EQ(result.result, summary);
  }
  EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 0U);
}

TEST_F(HybridFlow, AFailedStrideLeavesNoPipelineNorFile) {
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  chat_.script(200, R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": "{\"captions\": [\"One.\"]}"}, "finish_reason": "stop"}]})");
  chat_.script(500, orva_test::ChatCompletionsTestServer::error_body("server_error", "", "secret provider text"));
  const auto e = catch_error<MultimodalError>(
      [&] { (void)run(captioner.convert(media_fixtures::make_video(25.0, 160, 120, 5), Kwargs{})); });
  EXPECT_EQ(e.class_name, "MediaOperationFailedError");
  EXPECT_EQ(e.message.find("secret"), std::string::npos);
  EXPECT_EQ(e.message,  // the image captioner's own error, unchanged
            "The model provider reported an internal error (HTTP 500). Retry; if it persists, check the provider "
            "status and contact the application owner.");
  EXPECT_EQ(chat_.requests().size(), 2U);
  EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 0U);
}

// A sampler that gives one small image per entry, carrying that entry as its "time_offset" (none: absent).
class FramesWithOffsets : public MediaToolkit {
 public:
  explicit FramesWithOffsets(std::vector<std::optional<Json>> offsets) : offsets_(std::move(offsets)) {}
  std::string_view class_name() const noexcept override { return "FramesWithOffsets"; }

 protected:
  orva_core::Task<MediaValue> _process(MediaValue, Kwargs) override {
    const Bytes png = media_fixtures::make_image(8, 8, ".png");
    std::vector<MediaValue> frames;
    for (const auto& offset : offsets_) {
      Attachment frame = Attachment::from_bytes(inf::SharedBytes::copy_of(std::span<const std::uint8_t>(png)), "f.png");
      if (offset) frame.metadata["time_offset"] = *offset;
      frames.emplace_back(std::move(frame));
    }
    co_return MediaValue(std::move(frames));
  }

 private:
  std::vector<std::optional<Json>> offsets_;
};

// A frame's "time_offset" is read as a number: numeric text is one, a boolean is 1.0 or 0.0, a missing one is
// 0.0, anything else fails the flow (after the frame was captioned) as the caption flow's unexpected failure.
TEST_F(HybridFlow, FrameTimesAsNumbersTextOrJunk) {
  struct Case {
    std::optional<Json> offset;
    std::optional<double> keyframe;  // none: the conversion fails
    std::string error_type;
  };
  const std::vector<Case> cases = {
      {Json(12.0), 12.0, ""},
      {Json(" 7.5 "), 7.5, ""},
      {std::nullopt, 0.0, ""},
      {Json("soon"), std::nullopt, "invalid_argument"},
      {Json("7.5s"), std::nullopt, "invalid_argument"},
      {Json(true), 1.0, ""},
      {Json::array({1}), std::nullopt, "TypeError"},
  };
  const Bytes video = media_fixtures::make_video(1.0, 160, 120, 5, "mp4", false);  // exactly 1 s long
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset ? c.offset->dump() : "absent");
    HybridVideoToCaption captioner({.image_captioner = image_captioner()});
    const auto sampler = MediaToolkit::create<FramesWithOffsets>(std::vector<std::optional<Json>>{c.offset});
    (void)captioner._get_flow_context()->processors->get_or_build(UTILITY_FRAME_SAMPLER, [&] { return sampler; });
    if (c.keyframe) {
      const Json segment = std::get<Json>(run(captioner.convert(video, Kwargs{})).metadata)["segments"][0];
      EXPECT_EQ(segment["keyframes"][0]["time_offset"], *c.keyframe);
      EXPECT_EQ(segment["start_time"], std::max(0.0, *c.keyframe - 9.0));
      EXPECT_EQ(segment["end_time"], *c.keyframe + 1.0);
      continue;
    }
    const auto e = catch_error<MultimodalError>([&] { (void)run(captioner.convert(video, Kwargs{})); });
    EXPECT_EQ(e.class_name, "MediaOperationFailedError");
    EXPECT_EQ(e.message,
              "The hybrid video caption operation failed: the caption flow failed unexpectedly. Check the media input "
              "and processing options, then try again.");
    EXPECT_EQ(e.debug_info["error_type"], c.error_type);
  }
}

// The tail stride spans its own frames; a segment of a frame within the video ends with it at the latest, and
// a video that runs on past its frames by less than a quarter of a second (the sound an encoder adds) adds none.
TEST_F(HybridFlow, FrameSegmentsEndWithTheVideo) {
  struct Case {
    std::optional<double> duration;
    std::vector<std::pair<double, double>> segments;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{0.0, 10.0}, {10.0, 12.0}}},
      {11.5, {{0.0, 10.0}, {10.0, 11.5}}},
      {12.2, {{0.0, 10.0}, {10.0, 12.0}}},
  };
  std::vector<std::optional<Json>> offsets;
  for (int i = 0; i < 12; ++i) offsets.emplace_back(Json(i));
  const auto sampler = MediaToolkit::create<FramesWithOffsets>(offsets);
  auto ctx = std::make_shared<FlowContext>(orva_core::LoggerManager().get_logger("hybrid_flow_test"),
                                           HybridComponents{.image_captioner = image_captioner()});
  ctx->processor_factories[std::string(UTILITY_FRAME_SAMPLER)] = [&] { return ToolkitPtr(sampler); };
  const Attachment video{.data = inf::SharedBytes::copy_of(std::string_view("video")), .mime_type = "video/mp4"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration ? *c.duration : -1.0);
    Kwargs options;
    if (c.duration) options.set("video_duration", *c.duration);
    const VideoCaptionMetadata out = run(_caption_video_with_image_captioner(ctx, video, options));
    ASSERT_EQ(out.segments.size(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(out.segments[i].start_time, c.segments[i].first);
      EXPECT_EQ(out.segments[i].end_time, c.segments[i].second);
    }
    EXPECT_EQ(out.segments[1].keyframes.at(0).time_offset, 11.0);
  }
}

// An image captioner that cancels the conversion it is part of, as a caller would while a stride is being
// captioned, then waits: the wait ends as cancelled.
class CancellingCaptioner : public BaseImageToCaption {
 public:
  explicit CancellingCaptioner(boost::asio::cancellation_signal& signal) : signal_(signal) {}
  std::string_view class_name() const noexcept override { return "CancellingCaptioner"; }
  int calls = 0;

 protected:
  orva_core::Task<std::string> _get_captions(inf::SharedBytes, std::optional<std::string>, Caption,
                                             Kwargs) override {
    ++calls;
    signal_.emit(boost::asio::cancellation_type::terminal);
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::minutes(10));
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return R"({"captions": ["never"]})";
  }

 private:
  boost::asio::cancellation_signal& signal_;
};

// Cancelled mid-stride (the decoder has handed out the first stride and holds the video's file): the call
// ends as cancelled, with the pipeline stopped and its folder removed.
TEST_F(HybridFlow, CancelledMidStrideLeavesNoPipelineNorFile) {
  boost::asio::cancellation_signal signal;
  const auto captioner_of_frames = std::make_shared<CancellingCaptioner>(signal);
  HybridVideoToCaption captioner({.image_captioner = captioner_of_frames});
  const std::exception_ptr outcome =
      run_cancellable(captioner.convert(media_fixtures::make_video(25.0, 160, 120, 5), Kwargs{}), signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_EQ(captioner_of_frames->calls, 1);
  EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 0U);
}

class FrameDecoder : public orva_test::AsyncTest {};

TEST_F(FrameDecoder, RefusesWhatDoesNotDecodeAndStopsWhenDropped) {
  // GStreamer is started by any processor.
  (void)orva_multimodal::media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create();
  const std::string junk(4096, 'x');
  frame_decoder::JpegFrameStream broken(
      Attachment{.data = inf::SharedBytes::copy_of(std::string_view(junk)), .mime_type = "video/mp4"});
  EXPECT_THROW((void)run(broken.next(10)), std::runtime_error);
  EXPECT_TRUE(run(broken.next(10)).empty());  // ended

  const Bytes sound = media_fixtures::make_wav(16000);
  frame_decoder::JpegFrameStream silent(
      Attachment{.data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(sound)), .mime_type = "video/mp4"});
  EXPECT_THROW((void)run(silent.next(10)), std::runtime_error);  // no picture stream: nothing takes the sound

  const Bytes video = media_fixtures::make_video(3.0, 160, 120, 2);
  {
    frame_decoder::JpegFrameStream frames(
        Attachment{.data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(video)), .mime_type = "video/mp4"});
    const auto first = run(frames.next(2));
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[1].mime_type, "image/jpeg");
    EXPECT_EQ(first[1].metadata["time_offset"], 0.5);
    EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 1U);
  }  // dropped mid-video
  EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 0U);
}

// A caller cancelled while the frames it asked for are decoded stops the decoding at once: the stream ends
// there (no frame after it), its pipeline is stopped and its file removed, long before the frames asked for
// would have been decoded.
TEST_F(FrameDecoder, ACancelledCallerStopsTheDecoding) {
  (void)orva_multimodal::media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create();
  const Bytes video = media_fixtures::make_video(20.0, 640, 480, 25);
  frame_decoder::JpegFrameStream frames(
      Attachment{.data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(video)), .mime_type = "video/mp4"});
  ASSERT_EQ(run(frames.next(1)).size(), 1U);  // the pipeline is under way
  boost::asio::cancellation_signal signal;
  // A timer racing the decoding of 450 frames (seconds of work), as a host deadline would.
  boost::asio::steady_timer race(ctx_, std::chrono::milliseconds(300));
  race.async_wait([cancel = canceller(signal)](boost::system::error_code) { cancel(); });
  const std::exception_ptr outcome = run_cancellable(frames.next(450), signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));
  EXPECT_EQ(orva_test::count_temp_entries("orva_frames_"), 0U);
  EXPECT_TRUE(run(frames.next(1)).empty());
}

// The frames handed to an image captioner show what the video shows: a video whose header asks for its
// pictures to be turned or mirrored (a phone held upright, a mirrored camera) gives frames laid as ffmpeg
// shows them, for each of the eight ways.
TEST_F(FrameDecoder, FramesShowWhatTheVideoShows) {
  (void)orva_multimodal::media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create();
  for (const auto& oriented : orva_test::oriented_videos()) {
    SCOPED_TRACE(oriented.name);
    frame_decoder::JpegFrameStream frames(Attachment{
        .data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(oriented.video)), .mime_type = "video/mp4"});
    const auto first = run(frames.next(1));
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(orva_test::picture_of(first[0].data), oriented.shown);
  }
}

// DivX, MPEG-2 and H.264 with B-frames in AVI (stored in decoding order): every picture comes once, one frame after
// the one before, as ffmpeg decodes them (a key picture after B-pictures carried the time of the one before it).
TEST_F(FrameDecoder, BFramesInAviGiveEachPictureOnce) {
  (void)orva_multimodal::media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create();
  for (const auto& [name, avi] : {std::pair<const char*, const Bytes*>{"DivX", &orva_test::divx_b_frames_avi()},
                                  std::pair<const char*, const Bytes*>{"MPEG-2", &orva_test::mpeg2_b_frames_avi()},
                                  std::pair<const char*, const Bytes*>{"H.264", &orva_test::h264_b_frames_avi()}}) {
    SCOPED_TRACE(name);
    frame_decoder::JpegFrameStream frames(Attachment{
        .data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(*avi)), .mime_type = "video/x-msvideo"});
    std::vector<double> times;
    for (auto next = run(frames.next(64)); !next.empty(); next = run(frames.next(64))) {
      for (const auto& frame : next) times.push_back(frame.metadata["time_offset"].get<double>());
    }
    EXPECT_EQ(times.size(), static_cast<std::size_t>(orva_test::measure(*avi, "avi").pictures));
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.front(), 0.0, 0.005);  // AVI's first picture, at the file's start
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.005)
          << "frames " << i - 1 << " and " << i << " at " << times[i - 1];
    }
  }
}

// Anamorphic video reaches the image captioner as a player shows it: every picture the direct flow sends has
// the size ffmpeg gives it square-pixelled (scale=iw*sar:ih), 1024x576 for PAL 16:9 and 1920x1080 for HDV.
TEST_F(HybridFlow, AnamorphicPicturesAreSentSquarePixelled) {
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  for (const char* name : {"pal", "hdv"}) {
    SCOPED_TRACE(name);
    const Bytes& video = orva_test::anamorphic_video(name);
    const auto [width, height] = orva_test::ffmpeg_square_size(video);
    const std::size_t before = chat_.requests().size();
    (void)run(captioner.convert(video, Kwargs{}));
    const auto requests = chat_.requests();
    ASSERT_GT(requests.size(), before);
    std::size_t images = 0;
    for (std::size_t r = before; r < requests.size(); ++r) {
      for (const Json& part : requests[r].json["messages"][1]["content"]) {
        if (part["type"] != "image_url") continue;
        const std::string url = part["image_url"]["url"];
        const auto picture = orva_test::picture_of(media_fixtures::to_bytes(orva_test::base64_decode(url.substr(url.find(',') + 1))));
        EXPECT_EQ(picture.width, width);
        EXPECT_EQ(picture.height, height);
        ++images;
      }
    }
    EXPECT_GT(images, 0U);
  }
}

// Which of `pictures` the keyframe of each of `count` segments was sent as: the first image of each request from
// `first` on, one a segment (the keyframe's own picture comes first, the frames before it after).
std::vector<orva_test::FfmpegPictures::Closest> keyframes_sent(const std::vector<orva_test::RecordedRequest>& requests,
                                                               std::size_t first, std::size_t count,
                                                               const orva_test::FfmpegPictures& pictures) {
  std::vector<Bytes> images;
  for (std::size_t i = 0; i < count; ++i) {
    std::string url;
    for (const Json& part : requests[first + i].json["messages"][1]["content"]) {
      if (part["type"] == "image_url" && url.empty()) url = part["image_url"]["url"];
    }
    images.push_back(media_fixtures::to_bytes(orva_test::base64_decode(url.substr(url.find(',') + 1))));
  }
  return pictures.closest_each(images);
}

// A screen recorder writes a picture only when the screen changes (pictures at 0, 2.15, 10.15, 13, 16 and 19.9 s
// under 24 s of sound, in MP4 and in Matroska): the picture each call sends for its keyframe is the one on
// screen at the keyframe's time (at 9 s the one from 2.15 s, not the nearer one from 10.15 s), and the segments
// cover the file to its end. The last picture, on screen from 19.9 s until the sound ends, is captioned though
// the sample ends with the pictures at 19.95 s: the last keyframe, at 20 s, is its.
TEST_F(HybridFlow, ChangeOnlyRecordingsAreCaptionedByThePicturesOnScreen) {
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  for (const char* name : {"mp4", "mkv"}) {
    const std::string container(name);
    SCOPED_TRACE(container);
    const Bytes& video = orva_test::change_only_recording(container);
    const std::size_t before = chat_.requests().size();
    const auto result = run(captioner.convert(video, Kwargs{}));
    const Json metadata = std::get<Json>(result.metadata);
    const Json& segments = metadata["segments"];
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size() - before, segments.size());
    const orva_test::FfmpegPictures pictures(video);
    const auto sent = keyframes_sent(requests, before, segments.size(), pictures);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const double time = segments[i]["keyframes"][0]["time_offset"];
      SCOPED_TRACE(time);
      EXPECT_EQ(sent[i].index, pictures.shown_at(time));
      EXPECT_LT(sent[i].difference, 30.0);  // a JPEG of a flat colour; the other colours lie 85 or more away
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().index, pictures.size() - 1);
    EXPECT_EQ(segments.back()["keyframes"][0]["time_offset"], 20.0);
    ASSERT_TRUE(metadata["video_duration"].is_number());
    EXPECT_GE(metadata["video_duration"].get<double>(), 24.0);
    EXPECT_EQ(segments.back()["end_time"], metadata["video_duration"]);
  }
}

// Intra-refresh H.264 as x264's fastest preset writes it (a recovery point every 5 s, 17 s in Matroska without
// Cues and in MPEG-TS), a dashcam's MPEG-TS of one picture a second, which carries one clock reference a
// second, a slide show's of a picture every two seconds (H.264 and HEVC), and transport streams whose clock jumps
// (recordings joined with `cat`, the first cut inside a packet or not, two 3 s apart): the picture each call of the frame-by-frame flow sends for its
// keyframe is the one on screen at the keyframe's time, as ffmpeg decodes the file from its start, on the one
// timeline it plays it on.
TEST_F(HybridFlow, RefreshedAndSparselyClockedStreamsAreCaptionedByThePicturesOnScreen) {
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  struct Case {
    const char* name;
    const Bytes& video;
    bool jumps;  // its clock jumps: judged on the timeline ffmpeg plays it on
  };
  const Case cases[] = {
      {"intra refresh, Matroska", orva_test::ultrafast_intra_refresh("mkv", 5), false},
      {"intra refresh, MPEG-TS", orva_test::ultrafast_intra_refresh("ts", 5), false},
      {"one picture a second, MPEG-TS", orva_test::picture_a_second_transport_stream("ffmpeg aac"), false},
      {"a picture every two seconds, MPEG-TS", orva_test::slide_show_transport_stream("h264 aac"), false},
      {"HEVC, a picture every two seconds, MPEG-TS", orva_test::slide_show_transport_stream("hevc aac"), false},
      {"two recordings joined with cat, MPEG-TS", orva_test::jumping_transport_stream("joined"), true},
      {"two recordings joined with cat, the first cut inside a packet, MPEG-TS",
       orva_test::jumping_transport_stream("joined after cut"), true},
      {"two recordings 3 s apart, MPEG-TS", orva_test::jumping_transport_stream("apart"), true},
  };
  for (const auto& [name, video, jumps] : cases) {
    SCOPED_TRACE(name);
    const Bytes& timeline = jumps ? orva_test::ffmpeg_timeline(video) : video;
    const double origin = orva_test::decoded_stream(timeline, "a:0").format_start;
    const std::size_t before = chat_.requests().size();
    const auto result = run(captioner.convert(video, Kwargs{}));
    const Json& segments = std::get<Json>(result.metadata)["segments"];
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size() - before, segments.size());
    ASSERT_GE(segments.size(), 2U);
    const orva_test::FfmpegPictures pictures(timeline);
    const auto sent = keyframes_sent(requests, before, segments.size(), pictures);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const double time = segments[i]["keyframes"][0]["time_offset"];
      SCOPED_TRACE(time);
      // A millisecond on: a keyframe a whole second in lands on the picture that starts then, not the one before.
      EXPECT_EQ(sent[i].index, pictures.shown_at(origin + time + 0.001));
      EXPECT_LT(sent[i].difference, 30.0);  // a picture of testsrc2 lies within 30 of its JPEG
    }
  }
}

// A video captioner samples the video itself, a picture a second up to where the pictures end: on the
// change-only recording (its last picture from 19.9 s, its pictures ending at 19.95 s, its sound at 24 s) the
// picture a player shows until the sound ends goes with the one call beside the video, in MP4 and in Matroska.
// A video whose pictures last as long as its sound sends the video alone.
TEST_F(HybridFlow, AVideoCaptionerIsSentTheLastPictureShownUntilTheSoundEnds) {
  gemini_.set_json_reply(R"({"video_summary": "Slides.", "segments": []})");
  Kwargs invoker{{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 0}}}}}};
  HybridVideoToCaption captioner({.video_captioner = LMBasedVideoToCaption::from_preset("default", &invoker)});
  const Bytes whole = media_fixtures::make_video(3.0, 160, 120, 5);
  struct Case {
    const char* name;
    const Bytes& video;
    bool last_picture_sent;
  };
  for (const Case& c : {Case{"change-only MP4", orva_test::change_only_recording("mp4"), true},
                        Case{"change-only Matroska", orva_test::change_only_recording("mkv"), true},
                        Case{"pictures to the end", whole, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = gemini_.requests().size();
    (void)run(captioner.convert(c.video, Kwargs{}));
    const auto requests = gemini_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    std::vector<Bytes> images;
    std::size_t videos = 0;
    for (const Json& content : requests.back().json["contents"]) {
      for (const Json& part : content["parts"]) {
        if (!part.contains("inlineData")) continue;
        const std::string mime = part["inlineData"]["mimeType"];
        if (mime.rfind("video/", 0) == 0) ++videos;
        if (mime.rfind("image/", 0) == 0) {
          images.push_back(
              media_fixtures::to_bytes(orva_test::base64_decode(part["inlineData"]["data"].get<std::string>())));
        }
      }
    }
    EXPECT_EQ(videos, 1U);
    if (!c.last_picture_sent) {
      EXPECT_TRUE(images.empty());
      continue;
    }
    ASSERT_EQ(images.size(), 1U);
    const orva_test::FfmpegPictures pictures(c.video);
    const auto shown = pictures.closest(images.front());
    EXPECT_EQ(shown.index, pictures.size() - 1);
    EXPECT_LT(shown.difference, 30.0);
  }
}

// A transport stream a recorder cut inside a group of pictures (its pictures up to the next keyframe cannot be
// decoded): the direct flow's segments cover the file to the end ffprobe gives it, 5.48 s.
TEST_F(HybridFlow, ARecordingCutInsideAGroupOfPicturesIsCaptionedToItsEnd) {
  const Bytes& ts = orva_test::recorded_transport_stream("mid-gop");
  const orva_test::TempDir dir;
  const auto probed = media_fixtures::to_string(
      orva_test::run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                              orva_test::write_bytes(dir, "rec.ts", ts).string()}));
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  const auto result = run(captioner.convert(ts, Kwargs{}));
  const Json metadata = std::get<Json>(result.metadata);
  const Json& segments = metadata["segments"];
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[0]["start_time"], 0.0);
  EXPECT_NEAR(segments.back()["end_time"].get<double>(), std::stod(probed), 0.01);
}

// Matroska whose video starts 2 s after its sound (browser recorders start theirs a fraction of a second late):
// the pictures are sampled on the file's timeline, the first shown from the file's start as ffmpeg shows it, so
// each caption's time is when the file shows its picture, not that time less the lead.
TEST_F(HybridFlow, AVideoThatStartsAfterItsSoundIsCaptionedOnTheFilesTimeline) {
  const Bytes& late = orva_test::late_video_mkv();
  const auto read = orva_test::ffmpeg_reads(late);
  ASSERT_FALSE(read.picture_times.empty());
  ASSERT_NEAR(read.picture_times.front(), 2.02, 0.01);  // the first picture's time, as ffprobe reads it
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  const std::size_t before = chat_.requests().size();
  const auto result = run(captioner.convert(late, Kwargs{}));
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size() - before, 1U);
  // A picture for each second from the file's start on which one is shown (ffmpeg's fps=1 gives 0-5 s; the
  // sampler also gives the second begun at 6 s, for the 0.02 s left of it).
  const double seconds = std::ceil(read.picture_end);
  EXPECT_EQ(static_cast<double>(flow_request(requests[before]).images), seconds);
  const Json segments = std::get<Json>(result.metadata)["segments"];
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(segments[0]["start_time"], 0.0);
  EXPECT_NEAR(segments[0]["end_time"].get<double>(), read.picture_end, 0.05);
  // The picture captioned is the one the file shows at the last of those seconds.
  EXPECT_EQ(segments[0]["keyframes"][0]["time_offset"], seconds - 1.0);
}

// An 8K video is sampled into H.264 at level 6.0, beyond the levels openh264dec decodes (it drops every picture
// without an error): on a process held to one processor the frame-by-frame flow still finds its frames. A picture
// 8704 wide asks for that level too, at a fraction of the cost.
TEST_F(HybridFlow, PicturesBeyondOpenh264sLevelsAreCaptionedOnOneProcessor) {
  const Bytes video = media_fixtures::make_video(2.0, 8704, 64, 2);
  HybridVideoToCaption captioner({.image_captioner = image_captioner()});
  const std::size_t before = chat_.requests().size();
  const orva_test::HeldToOneProcessor one;
  const auto result = run(captioner.convert(video, Kwargs{}));
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size() - before, 1U);
  EXPECT_EQ(flow_request(requests[before]).images, 2U);
  EXPECT_EQ(std::get<Json>(result.metadata)["segments"].size(), 1U);
}

// The decoder's private copy of the video that cannot be written (TMPDIR names a regular file) is said as
// it is by the flows' guard: the folder and the cause, then what to check.
TEST_F(FrameDecoder, AnUnusableTemporaryFolderIsSaidAsItIs) {
  (void)orva_multimodal::media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor::create();
  orva_test::TempDir dir;
  const auto not_a_folder = dir.write("tmp", "a file");
  const Bytes video = media_fixtures::make_video(1.0, 160, 120, 2);
  frame_decoder::JpegFrameStream frames(
      Attachment{.data = inf::SharedBytes::copy_of(std::span<const std::uint8_t>(video)), .mime_type = "video/mp4"});
  std::exception_ptr failure;
  {
    orva_test::ScopedEnvVars env;
    env.set("TMPDIR", not_a_folder.string());
    try {
      (void)run(frames.next(1));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  ASSERT_TRUE(failure);
  const auto error =
      orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption::_unexpected_error(
          "video caption", "frame decoder", failure, std::nullopt);
  EXPECT_EQ(error->class_name(), "MediaOperationFailedError");
  EXPECT_EQ(error->message(),
            "The video caption operation failed: the temporary folder (TMPDIR, else /tmp) is unusable: Not a "
            "directory. Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.");
}

}  // namespace
