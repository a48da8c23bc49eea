/*
 * Runs the audio URL readers against a loopback HTTP server that holds one generated WAV and one
 * HTML page, so each result comes from a real request. The fixture registers both files before a
 * test body starts, and the tests reach them through path prefixes that add a status, a redirect
 * or a delay. A refusal is checked from two sides: the reader returns nullopt, and the captured
 * log gives the reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"

namespace {

using namespace orva_multimodal::utils;
using media_fixtures::Bytes;

class AudioUrl : public ::testing::Test {
 protected:
  orva_core::testing::ScopedLogLevel debug_level_{"orva_multimodal.utils.audio_to_text_utils",
                                                  orva_core::LogLevel::debug};
  void SetUp() override {
    wav_ = media_fixtures::make_wav(8000, 16000);
    server_.add_file("tone.wav", media_fixtures::to_string(wav_), "audio/wav");
    server_.add_file("page.html", "<!doctype html><html><body>a video page</body></html>", "text/html");
  }

  Bytes wav_;
  orva_test::MediaHttpServer server_;
};

TEST_F(AudioUrl, OnlyA200WithAudioIsAccepted) {
  EXPECT_EQ(get_audio_from_downloadable_url(server_.url("/files/tone.wav")), wav_);
  EXPECT_EQ(resolve_audio_source(server_.url("/files/tone.wav")), wav_);

  struct Case {
    const char* name;
    std::string url;
    const char* log;
  };
  // A 206 is a success code yet is refused, since only 200 will do. The redirect leads to a page,
  // so it fails on its content and not on its status.
  const Case cases[] = {
      {"not found", server_.url("/status/404"), "Failed to download audio with response status code: 404"},
      {"partial content", server_.url("/status/206"), "Failed to download audio with response status code: 206"},
      {"redirect to a page", server_.url("/redirect/files/page.html"), "not a valid audio file"},
      {"no scheme", "127.0.0.1:" + std::to_string(server_.port()) + "/files/tone.wav",
       "The provided audio source is not a valid downloadable URL with error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(get_audio_from_downloadable_url(c.url), std::nullopt);
    EXPECT_TRUE(logs.contains(c.log)) << logs.text();
    // The redirect and the no-scheme address both contain /files/, so they show that the log does
    // not repeat the requested path.
    EXPECT_FALSE(logs.contains("/files/")) << logs.text();
  }
}

// A time-out of 0 or less is held to a second, as the other URL readers hold it, never the HTTP layer's
// default hour.
TEST_F(AudioUrl, SlowServerTimesOut) {
  for (const int timeout : {1, 0, -5}) {
    SCOPED_TRACE(timeout);
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(get_audio_from_downloadable_url(server_.url("/slow/3000/files/tone.wav"), timeout), std::nullopt);
    // The same prefix as for the address without a scheme: a time-out is reported as a request
    // error, not as a status code.
    EXPECT_TRUE(logs.contains("The provided audio source is not a valid downloadable URL with error: "));
  }
}

}  // namespace
