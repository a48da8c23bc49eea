/*
 * Makes the media that tests run on, mostly with ffmpeg's synthetic sources, and measures media
 * with ffprobe and ffmpeg as an independent reference. A fixture function passes a key and a
 * recipe to made_once, which looks in the process's map, then in the build's folder on disk, and
 * runs the recipe if neither has it; the key alone identifies the bytes, so two recipes must not
 * share one. Measuring functions write the media to a temporary folder, run a tool on it and parse
 * what it prints. FfmpegPictures goes further and holds a video's decoded pictures beside their
 * start times, to find which picture another one shows.
 */
#include "support/media/ffmpeg_media.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "orva_core/json.hpp"
#include "support/media/avi_chunks.hpp"
#include "support/media/orientation.hpp"

namespace orva_test {

namespace {

// The suffix comes without its dot. The ending matters for outputs: ffmpeg picks the container
// from it where the arguments give no -f.
std::string with_suffix(std::string_view stem, std::string_view suffix) {
  return std::string(stem) + "." + std::string(suffix);
}

// `source` (ffmpeg arguments) made, then cut at `at` seconds without re-encoding, as a trimming tool does.
media_fixtures::Bytes cut_without_encoding(const std::vector<std::string>& source, std::string_view suffix,
                                           const std::string& at) {
  // The inner call encodes the whole source, the outer one copies its packets from `at` on. As -ss
  // stands before -i and nothing is decoded, the copy has to start at a key picture at or before
  // `at`, and an MP4 or MOV hides what comes before `at` with an edit list.
  return ffmpeg_output({"-ss", at, "-i", "{in}", "-c", "copy"}, suffix, ffmpeg_output(source, suffix));
}

// Matroska of `sound` seconds of mono AAC and `video` seconds of 160x120 H.264 (25 fps), the video or the
// sound starting 2 s after the other.
media_fixtures::Bytes late_stream_mkv(const std::string& sound, const std::string& video, bool video_late) {
  std::vector<std::string> arguments;
  // -itsoffset acts on the input that follows it, so the same two arguments delay the sound here
  // and the pictures when they are added after the sound's input.
  if (!video_late) arguments.insert(arguments.end(), {"-itsoffset", "2"});
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + sound});
  if (video_late) arguments.insert(arguments.end(), {"-itsoffset", "2"});
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + video, "-map", "0:a", "-map",
                                     "1:v", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  return ffmpeg_output(arguments, "mkv");
}

// A number ffprobe printed, or 0 for none ("N/A", empty).
double number(const std::string& text) {
  try {
    return text.empty() || text == "N/A" ? 0.0 : std::stod(text);
  } catch (const std::exception&) {
    return 0.0;
  }
}

// Unlike number(), this keeps a missing time apart from a time of 0, which is a valid start. Text
// other than "N/A" that does not begin with a number throws from std::stod.
std::optional<double> number_or_none(const orva_core::Json& object, const char* key) {
  const std::string text = object.value(key, "");
  if (text.empty() || text == "N/A") return std::nullopt;
  return std::stod(text);
}

}  // namespace

// A file that is missing or cannot be measured gives no bytes rather than an exception;
// ffmpeg_output_with_threads takes an empty result as the sign that ffmpeg failed.
media_fixtures::Bytes bytes_of_file(const std::filesystem::path& path) {
  // One read of the whole file: read a byte at a time, the megabytes of a clip's raw pictures take seconds in a
  // sanitized build.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  media_fixtures::Bytes bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Cut to what was really read, so that a short read leaves no zero bytes at the end that look
  // like content.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The view is built with an explicit length, so zero bytes inside the media do not end it early.
std::filesystem::path write_bytes(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// The folder of the fixtures this build of the test program made: beside the program, named after its size and
// modification time, so that a rebuilt program (whose fixtures' recipes may have changed) starts afresh; the
// folders of earlier builds are removed. Empty when there is no such folder to be had (fixtures are then made
// in each process).
const std::filesystem::path& fixture_folder() {
  // Worked out once per process, at the first call; later calls return the same path, the empty
  // one included.
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    // The link leads to the running program's own file, whatever the working directory or the name
    // it was started by.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::path();
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) return fs::path();
    const fs::path all = program.parent_path() / (program.filename().string() + ".fixtures");
    const std::string build = fmt::format("{}-{}-{}", static_cast<long long>(status.st_size),
                                          static_cast<long long>(status.st_mtim.tv_sec),
                                          static_cast<long long>(status.st_mtim.tv_nsec));
    fs::create_directories(all / build, error);
    if (error) return fs::path();
    for (const auto& entry : fs::directory_iterator(all, error)) {
      // Whatever is not named after this build goes, so the folder holds the fixtures of one build
      // at a time. Errors are not acted on: a leftover folder costs space but is not read, as its
      // name differs.
      if (entry.path().filename() != build) fs::remove_all(entry.path(), error);
    }
    return all / build;
  }();
  return folder;
}

// A file name for `key`: its 64-bit FNV-1a hash.
std::string file_name_of(const std::string& key) {
  std::uint64_t hash = 14695981039346656037ULL;
  // The cast matters for bytes above 0x7f: where char is signed they would otherwise turn negative
  // and flip the upper bits of the hash as well. An empty key gives the starting value,
  // cbf29ce484222325.
  for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return fmt::format("{:016x}", hash);
}

// `make`'s bytes, kept in fixture_folder() for the other processes of this build: the first process to want
// them makes them while it holds the fixture's lock, the others wait for it and read the file.
media_fixtures::Bytes made_in_folder(const std::string& key, const std::function<media_fixtures::Bytes()>& make) {
  // Each failure on the way to the lock falls back to make(): the test still gets its bytes, and
  // only the sharing between processes is lost.
  const std::filesystem::path& folder = fixture_folder();
  if (folder.empty()) return make();
  const std::filesystem::path file = folder / file_name_of(key);
  // The lock is a file of its own beside the fixture. The fixture appears by a rename, which puts
  // a different file under that name, so a lock on the fixture itself would not hold across it.
  const int lock = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return make();
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing the descriptor releases the lock
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0) {
    // A signal can interrupt the wait without anything being wrong, so the lock is asked for
    // again; other errors fall back to making the bytes here.
    if (errno != EINTR) return make();
  }
  std::error_code error;
  // Asked only once the lock is held: a process that waited while another one made the fixture
  // finds the finished file here and does not make it again.
  if (std::filesystem::exists(file, error)) return bytes_of_file(file);
  media_fixtures::Bytes bytes = make();
  // Written under another name, then renamed: a process that ends halfway leaves no partial fixture.
  const std::filesystem::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The bytes are good even if the disk is full, so they are returned without the rename. The
    // partial file may stay; the next process to make this fixture truncates it.
    if (!out) return bytes;
  }
  // A failed rename is not reported either: this process has its bytes, and the next one finds no
  // file and makes its own.
  std::filesystem::rename(partial, file, error);
  return bytes;
}

}  // namespace

// Returns the bytes for `key`, made at most once in this process if making succeeds. The reference
// stays valid until the program ends, since a std::map does not move its elements and nothing is
// erased. The lock is held while `make` runs, so other threads wait even for other keys. If `make`
// throws, nothing is stored, and the next call with the key tries again.
const media_fixtures::Bytes& made_once(const std::string& key, const std::function<media_fixtures::Bytes()>& make) {
  // Recursive: a fixture may be made from another one.
  static std::recursive_mutex mutex;
  static std::map<std::string, media_fixtures::Bytes> made;
  const std::lock_guard lock(mutex);
  auto found = made.find(key);
  // The bytes are finished before emplace touches the map, so a nested made_once inside the recipe
  // may add its own entry first; the search result from above is replaced, not used again.
  if (found == made.end()) found = made.emplace(key, made_in_folder(key, make)).first;
  return found->second;
}

namespace {

// The thread count ffmpeg's encoders take by themselves on two cores (x264's and MPEG-2's: one and a half a core).
constexpr const char* kTwoCoreEncoderThreads = "3";

// ffmpeg_output, with the encoders' thread count fixed when `fixed_threads`.
media_fixtures::Bytes ffmpeg_output_with_threads(const std::vector<std::string>& arguments, std::string_view suffix,
                                                 std::span<const std::uint8_t> input, bool fixed_threads) {
  const TempDir dir;
  // -nostdin keeps ffmpeg from waiting on or eating the test's standard input, and -v error leaves
  // its output to real errors.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  for (const auto& argument : arguments) {
    // Only an argument that is exactly "{in}" becomes the path of the input; inside a longer
    // argument it stays as it is. The file is named in.media, so ffmpeg has to tell its format
    // from the content.
    argv.push_back(argument == "{in}" ? write_bytes(dir, "in.media", input).string() : argument);
  }
  // The encoders' output follows their thread count, which by default follows the cores ffmpeg may run on, and a
  // transport stream's packets and clock references follow that output. Given the count two cores give, the
  // encoders write the same bytes whatever cores the test runs on, in a runner that has neither core 0 nor core 1
  // too. An output option: it holds for every stream encoded, after the streams' own options.
  if (fixed_threads) argv.insert(argv.end(), {"-threads", kTwoCoreEncoderThreads});
  const auto out = dir.path() / with_suffix("out", suffix);
  argv.push_back(out.string());
  (void)run_program(argv);
  auto bytes = bytes_of_file(out);
  // The result of the run itself is not looked at, so this is where a failed ffmpeg shows: no file
  // and an empty file both end here, and neither reaches made_once as a fixture.
  if (bytes.empty()) throw std::runtime_error("ffmpeg wrote nothing to " + out.filename().string());
  return bytes;
}

}  // namespace

media_fixtures::Bytes ffmpeg_output(const std::vector<std::string>& arguments, std::string_view suffix,
                                    std::span<const std::uint8_t> input) {
  // The two transport stream suffixes get the fixed thread count on every call; other containers
  // leave it to ffmpeg, and a recipe that needs the same bytes everywhere uses
  // ffmpeg_output_on_two_cores.
  return ffmpeg_output_with_threads(arguments, suffix, input, suffix == "ts" || suffix == "m2ts");
}

media_fixtures::Bytes ffmpeg_output_on_two_cores(const std::vector<std::string>& arguments, std::string_view suffix) {
  // No input goes in, so the arguments must name their own sources, as the lavfi ones do; a "{in}"
  // would stand for an empty file.
  return ffmpeg_output_with_threads(arguments, suffix, {}, true);
}

namespace {

// measure(), and with `pictures` the decoded_frames() of the first video stream, from one run of ffprobe.
Measured probe(std::span<const std::uint8_t> media, std::string_view suffix, std::vector<DecodedFrame>* pictures) {
  const TempDir dir;
  const auto path = write_bytes(dir, with_suffix("media", suffix), media);
  // Times are asked for only when the caller wants the pictures, which keeps the JSON of a long
  // file smaller. The sample counts are needed either way for the length of the decoded sound.
  const std::string frame_entries =
      pictures != nullptr ? "frame=stream_index,nb_samples,best_effort_timestamp_time,pkt_duration_time"
                          : "frame=stream_index,nb_samples";
  // With -count_frames ffprobe decodes the whole file, so nb_read_frames is what a decoder really
  // gives and not what the container states.
  const auto probed = run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                   "stream=index,codec_type,codec_name,profile,pix_fmt,width,height,duration,"
                                   "nb_read_frames,channels,channel_layout,sample_rate:stream_tags=encoder:" +
                                       frame_entries,
                                   "-of", "json", path.string()});
  const auto found = orva_core::Json::parse(probed.begin(), probed.end());
  Measured measured;
  // ffprobe's numbers of the streams chosen, -1 until one is found. The first video and the first
  // audio stream are measured and later ones passed over; the frames below are matched to them by
  // these numbers.
  int video = -1;
  int audio = -1;
  for (const auto& stream : found.value("streams", orva_core::Json::array())) {
    const std::string type = stream.value("codec_type", "");
    if (type == "video" && video < 0) {
      video = stream.at("index").get<int>();
      measured.video_codec = stream.value("codec_name", "");
      measured.video_profile = stream.value("profile", "");
      measured.pixel_format = stream.value("pix_fmt", "");
      measured.width = stream.value("width", 0);
      measured.height = stream.value("height", 0);
      measured.pictures = static_cast<int>(number(stream.value("nb_read_frames", "")));
      // 0 where the container states no length for the stream, as Matroska may do; callers cannot
      // tell that from a length of 0.
      measured.video_seconds = number(stream.value("duration", ""));
    } else if (type == "audio" && audio < 0) {
      audio = stream.at("index").get<int>();
      measured.audio_codec = stream.value("codec_name", "");
      measured.sound_seconds = number(stream.value("duration", ""));
      measured.channels = stream.value("channels", 0);
      measured.channel_layout = stream.value("channel_layout", "");
      measured.sample_rate = static_cast<int>(number(stream.value("sample_rate", "")));
      measured.encoder = stream.value("tags", orva_core::Json::object()).value("encoder", "");
    }
  }
  std::int64_t samples = 0;
  for (const auto& frame : found.value("frames", orva_core::Json::array())) {
    const int stream = frame.value("stream_index", -1);
    // Counted over the chosen stream alone: the samples of a second sound track would make the
    // sound look longer than it is.
    if (stream == audio) samples += frame.value("nb_samples", 0);
    if (pictures == nullptr || stream != video) continue;
    const auto start = number_or_none(frame, "best_effort_timestamp_time");
    // A picture without a time is left out here but counted in measured.pictures, so the two
    // counts can differ.
    if (!start) continue;
    const auto seconds = number_or_none(frame, "pkt_duration_time");
    pictures->push_back({*start, seconds ? std::optional(*start + *seconds) : std::nullopt});
  }
  // The length by decoding, next to the stated one in sound_seconds: 96,000 samples at 48,000 Hz
  // are 2 s whatever the file says. Without a known rate it keeps its default.
  if (measured.sample_rate > 0) measured.decoded_sound_seconds = static_cast<double>(samples) / measured.sample_rate;
  return measured;
}

}  // namespace

