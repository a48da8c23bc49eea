// tests/support/hybrid_captioners.hpp: what the hybrid video captioner's tests share: the names they use and
// a fixture with the language-model captioners over loopback servers.
//   using namespace orva_test::hybrid;
//   class HybridFlow : public CaptionerServers {};
//   TEST_F(HybridFlow, X) { HybridVideoToCaption c({.video_captioner = video_captioner(),
//                                                   .image_captioner = image_captioner()}); ... }
// The image captioner talks chat completions to `chat_` (which answers one caption), the video captioner
// talks to the Gemini API at `gemini_`.
#pragma once

#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_inference/lm_invoker/google_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/lm_based_image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/core.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/held_processor.hpp"
#include "support/http_servers.hpp"
#include "support/lm_servers.hpp"

namespace orva_test {


}  // namespace orva_test

namespace orva_test::hybrid {

using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::modality_converter::video_to_text::video_to_caption;
using namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption;
using orva_multimodal::exceptions::MultimodalError;
using orva_multimodal::media_toolkit::MediaToolkit;
using orva_multimodal::media_toolkit::MediaValue;
using orva_multimodal::media_toolkit::ToolkitPtr;
using orva_multimodal::modality_converter::image_to_text::image_to_caption::LMBasedImageToCaption;
using orva_test::catch_error;
namespace inf = orva_inference;
using Bytes = std::vector<std::uint8_t>;

class CaptionerServers : public orva_test::AsyncTest {
 protected:
  void SetUp() override {
    env_.set("DEFAULT_IMAGE_CAPTIONING_MODEL_ID", "openai-chat-completions/" + chat_.api_base() + ":vl-model");
    chat_.set_reply_text(R"({"captions": ["A cat on a mat."]})");
  }

  std::shared_ptr<LMBasedImageToCaption> image_captioner() {
    Kwargs invoker{{"credentials", "sk-key"}, {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 0}}}}}};
    return LMBasedImageToCaption::from_preset("default", &invoker);
  }
  std::shared_ptr<LMBasedVideoToCaption> video_captioner() {
    Kwargs invoker{{"credentials", "test-key"}, {"config", {{"retry_config", {{"timeout", 30}, {"max_retries", 0}}}}}};
    return LMBasedVideoToCaption::from_preset("default", &invoker, nullptr, Kwargs{{"transform", nullptr}});
  }

  orva_test::ScopedEnvVars env_;
  orva_test::ChatCompletionsTestServer chat_{"sk-key"};
  orva_test::GeminiTestServer gemini_{"test-key"};
  inf::testing::ScopedGoogleGenAIEndpoints endpoints_{gemini_.base_url(), gemini_.base_url()};
};

}  // namespace orva_test::hybrid
