#include "support/media/picture_timing.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

namespace {

namespace fs = std::filesystem;
using media_fixtures::Bytes;

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path write_all(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::vector<std::string>> csv_lines(const Bytes& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (!fields.empty()) out.push_back(std::move(fields));
  }
  return out;
}

// A number ffprobe printed, or none ("N/A", empty).
bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

VideoSpan measure(const fs::path& path) {
  VideoSpan span;
  double first = -1;
  double last_end = 0;
  for (const auto& fields : csv_lines(
           run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "csv=p=0", path.string()}))) {
    double pts = 0;
    double duration = 0;
    if (fields.size() < 2 || !number(fields[0], pts) || !number(fields[1], duration)) continue;
    ++span.pictures;
    if (first < 0) first = pts;
    last_end = std::max(last_end, pts + duration);
  }
  double origin = 0;
  const auto format = csv_lines(
      run_program({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path.string()}));
  if (!format.empty() && !format.front().empty()) (void)number(format.front().front(), origin);
  span.start = std::max(first, 0.0) - origin;
  span.end = last_end - origin;
  return span;
}

// `args` writes its output to "{out}" (replaced by a file of the private folder named with `suffix`).
Bytes ffmpeg(const TempDir& dir, std::vector<std::string> args, const std::string& suffix) {
  const fs::path out = dir.path() / ("made" + suffix);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  for (auto& arg : args) argv.push_back(arg == "{out}" ? out.string() : std::move(arg));
  (void)run_program(argv);
  Bytes bytes = read_all(out);
  fs::remove(out);
  return bytes;
}

Bytes without_last_tenth(Bytes bytes) {
  bytes.resize(bytes.size() - bytes.size() / 10);
  return bytes;
}

}  // namespace

VideoSpan video_span(const media_fixtures::Bytes& video) {
  const TempDir dir;
  return measure(write_all(dir, "measured", video));
}

VideoSpan ffmpeg_sample_span(const media_fixtures::Bytes& video, int fps) {
  const TempDir dir;
  const fs::path in = write_all(dir, "source", video);
  const fs::path out = dir.path() / "sampled.mp4";
  (void)run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", in.string(), "-vf", "fps=" + std::to_string(fps),
                     "-c:v", "libx264", "-preset", "ultrafast", "-an", out.string()});
  return measure(out);
}

std::vector<const TimingFixture*> TimingFixtures::pictures_end_early() const {
  return {&slow_0_2fps, &slow_0_5fps, &subtitles_on, &webm_6s, &avi_6s, &cut_mkv, &cut_mp4};
}

const TimingFixtures& timing_fixtures() {
  static const TimingFixtures made = [] {
    const TempDir dir;
    const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    TimingFixtures out;
    out.slow_0_2fps = {
        "0.2 fps for 30 s", "slides.mp4", "video/mp4",
        ffmpeg(dir, with({"-f", "lavfi", "-i", "testsrc=s=160x120:r=1/5:d=30"}, with(h264, {"{out}"})), ".mp4")};
    out.slow_0_5fps = {
        "0.5 fps for 10 s", "slides.mp4", "video/mp4",
        ffmpeg(dir, with({"-f", "lavfi", "-i", "testsrc=s=160x120:r=1/2:d=10"}, with(h264, {"{out}"})), ".mp4")};
    const fs::path subtitles = dir.write("subtitles.srt",
                                         "1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n"
                                         "2\n00:00:04,000 --> 00:00:05,000\nlast\n\n");
    out.subtitles_on = {"3.2 s of pictures, subtitles to 5.0 s", "talk.mkv", "video/x-matroska",
                        ffmpeg(dir,
                               with({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=3.2", "-i", subtitles.string()},
                                    with(h264, {"-c:s", "srt", "{out}"})),
                               ".mkv")};
    // 30 pictures at 5 fps and 6 s of sound, as GStreamer's own muxers write them.
    const std::string pictures = "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=5/1 ! ";
    const std::string sound = "audiotestsrc num-buffers=" + std::to_string(6 * 44100 / 1024) +
                              " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! ";
    out.webm_6s = {"VP8/Vorbis WebM of 6.0 s", "talk.webm", "video/webm",
                   media_fixtures::run_gst_pipeline(pictures +
                                                        "vp8enc deadline=1 ! webmmux name=m ! filesink "
                                                        "location={out} " +
                                                        sound + "audioconvert ! vorbisenc ! m.",
                                                    ".webm")};
    out.avi_6s = {
        "MJPEG/PCM AVI of 6.0 s", "talk.avi", "video/x-msvideo",
        media_fixtures::run_gst_pipeline(
            pictures + "jpegenc ! avimux name=m ! filesink location={out} " + sound + "audioconvert ! m.", ".avi")};
    const std::vector<std::string> six_seconds{"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=6",
                                               "-f", "lavfi", "-i", "sine=duration=6"};
    out.cut_mkv = {"Matroska cut short", "cut.mkv", "video/x-matroska",
                   without_last_tenth(ffmpeg(dir, with(six_seconds, with(h264, {"-c:a", "aac", "{out}"})), ".mkv"))};
    out.cut_mp4 = {
        "faststart MP4 cut short", "cut.mp4", "video/mp4",
        without_last_tenth(
            ffmpeg(dir, with(six_seconds, with(h264, {"-c:a", "aac", "-movflags", "+faststart", "{out}"})), ".mp4"))};
    // The pictures keep their own times (ffmpeg makes up none for the first 2 s): an edit list starts them.
    out.late_video = {"pictures from 2 s under 6 s of sound", "late.mp4", "video/mp4",
                      ffmpeg(dir,
                             with({"-itsoffset", "2", "-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-f", "lavfi",
                                   "-i", "sine=duration=6", "-fps_mode:v", "passthrough"},
                                  with(h264, {"-c:a", "aac", "{out}"})),
                             ".mp4")};
    out.offset_10s = {
        "6 s whose clock starts at 10 s", "offset.mp4", "video/mp4",
        ffmpeg(dir, with(six_seconds, with(h264, {"-c:a", "aac", "-output_ts_offset", "10", "{out}"})), ".mp4")};
    const auto still = [&](int sound_seconds) {
      return ffmpeg(dir,
                    with({"-f", "lavfi", "-i", "color=c=red:s=160x120:r=1:d=1", "-f", "lavfi", "-i",
                          "sine=duration=" + std::to_string(sound_seconds)},
                         with(h264, {"-c:a", "aac", "{out}"})),
                    ".mp4");
    };
    out.still_under_4s = {"one picture, then 3 s of sound", "still.mp4", "video/mp4", still(4)};
    out.still_under_30s = {"one picture, then 29 s of sound", "still.mp4", "video/mp4", still(30)};
    return out;
  }();
  return made;
}

}  // namespace orva_test