Measured measure(std::span<const std::uint8_t> media, std::string_view suffix) {
  return probe(media, suffix, nullptr);
}

// One run of ffprobe serves both results, where measure() and decoded_frames() would decode the
// file twice.
MeasuredPictures measure_with_pictures(std::span<const std::uint8_t> media, std::string_view suffix) {
  MeasuredPictures out;
  out.measured = probe(media, suffix, &out.pictures);
  return out;
}

Measured ffmpeg_result(std::span<const std::uint8_t> media, std::string_view suffix,
                       const std::vector<std::string>& options, std::string_view out_suffix) {
  const TempDir dir;
  // The media is written here rather than passed as "{in}", so that its name keeps `suffix`. The
  // options follow the input and so apply to the output; the output is then measured like any
  // other media.
  std::vector<std::string> arguments{"-i", write_bytes(dir, with_suffix("media", suffix), media).string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return measure(ffmpeg_output(arguments, out_suffix), out_suffix);
}

std::vector<DecodedFrame> decoded_frames(std::span<const std::uint8_t> media, std::string_view stream) {
  return decoded_stream(media, stream).frames;
}

namespace {

// How far ffmpeg reads into a file for its streams' sizes: a transport stream at a picture every two seconds, its
// first pictures held back by the encoder's lookahead, carries 20 s of sound before them (ffmpeg's own 5 s finds
// no picture there).
constexpr const char* kLongestAnalysis = "60M";

}  // namespace

// Lists the frames of the streams that `stream` selects ("v:0", "a:0"), in the order ffprobe gives
// them. Frames without a time are left out, and a frame without a duration gets no end. The times
// are the file's own: format_start is handed back beside them and not subtracted, so a transport
// stream's frames may start at a large number.
DecodedStream decoded_stream(std::span<const std::uint8_t> media, std::string_view stream) {
  const TempDir dir;
  const auto path = write_bytes(dir, "media", media);
  const auto probed = run_program({"ffprobe", "-v", "error", "-analyzeduration", kLongestAnalysis, "-select_streams",
                                   std::string(stream), "-show_entries",
                                   "frame=best_effort_timestamp_time,pkt_duration_time:format=start_time", "-of",
                                   "json", path.string()});
  const auto found = orva_core::Json::parse(probed.begin(), probed.end());
  DecodedStream decoded;
  for (const auto& frame : found.value("frames", orva_core::Json::array())) {
    const auto start = number_or_none(frame, "best_effort_timestamp_time");
    if (!start) continue;
    const auto seconds = number_or_none(frame, "pkt_duration_time");
    decoded.frames.push_back({*start, seconds ? std::optional(*start + *seconds) : std::nullopt});
  }
  decoded.format_start = number_or_none(found.value("format", orva_core::Json::object()), "start_time").value_or(0.0);
  return decoded;
}

namespace {

// The packets ffprobe lists of one stream of `media`, each with the `entries` asked ("dts_time,flags").
orva_core::Json probed_packets(std::span<const std::uint8_t> media, std::string_view stream, const std::string& entries) {
  // Packets are listed without decoding, so this also works where a decoder would drop or hold
  // back pictures. A stream that is not there gives an empty array.
  const TempDir dir;
  const auto path = write_bytes(dir, "media", media);
  const auto probed = run_program({"ffprobe", "-v", "error", "-select_streams", std::string(stream), "-show_entries",
                                   "packet=" + entries, "-of", "json", path.string()});
  return orva_core::Json::parse(probed.begin(), probed.end()).value("packets", orva_core::Json::array());
}

}  // namespace

// csv=p=0 prints the bare value without the section's name, and std::stod stops at the line's end.
// A file without a start time prints no number, and the conversion throws.
double format_start_time(const std::string& path) {
  return std::stod(media_fixtures::to_string(
      run_program({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path})));
}

// The times come in the order of the packets in the file. Packets without a decoding time are
// skipped, so the i-th time need not belong to the i-th packet.
std::vector<double> packet_decoding_times(std::span<const std::uint8_t> media, std::string_view stream) {
  std::vector<double> times;
  for (const auto& packet : probed_packets(media, stream, "dts_time")) {
    if (const auto dts = number_or_none(packet, "dts_time")) times.push_back(*dts);
  }
  return times;
}

std::vector<ProbedPacket> stream_packets(std::span<const std::uint8_t> media, std::string_view stream) {
  // ffprobe's JSON writes some whole numbers as numbers (pts) and some as strings (pos), so both
  // are read. A string that is no number counts as missing.
  const auto whole = [](const orva_core::Json& packet, const char* key) -> std::optional<std::int64_t> {
    const auto found = packet.find(key);
    if (found == packet.end()) return std::nullopt;
    if (found->is_number_integer()) return found->get<std::int64_t>();
    if (found->is_string()) {
      try {
        return std::stoll(found->get<std::string>());
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  };
  std::vector<ProbedPacket> packets;
  for (const auto& packet : probed_packets(media, stream, "pts,dts,duration,pos")) {
    const auto pts = whole(packet, "pts");
    if (!pts) continue;
    packets.push_back({.pts = *pts,
                       .dts = whole(packet, "dts").value_or(*pts),
                       .duration = whole(packet, "duration").value_or(0),
                       .pos = whole(packet, "pos").value_or(-1)});
  }
  return packets;
}

int key_packet_count(std::span<const std::uint8_t> media, std::string_view stream) {
  int keys = 0;
  for (const auto& packet : probed_packets(media, stream, "flags")) {
    // ffprobe writes the flags as letters with underscores for those not set, such as "K__"; the K
    // marks a key packet.
    if (packet.value("flags", std::string()).find('K') != std::string::npos) ++keys;
  }
  return keys;
}

// Decodes the first video stream into one run of RGB bytes and gets the start of each picture
// separately. The two must count the same pictures, hence -fps_mode passthrough: at a constant
// rate ffmpeg would repeat or drop pictures to fill it, and the i-th picture would no longer
// belong to the i-th start.
FfmpegPictures::FfmpegPictures(std::span<const std::uint8_t> video)
    : rgb_(ffmpeg_output({"-analyzeduration", kLongestAnalysis, "-i", "{in}", "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24"},
                         "rgb", video)),
      // ffprobe gives x264's B-pictures in AVI no time: there the file's chunk index times them, as ffmpeg does.
      starts_([&] {
        auto avi = avi_picture_frames(video);
        return avi ? std::move(*avi) : decoded_frames(video, "v:0");
      }()) {
  // The size of one picture is not stored; the other methods take it as rgb_.size() /
  // starts_.size(). So there must be a picture, and the bytes must divide evenly: 25 pictures of
  // 160x120 are 25 * 160 * 120 * 3 = 1,440,000 bytes, 57,600 each.
  if (starts_.empty() || rgb_.size() % starts_.size() != 0) throw std::runtime_error("ffmpeg's pictures do not add up");
}

// The last picture that has started by `seconds`. With starts at 0, 0.04 and 0.08 s, 0.079 gives
// picture 1, 0.08 gives 2, and so does any later time; a time before the first start gives 0. The
// microsecond added covers times that were rounded to six decimals when printed.
std::size_t FfmpegPictures::shown_at(double seconds) const {
  std::size_t shown = 0;
  while (shown + 1 < starts_.size() && starts_[shown + 1].start <= seconds + 1e-6) ++shown;
  return shown;
}

// The image may be of any format ffmpeg decodes, but must have the video's size: it is not scaled,
// and closest_rgb throws on another size.
FfmpegPictures::Closest FfmpegPictures::closest(std::span<const std::uint8_t> image) const {
  return closest_rgb(ffmpeg_output({"-i", "{in}", "-f", "rawvideo", "-pix_fmt", "rgb24"}, "rgb", image));
}

std::vector<FfmpegPictures::Closest> FfmpegPictures::closest_each(
    const std::vector<media_fixtures::Bytes>& images) const {
  if (images.empty()) return {};
  // Pictures of one format one after another are what an image pipe holds: ffmpeg decodes each, in order, each
  // at its own size (-autoscale 0), so that one of another size than the video's makes the sum differ.
  media_fixtures::Bytes joined;
  for (const auto& image : images) joined.insert(joined.end(), image.begin(), image.end());
  const auto rgb = ffmpeg_output(
      {"-i", "{in}", "-autoscale", "0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24"}, "rgb",
      joined);
  // The i-th image's bytes are found by position alone, so the total is checked first; a missing
  // picture or one of another size would shift those after it.
  const std::size_t size = rgb_.size() / starts_.size();
  if (rgb.size() != images.size() * size) throw std::runtime_error("the pictures' sizes are not the video's");
  std::vector<Closest> closest;
  for (std::size_t i = 0; i < images.size(); ++i) {
    closest.push_back(closest_rgb(std::span<const std::uint8_t>(rgb).subspan(i * size, size)));
  }
  return closest;
}

// Decodes `video` and finds for each of its pictures the closest one here, paired with the time at
// which `video` shows it. Both videos need the same picture size, or closest_rgb throws.
std::vector<FfmpegPictures::Shown> FfmpegPictures::shown_in(std::span<const std::uint8_t> video) const {
  const FfmpegPictures other(video);
  const std::size_t size = other.rgb_.size() / other.starts_.size();
  std::vector<Shown> shown;
  for (std::size_t i = 0; i < other.starts_.size(); ++i) {
    shown.push_back({other.starts_[i].start,
                     closest_rgb(std::span<const std::uint8_t>(other.rgb_).subspan(i * size, size))});
  }
  return shown;
}

// As closest() for an image, but on a picture `other` has already decoded, so no ffmpeg runs.
FfmpegPictures::Closest FfmpegPictures::closest(const FfmpegPictures& other, std::size_t index) const {
  const std::size_t size = other.rgb_.size() / other.starts_.size();
  if (index >= other.starts_.size()) throw std::out_of_range("no picture at that index");
  return closest_rgb(std::span<const std::uint8_t>(other.rgb_).subspan(index * size, size));
}

// The mean difference per colour byte between two pictures of this video: 0 for equal ones, 255 at
// most. If 5,760 of 57,600 bytes differ by 10 each, it is 1.0. It gives a scale for judging what
// closest() returns.
double FfmpegPictures::difference(std::size_t first, std::size_t second) const {
  const std::size_t size = rgb_.size() / starts_.size();
  if (first >= starts_.size() || second >= starts_.size()) throw std::out_of_range("no picture at that index");
  std::uint64_t sum = 0;
  for (std::size_t b = 0; b < size; ++b) {
    sum += static_cast<std::uint64_t>(std::abs(rgb_[first * size + b] - rgb_[second * size + b]));
  }
  return static_cast<double>(sum) / static_cast<double>(size);
}

// Compares `ours` with each picture by the sum of absolute byte differences and returns the
// smallest as a mean per byte. Of equally close pictures the first wins, since a later one must be
// strictly closer; in a video that stands still the index is therefore that of the first of the
// equal pictures.
FfmpegPictures::Closest FfmpegPictures::closest_rgb(std::span<const std::uint8_t> ours) const {
  const std::size_t size = rgb_.size() / starts_.size();
  if (ours.size() != size) throw std::runtime_error("the picture's size is not the video's");
  // 256 is more than a mean of byte differences can be. The first picture replaces it, as its sum
  // is below the maximum of the 64-bit type.
  Closest closest{0, 256};
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t* const mine = ours.data();
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    const std::uint8_t* const theirs = rgb_.data() + i * size;
    // A picture is left as soon as it is no closer than the closest so far: a clip's every picture against
    // every one of its source is billions of bytes in a sanitized build.
    std::uint64_t sum = 0;
    // The sum is compared with the best after each 4,096 bytes, not after each byte, which leaves
    // the inner loop free of the test. After an exact match best is 0, and the pictures that
    // follow are not read at all.
    for (std::size_t from = 0; from < size && sum < best; from += 4096) {
      const std::size_t to = std::min(size, from + 4096);
      for (std::size_t b = from; b < to; ++b) sum += static_cast<std::uint64_t>(std::abs(mine[b] - theirs[b]));
    }
    if (sum < best) {
      best = sum;
      closest = {i, static_cast<double>(sum) / static_cast<double>(size)};
    }
  }
  return closest;
}

// +faststart makes ffmpeg move the index (moov) in front of the media data after writing, so a
// reader that gets the file from its start knows the tracks before the first sample.
const media_fixtures::Bytes& front_indexed_mp4() {
  return made_once("front indexed mp4", [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", "-movflags", "+faststart"},
                         "mp4");
  });
}

// With a key picture at least every 30 pictures, that is every second, the cut at 1.5 s falls
// between two of them. The file keeps the pictures from the key picture before it, and the edit
// list tells players to start later.
const media_fixtures::Bytes& edit_list_mp4() {
  return made_once("edit list mp4", [] {
    return cut_without_encoding(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=5", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=5", "-c:v",
         "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
        "mp4", "1.5");
  });
}

// The same kind of cut in QuickTime, with HEVC and a quarter turn in the track's metadata, so a
// reader has to apply the edit list and the rotation together.
const media_fixtures::Bytes& edit_list_mov() {
  return made_once("edit list mov", [] {
    return cut_without_encoding({"-f",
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
  });
}

// 6 s of sound from 0 and 4 s of pictures from 2 s: both end at 6 s, and only the starts differ.
const media_fixtures::Bytes& late_video_mkv() {
  return made_once("late video", [] { return late_stream_mkv("6", "4", true); });
}

// The mirror case: 6 s of pictures from 0 and 4 s of sound from 2 s, again ending together at 6 s.
const media_fixtures::Bytes& late_sound_mkv() {
  return made_once("late sound", [] { return late_stream_mkv("4", "6", false); });
}

// The sound is silent but for a burst of 1 kHz (6283.19 is 2 pi times 1000) from 1 to 1.1 s of its
// own time. In the file the burst lies `sound_start` later: with a start of 2 s it is heard at 3
// s, so a reader that drops the offset is caught by hearing it at 1 s. The pictures run from 0 to
// 6 s.
const media_fixtures::Bytes& late_sound_video(const std::string& container, const std::string& codec,
                                              double sound_start) {
  const std::vector<std::string> arguments{
      "-f",         "lavfi",
      "-i",         "testsrc2=s=160x120:r=25:d=6",
      "-itsoffset", fmt::format("{}", sound_start),
      "-f",         "lavfi",
      "-i",         "aevalsrc=exprs='if(between(t,1,1.1),0.8*sin(6283.19*t),0)':s=48000:d=3",
      "-c:v",       container == "webm" ? "libvpx-vp9" : "libx264",
      "-c:a",       codec};
  // All three arguments are part of the key, as each changes the bytes.
  return made_once(fmt::format("late sound {} {} {}", container, codec, sound_start),
                   [&] { return ffmpeg_output(arguments, container); });
}

const media_fixtures::Bytes& recorder_webm() {
  return made_once("recorder webm", [] {
    // Written to a pipe, as a recorder streams it: ffmpeg cannot go back to write an index or a length.
    auto bytes = run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc2=s=160x120:r=30:d=6", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6", "-c:v",
                              "libvpx", "-deadline", "realtime", "-g", "1000", "-force_key_frames", "0,4.27", "-c:a",
                              "libopus", "-f", "webm", "pipe:1"});
    if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no WebM to its pipe");
    return bytes;
  });
}

const media_fixtures::Bytes& cut_live_mkv() {
  return made_once("cut live mkv", [] {
    auto bytes = run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc2=s=160x120:r=30:d=10", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=10", "-c:v",
                              "libx264", "-g", "60", "-c:a", "aac", "-f", "matroska", "pipe:1"});
    if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no Matroska to its pipe");
    // Cut by bytes, not by time: a recording of 1,000,000 bytes keeps 700,000, and the end falls
    // wherever that is, inside a block or not. Together with the pipe this gives a file with
    // neither an index nor a whole last cluster to rely on.
    bytes.resize(bytes.size() * 7 / 10);
    return bytes;
  });
}

