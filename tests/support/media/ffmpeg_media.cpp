#include "support/media/ffmpeg_media.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

namespace {

media_fixtures::Bytes bytes_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return media_fixtures::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string written(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).string();
}

std::vector<std::string> ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return arguments;
}

// `source` (ffmpeg arguments) made, then cut at `at` seconds without re-encoding, as a trimming tool does.
media_fixtures::Bytes cut_without_encoding(const std::vector<std::string>& source, std::string_view suffix,
                                           const std::string& at) {
  const TempDir dir;
  const std::string whole = written(dir, std::string("whole.") + std::string(suffix), ffmpeg_output(source, suffix));
  const std::string cut = (dir.path() / (std::string("cut.") + std::string(suffix))).string();
  (void)run_program(ffmpeg({"-ss", at, "-i", whole, "-c", "copy", cut}));
  return bytes_of_file(cut);
}

// What `make` gives, made once per test program for each `key`.
template <class Make>
const media_fixtures::Bytes& made_once(const std::string& key, Make make) {
  static std::mutex mutex;
  static std::map<std::string, media_fixtures::Bytes> made;
  const std::lock_guard lock(mutex);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, make()).first;
  return found->second;
}

// Matroska of `sound` seconds of mono AAC and `video` seconds of 160x120 H.264 (25 fps), the video or the
// sound starting 2 s after the other.
media_fixtures::Bytes late_stream_mkv(const std::string& sound, const std::string& video, bool video_late) {
  std::vector<std::string> arguments;
  if (!video_late) arguments.insert(arguments.end(), {"-itsoffset", "2"});
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + sound});
  if (video_late) arguments.insert(arguments.end(), {"-itsoffset", "2"});
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + video, "-map", "0:a", "-map",
                                     "1:v", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  return ffmpeg_output(arguments, "mkv");
}

double number(const std::string& text) {
  try {
    return text.empty() || text == "N/A" ? 0.0 : std::stod(text);
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

media_fixtures::Bytes ffmpeg_output(const std::vector<std::string>& arguments, std::string_view suffix) {
  const TempDir dir;
  const std::string out = (dir.path() / (std::string("out.") + std::string(suffix))).string();
  auto argv = ffmpeg(arguments);
  argv.push_back(out);
  (void)run_program(argv);
  return bytes_of_file(out);
}

Measured measure(std::span<const std::uint8_t> media, std::string_view suffix) {
  const TempDir dir;
  const std::string path = written(dir, std::string("media.") + std::string(suffix), media);
  const auto out = run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,codec_name,duration,nb_read_frames,channels,sample_rate", "-of",
                                "compact=p=0", path});
  Measured measured;
  bool video_seen = false;
  bool audio_seen = false;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
      const auto equals = part.find('=');
      if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    if (fields["codec_type"] == "video" && !video_seen) {
      video_seen = true;
      measured.video_codec = fields["codec_name"];
      measured.pictures = static_cast<int>(number(fields["nb_read_frames"]));
      measured.video_seconds = number(fields["duration"]);
    } else if (fields["codec_type"] == "audio" && !audio_seen) {
      audio_seen = true;
      measured.audio_codec = fields["codec_name"];
      measured.sound_seconds = number(fields["duration"]);
      measured.channels = static_cast<int>(number(fields["channels"]));
      measured.sample_rate = static_cast<int>(number(fields["sample_rate"]));
    }
  }
  return measured;
}

Measured ffmpeg_result(std::span<const std::uint8_t> media, std::string_view suffix,
                       const std::vector<std::string>& options, std::string_view out_suffix) {
  const TempDir dir;
  std::vector<std::string> arguments{"-i", written(dir, std::string("media.") + std::string(suffix), media)};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return measure(ffmpeg_output(arguments, out_suffix), out_suffix);
}

const media_fixtures::Bytes& edit_list_mp4() {
  static const media_fixtures::Bytes cut = cut_without_encoding(
      {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=5", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=5", "-c:v",
       "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
      "mp4", "1.5");
  return cut;
}

const media_fixtures::Bytes& edit_list_mov() {
  static const media_fixtures::Bytes cut = cut_without_encoding({"-f",
                                                                 "lavfi",
                                                                 "-i",
                                                                 "testsrc2=s=160x120:r=25:d=8",
                                                                 "-f",
                                                                 "lavfi",
                                                                 "-i",
                                                                 "sine=f=440:r=48000:d=8",
                                                                 "-c:v",
                                                                 "libx265",
                                                                 "-x265-params",
                                                                 "log-level=error",
                                                                 "-pix_fmt",
                                                                 "yuv420p",
                                                                 "-metadata:s:v:0",
                                                                 "rotate=90",
                                                                 "-c:a",
                                                                 "aac",
                                                                 "-ac",
                                                                 "2",
                                                                 "-shortest"},
                                                                "mov", "1.3");
  return cut;
}

const media_fixtures::Bytes& late_video_mkv() {
  return made_once("late video", [] { return late_stream_mkv("6", "4", true); });
}

const media_fixtures::Bytes& late_sound_mkv() {
  return made_once("late sound", [] { return late_stream_mkv("4", "6", false); });
}

const media_fixtures::Bytes& low_rate_mp4(const std::string& rate) {
  return made_once("low rate " + rate, [&] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + rate + ":d=30", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=30",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
        "mp4");
  });
}

const media_fixtures::Bytes& surround_mp4(const std::string& codec) {
  return made_once("surround " + codec, [&] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=2", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-c:a", codec, "-ac", "6", "-shortest"},
        "mp4");
  });
}

const media_fixtures::Bytes& narrowband_aac_mp4() {
  static const media_fixtures::Bytes made =
      ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=6", "-f", "lavfi", "-i", "sine=f=440:r=8000:d=6",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
                    "mp4");
  return made;
}

}  // namespace orva_test
