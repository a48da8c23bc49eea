// Sampling and clipping on a busy host: the whole process stopped, for longer than the stall limit, while a
// pipeline is starting (decodebin's first stream is being linked) is slowness, not a stall, and the call
// succeeds.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orva_core/handles/gst.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"
#include "support/media/gst_test_elements.hpp"
#include "support/stopped_process.hpp"

namespace {

using namespace std::chrono_literals;
using orva_core::Json;
using namespace orva_multimodal::media_toolkit;

// Four seconds of 320x240 H.264 with AAC sound, as ffmpeg writes a phone's or a screen recorder's file.
const media_fixtures::Bytes& recorded_clip() {
  return orva_test::made_once("stopped_process.recorded_clip", [] {
    return orva_test::ffmpeg_output({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                    "mp4");
  });
}

// Whether `src` is one of decodebin's stream pads: its link happens while the pipeline is starting, before
// any picture has reached the encoder.
bool from_decodebin(GstPad* src) {
  const orva_core::GstElementRef parent = orva_core::GstElementRef::adopt(gst_pad_get_parent_element(src));
  if (!parent) return false;
  GstElementFactory* factory = gst_element_get_factory(parent.get());
  return factory != nullptr &&
         std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "decodebin";
}

class StoppedProcessMedia : public orva_test::GstProcessorTest {};

TEST_F(StoppedProcessMedia, SamplingAndClippingGoOnAfterTheProcessWasStoppedLongerThanTheStallLimit) {
  constexpr auto kLimit = 1s;
  const orva_core::testing::ScopedStallLimit limit(
      static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit).count()));
  struct Case {
    const char* name;
    std::shared_ptr<MediaToolkit> processor;
  };
  const Case cases[] = {
      {"sampling", processor::GstFrameSamplingProcessor::create()},
      {"clipping", processor::GstVideoClipProcessor::create(Json::array({Json::array({1.0, 2.5})}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::optional<orva_test::StoppedProcess> stop;
    {
      // The first stream decodebin links stops the process, from its streaming thread, for 2.5 times the limit.
      const orva_test::ScopedBeforePadLink hook([&](GstPad* src, GstPad* /*sink*/) {
        if (!from_decodebin(src)) return;
        const std::lock_guard lock(mutex);
        if (!stop) stop.emplace(0ms, 5 * kLimit / 2);
      });
      const orva_core::testing::LogCapture logs;
      const Attachment result = run(c.processor->process(orva_test::video_attachment(recorded_clip())))
                                    .as_attachment();
      EXPECT_FALSE(logs.contains("did not preroll")) << logs.text();
      EXPECT_TRUE(media_fixtures::discover(result.data.span()).ok);
    }
    ASSERT_TRUE(stop && stop->started());
    stop->wait();
  }
}

}  // namespace