const media_fixtures::Bytes& browser_h264_webm() {
  return made_once("browser h264 webm", [] {
    // Written as plain Matroska because ffmpeg's WebM writer refuses H.264. The baseline profile
    // has no B-pictures, and -g 100 at 30 fps puts key pictures up to 3.3 s apart.
    auto bytes = run_program({"ffmpeg", "-nostdin", "-v",         "error",
                              "-f",     "lavfi",    "-i",         "testsrc2=s=160x120:r=30:d=10",
                              "-f",     "lavfi",    "-i",         "sine=f=440:r=48000:d=10",
                              "-c:v",   "libx264",  "-profile:v", "baseline",
                              "-g",     "100",      "-c:a",       "libopus",
                              "-f",     "matroska", "pipe:1"});
    if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no Matroska to its pipe");
    return bytes;
  });
}

const media_fixtures::Bytes& alpha_vp9_webm() {
  return made_once("alpha vp9 webm", [] {
    // geq copies brightness and colour as they are and sets the alpha plane: opaque (255) for the
    // left 80 columns and about half transparent (128) for the right 80. A reader that loses the
    // alpha or blends it shows a difference between the halves.
    return ffmpeg_output({"-f", "lavfi", "-i",
                          "testsrc2=size=160x120:rate=30:duration=4,format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':"
                          "cr='cr(X,Y)':a='if(lt(X,W/2),255,128)'",
                          "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-g",
                          "90", "-c:a", "libopus"},
                         "webm");
  });
}

const media_fixtures::Bytes& camera_720p_mp4(bool grain) {
  // The two variants have their own keys but the same list of arguments: without grain the filter
  // is "null", which passes pictures on unchanged. The noise has a fixed seed, so its pattern
  // repeats from run to run. The colour tags are written out, so a reader need not guess them from
  // the picture's size.
  return made_once(grain ? "camera 720p bt709 grain" : "camera 720p bt709", [grain] {
    return ffmpeg_output({"-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=1280x720:rate=25:duration=3",
                          "-vf",
                          grain ? "noise=alls=40:allf=t:all_seed=1" : "null",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-b:v",
                          "8M",
                          "-pix_fmt",
                          "yuv420p",
                          "-colorspace",
                          "bt709",
                          "-color_primaries",
                          "bt709",
                          "-color_trc",
                          "bt709",
                          "-color_range",
                          "tv"},
                         "mp4");
  });
}

namespace {

// What ffmpeg writes from `arguments` as Matroska to a pipe: no Cues, no duration, as live encoders and browsers
// leave a recording.
media_fixtures::Bytes matroska_to_pipe(const std::vector<std::string>& arguments) {
  // The arguments bring inputs, codecs and options; the container and the pipe are added here,
  // after them, and must not be among them.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"-f", "matroska", "pipe:1"});
  auto bytes = run_program(argv);
  if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no Matroska to its pipe");
  return bytes;
}

}  // namespace

// With intra-refresh x264 renews the picture by a band of intra blocks that moves across
// successive pictures, in place of whole IDR pictures. keyint=50 makes one pass take 50 pictures,
// 2 s at 25 fps, so a decoder that joins in the middle needs up to a pass to get a clean picture.
const media_fixtures::Bytes& intra_refresh_mp4() {
  return made_once("intra refresh mp4", [] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=7", "-f", "lavfi", "-i", "sine=duration=7",
         "-c:v", "libx264", "-x264-params", "keyint=50:intra-refresh=1", "-c:a", "aac"},
        "mp4");
  });
}

// Both forms share one stream recipe. The transport stream has no index by its nature; the
// Matroska goes through a pipe, where ffmpeg cannot go back to write its Cues.
const media_fixtures::Bytes& intra_refresh_without_index(std::string_view form) {
  const std::vector<std::string> stream{"-f",   "lavfi",   "-i",           "testsrc2=size=320x240:rate=25:duration=10",
                                        "-f",   "lavfi",   "-i",           "sine=duration=10",
                                        "-c:v", "libx264", "-x264-params", "keyint=50:intra-refresh=1",
                                        "-c:a", "aac"};
  if (form == "ts") return made_once("intra refresh ts", [&] { return ffmpeg_output(stream, "ts"); });
  if (form == "mkv") {
    return made_once("intra refresh mkv without cues", [&] { return matroska_to_pipe(stream); });
  }
  throw std::out_of_range("no intra-refresh video in the form " + std::string(form));
}

const media_fixtures::Bytes& ultrafast_intra_refresh(std::string_view form, int period) {
  static constexpr std::string_view kForms[] = {"mp4", "mov", "ts", "mkv"};
  // Checked before a key is built, so that an unknown form or a period below a second, which would
  // ask x264 for a keyint of 0 or less, starts no ffmpeg.
  if (std::find(std::begin(kForms), std::end(kForms), form) == std::end(kForms) || period < 1) {
    throw std::out_of_range("no ultrafast intra-refresh video in the form " + std::string(form));
  }
  // Long enough for three whole passes and 2 s more: a period of 2 s gives 8 s of video with
  // keyint = 25 * 2 = 50.
  const std::string seconds = std::to_string(3 * period + 2);
  const std::vector<std::string> stream{
      "-f",   "lavfi",   "-i",           "testsrc2=size=320x240:rate=25:duration=" + seconds,
      "-f",   "lavfi",   "-i",           "sine=duration=" + seconds,
      "-c:v", "libx264", "-preset",      "ultrafast",
      "-crf", "28",      "-x264-params", "keyint=" + std::to_string(25 * period) + ":intra-refresh=1",
      "-c:a", "aac"};
  const std::string key = "ultrafast intra refresh " + std::string(form) + " every " + std::to_string(period) + " s";
  // Matroska again goes through the pipe and so has no Cues; the other forms are written to a
  // file, with `form` as its ending and thereby its container.
  if (form == "mkv") return made_once(key, [&] { return matroska_to_pipe(stream); });
  return made_once(key, [&] { return ffmpeg_output(stream, form); });
}

const media_fixtures::Bytes& browser_intra_refresh_mkv() {
  return made_once("browser intra refresh mkv", [] {
    // Times in milliseconds, each picture up to 4 ms off its place, as a browser stamps them on arrival.
    return matroska_to_pipe({"-f",           "lavfi",
                             "-i",           "testsrc2=size=640x480:rate=30:duration=10",
                             "-f",           "lavfi",
                             "-i",           "sine=f=440:r=48000:duration=10",
                             "-vf",          "settb=1/1000,setpts=round(PTS+(random(1)-0.5)*0.008/TB)",
                             "-fps_mode",    "passthrough",
                             "-c:v",         "libx264",
                             "-preset",      "veryfast",
                             "-profile:v",   "baseline",
                             "-x264-params", "keyint=60:intra-refresh=1",
                             "-c:a",         "libopus"});
  });
}

namespace {

// A talk with subtitles (0.5-2.5 s and 3 s to `second_end`) in Matroska: `pictures` seconds of 320x240 testsrc2 at
// 30 fps in x264's fastest preset, `sound` seconds of a tone in AAC, the subtitles in SRT, then `more` options.
media_fixtures::Bytes subtitled_talk(const std::string& pictures, const std::string& sound,
                                     const std::string& second_end, const std::vector<std::string>& more) {
  const TempDir dir;
  // The subtitles are a real file, as they come from no lavfi source. The folder must live until
  // ffmpeg_output below has returned.
  const auto subtitles = dir.write(
      "talk.srt", "1\n00:00:00,500 --> 00:00:02,500\nfirst\n\n2\n00:00:03,000 --> " + second_end + "\nsecond\n\n");
  std::vector<std::string> arguments{"-f",      "lavfi",
                                     "-i",      "testsrc2=size=320x240:rate=30:duration=" + pictures,
                                     "-f",      "lavfi",
                                     "-i",      "sine=f=440:r=48000:duration=" + sound,
                                     "-i",      subtitles.string(),
                                     "-map",    "0:v",
                                     "-map",    "1:a",
                                     "-map",    "2:s",
                                     "-c:v",    "libx264",
                                     "-preset", "ultrafast",
                                     "-c:a",    "aac",
                                     "-c:s",    "srt"};
  // Added last, so that they stand directly before the output and apply to it and not to an input.
  arguments.insert(arguments.end(), more.begin(), more.end());
  return ffmpeg_output(arguments, "mkv");
}

}  // namespace

const media_fixtures::Bytes& subtitled_shortest_mkv() {
  // Three different ends meet -shortest: the sound's at 3.1 s, the pictures' at 3.3 s, and the
  // second subtitle's, which starts at 3 s and states an end of 5.02 s, past both.
  return made_once("subtitled shortest mkv",
                   [] { return subtitled_talk("3.3", "3.1", "00:00:05,020", {"-shortest"}); });
}

const media_fixtures::Bytes& subtitled_ultrafast_mkv() {
  // The plain counterpart: pictures and sound both last 6 s, the last subtitle ends before them,
  // and nothing is cut.
  return made_once("subtitled ultrafast mkv", [] { return subtitled_talk("6", "6", "00:00:05,500", {}); });
}

