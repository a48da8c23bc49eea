/*
 * Makes media by running ffmpeg and reads media back through ffprobe, so callers deal in bytes
 * while the tools deal in files. Each run gets its own TempDir that lasts only until the function
 * returns, which is why results are copied into memory first. The clip and tone makers just build
 * argument lists for ffmpeg_made, and the two readers parse ffprobe's JSON. Only the tone videos
 * are kept between calls, in a map guarded by a mutex.
 */
#include "support/media/ffmpeg_tools.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "orva_core/json.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

namespace {

// Fixed notation, so 1.5 becomes "1.500000" and a tiny value never reaches the command line in
// exponent form.
std::string seconds(double value) {
  return fmt::format("{:.6f}", value);
}

}  // namespace

media_fixtures::Bytes ffmpeg_made(const std::vector<std::string>& arguments, std::string_view extension,
                                  std::span<const std::uint8_t> input) {
  const TempDir dir;
  // -nostdin keeps ffmpeg from consuming the test program's input, and -y from stopping to ask
  // about overwriting.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  for (const auto& argument : arguments) {
    // The placeholder must be the whole argument; "{in}" inside a longer one is passed on as it
    // is.
    if (argument != "{in}") {
      argv.push_back(argument);
      continue;
    }
    argv.push_back(
        dir.write("in.media", std::string_view(reinterpret_cast<const char*>(input.data()), input.size())).string());
  }
  // ffmpeg picks the container from this name, so the extension needs its dot: ".mp4" gives
  // "out.mp4".
  const auto out = dir.path() / ("out" + std::string(extension));
  argv.push_back(out.string());
  (void)run_program(argv);
  std::ifstream written(out, std::ios::binary);
  media_fixtures::Bytes bytes(std::istreambuf_iterator<char>(written), {});
  // A file that was never created reads as no bytes, so missing and empty output both end here.
  if (bytes.empty()) throw std::runtime_error("ffmpeg wrote nothing to " + out.filename().string());
  return bytes;
}

media_fixtures::Bytes ffmpeg_clip(std::span<const std::uint8_t> video, double start, double end,
                                  std::string_view extension) {
  // Placed before -i, both times are positions in the source, so 1 and 3 give a clip of 2 s.
  // Re-encoding lets the cut fall between key frames.
  return ffmpeg_made({"-ss", seconds(start), "-to", seconds(end), "-i", "{in}", "-c:v", "libx264", "-c:a", "aac"},
                     extension, video);
}

const media_fixtures::Bytes& ffmpeg_tone_video(std::string_view name) {
  struct Kind {
    std::string_view name;
    std::vector<std::string> sound;
  };
  static const Kind kinds[] = {
      {"mp3.mp4", {"-c:a", "libmp3lame"}},
      {"aac96k.mp4", {"-ar", "96000", "-c:a", "aac"}},
      {"pcm.mov", {"-c:a", "pcm_s16le"}},
  };
  static std::mutex mutex;
  // References into a std::map survive later insertions, so what earlier calls returned stays
  // valid. std::less<> lets find take a string_view without building a string.
  static std::map<std::string, media_fixtures::Bytes, std::less<>> made;
  // Held while ffmpeg runs, so a second thread asking for the same name waits and then finds it
  // made.
  const std::lock_guard lock(mutex);
  if (const auto found = made.find(name); found != made.end()) return found->second;
  for (const auto& kind : kinds) {
    if (kind.name != name) continue;
    std::vector<std::string> arguments{"-f",   "lavfi",   "-i",       "testsrc2=s=160x120:r=10:d=4",
                                       "-f",   "lavfi",   "-i",       "sine=frequency=440:duration=4",
                                       "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    arguments.insert(arguments.end(), kind.sound.begin(), kind.sound.end());
    const std::string extension(name.substr(name.find('.')));
    // If ffmpeg_made throws, nothing is stored and the next call tries again.
    return made.emplace(std::string(name), ffmpeg_made(arguments, extension)).first->second;
  }
  throw std::out_of_range("no ffmpeg fixture named " + std::string(name));
}

std::vector<ShownPicture> ffmpeg_pictures(std::span<const std::uint8_t> video) {
  const TempDir dir;
  const std::string path =
      dir.write("video", std::string_view(reinterpret_cast<const char*>(video.data()), video.size())).string();
  const auto probed = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "json", path});
  const auto frames = orva_core::Json::parse(probed.begin(), probed.end()).at("frames");
  std::vector<ShownPicture> out;
  for (const auto& frame : frames) {
    // ffprobe writes these times as JSON strings, hence stod; a frame that lacks one counts as 0.
    out.push_back(
        {std::stod(frame.value("best_effort_timestamp_time", "0")), std::stod(frame.value("pkt_duration_time", "0"))});
  }
  return out;
}

Decoded ffmpeg_measure(std::span<const std::uint8_t> media) {
  const TempDir dir;
  const std::string path =
      dir.write("media", std::string_view(reinterpret_cast<const char*>(media.data()), media.size())).string();
  // Every frame decoded: the pictures counted, the sound's samples added up as ffmpeg plays them (its edit
  // list and encoder delay taken off).
  const auto probed = run_program({"ffprobe", "-v", "error", "-show_entries",
                                   "stream=index,codec_type,codec_name,channels,sample_rate:frame=stream_index,"
                                   "media_type,nb_samples",
                                   "-of", "json", path});
  const auto found = orva_core::Json::parse(probed.begin(), probed.end());
  Decoded out;
  int video = -1;
  int audio = -1;
  for (const auto& stream : found.at("streams")) {
    const std::string type = stream.value("codec_type", "");
    if (type == "video" && video < 0) video = stream.at("index").get<int>();
    if (type != "audio" || audio >= 0) continue;
    audio = stream.at("index").get<int>();
    out.sound_codec = stream.value("codec_name", "");
    out.channels = stream.value("channels", 0);
    // ffprobe gives the sample rate as a string but the channel count as a number.
    out.sample_rate = std::stoi(stream.value("sample_rate", "0"));
  }
  std::int64_t samples = 0;
  for (const auto& frame : found.value("frames", orva_core::Json::array())) {
    const int stream = frame.value("stream_index", -1);
    if (stream == video) ++out.pictures;
    if (stream == audio) samples += frame.value("nb_samples", 0);
  }
  // nb_samples counts per channel, so channels don't enter: 88200 samples at 44100 Hz are 2 s in
  // mono and stereo alike.
  if (out.sample_rate > 0) out.sound_seconds = static_cast<double>(samples) / out.sample_rate;
  return out;
}

}  // namespace orva_test
