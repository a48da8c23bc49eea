#include "support/media/user_media.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

namespace {

media_fixtures::Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return media_fixtures::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs ffmpeg with `arguments` (separated by spaces, none holding one) and `output`, a file name inside a new
// private folder, and returns the file it wrote; the folder is removed.
media_fixtures::Bytes ffmpeg_made(const std::string& arguments, const std::string& output) {
  const TempDir dir;
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::istringstream words(arguments);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.push_back((dir.path() / output).string());
  (void)run_program(argv);
  return file_bytes(dir.path() / output);
}

// The frames ffprobe decodes from one stream alone ("v:0", "a:0"): (start, end) in seconds. A stream read
// alone is read whole: demuxed beside a stream whose data is missing, ffmpeg stops where that one is cut.
std::vector<std::pair<double, double>> decoded_frames(const std::filesystem::path& file, const char* stream) {
  const auto out = run_program({"ffprobe", "-v", "fatal", "-select_streams", stream, "-show_entries",
                                "frame=pts_time,duration_time", "-of", "csv=p=0", file.string()});
  std::vector<std::pair<double, double>> frames;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    const std::string start = line.substr(0, comma);
    if (start.empty() || start == "N/A") continue;
    const std::string length = comma == std::string::npos ? "" : line.substr(comma + 1);
    const double at = std::stod(start);
    double duration = -1;
    if (!length.empty() && length != "N/A") duration = std::stod(length);
    frames.emplace_back(at, duration);
  }
  std::sort(frames.begin(), frames.end());
  // A frame without a duration lasts until the next one; the last, as long as the one before it.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].second >= 0) {
      frames[i].second += frames[i].first;
    } else if (i + 1 < frames.size()) {
      frames[i].second = frames[i + 1].first;
    } else {
      frames[i].second = i > 0 ? 2 * frames[i].first - frames[i - 1].first : frames[i].first;
    }
  }
  return frames;
}

// Cuts `whole` to nine tenths of its bytes.
media_fixtures::Bytes cut_to_nine_tenths(const media_fixtures::Bytes& whole) {
  return {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 9 / 10)};
}

// A fragmented MP4 of 6 s whose one fragment holds the whole video; `picture_quality` (x264's quantizer) and
// `sound_rate` set how its bytes divide between pictures and sound.
media_fixtures::Bytes fragmented_video(const std::string& picture_quality, const std::string& sound_rate) {
  const std::string sources = "-f lavfi -i testsrc2=s=160x120:r=30:d=6 -f lavfi -i sine=f=440:d=6:sample_rate=44100";
  const std::string pictures = "-c:v libx264 -preset ultrafast -g 1000 -pix_fmt yuv420p -qp " + picture_quality;
  const std::string sound = "-c:a aac -ac 1 -b:a " + sound_rate;
  return ffmpeg_made(sources + " " + pictures + " " + sound + " -movflags frag_keyframe+empty_moov", "fragmented.mp4");
}

}  // namespace

int FfmpegReading::pictures_in(double start, double end) const {
  return static_cast<int>(std::count_if(picture_times.begin(), picture_times.end(),
                                        [&](double t) { return t >= start - 1e-6 && t < end - 1e-6; }));
}

FfmpegReading ffmpeg_reads(std::span<const std::uint8_t> media) {
  const TempDir dir;
  const auto path = dir.write("media", std::string_view(reinterpret_cast<const char*>(media.data()), media.size()));
  FfmpegReading reading;
  for (const auto& [start, end] : decoded_frames(path, "v:0")) {
    reading.picture_times.push_back(start);
    reading.picture_end = std::max(reading.picture_end, end);
  }
  for (const auto& [start, end] : decoded_frames(path, "a:0")) {
    ++reading.sound_frames;
    reading.sound_end = std::max(reading.sound_end, end);
  }
  return reading;
}

const media_fixtures::Bytes& cut_in_pictures() {
  static const media_fixtures::Bytes bytes = [] {
    auto cut = cut_to_nine_tenths(fragmented_video("5", "32k"));
    const auto read = ffmpeg_reads(cut);
    if (read.pictures() >= 180 || read.pictures() < 120 || read.sound_frames != 0) {
      throw std::runtime_error("the cut does not fall in the pictures' data");
    }
    return cut;
  }();
  return bytes;
}

const media_fixtures::Bytes& whole_fragmented() {
  static const media_fixtures::Bytes bytes = fragmented_video("40", "128k");
  return bytes;
}

const media_fixtures::Bytes& cut_in_sound() {
  static const media_fixtures::Bytes bytes = [] {
    auto cut = cut_to_nine_tenths(whole_fragmented());
    const auto read = ffmpeg_reads(cut);
    if (read.pictures() != 180 || read.sound_frames == 0 || read.sound_end > 5.9) {
      throw std::runtime_error("the cut does not fall in the sound's data");
    }
    return cut;
  }();
  return bytes;
}

const media_fixtures::Bytes& dnxhr_lb_mov() {
  static const media_fixtures::Bytes bytes = ffmpeg_made(
      "-f lavfi -i testsrc=s=320x240:r=25:d=1 -f lavfi -i sine=f=440:d=1:sample_rate=48000 "
      "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -c:a pcm_s16le",
      "dnxhr.mov");
  return bytes;
}

const media_fixtures::Bytes& sound_only_mp4() {
  static const media_fixtures::Bytes bytes = ffmpeg_made("-f lavfi -i sine=f=440:d=1 -c:a aac", "sound.mp4");
  return bytes;
}

}  // namespace orva_test