const media_fixtures::Bytes& phone_timescale_mp4(std::string_view kind) {
  // Adds what the kinds have in common around `shape`: the sources before it and the 90 kHz time
  // base after it. The time base is set for the encoder and for the track, so that times keep
  // their fine steps on both levels instead of being rounded to the frame rate.
  const auto made = [](std::string key, std::vector<std::string> shape) -> const media_fixtures::Bytes& {
    return made_once("90 kHz mp4, " + key, [shape = std::move(shape)] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=6",
                                         "-f", "lavfi", "-i", "sine=duration=6"};
      arguments.insert(arguments.end(), shape.begin(), shape.end());
      for (const char* a :
           {"-c:v", "libx264", "-enc_time_base:v", "1/90000", "-video_track_timescale", "90000", "-c:a", "aac"}) {
        arguments.emplace_back(a);
      }
      return ffmpeg_output(arguments, "mp4");
    });
  };
  // Leaves out pictures 3, 10, 17 and so on, one of every seven: of the 180 pictures 26 go and 154
  // stay. With -fps_mode vfr the gaps remain as longer pictures.
  const std::string drops = "select='not(eq(mod(n\\,7)\\,3))'";
  if (kind == "every picture") return made("every picture", {"-fps_mode", "passthrough", "-preset", "ultrafast"});
  if (kind == "drops") return made("drops", {"-vf", drops, "-fps_mode", "vfr", "-preset", "ultrafast"});
  // On top of the gaps each time moves by up to 4 ms along a sine of the picture's number. At 33
  // ms between pictures that cannot swap two of them.
  if (kind == "drops and jitter") {
    return made("drops and jitter",
                {"-vf", drops + ",setpts='PTS+0.004*sin(N*1.7)/TB'", "-fps_mode", "vfr", "-preset", "veryfast"});
  }
  throw std::out_of_range("no 90 kHz video of kind " + std::string(kind));
}

// MPEG-2 pictures with MP2 sound in a program stream, which has no index: a reader finds its place
// by the clock references in the packs. The sound is at 44.1 kHz, where most fixtures here use 48.
const media_fixtures::Bytes& mpeg_program_stream() {
  return made_once("mpeg program stream", [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                          "sine=f=440:r=44100:d=6", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg"},
                         "mpg");
  });
}

// Two fixtures under keys of their own. The H.264 one has B-pictures (-bf 2), so its pictures are
// stored in another order than they are shown, and a key picture at least each second (-g 25).
// recorded_transport_stream cuts its mid-gop kinds out of these, so a change here changes those
// too.
const media_fixtures::Bytes& mpeg_transport_stream(bool h264) {
  if (h264) {
    return made_once("h264 transport stream", [] {
      return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                            "sine=f=440:r=48000:d=6", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac", "-f",
                            "mpegts"},
                           "ts");
    });
  }
  return made_once("mpeg-2 transport stream", [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                          "sine=f=440:r=48000:d=6", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"},
                         "ts");
  });
}

namespace {

constexpr std::size_t kTsPacket = 188;

// The packet's 13-bit stream number: the low five bits of its second byte, then the third byte.
// 0x1f 0xff gives 0x1fff, the number of null packets; 0x41 0x00 gives 0x100, the upper bits being
// flags.
unsigned ts_pid(const media_fixtures::Bytes& ts, std::size_t packet) {
  return ((ts[packet * kTsPacket + 1] & 0x1fU) << 8U) | ts[packet * kTsPacket + 2];
}

// `ts` from its program association table on, as recorders start; with `cut_at` (a packet), the tables followed by
// the packets from there on.
media_fixtures::Bytes from_program_table(const media_fixtures::Bytes& ts, std::size_t cut_at = 0) {
  // ffmpeg may write other tables first, so packets are skipped up to the first one with the
  // number 0, the program association table. It must not be the last packet, since the one after
  // it is taken for the program map table.
  const std::size_t packets = ts.size() / kTsPacket;
  std::size_t pat = 0;
  while (pat < packets && ts_pid(ts, pat) != 0) ++pat;
  if (pat + 1 >= packets) throw std::runtime_error("ffmpeg wrote no program association table");
  media_fixtures::Bytes out;
  if (cut_at == 0) {
    out.assign(ts.begin() + static_cast<std::ptrdiff_t>(pat * kTsPacket), ts.end());
    return out;
  }
  // The program association table and the program map table after it.
  out.assign(ts.begin() + static_cast<std::ptrdiff_t>(pat * kTsPacket),
             ts.begin() + static_cast<std::ptrdiff_t>((pat + 2) * kTsPacket));
  // The tables come first, 2 * 188 = 376 bytes, because without them a reader could not tell what
  // the packets from the cut on belong to.
  out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(cut_at * kTsPacket), ts.end());
  return out;
}

// The first packet at or after `seconds` of the stream's first video time that starts a video picture which is
// no keyframe: where a recorder's cut lands in the middle of a group of pictures.
std::size_t mid_gop_packet(const media_fixtures::Bytes& ts, double seconds) {
  const std::size_t packets = ts.size() / kTsPacket;
  std::optional<double> first;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::uint8_t* p = ts.data() + i * kTsPacket;
    // Asks for a packet that starts a new PES (0x40 in the second byte) and that has a payload at
    // all.
    if ((p[1] & 0x40U) == 0 || ((p[3] >> 4U) & 1U) == 0) continue;
    // The payload follows the 4 header bytes and, if there is one, the adaptation field with its
    // length byte: a field of 7 bytes puts it at 4 + 1 + 7 = 12.
    const std::size_t offset = 4 + (((p[3] >> 4U) & 2U) != 0 ? 1U + p[4] : 0U);
    const std::uint8_t* pes = p + offset;
    // The 14 bytes are the PES header up to the end of its presentation time: 6 for start code,
    // stream id and length, 3 for flags, 5 for the time. Stream ids from 0xe0 to 0xef are video.
    if (offset + 14 > kTsPacket || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xf0U) != 0xe0U) continue;
    const std::uint8_t* t = pes + 9;
    // The time is a 33-bit count at 90 kHz, spread over five bytes as 3, 8, 7, 8 and 7 bits, with
    // marker bits between them that the shifts drop.
    const double pts = static_cast<double>((static_cast<std::int64_t>((t[0] >> 1U) & 7U) << 30U) |
                                           (static_cast<std::int64_t>(t[1]) << 22U) |
                                           (static_cast<std::int64_t>(t[2] >> 1U) << 15U) |
                                           (static_cast<std::int64_t>(t[3]) << 7U) | (t[4] >> 1U)) /
                       90000.0;
    if (!first) first = pts;
    // The random access flag sits in the byte after the adaptation field's length, which exists
    // only if that length is above 0. ffmpeg sets it on key pictures.
    const bool random_access = (((p[3] >> 4U) & 2U) != 0) && p[4] > 0 && (p[5] & 0x40U) != 0;
    // Packets come in decoding order, so with B-pictures this is the first stored picture with a
    // late enough time, not necessarily the earliest shown.
    if (pts >= *first + seconds && !random_access) return i;
  }
  throw std::runtime_error("no picture to cut at in the transport stream");
}

}  // namespace

const media_fixtures::Bytes& recorded_transport_stream(std::string_view kind) {
  // Like a recording of interlaced television: top field first, MPEG-2 with MP2, and a clock that
  // stands at about an hour when the file begins.
  if (kind == "broadcast") {
    return made_once("broadcast transport stream", [] {
      return from_program_table(ffmpeg_output(
          {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=6", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6", "-vf",
           "setfield=tff", "-flags", "+ilme+ildct", "-top", "1", "-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2",
           "-output_ts_offset", "3600", "-f", "mpegts"},
          "ts"));
    });
  }
  // A transport stream's 33-bit clock of 90 kHz starts again from 0 after 2^33 / 90,000 = 95,443.7
  // s. Set off at 95,442 s, a recording of 6 s runs across that point, and its later times are
  // smaller than its earlier ones.
  const auto wrapping = [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi", "-i",
                          "sine=f=440:r=48000:d=6", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac",
                          "-output_ts_offset", "95442", "-f", "mpegts"},
                         "ts");
  };
  if (kind == "wrapping") {
    return made_once("wrapping transport stream", [&] { return from_program_table(wrapping()); });
  }
  if (kind == "wrapping padded") {
    return made_once("wrapping transport stream padded", [&] {
      media_fixtures::Bytes padded = from_program_table(wrapping());
      // A null packet: sync byte, stream number 0x1fff and payload only, the rest filled with
      // 0xff. A thousand of them make the last 188,000 bytes of the file hold no time at all, so a
      // reader looking for the last clock near the end has to go further back.
      std::array<std::uint8_t, kTsPacket> null_packet{0x47, 0x1f, 0xff, 0x10};
      std::fill(null_packet.begin() + 4, null_packet.end(), std::uint8_t{0xff});
      for (int i = 0; i < 1000; ++i) padded.insert(padded.end(), null_packet.begin(), null_packet.end());
      return padded;
    });
  }
  if (kind == "wrapping late") {
    return made_once("wrapping late transport stream", [] {
      // Here the clock wraps a little sooner after the start and the file is longer, 8 s. The
      // thread count is fixed, so the packets fall the same way on machines with more cores.
      return from_program_table(ffmpeg_output_on_two_cores(
          {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=8", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=8", "-c:v",
           "libx264", "-preset", "veryfast", "-c:a", "aac", "-output_ts_offset", "95442.4", "-f", "mpegts"},
          "ts"));
    });
  }
  if (kind == "mid-gop") {
    return made_once("mid-gop transport stream", [] {
      // The whole stream is a fixture itself, fetched inside this recipe; the recursive lock in
      // made_once allows that. At 25 fps 0.6 s is picture 15, past the first key picture and short
      // of a second's worth of pictures.
      const auto& whole = mpeg_transport_stream(false);
      return from_program_table(whole, mid_gop_packet(whole, 0.6));
    });
  }
  if (kind == "mid-gop h264") {
    return made_once("mid-gop h264 transport stream", [] {
      const auto& whole = mpeg_transport_stream(true);
      return from_program_table(whole, mid_gop_packet(whole, 0.6));
    });
  }
  if (kind == "video after sound") {
    return made_once("video after sound transport stream", [] {
      // The sound starts at 0 and lasts 7 s; the pictures start at 0.6 s and end at 6.6 s, so the
      // sound reaches beyond them on both sides.
      return ffmpeg_output({"-itsoffset", "0.6", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=6", "-f", "lavfi",
                            "-i", "sine=f=440:r=48000:d=7", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"},
                           "ts");
    });
  }
  throw std::out_of_range("no transport stream of kind " + std::string(kind));
}

const media_fixtures::Bytes& sparse_screen_video() {
  // Of 20 pictures, one a second, those at 0, 1, 9, 14 and 19 s stay, with gaps of up to 8 s while
  // the sound runs on. Without vfr ffmpeg would fill the gaps with repeated pictures.
  return made_once("sparse screen video", [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1:d=20", "-f", "lavfi", "-i",
                          "sine=f=440:r=48000:d=20", "-vf",
                          "select='eq(n,0)+eq(n,1)+eq(n,9)+eq(n,14)+eq(n,19)'", "-fps_mode", "vfr", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-c:a", "aac"},
                         "mp4");
  });
}

const media_fixtures::Bytes& change_only_recording(const std::string& container) {
  return made_once("change-only recording " + container, [&] {
    // The screen at 20 pictures a second, one colour from each change to the next; mpdecimate keeps a picture
    // only where it differs from the one before.
    const std::pair<const char*, const char*> screens[] = {{"red", "2.15"},    {"lime", "8"},     {"blue", "2.85"},
                                                           {"yellow", "3"},    {"magenta", "3.9"}, {"white", "4.1"}};
    // The lengths add up to the sound's 24 s, so the colours change at 2.15, 10.15, 13, 16 and
    // 19.9 s. Each length is a whole number of pictures at 20 a second (2.15 s are 43), so the
    // changes fall exactly on those times.
    std::string graph;
    std::string inputs;
    for (std::size_t i = 0; i < std::size(screens); ++i) {
      // Each colour source gets a label, [s0], [s1] and so on, and concat takes the labels in the
      // same order; the labels and the sources must therefore be numbered alike.
      const std::string label = "[s" + std::to_string(i) + "]";
      graph += std::string("color=c=") + screens[i].first + ":s=160x120:r=20:d=" + screens[i].second + label + ";";
      inputs += label;
    }
    graph += inputs + "concat=n=" + std::to_string(std::size(screens)) + ":v=1:a=0,mpdecimate";
    return ffmpeg_output({"-filter_complex", graph, "-f", "lavfi", "-i", "sine=f=440:r=48000:d=24", "-fps_mode", "vfr",
                          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                         container);
  });
}

const media_fixtures::Bytes& sparse_vfr_mkv() {
  return made_once("sparse vfr mkv", [] {
    const char* times[] = {"0", "1.004", "3.5", "5.013", "12.9", "14.021", "15.6", "19.004", "20.3", "22.008", "23.5"};
    std::string at = "0";
    for (std::size_t i = 0; i < std::size(times); ++i) {
      // Builds one nested expression that looks a picture's time up by its number. After two turns
      // it reads if(eq(N,1),1.004,if(eq(N,0),0,0)). The source gives one picture for each entry,
      // so the innermost 0 is not reached by a later picture.
      at = "if(eq(N," + std::to_string(i) + ")," + times[i] + "," + at + ")";
    }
    // The millisecond time base is set in the filter and again for the encoder, since a time such
    // as 1.004 s cannot be written in steps of a whole second. The sound goes on to 26 s, 2.5 s
    // past the last picture's start.
    return ffmpeg_output({"-f",
                          "lavfi",
                          "-i",
                          "testsrc2=s=160x120:r=1:d=" + std::to_string(std::size(times)),
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=f=440:r=48000:d=26",
                          "-vf",
                          "settb=1/1000,setpts='(" + at + ")/TB'",
                          "-fps_mode",
                          "passthrough",
                          "-enc_time_base:v",
                          "1/1000",
                          "-c:v",
                          "libx264",
                          "-pix_fmt",
                          "yuv420p",
                          "-c:a",
                          "aac"},
                         "mkv");
  });
}

// The rate goes to testsrc2 as text, so a fraction such as 1/5 works for less than one picture a
// second. It is part of the key too, so 1/5 and 0.2 would be two fixtures.
const media_fixtures::Bytes& low_rate_mp4(const std::string& rate) {
  return made_once("low rate " + rate, [&] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + rate + ":d=30", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=30",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
        "mp4");
  });
}

