// bench/media_clip.hpp: what the media benchmarks share: a private folder, the generated 300 s 720p
// H.264/AAC MP4 (x264 ultrafast at 25 fps, AAC stereo at 44.1 kHz), that clip as an attachment, and a
// command run to completion (the tool a user would pick instead).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/media_toolkit.hpp"

extern char** environ;

namespace bench_media {

namespace fs = std::filesystem;

// A private folder for the run; main() removes it.
inline const fs::path& folder() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/orva_bench_media_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return dir;
}

// The 300 s clip, generated once.
inline const fs::path& clip() {
  static const fs::path path = [] {
    gst_init(nullptr, nullptr);
    const fs::path out = folder() / "in.mp4";
    const std::string description =
        "videotestsrc num-buffers=7500 ! video/x-raw,width=1280,height=720,framerate=25/1 ! videoconvert ! "
        "x264enc speed-preset=ultrafast ! h264parse ! mp4mux name=mux ! filesink location=" +
        out.string() +
        " audiotestsrc num-buffers=12920 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
        "voaacenc ! mux.";
    auto pipeline = orva_core::GstPipelineGuard::launch(description);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(
        pipeline.bus().get(), GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_EOS) throw std::runtime_error("clip generation failed");
    return out;
  }();
  return path;
}

// The clip as a caller holds it: bytes in memory, MIME type sniffed.
inline const orva_inference::Attachment& clip_attachment() {
  static const orva_inference::Attachment a = [] {
    std::ifstream in(clip(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)), "in.mp4");
  }();
  return a;
}

// Runs `args` (found on PATH) to completion; std::runtime_error when it cannot start or fails.
inline void run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(args[0] + " is not installed (scripts/install-deps.sh installs it)");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

}  // namespace bench_media
