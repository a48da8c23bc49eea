// examples/clip_video.cpp: cuts time windows out of a video file into playable clips.
//   clip_video VIDEO OUTDIR START:END [START:END]...
// Reads VIDEO, cuts each window (seconds) with GstVideoClipProcessor, writes every clip into OUTDIR (made when
// missing) under its attachment name ("clip_1.500_3.000_talk.mp4") and prints one JSON object per clip: name,
// MIME type, size and window. Failures print the library's safe message, leave no clip behind and exit 1.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/json.hpp"
#include "orva_multimodal/media_toolkit.hpp"

namespace {

// "1.5:3" as [1.5, 3]; nothing when the text is not two finite numbers around one colon.
std::optional<orva_core::Json> parse_window(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
  orva_core::Json window = orva_core::Json::array();
  for (const std::string& part : {text.substr(0, colon), text.substr(colon + 1)}) {
    char* end = nullptr;
    const double value = std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size() || !std::isfinite(value)) return std::nullopt;
    window.push_back(value);
  }
  return window;
}

media_files::Usage usage_text() {
  return {.synopsis = "VIDEO OUTDIR START:END [START:END]...",
          .summary =
              "Cuts time windows out of a video file with GstVideoClipProcessor: each clip is H.264 in MP4 "
              "with the source's sound, written into OUTDIR under its own name and described by one JSON "
              "line.",
          .arguments = {{"VIDEO", "a video file"},
                        {"OUTDIR", "the folder the clips go to (made when missing)"},
                        {"START:END",
                         "a window in seconds, such as 1.5:3",
                         {"two numbers of seconds around a colon, such as 1.5:3",
                          [](std::string_view value) -> std::optional<std::string> {
                            return parse_window(std::string(value)) ? std::nullopt : std::optional<std::string>("");
                          }},
                         media_files::Count::many}},
          .environment = media_files::joined({media_files::gstreamer_usage(), media_files::log_usage()})};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva_multimodal::media_toolkit;
  namespace fs = std::filesystem;
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  const std::string& video = args.positional[0];
  const std::string& outdir = args.positional[1];
  orva_core::Json windows = orva_core::Json::array();
  for (std::size_t i = 2; i < args.positional.size(); ++i) windows.push_back(*parse_window(args.positional[i]));
  std::vector<fs::path> written;
  bool created_outdir = false;
  const int status = media_files::run([&] {
    // The windows are checked by the library's own record (its messages are safe to show).
    orva_core::Kwargs options;
    options.set_object("process_config",
                       processor::GstVideoClipProcessConfig::create(orva_core::Json{{"windows", windows}}));
    const auto clipper = processor::GstVideoClipProcessor::create();
    const MediaValue result = orva_core::syncify(clipper->process(media_files::read_video(video), options));
    std::vector<Attachment> clips;
    if (const auto* list = result.list()) {
      for (const auto& item : *list) clips.push_back(item.as_attachment());
    } else {
      clips.push_back(result.as_attachment());
    }
    // OUTDIR is made when it does not exist yet (and removed again if nothing could be written into it).
    std::error_code made_error;
    created_outdir = fs::create_directories(outdir, made_error);
    if (made_error) {
      throw std::runtime_error("Could not make the output folder " + outdir + ": " +
                               media_files::write_failure(made_error.value(), outdir) + ".");
    }
    std::vector<orva_core::Json> lines;
    for (const auto& clip : clips) {
      const fs::path path = fs::path(outdir) / clip.filename.value_or("clip.mp4");
      written.push_back(path);
      if (const auto failure = media_files::write_file(path.string(), clip.data.span())) {
        throw std::runtime_error("Could not write the clip " + path.string() + ": " + *failure + ".");
      }
      lines.push_back(orva_core::Json{{"name", clip.filename.value_or("")},
                                      {"mime_type", clip.mime_type.value_or("")},
                                      {"size", clip.data.size()},
                                      {"window", orva_core::Json::array({clip.metadata.value("start_time", 0.0),
                                                                         clip.metadata.value("end_time", 0.0)})}});
    }
    for (const auto& line : lines) std::cout << media_files::json_line(line) << '\n';
    return 0;
  });
  if (status != 0) {
    for (const auto& path : written) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    if (created_outdir) {
      std::error_code ignored;
      fs::remove(outdir, ignored);  // only removes the folder when it is empty
    }
  }
  return status;
}