// Neither a preset nor a group length is given, so x264 uses its defaults: B-pictures, and key
// pictures up to 250 apart, which at 30 fps is more than 8 s of the 10.
const media_fixtures::Bytes& default_x264_mp4(const std::string& size, const std::string& rate) {
  return made_once("default x264 " + size + " " + rate, [&] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=" + rate + ":d=10", "-f", "lavfi", "-i",
                          "sine=f=440:r=48000:d=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                          "1"},
                         "mp4");
  });
}

// Pictures and sound have lengths of their own and there is no -shortest, so either may outlast
// the other: "1", 10 and 12 make 10 s of slides under 12 s of sound, kept as "slides 1 10 12".
const media_fixtures::Bytes& slides_mp4(const std::string& rate, int seconds, int sound_seconds) {
  const std::string key = "slides " + rate + " " + std::to_string(seconds) + " " + std::to_string(sound_seconds);
  return made_once(key, [&] {
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + rate + ":d=" + std::to_string(seconds), "-f",
                          "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(sound_seconds), "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-c:a", "aac"},
                         "mp4");
  });
}

const media_fixtures::Bytes& cover_picture_mp4(int sound_seconds) {
  return made_once("cover " + std::to_string(sound_seconds), [&] {
    // The picture is a fixture of its own and serves every length of sound. The video track made
    // from it has a single picture, however long the sound is.
    const auto cover = made_once("cover jpeg", [] {
      return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120", "-frames:v", "1"}, "jpg");
    });
    const auto talk = ffmpeg_output(
        {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=" + std::to_string(sound_seconds), "-c:a", "libmp3lame"}, "mp3");
    // The cover is ffmpeg's input file; the sound goes in through a second file of its own.
    const TempDir dir;
    const auto sound = write_bytes(dir, "talk.mp3", talk);
    return ffmpeg_output({"-i", "{in}", "-i", sound.string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                         "mp4", cover);
  });
}

const media_fixtures::Bytes& tab_capture_webm() {
  return made_once("tab capture webm", [] {
    // testsrc, not testsrc2: testsrc2's 4:2:0 pictures round an odd width down, and the file would be 852 wide.
    auto bytes = run_program({"ffmpeg", "-nostdin", "-v",        "error",
                              "-f",     "lavfi",    "-i",        "testsrc=s=853x480:r=30:d=1",
                              "-f",     "lavfi",    "-i",        "sine=f=440:r=48000:d=1",
                              "-c:v",   "libvpx",   "-deadline", "realtime",
                              "-c:a",   "libopus",  "-f",        "webm",
                              "pipe:1"});
    if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no WebM to its pipe");
    return bytes;
  });
}

const media_fixtures::Bytes& deep_colour_video(std::string_view name) {
  // One row per name: the pictures' codec options and the codec of the sound. The names are also
  // what player_unfriendly_sources() asks for, so a row renamed here has to be renamed there.
  struct Made {
    std::string_view name;
    std::vector<std::string> video;
    const char* sound;
  };
  static const Made kMade[] = {
      {"high10.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}, "aac"},
      {"yuv444.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}, "aac"},
      {"prores422hq.mov", {"-c:v", "prores_ks", "-profile:v", "3"}, "pcm_s16le"},
      {"prores4444.mov", {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}, "pcm_s16le"},
  };
  for (const Made& made : kMade) {
    if (made.name != name) continue;
    return made_once("deep colour " + std::string(name), [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1",
                                         "-f", "lavfi", "-i", "sine=f=440:r=48000:d=1"};
      arguments.insert(arguments.end(), made.video.begin(), made.video.end());
      arguments.insert(arguments.end(), {"-c:a", made.sound});
      // The container is what follows the last dot: "prores422hq.mov" gives "mov".
      const std::string_view suffix = name.substr(name.rfind('.') + 1);
      return ffmpeg_output(arguments, suffix);
    });
  }
  throw std::out_of_range("no such video: " + std::string(name));
}

const media_fixtures::Bytes& stopped_screen_video(std::string_view suffix) {
  // 16 s of sound with pictures at 0, 1 and 9 s: the last one has to stay for the 7 s that remain,
  // though no later picture says so.
  const std::vector<std::string> source{"-f",        "lavfi",
                                        "-i",        "testsrc2=s=160x120:r=1:d=16",
                                        "-f",        "lavfi",
                                        "-i",        "sine=f=440:r=48000:d=16",
                                        "-vf",       "select='eq(n,0)+eq(n,1)+eq(n,9)'",
                                        "-fps_mode", "vfr"};
  if (suffix == "webm") {
    return made_once("stopped screen webm", [&] {
      // Through a pipe, like a browser's recording, so that the file states neither a length nor
      // an index. The other kinds are written to files.
      std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
      argv.insert(argv.end(), source.begin(), source.end());
      argv.insert(argv.end(), {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-f", "webm", "pipe:1"});
      auto bytes = run_program(argv);
      if (bytes.empty()) throw std::runtime_error("ffmpeg wrote no WebM to its pipe");
      return bytes;
    });
  }
  // The key is made from `suffix` and not from `container`, as "mp4" and "fragmented.mp4" are both
  // written as MP4 and must not share one.
  const auto written = [&](std::vector<std::string> codecs,
                           std::string_view container) -> const media_fixtures::Bytes& {
    return made_once("stopped screen " + std::string(suffix), [&] {
      std::vector<std::string> arguments = source;
      arguments.insert(arguments.end(), codecs.begin(), codecs.end());
      return ffmpeg_output(arguments, container);
    });
  };
  if (suffix == "mp4") return written({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "mp4");
  if (suffix == "mkv") return written({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus"}, "mkv");
  if (suffix == "avi") return written({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"}, "avi");
  if (suffix == "fragmented.mp4") {
    // empty_moov leaves the front index without samples, and frag_keyframe starts a new fragment
    // with its own index at each key picture, so a reader has to go through the fragments to learn
    // the length.
    return written({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"},
                   "mp4");
  }
  throw std::out_of_range("no stopped screen video in " + std::string(suffix));
}

const media_fixtures::Bytes& muted_screen_video(std::string_view name, int sound_seconds) {
  // The part of a name before the dot says the pictures' codec, the part after it the container,
  // which is cut off again below. x265 gets its log level through its own options, since ffmpeg's
  // -v does not silence it.
  const std::map<std::string_view, std::vector<std::string>> codecs{
      {"h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"mpeg2.mp4", {"-c:v", "mpeg2video", "-c:a", "aac"}},
      {"h264.mov", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"hevc.mov", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"h264.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"hevc.mkv", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"mpeg2.mkv", {"-c:v", "mpeg2video", "-c:a", "aac"}},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"}},
      {"h264.avi", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"}},
  };
  const auto found = codecs.find(name);
  if (found == codecs.end()) throw std::out_of_range("no muted screen video " + std::string(name));
  // Pictures at 0, 1 and 9 s under `sound_seconds` of tone. With 3 s of sound, for example, the
  // last picture starts 6 s after the sound has ended.
  return made_once(fmt::format("muted screen {} {}", name, sound_seconds), [&] {
    std::vector<std::string> arguments{"-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc2=s=160x120:r=1:d=10",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       fmt::format("sine=f=440:r=48000:d={}", sound_seconds),
                                       "-vf",
                                       "select='eq(n,0)+eq(n,1)+eq(n,9)'",
                                       "-fps_mode",
                                       "vfr"};
    arguments.insert(arguments.end(), found->second.begin(), found->second.end());
    return ffmpeg_output(arguments, name.substr(name.find('.') + 1));
  });
}

const media_fixtures::Bytes& partly_sounded_video(std::string_view suffix, bool late) {
  return made_once(fmt::format("partly sounded {} {}", suffix, late), [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=8"};
    // Late sound runs from 3 to 8 s and ends with the pictures; otherwise it runs from 0 to 2 s
    // and leaves 6 s of pictures silent.
    if (late) arguments.insert(arguments.end(), {"-itsoffset", "3"});
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", late ? "sine=f=440:r=48000:d=5" : "sine=f=440:r=48000:d=2",
                                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    return ffmpeg_output(arguments, suffix);
  });
}

const media_fixtures::Bytes& misstated_mkv(int picture_seconds, int sound_seconds, double stated_seconds) {
  return made_once(fmt::format("misstated mkv {} {} {}", picture_seconds, sound_seconds, stated_seconds), [&] {
    // Pictures and sound keep their real lengths; only the number in the header is changed, after
    // the file is written, so a reader that trusts it goes wrong by a known amount.
    return with_stated_duration(
        ffmpeg_output({"-f", "lavfi", "-i", fmt::format("testsrc2=s=160x120:r=25:d={}", picture_seconds), "-f", "lavfi",
                       "-i", fmt::format("sine=f=440:r=48000:d={}", sound_seconds), "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", "-c:a", "aac"},
                      "mkv"),
        stated_seconds);
  });
}

media_fixtures::Bytes with_stated_duration(media_fixtures::Bytes bytes, double stated_seconds) {
  // The Info's Duration (0x4489), an 8-byte float of milliseconds as ffmpeg writes it, in the file's first bytes.
  const std::array<std::uint8_t, 3> duration{0x44, 0x89, 0x88};
  const auto head = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 64U << 10U));
  const auto at = std::search(bytes.begin(), head, duration.begin(), duration.end());
  // 3 bytes of head and 8 of value must lie within the part searched, the first 64 KiB at most.
  if (at == head || head - at < 11) throw std::runtime_error("ffmpeg's Matroska states no Duration");
  const auto bits = std::bit_cast<std::uint64_t>(stated_seconds * 1000.0);
  // Matroska stores numbers with the highest byte first. 2 s become 2000.0, whose bits are
  // 409f400000000000, and 0x40 is written first. The length stays the same, so no other position
  // in the file moves.
  for (int i = 0; i < 8; ++i) at[3 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return bytes;
}

// 2 s of 160x120 H.264 (10 fps) in MP4 with `channels` of sound encoded by `codec`.
const media_fixtures::Bytes& surround_of(const std::string& codec, const std::string& channels) {
  // -ac spreads the one tone over the channels asked for. The channel count is in the key along
  // with the codec, since both of the functions below come through here.
  return made_once("surround " + codec + " " + channels, [&] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=2", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-c:a", codec, "-ac", channels, "-shortest"},
        "mp4");
  });
}

// Six channels are ffmpeg's 5.1.
const media_fixtures::Bytes& surround_mp4(const std::string& codec) { return surround_of(codec, "6"); }

// Eight channels are ffmpeg's 7.1, here in AAC.
const media_fixtures::Bytes& surround71_mp4() { return surround_of("aac", "8"); }

const media_fixtures::Bytes& narrowband_aac_mp4() {
  // The tone is made at 8,000 Hz and nothing resamples it, so the AAC track has that rate too, far
  // below the usual 44,100 or 48,000.
  return made_once("narrowband aac", [] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=6", "-f", "lavfi", "-i", "sine=f=440:r=8000:d=6", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
        "mp4");
  });
}

const media_fixtures::Bytes& anamorphic_video(std::string_view name) {
  struct Kind {
    std::string_view name;
    std::string size;
    std::string pixels;
  };
  // The stored size and the shape of a pixel: 720 * 64/45 = 1024, so the first is shown as
  // 1024x576, and 1440 * 4/3 = 1920, so the second is shown as 1920x1080. Both are 16:9.
  static const Kind kinds[] = {{"pal", "720x576", "64/45"}, {"hdv", "1440x1080", "4/3"}};
  for (const auto& kind : kinds) {
    if (kind.name != name) continue;
    return made_once("anamorphic " + std::string(name), [&] {
      return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=" + kind.size + ":r=5:d=2", "-f", "lavfi", "-i",
                            "sine=f=440:r=16000:d=2", "-vf", "setsar=" + kind.pixels, "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
                           "mp4");
    });
  }
  throw std::out_of_range("no anamorphic video named " + std::string(name));
}

std::pair<int, int> ffmpeg_square_size(std::span<const std::uint8_t> video) {
  // ffmpeg stretches the width by the pixel's shape and keeps the height, then writes one picture,
  // whose size is read back. This gives the size to expect without repeating the arithmetic in a
  // test.
  const Layout shown = picture_of(
      ffmpeg_output({"-i", "{in}", "-vf", "scale=iw*sar:ih", "-frames:v", "1", "-f", "image2"}, "jpg", video));
  return {shown.width, shown.height};
}

const media_fixtures::Bytes& two_sound_tracks_mkv(bool second_default) {
  return made_once(second_default ? "two sound tracks, second default" : "two sound tracks, none default", [&] {
    // The tracks differ in pitch, rate and channels (300 Hz at 16 kHz mono, 1,000 Hz at 48 kHz
    // stereo), so whichever one a reader takes can be recognised. The dispositions are written out
    // because ffmpeg may otherwise mark a track as default by itself.
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3", "-f", "lavfi", "-i",
                          "sine=f=300:r=16000:d=3", "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=3", "-map", "0:v",
                          "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          "-ac:a:0", "1", "-ac:a:1", "2", "-disposition:v", "default", "-disposition:a:0", "0",
                          "-disposition:a:1", second_default ? "default" : "0"},
                         "mkv");
  });
}

const media_fixtures::Bytes& dirac_mkv() {
  return made_once("dirac", [] {
    // vc2 is ffmpeg's encoder for VC-2, which belongs to the Dirac family and is read by its Dirac
    // decoder.
    return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=2", "-f", "lavfi", "-i",
                          "sine=f=440:r=16000:d=2", "-c:v", "vc2", "-c:a", "aac", "-ac", "1", "-shortest"},
                         "mkv");
  });
}

const media_fixtures::Bytes& ffmpeg_tone_video(std::string_view name) {
  struct Kind {
    std::string_view name;
    std::vector<std::string> sound;
  };
  // The pictures are the same for each name and only the sound differs. The rate of 96 kHz is
  // reached by resampling (-ar), as the tone source is left at its own default.
  static const Kind kinds[] = {
      {"mp3.mp4", {"-c:a", "libmp3lame"}},
      {"aac96k.mp4", {"-ar", "96000", "-c:a", "aac"}},
      {"pcm.mov", {"-c:a", "pcm_s16le"}},
  };
  for (const auto& kind : kinds) {
    if (kind.name != name) continue;
    return made_once("tone " + std::string(name), [&] {
      std::vector<std::string> arguments{"-f",   "lavfi",   "-i",       "testsrc2=s=160x120:r=10:d=4",
                                         "-f",   "lavfi",   "-i",       "sine=frequency=440:duration=4",
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p"};
      arguments.insert(arguments.end(), kind.sound.begin(), kind.sound.end());
      return ffmpeg_output(arguments, name.substr(name.find('.') + 1));
    });
  }
  throw std::out_of_range("no ffmpeg fixture named " + std::string(name));
}

media_fixtures::Bytes ffmpeg_clip(std::span<const std::uint8_t> video, double start, double end,
                                  std::string_view suffix) {
  // Both times stand before -i and so are times of the source: 1.5 and 3.25 give a clip of 1.75 s.
  // The clip is encoded anew, so it can start at any picture and not just at a key picture. Fixed
  // notation with six decimals keeps small values out of exponent form.
  return ffmpeg_output({"-ss", fmt::format("{:.6f}", start), "-to", fmt::format("{:.6f}", end), "-i", "{in}", "-c:v",
                        "libx264", "-c:a", "aac"},
                       suffix, video);
}

const media_fixtures::Bytes& beep_video(std::string_view name) {
  // Silences a tone except for a tenth of a second from `at` on. eval=frame is needed: by default
  // the volume is worked out once, before the tone starts. The filter works on whole frames of
  // sound, so the edges can be off by about 20 ms. `at` is printed with one decimal and should be
  // given in tenths.
  const auto beep = [](double at) {
    return fmt::format("volume='if(between(t,{:.1f},{:.1f}),0.8,0)':eval=frame", at, at + 0.1);
  };
  // The pictures and the sound, each `seconds` long, the beep `at` seconds into the sound.
  const auto inputs = [&](int seconds, double at) {
    return std::vector<std::string>{
        "-f",  "lavfi", "-i", fmt::format("testsrc2=s=160x120:r=25:d={}", seconds),
        "-f",  "lavfi", "-i", fmt::format("sine=frequency=1000:sample_rate=48000:duration={}", seconds),
        "-af", beep(at)};
  };
  // Appends `then` to a copy of `first`. Where both carry arguments the order counts: inputs have
  // to come before the codecs that apply to the output.
  const auto with = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  const std::vector<std::string> h264_aac{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  if (name == "lead.ts") {
    return made_once("beep lead.ts", [&] {
      // The pictures' 4.4 s end with the sound's 5 s.
      return ffmpeg_output(
          with({"-itsoffset", "0.6", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=4.4", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000:duration=5", "-af", beep(kBeepStart)},
               with(h264_aac, {"-f", "mpegts"})),
          "ts");
    });
  }
  if (name == "opus-slide.ts") {
    return made_once("beep opus-slide.ts", [&] {
      // A picture, and a clock reference, every 5 s: the demuxer holds the first sound until it has placed its
      // clock, and hands those packets on one at a time.
      return ffmpeg_output(
          with({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=0.2:d=20", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000:duration=20", "-af", beep(kBeepStart)},
               {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-c:a", "libopus", "-f", "mpegts"}),
          "ts");
    });
  }
  if (name == "pat-first.ts") {
    return made_once("beep pat-first.ts", [&] {
      const TempDir dir;
      // The beep is made by ffmpeg as a WAV first and then read by GStreamer, whose mpegtsmux
      // writes the stream. 125 pictures at 25 fps match its 5 s. The folder holds the WAV until
      // the pipeline is done.
      const auto sound = dir.path() / "beep.wav";
      (void)run_program(with({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=1000:sample_rate=48000:duration=5", "-af", beep(kBeepStart)},
                             {sound.string()}));
      return media_fixtures::run_gst_pipeline(
          "videotestsrc num-buffers=125 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc key-int-max=25 ! "
          "h264parse ! mpegtsmux name=mux ! filesink location={out} filesrc location=" +
              sound.string() + " ! wavparse ! audioconvert ! voaacenc ! aacparse ! mux.",
          ".ts");
    });
  }
  if (name == "hls-segment.ts") {
    return made_once("beep hls-segment.ts", [&] {
      // 10 s in segments of 5 s (a key picture each second): the second holds 5-10 s, its beep 2 s in.
      const TempDir dir;
      (void)run_program(
          with(with({"ffmpeg", "-nostdin", "-v", "error", "-y"}, inputs(10, 5 + kBeepStart)),
               with(h264_aac, {"-g", "25", "-f", "hls", "-hls_time", "5", "-hls_segment_filename",
                               (dir.path() / "segment%d.ts").string(), (dir.path() / "stream.m3u8").string()})));
      // Segments are numbered from 0, so this is the second. The beep was put at 5 s plus
      // kBeepStart so that it falls kBeepStart into this segment.
      return bytes_of_file(dir.path() / "segment1.ts");
    });
  }
  struct Kind {
    std::string_view name;
    std::vector<std::string> codecs;
  };
  const Kind kinds[] = {
      {"opus.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}},
      {"aac.mp4", h264_aac},
      {"mp3.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"}},
      {"opus.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus"}},
      {"opus.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "libopus"}},
      // ffmpeg states AAC-LC in Matroska without SBR in so many words (matroskademux read it as twice its rate).
      {"aac.mkv", with(h264_aac, {"-g", "25"})},
      {"mp3.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "libmp3lame"}},
      {"ac3.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "ac3"}},
      {"aac.ts", with(h264_aac, {"-f", "mpegts"})},
      // ffmpeg's M2TS names AAC and MP2 only as private streams (Blu-ray's stream types have neither).
      {"aac.m2ts", h264_aac},
      {"mp2.m2ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "mp2"}},
      // Opus as ffmpeg writes it in a transport stream: a private stream registered as "Opus", five packets a PES.
      {"opus.ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-f", "mpegts"}},
      {"opus.m2ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus"}},
      // FLV as ffmpeg writes it: its tags count from the first picture's decoding, the AAC's or MP3's priming and
      // the first picture shown (x264's B-pictures) tens of milliseconds later; its MP3 is at 44.1 kHz at most.
      {"aac.flv", h264_aac},
      {"mp3.flv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame", "-ar", "44100"}},
  };
  // Names not handled above are looked up here: 5 s of pictures and beep with the codecs of the
  // row, in the container named after the dot, as "aac.m2ts" in "m2ts".
  for (const auto& kind : kinds) {
    if (kind.name != name) continue;
    return made_once("beep " + std::string(name), [&] {
      return ffmpeg_output(with(inputs(5, kBeepStart), kind.codecs), name.substr(name.find('.') + 1));
    });
  }
  throw std::out_of_range("no beep fixture named " + std::string(name));
}

BeepTiming beep_timing(std::span<const std::uint8_t> media, bool by_times) {
  constexpr int kRate = 48000;
  // 48 samples, one millisecond: the resolution of the onset found below.
  constexpr std::size_t kWindow = kRate / 1000;
  std::vector<std::string> arguments{"-i", "{in}", "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(kRate)};
  // Without this the decoded samples simply follow one another, and a hole between the packets'
  // times vanishes. With it ffmpeg inserts silence or drops samples wherever the times and the
  // samples differ by more than 5 ms, so positions follow the times, as in a player that goes by
  // them.
  if (by_times) arguments.insert(arguments.end(), {"-af", "aresample=async=1:min_hard_comp=0.005"});
  arguments.insert(arguments.end(), {"-f", "s16le", "-c:a", "pcm_s16le"});
  const media_fixtures::Bytes pcm = ffmpeg_output(arguments, "pcm", media);
  const TempDir dir;
  // "%+#1" stops reading after the first packet: only the first frame's time and the format are
  // needed, not the whole file.
  const auto probed = run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                                   "-show_entries", "frame=pts_time:format=format_name,start_time", "-of", "json",
                                   write_bytes(dir, "media", media).string()});
  const auto json = orva_core::Json::parse(probed.begin(), probed.end());
  const auto frames = json.value("frames", orva_core::Json::array());
  // A transport stream's clock starts where its recorder's did, and an FLV file's tags count from the first picture's
  // decoding (ffmpeg's writer puts it at 0, the sound's priming and the first picture shown tens of milliseconds
  // later): players count both from their earliest first time.
  const orva_core::Json format = json.value("format", orva_core::Json::object());
  const std::string format_name = format.value("format_name", std::string());
  const double origin =
      format_name == "mpegts" || format_name == "flv" ? number_or_none(format, "start_time").value_or(0.0) : 0.0;
  const std::size_t samples = pcm.size() / 2;
  std::vector<double> loudness;
  // Adds up the energy of each whole millisecond; a rest shorter than that at the end is left out.
  for (std::size_t at = 0; at + kWindow <= samples; at += kWindow) {
    double energy = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) {
      // Two bytes, the lower one first, joined without a sign and then read as a signed sample:
      // 0xff 0xff is -1.
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                    static_cast<std::uint16_t>(pcm[2 * i + 1] << 8U));
      energy += static_cast<double>(sample) * sample;
    }
    loudness.push_back(energy);
  }
  BeepTiming timing{.seconds = static_cast<double>(samples) / kRate,
                    .start = frames.empty() ? 0.0 : number_or_none(frames.front(), "pts_time").value_or(0.0) - origin};
  const auto loudest = std::max_element(loudness.begin(), loudness.end());
  // Without sound, or with nothing but silence, there is no onset to give, and the field keeps its
  // default.
  if (loudest == loudness.end() || *loudest <= 0) return timing;
  // A quarter of the loudest millisecond's amplitude: a sixteenth of its energy.
  const auto first = std::find_if(loudness.begin(), loudness.end(), [&](double e) { return e >= *loudest / 16; });
  // The number of the first loud window in seconds: window 2003 gives 2.003 s. It counts from the
  // first decoded sample; where that sample lies in the file is in `start`.
  timing.onset = static_cast<double>(first - loudness.begin()) * kWindow / kRate;
  return timing;
}

std::vector<PlayerUnfriendlySource> player_unfriendly_sources() {
  // Each row has the file, its media type and the size expected of what is made from it. The first
  // comes out at 852 although it is 853 wide, as 4:2:0 pictures need an even width.
  return {
      {"tab.webm", tab_capture_webm(), "video/webm", 852, 480},
      {"high10.mp4", deep_colour_video("high10.mp4"), "video/mp4", 160, 120},
      {"yuv444.mp4", deep_colour_video("yuv444.mp4"), "video/mp4", 160, 120},
      {"prores422hq.mov", deep_colour_video("prores422hq.mov"), "video/quicktime", 160, 120},
      {"prores4444.mov", deep_colour_video("prores4444.mov"), "video/quicktime", 160, 120},
  };
}

// The profile is compared with that of `plain`, a file made from an ordinary source, and not with
// a fixed name. These are EXPECTs, so one failure does not hide the others, and the trace adds the
// source's name to each message.
void expect_every_player_plays(const Measured& made, const Measured& plain, const PlayerUnfriendlySource& source) {
  SCOPED_TRACE(source.name);
  EXPECT_EQ(made.video_codec, "h264");
  EXPECT_EQ(made.pixel_format, "yuv420p");
  EXPECT_EQ(made.video_profile, plain.video_profile);
  EXPECT_EQ(made.width, source.width);
  EXPECT_EQ(made.height, source.height);
}

const media_fixtures::Bytes& long_gap_mkv(std::string_view kind) {
  const std::vector<std::string> pictures = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1"};
  if (kind == "pictures" || kind == "pictures for months") {
    // 48,000 s are over 13 hours, 7,200,000 s more than 83 days. Of the ten pictures the last one
    // (N is 9) is moved, so the file has 0.9 s of ordinary pictures and then a single one far
    // away.
    const std::string gap = kind == "pictures" ? "48000" : "7200000";
    return made_once("long gap mkv " + std::string(kind), [&] {
      std::vector<std::string> arguments = pictures;
      arguments.insert(arguments.end(), {"-vf", "setpts='if(gte(N,9),PTS+" + gap + "/TB,PTS)'", "-fps_mode",
                                         "passthrough", "-c:v", "libx264"});
      return ffmpeg_output(arguments, "mkv");
    });
  }
  if (kind == "sound") {
    return made_once("long gap mkv sound", [&] {
      std::vector<std::string> arguments = pictures;
      // lavfi's tone comes in frames of 1024 samples: from the 20th on (0.43 s), 90,000 s later.
      arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-af",
                                         "asetpts='if(gte(N,20),PTS+90000/TB,PTS)'", "-c:v", "libx264", "-c:a",
                                         "pcm_s16le"});
      return ffmpeg_output(arguments, "mkv");
    });
  }
  throw std::out_of_range("no long gap Matroska of kind " + std::string(kind));
}

namespace {

// Transport streams may be put one after the other byte by byte, since packets stand alone and the
// tables are repeated; the clocks are left as they are.
media_fixtures::Bytes joined(media_fixtures::Bytes first, const media_fixtures::Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

const media_fixtures::Bytes& jumping_transport_stream(std::string_view kind) {
  const std::string name(kind);
  // The encoders' options by family. `recording` relies on the sound's codec being the last two
  // entries, and the outage kinds on the fourth entry being the preset of H.264, so the order
  // matters.
  const auto codec = [](std::string_view family) -> std::vector<std::string> {
    if (family == "hevc") {
      return {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"};
    }
    if (family == "mpeg2") return {"-c:v", "mpeg2video", "-c:a", "mp2"};
    if (family == "h264 ac3") return {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "ac3"};
    if (family == "h264 opus") return {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "libopus"};
    return {"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"};
  };
  if (name == "outage" || name == "outage hevc" || name == "outage mpeg2" || name == "outage ac3 m2ts") {
    return made_once("jumping ts " + name, [&] {
      const bool m2ts = name == "outage ac3 m2ts";
      // "outage " is 7 characters long, so "outage mpeg2" gives "mpeg2".
      const std::string family = name == "outage" ? "h264" : m2ts ? "h264 ac3" : name.substr(7);
      // Pictures and sound between 10 and 13 s are dropped and the rest keep their times, so both
      // streams jump by 3 s within one running clock. The noise and the high quality set below
      // make the file large for its length.
      std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=20", "-f", "lavfi", "-i",
                                         "sine=f=440:d=20", "-vf",
                                         "noise=alls=20:allf=t,select='not(between(t,10,13))'", "-af",
                                         "aselect='not(between(t,10,13))'", "-fps_mode", "passthrough"};
      auto codecs = codec(family);
      if (family == "h264") codecs[3] = "ultrafast";
      arguments.insert(arguments.end(), codecs.begin(), codecs.end());
      // MPEG-2 has no -crf; its quality is set by the quantiser instead.
      if (family == "mpeg2") {
        arguments.insert(arguments.end(), {"-q:v", "2"});
      } else {
        arguments.insert(arguments.end(), {"-crf", family == "hevc" ? "10" : "16"});
      }
      return ffmpeg_output_on_two_cores(arguments, m2ts ? "m2ts" : "ts");
    });
  }
  // One recording of a pair. The second of a pair is usually called with negated pictures and
  // another tone, so a test can tell which side of the join it sees or hears. `offset` sets where
  // its clock starts, and without `sound` there is no sound stream.
  const auto recording = [&](std::string_view family, const char* pictures, const char* tone, bool negated,
                             const char* offset, std::optional<std::string> sound, std::string_view suffix = "ts") {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", pictures};
    if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", std::string("sine=f=") + tone + ":" + *sound});
    if (negated) arguments.insert(arguments.end(), {"-vf", "negate"});
    auto codecs = codec(family);
    if (!sound) codecs.resize(codecs.size() - 2);
    arguments.insert(arguments.end(), codecs.begin(), codecs.end());
    // The group length depends on the rate: 10 pictures at one a second, 25 otherwise. The rate is
    // recognised by its text in the source's description.
    arguments.insert(arguments.end(), {"-g", std::string(pictures).find(":r=1:") != std::string::npos ? "10" : "25",
                                       "-output_ts_offset", offset});
    return ffmpeg_output_on_two_cores(arguments, suffix);
  };
  const bool sound_long = name == "joined sound long" || name == "joined sound long mpeg2" ||
                          name == "joined sound long ac3" || name == "joined sound long opus";
  if (name == "joined" || name == "joined hevc" || name == "joined mpeg2" || name == "joined sound short" ||
      sound_long) {
    return made_once("jumping ts " + name, [&] {
      const std::string family = name == "joined hevc"                                         ? "hevc"
                                 : name == "joined mpeg2" || name == "joined sound long mpeg2" ? "mpeg2"
                                 : name == "joined sound long ac3"                             ? "h264 ac3"
                                 : name == "joined sound long opus"                            ? "h264 opus"
                                                                                               : "h264";
      // Against 10 s of pictures the sound is 2 s shorter, 2 s longer or equally long, so in the
      // first two cases the streams do not end together at the join.
      const std::string sound = name == "joined sound short" ? "d=8" : sound_long ? "d=12" : "d=10";
      const char* pictures = "testsrc2=s=160x120:r=25:d=10";
      // The clock runs from 2,000 s to about 2,010 s and then falls back to 1,000 s: a jump
      // backwards.
      return joined(recording(family, pictures, "440", false, "2000", sound),
                    recording(family, pictures, "880", true, "1000", sound));
    });
  }
  if (name == "joined ac3 m2ts" || name == "joined sound long ac3 m2ts") {
    return made_once("jumping ts " + name, [&] {
      const char* pictures = "testsrc2=s=160x120:r=25:d=10";
      const char* sound = name == "joined ac3 m2ts" ? "d=10" : "d=12";
      return joined(recording("h264 ac3", pictures, "440", false, "2000", sound, "m2ts"),
                    recording("h264 ac3", pictures, "880", true, "1000", sound, "m2ts"));
    });
  }
  if (name == "joined after cut") {
    return made_once("jumping ts " + name, [&] {
      const char* pictures = "testsrc2=s=160x120:r=25:d=10";
      media_fixtures::Bytes first = recording("h264", pictures, "440", false, "2000", "d=10");
      // Takes six tenths, rounds down to whole packets and adds 77 bytes of the next: 1,000,000
      // bytes become 599,908 + 77 = 599,985. The second recording then starts in the middle of a
      // packet, and a reader has to find the sync byte anew.
      first.resize(first.size() * 6 / 10 / 188 * 188 + 77);
      return joined(std::move(first), recording("h264", pictures, "880", true, "1000", "d=10"));
    });
  }
  if (name == "joined 1 fps" || name == "joined 1 fps sound") {
    return made_once("jumping ts " + name, [&] {
      const char* pictures = "testsrc2=s=160x120:r=1:d=15";
      // With one picture a second the gap between two pictures is as long as a small jump, and
      // without sound nothing else tells the time.
      const std::optional<std::string> sound =
          name == "joined 1 fps sound" ? std::optional<std::string>("d=15") : std::nullopt;
      return joined(recording("h264", pictures, "440", false, "2000", sound),
                    recording("h264", pictures, "880", true, "1000", sound));
    });
  }
  if (name == "joined fifth of a second") {
    return made_once("jumping ts " + name, [&] {
      // Five pictures for each recording, so there is hardly anything before or after the join to
      // judge the clock by.
      const char* pictures = "testsrc2=s=160x120:r=25:d=0.2";
      return joined(recording("h264", pictures, "440", false, "2000", std::nullopt),
                    recording("h264", pictures, "880", true, "1000", std::nullopt));
    });
  }
  if (name == "apart") {
    return made_once("jumping ts " + name, [&] {
      // The first clock ends near 1,010 s and the second starts at 1,013 s: a jump forward by
      // about 3 s. beep_factor adds a beep each second to the tone, by which a place in the sound
      // can be recognised.
      const char* pictures = "testsrc2=s=160x120:r=25:d=10";
      return joined(recording("h264", pictures, "440", false, "1000", "beep_factor=4:d=10"),
                    recording("h264", pictures, "880", true, "1013", "beep_factor=4:d=10"));
    });
  }
  if (name == "joined same clock" || name == "joined wrapping") {
    return made_once("jumping ts " + name, [&] {
      const char* pictures = "testsrc2=s=160x120:r=25:d=8";
      // Both halves start at the same clock, so the second repeats the first one's times; at
      // 95,442.4 s each half runs across the clock's wrap as well.
      const char* clock = name == "joined wrapping" ? "95442.4" : "10";
      return joined(recording("h264", pictures, "440", false, clock, "d=8"),
                    recording("h264", pictures, "880", true, clock, "d=8"));
    });
  }
  if (name == "wrapping 1 fps") {
    return made_once("jumping ts " + name, [&] {
      // 30 s from 95,440 s on: the clock wraps a few seconds in, between two pictures that lie a
      // whole second apart.
      return recording("h264", "testsrc2=s=160x120:r=1:d=30", "440", false, "95440", "beep_factor=4:d=30");
    });
  }
  throw std::out_of_range("no jumping transport stream of kind " + name);
}

const media_fixtures::Bytes& ffmpeg_timeline(const media_fixtures::Bytes& stream) {
  // The stream has no name here, so its size and a hash of its bytes make the key. Copying it
  // through ffmpeg without encoding gives the times ffmpeg makes of its jumps.
  const std::string key = "ffmpeg timeline " + std::to_string(stream.size()) + " " +
                          std::to_string(std::hash<std::string_view>{}(std::string_view(
                              reinterpret_cast<const char*>(stream.data()), stream.size())));
  return made_once(key, [&] { return ffmpeg_output({"-i", "{in}", "-map", "0", "-c", "copy"}, "ts", stream); });
}

const media_fixtures::Bytes& picture_a_second_transport_stream(std::string_view kind) {
  // 30 s at `rate` pictures a second, with a key picture at least every 10 pictures: 10 s apart at
  // one a second, 5 s at two.
  const auto made = [](bool sound, const std::string& rate = "1") {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + rate + ":d=30"};
    if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=30", "-c:a", "aac"});
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", "10", "-f", "mpegts"});
    return ffmpeg_output(arguments, "ts");
  };
  if (kind == "ffmpeg") return made_once("picture a second ts", [&] { return made(false); });
  if (kind == "ffmpeg aac") return made_once("picture a second ts aac", [&] { return made(true); });
  if (kind == "ffmpeg aac 2 fps") return made_once("two pictures a second ts aac", [&] { return made(true, "2"); });
  if (kind == "mpegtsmux") {
    return made_once("picture a second ts mpegtsmux with aac", [] {
      // GStreamer's muxer lays packets and clock references out in its own way. The lengths match
      // closely: 30 pictures at one a second, and 1407 buffers of 1,024 samples at 48 kHz, which
      // are 30.016 s.
      return media_fixtures::run_gst_pipeline(
          "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=160,height=120,framerate=1/1 ! "
          "x264enc key-int-max=10 ! h264parse ! mpegtsmux name=mux ! filesink location={out} "
          "audiotestsrc num-buffers=1407 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! voaacenc ! "
          "aacparse ! mux.",
          ".ts");
    });
  }
  throw std::out_of_range("no transport stream of one picture a second of kind " + std::string(kind));
}

const media_fixtures::Bytes& slide_show_transport_stream(std::string_view kind) {
  // The pictures, and the sound's length and codec ("" for none).
  struct Recipe {
    std::string_view kind;
    std::vector<std::string> video;
    const char* sound_seconds;
    const char* sound;
    const char* pictures = "r=0.5:d=24";
  };
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "veryfast", "-g", "10"};
  const std::vector<std::string> hevc{"-c:v",      "libx265",      "-preset",
                                      "ultrafast", "-x265-params", "keyint=10:log-level=error"};
  const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-g", "10"};
  // Unless a row says otherwise the pictures come every 2 s for 24 s, 12 in all; "r=2:d=12" gives
  // 24 pictures in half the time. The sound is as long as the pictures except in the two rows that
  // make it 4 s shorter or longer.
  const Recipe recipes[] = {
      {"h264", h264, "", ""},
      {"h264 aac", h264, "24", "aac"},
      {"h264 aac shorter", h264, "20", "aac"},
      {"h264 aac longer", h264, "28", "aac"},
      {"h264 ac3", h264, "24", "ac3"},
      {"hevc", hevc, "", ""},
      {"hevc aac", hevc, "24", "aac"},
      {"mpeg2 mp2", mpeg2, "24", "mp2"},
      {"h264 opus", h264, "24", "libopus"},
      {"hevc 2 fps", hevc, "", "", "r=2:d=12"},
      {"hevc aac 2 fps", hevc, "12", "aac", "r=2:d=12"},
      {"mpeg2 2 fps", mpeg2, "", "", "r=2:d=12"},
  };
  for (const Recipe& recipe : recipes) {
    if (recipe.kind != kind) continue;
    return made_once("slide show ts " + std::string(kind), [&] {
      std::vector<std::string> arguments{"-f", "lavfi", "-i", std::string("testsrc2=s=160x120:") + recipe.pictures};
      // An empty codec stands for no sound stream at all, and the length next to it is then not
      // read.
      if (*recipe.sound != '\0') {
        arguments.insert(
            arguments.end(),
            {"-f", "lavfi", "-i", std::string("sine=f=440:r=48000:d=") + recipe.sound_seconds, "-c:a", recipe.sound});
      }
      arguments.insert(arguments.end(), recipe.video.begin(), recipe.video.end());
      arguments.insert(arguments.end(), {"-f", "mpegts"});
      return ffmpeg_output_on_two_cores(arguments, "ts");
    });
  }
  throw std::out_of_range("no slide show transport stream of kind " + std::string(kind));
}

namespace {

// `ts` (188-byte packets) with the presentation time of one PES of its first sound stream moved by `by` seconds:
// the first that starts `into` seconds or more after that stream's first, or its last with `last`; with
// `in_error` that packet's transport_error_indicator set.
media_fixtures::Bytes with_sound_time_moved(media_fixtures::Bytes ts, double into, double by, bool in_error,
                                            bool last) {
  constexpr std::size_t kPacket = 188;
  // Where the payload of the packet at `at` begins: after 4 header bytes and the adaptation field,
  // if the packet has one.
  const auto pes_at = [&](std::size_t at) -> std::size_t {
    std::size_t offset = at + 4;
    if ((ts[at + 3] & 0x20U) != 0) offset += 1U + ts[at + 4];
    return offset;
  };
  const auto time_at = [&](std::size_t t) {
    return (static_cast<std::int64_t>((ts[t] >> 1U) & 0x7U) << 30U) | (static_cast<std::int64_t>(ts[t + 1]) << 22U) |
           (static_cast<std::int64_t>(ts[t + 2] >> 1U) << 15U) | (static_cast<std::int64_t>(ts[t + 3]) << 7U) |
           (ts[t + 4] >> 1U);
  };
  std::optional<unsigned> sound;
  std::optional<std::int64_t> first;
  std::optional<std::size_t> chosen;
  // Looks at the packets that start a PES with a complete presentation time. The first one that is
  // sound fixes the stream, and packets of other streams are passed over from then on. Without
  // `last` the search ends at the first match; with it each sound PES replaces the one before, so
  // the final one remains.
  for (std::size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
    if (ts[at] != 0x47 || (ts[at + 1] & 0x40U) == 0) continue;
    const unsigned pid = ((ts[at + 1] & 0x1fU) << 8U) | ts[at + 2];
    const std::size_t pes = pes_at(at);
    if (pes + 14 > at + kPacket || ts[pes] != 0 || ts[pes + 1] != 0 || ts[pes + 2] != 1) continue;
    // MPEG audio and AAC, or AC-3 in a private stream (these fixtures carry no other).
    if (!sound && ((ts[pes + 3] >= 0xc0 && ts[pes + 3] <= 0xdf) || ts[pes + 3] == 0xbd)) sound = pid;
    if (!sound || pid != *sound || (ts[pes + 7] & 0x80U) == 0) continue;
    const std::int64_t pts = time_at(pes + 9);
    if (!first) first = pts;
    // 8.1 s are 729,000 ticks of the 90 kHz clock after the stream's first time.
    if (last || pts - *first >= static_cast<std::int64_t>(into * 90000)) {
      chosen = at;
      if (!last) break;
    }
  }
  if (!chosen) throw std::runtime_error("no sound PES to damage");
  const std::size_t t = pes_at(*chosen) + 9;
  // Brought back into the clock's 33 bits. C++'s % keeps the sign, so 2^33 is added before the
  // second %: 100,000 moved by -3 s is -170,000 and becomes 8,589,764,592, as a clock that had
  // wrapped would show it.
  const std::int64_t moved =
      ((time_at(t) + static_cast<std::int64_t>(std::llround(by * 90000))) % (std::int64_t{1} << 33) +
       (std::int64_t{1} << 33)) %
      (std::int64_t{1} << 33);
  // Writes the time back in the same split of 3, 8, 7, 8 and 7 bits. The first byte keeps its
  // upper four bits and its marker bit, and the third and fifth get theirs set, as a PES header
  // requires.
  ts[t] = static_cast<std::uint8_t>((ts[t] & 0xf1U) | (((moved >> 30U) & 0x7U) << 1U));
  ts[t + 1] = static_cast<std::uint8_t>(moved >> 22U);
  ts[t + 2] = static_cast<std::uint8_t>((((moved >> 15U) & 0x7fU) << 1U) | 1U);
  ts[t + 3] = static_cast<std::uint8_t>(moved >> 7U);
  ts[t + 4] = static_cast<std::uint8_t>(((moved & 0x7fU) << 1U) | 1U);
  // The top bit of a packet's second byte tells readers that the packet arrived damaged; its bytes
  // are otherwise left as they are.
  if (in_error) ts[*chosen + 1] |= 0x80U;
  return ts;
}

}  // namespace

const media_fixtures::Bytes& damaged_transport_stream(std::string_view kind) {
  // The codecs: H.264 with AAC, or HEVC with AAC ("hevc ..."), or MPEG-2 with AC-3 ("mpeg2 ac3 ...").
  std::string codecs;
  std::vector<std::string> encoders{"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"};
  for (const auto& [prefix, named] :
       {std::pair<std::string_view, std::vector<std::string>>{
            "hevc ",
            {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=50", "-c:a", "aac"}},
        std::pair<std::string_view, std::vector<std::string>>{
            "mpeg2 ac3 ", {"-c:v", "mpeg2video", "-g", "50", "-q:v", "4", "-c:a", "ac3"}}}) {
    // "hevc -3 s" splits into the codecs "hevc " and the damage "-3 s". With no prefix the
    // encoders stay H.264 and AAC.
    if (!kind.starts_with(prefix)) continue;
    codecs = std::string(prefix);
    encoders = named;
    kind.remove_prefix(prefix.size());
  }
  // The undamaged stream is a fixture shared by every damage of the same codecs. The reference
  // stays valid while the damaged one is added, as made_once's entries do not move.
  const auto& whole = made_once("damaged ts " + codecs, [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=20",
                                       "-f", "lavfi", "-i", "sine=f=440:d=20"};
    arguments.insert(arguments.end(), encoders.begin(), encoders.end());
    return ffmpeg_output_on_two_cores(arguments, "ts");
  });
  // A codec prefix alone, or an empty kind, asks for the undamaged stream, to compare a damaged
  // one with.
  if (kind.empty()) return whole;
  struct Damage {
    std::string_view kind;
    double by;
    bool in_error;
    bool last;
  };
  const Damage damages[] = {
      {"-3 s", -3.0, false, false},          {"-3 s in error", -3.0, true, false},
      {"+5 s", 5.0, false, false},           {"+5 s in error", 5.0, true, false},
      {"+0.3 s", 0.3, false, false},         {"+0.3 s in error", 0.3, true, false},
      {"+30 s at its end in error", 30.0, true, true},
  };
  for (const Damage& damage : damages) {
    if (damage.kind != kind) continue;
    // The first sound PES that starts 8.1 s or more into the sound is hit, or the last one, for
    // which 8.1 is not used.
    return made_once("damaged ts " + codecs + std::string(kind),
                     [&] { return with_sound_time_moved(whole, 8.1, damage.by, damage.in_error, damage.last); });
  }
  throw std::out_of_range("no damaged transport stream of kind " + std::string(kind));
}

const media_fixtures::Bytes& held_slide_transport_stream(std::string_view kind) {
  const std::string name(kind);
  if (name == "every 12 s") {
    return made_once("held slide ts " + name, [] {
      // Of 48 pictures, one a second, those at 0, 12, 24 and 36 s stay. Passthrough keeps their
      // times, and there is no sound to fill the time between them.
      return ffmpeg_output_on_two_cores({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1:d=48", "-vf",
                                         "select='not(mod(n,12))'", "-fps_mode", "passthrough", "-c:v", "libx264",
                                         "-f", "mpegts"},
                                        "ts");
    });
  }
  for (const char* held : {"10.5", "12", "30"}) {
    for (const bool sound : {false, true}) {
      // Tries the six names the two loops make, such as "12 s" and "12 s aac", and makes the one
      // asked for.
      if (name != std::string(held) + " s" + (sound ? " aac" : "")) continue;
      return made_once("held slide ts " + name, [&] {
        // Pictures at 0, 1 and 2 s, then at 2 s plus the hold and the 5 s after it.
        const double next = 2.0 + std::stod(held);
        // For a hold of 12 s: the next picture comes at 14 s and the end is 20 s. The source has
        // 20 pictures; from the fourth on they move by 11 s, to 14, 15 and on, and trim drops
        // those from 20 s on. The millisecond time base is what makes a shift of 9.5 s possible
        // for the hold of 10.5 s.
        const std::string end = std::to_string(next + 6.0);
        std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=1:d=" + end};
        if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + end});
        arguments.insert(arguments.end(),
                         {"-vf", "settb=1/1000,setpts='if(gte(N,3),PTS+" +
                                     std::to_string(next - 3.0) + "/TB,PTS)',trim=end=" + end,
                          "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "veryfast"});
        if (sound) arguments.insert(arguments.end(), {"-c:a", "aac"});
        arguments.insert(arguments.end(), {"-f", "mpegts"});
        return ffmpeg_output_on_two_cores(arguments, "ts");
      });
    }
  }
  throw std::out_of_range("no held slide transport stream of kind " + name);
}

const media_fixtures::Bytes& long_h264_transport_stream(bool sound_leads) {
  return made_once(sound_leads ? "long h264 ts, sound leading" : "long h264 ts", [&] {
    std::vector<std::string> arguments;
    // When the sound leads, the pictures start 0.6 s late and the sound is 0.6 s longer, so both
    // still end together. A group of 250 pictures is 10 s, and 150 s hold many of them, enough for
    // seeks far from either end.
    if (sound_leads) arguments.insert(arguments.end(), {"-itsoffset", "0.6"});
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=150", "-f", "lavfi", "-i",
                                       sound_leads ? "sine=f=440:r=48000:d=150.6" : "sine=f=440:r=48000:d=150",
                                       "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                       "250", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts"});
    return ffmpeg_output_on_two_cores(arguments, "ts");
  });
}

const media_fixtures::Bytes& hevc_transport_stream() {
  return made_once("hevc ts, a key picture a second", [] {
    // keyint=25 at 25 fps gives at least one key picture a second; it is passed through x265's own
    // options together with the log level.
    return ffmpeg_output_on_two_cores(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=12", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=12", "-c:v",
         "libx265", "-preset", "ultrafast", "-x265-params", "keyint=25:log-level=error", "-c:a", "aac", "-f",
         "mpegts"},
        "ts");
  });
}

const media_fixtures::Bytes& two_program_transport_stream() {
  return made_once("two program ts", [] {
    // The output streams are numbered in the order of the -map options, and -program refers to
    // those numbers: the first program has the pictures and the sound (0 and 1), the second has
    // other pictures alone (2). The offset applies to the third input only, so the second program
    // starts 3 s after the first.
    return ffmpeg_output_on_two_cores(
        {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-f", "lavfi", "-i", "sine=d=10", "-itsoffset", "3",
         "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=10", "-map", "0:v", "-map", "1:a", "-map", "2:v", "-c:v",
         "libx264", "-preset", "ultrafast", "-c:a", "aac", "-program", "title=first:st=0:st=1", "-program",
         "title=second:st=2", "-f", "mpegts"},
        "ts");
  });
}

std::vector<NamedTransportStream> transport_streams() {
  // A mix of writers' habits for tests that loop over it; the names are there to say which one
  // failed. The first call in a build makes all of these fixtures, and later calls find them made.
  return {
      {"ffmpeg's MPEG-2 and MP2", mpeg_transport_stream(false)},
      {"ffmpeg's H.264 and AAC", mpeg_transport_stream(true)},
      {"a broadcast", recorded_transport_stream("broadcast")},
      {"a clock that wraps", recorded_transport_stream("wrapping")},
      {"a recording cut inside a group of pictures", recorded_transport_stream("mid-gop")},
      {"one picture a second with AAC", picture_a_second_transport_stream("ffmpeg aac")},
  };
}

}  // namespace orva_test
