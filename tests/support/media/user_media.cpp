/*
 * Makes test recordings with ffmpeg and GStreamer, and reads back through ffmpeg which frames of a
 * file decode and when. Interrupted downloads are imitated by dropping the tail of a whole file.
 * Such a cut file is then decoded, or the whole file's packets are listed first, so that the cut
 * lies in the intended part of the data; if it cannot, an exception is thrown. Finished files are
 * kept under names, through made_once() or, for sound with frames of one size, in a map here.
 */
#include "support/media/user_media.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/media/ffmpeg_media.hpp"
#include "support/media/orientation.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

namespace {

// The frames of one stream of `media` as (start, end) in time order. A frame lasts until the next one starts;
// the last, as long as the one before it.
std::vector<std::pair<double, double>> frame_spans(std::span<const std::uint8_t> media, std::string_view stream) {
  std::vector<std::pair<double, double>> frames;
  for (const auto& frame : decoded_frames(media, stream)) frames.emplace_back(frame.start, 0.0);
  std::sort(frames.begin(), frames.end());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size()) {
      frames[i].second = frames[i + 1].first;
    } else {
      // The last start plus the step before it: starts of 0, 0.04 and 0.08 give an end of 0.12. A
      // lone frame has no step to borrow and ends where it starts.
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
  // frag_keyframe opens a fragment at a key picture. 6 s at 30 fps are 180 pictures, fewer than
  // the `-g` of 1000, so no second key picture falls due. A low quantizer makes the pictures
  // large, a high bit rate the sound.
  return ffmpeg_output({"-f",        "lavfi",
                        "-i",        "testsrc2=s=160x120:r=30:d=6",
                        "-f",        "lavfi",
                        "-i",        "sine=f=440:d=6:sample_rate=44100",
                        "-c:v",      "libx264",
                        "-preset",   "ultrafast",
                        "-g",        "1000",
                        "-pix_fmt",  "yuv420p",
                        "-qp",       picture_quality,
                        "-c:a",      "aac",
                        "-ac",       "1",
                        "-b:a",      sound_rate,
                        "-movflags", "frag_keyframe+empty_moov"},
                       "mp4");
}

}  // namespace

int FfmpegReading::pictures_in(double start, double end) const {
  // Both bounds move down by a microsecond, so a start that rounding left just under 2 s counts in
  // [2, 4) and not in [0, 2), and adjoining ranges still count each picture once.
  return static_cast<int>(std::count_if(picture_times.begin(), picture_times.end(),
                                        [&](double t) { return t >= start - 1e-6 && t < end - 1e-6; }));
}

FfmpegReading ffmpeg_reads(std::span<const std::uint8_t> media) {
  FfmpegReading reading;
  for (const auto& [start, end] : frame_spans(media, "v:0")) {
    reading.picture_times.push_back(start);
    reading.picture_end = std::max(reading.picture_end, end);
  }
  for (const auto& [start, end] : frame_spans(media, "a:0")) {
    ++reading.sound_frames;
    reading.sound_end = std::max(reading.sound_end, end);
  }
  return reading;
}

const media_fixtures::Bytes& cut_in_pictures() {
  return made_once("cut in pictures", [] {
    // At 32 kbit/s, 6 s of sound take about 24000 bytes, and the quantizer of 5 is there to make
    // the pictures so large that the last tenth of the file is more than that. The cut then drops
    // all the sound and reaches into the pictures before it.
    auto cut = cut_to_nine_tenths(fragmented_video("5", "32k"));
    const auto read = ffmpeg_reads(cut);
    // Fewer than 180 pictures shows that some are lost, 120 or more that at least 4 s remain.
    if (read.pictures() >= 180 || read.pictures() < 120 || read.sound_frames != 0) {
      throw std::runtime_error("the cut does not fall in the pictures' data");
    }
    return cut;
  });
}

const media_fixtures::Bytes& whole_fragmented() {
  // Coarse pictures and sound at 128 kbit/s (about 96000 bytes in 6 s) turn the proportions round,
  // so that the sound takes more than the last tenth of the file.
  return made_once("whole fragmented", [] { return fragmented_video("40", "128k"); });
}

const media_fixtures::Bytes& cut_in_sound() {
  return made_once("cut in sound", [] {
    // This runs inside the maker of another file, so made_once() has to allow a call from within a
    // call.
    auto cut = cut_to_nine_tenths(whole_fragmented());
    const auto read = ffmpeg_reads(cut);
    // All 180 pictures have to survive, and an end of the sound past 5.9 s would mean that hardly
    // any of it was lost.
    if (read.pictures() != 180 || read.sound_frames == 0 || read.sound_end > 5.9) {
      throw std::runtime_error("the cut does not fall in the sound's data");
    }
    return cut;
  });
}

namespace {

// 6 s of `pictures` (lavfi's testsrc2 options) with B-frames beside `codec`'s sound of `sound` (sine's options), its
// index first.
media_fixtures::Bytes faststart_recording(const std::string& pictures, const std::string& sound,
                                          const std::string& codec, std::string_view suffix) {
  // faststart moves the index ahead of the samples, so a file cut at its end keeps the full index.
  // `-bf 2` is given outright because the ultrafast preset turns B-frames off.
  return ffmpeg_output({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=6:" + pictures, "-f", "lavfi", "-i",
                        "sine=f=440:d=6:" + sound, "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "60",
                        "-qp", "20", "-pix_fmt", "yuv420p", "-c:a", codec, "-ac", "1", "-movflags", "+faststart"},
                       suffix);
}

// `codec`'s sound beside pictures with B-frames, index first, cut to 60 % of its bytes.
media_fixtures::Bytes cut_faststart(const std::string& codec, std::string_view suffix) {
  const auto whole = faststart_recording("r=30", "sample_rate=44100", codec, suffix);
  media_fixtures::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 6 / 10));
  const auto read = ffmpeg_reads(cut);
  // 60 % of 6 s is 3.6 s if the bytes are spread evenly over time. The window of 3 to 4.5 s leaves
  // room for the index at the front and for pictures of uneven size.
  if (read.picture_end < 3 || read.picture_end > 4.5 || read.sound_end < 3) {
    throw std::runtime_error("the cut does not fall in the samples");
  }
  return cut;
}

}  // namespace

const media_fixtures::Bytes& cut_faststart_mp4() {
  return made_once("cut faststart mp4", [] { return cut_faststart("aac", "mp4"); });
}

const media_fixtures::Bytes& cut_faststart_mov() {
  return made_once("cut faststart mov", [] { return cut_faststart("pcm_s16le", "mov"); });
}

const CutSound& cut_faststart_frames_of_one_size(const std::string& codec, const std::string& suffix) {
  // Guards `files` and stays locked while a file is made, so two threads asking for one key do not
  // both encode it. An exception leaves no entry, and the next call tries again.
  static std::mutex made;
  static std::map<std::string, CutSound> files;
  const std::lock_guard lock(made);
  const std::string key = codec + "." + suffix;
  if (const auto found = files.find(key); found != files.end()) return found->second;
  // Five pictures a second, so that the sound is stored in chunks of several frames between them.
  const auto whole = faststart_recording("r=5", "sample_rate=48000", codec, suffix);
  const TempDir dir;
  // ffprobe's columns come in its own order: time, length, size, offset.
  std::istringstream lines(media_fixtures::to_string(
      run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                   "packet=pts_time,duration_time,size,pos", "-of", "csv=p=0", write_bytes(dir, "whole", whole).string()})));
  // The cut falls in the third frame of the first chunk of the sound (frames one after another in the file) that
  // starts past 60 % of the file and holds three frames or more.
  const auto from = static_cast<std::int64_t>(whole.size() * 6 / 10);
  std::size_t in_chunk = 0;
  std::int64_t next = -1;
  std::optional<CutSound> cut;
  for (std::string line; std::getline(lines, line) && !cut;) {
    double pts = 0;
    double duration = 0;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf,%" SCNd64 ",%" SCNd64, &pts, &duration, &size, &pos) != 4) continue;
    // Counts the frames of a chunk from 0: a packet that starts where the last one ended continues
    // the chunk, another offset opens a new one. `next` begins at -1 so that the first packet
    // opens a chunk.
    in_chunk = pos == next ? in_chunk + 1 : 0;
    next = pos + size;
    // From 3 the count goes on to 4, 5 and so on without meeting the 2 tested for below.
    if (in_chunk == 0 && pos < from) in_chunk = 3;  // a chunk that starts before the mark does not count
    if (in_chunk == 2) {
      // Half of the third frame is kept. With a chunk at 1000 and frames of 768 bytes, that frame
      // starts at 2536 and the file ends after 2920 bytes. Its start time is the end of the second
      // frame, the last one left whole.
      cut = CutSound{.bytes = media_fixtures::Bytes(whole.begin(), whole.begin() + pos + size / 2),
                     .whole_sound_end = pts};
    }
  }
  if (!cut) throw std::runtime_error("no chunk of three sound frames past 60 % of the file");
  // std::map does not move its elements on insertion, so references given out earlier stay valid.
  return files.emplace(key, std::move(*cut)).first->second;
}

const media_fixtures::Bytes& dnxhr_lb_mov() {
  return made_once("dnxhr lb mov", [] {
    return ffmpeg_output(
        {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=1", "-f", "lavfi", "-i", "sine=f=440:d=1:sample_rate=48000",
         "-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le"},
        "mov");
  });
}

const media_fixtures::Bytes& qhd_turning_colours_mp4() {
  return made_once("qhd bt709 turning colours mp4", [] {
    // The hue turns by t*2 radians, half a radian between pictures 0.25 s apart, and 1.5 s hold
    // six of them. scale converts to BT.709 and `-colorspace` writes the tag; the two must agree,
    // or a decoder shows other colours.
    return ffmpeg_output(
        {"-f",          "lavfi",   "-i",       "testsrc2=s=2560x1440:r=4:d=1.5,hue=H=t*2,scale=out_color_matrix=bt709",
         "-f",          "lavfi",   "-i",       "sine=f=440:d=1.5:sample_rate=48000",
         "-c:v",        "libx264", "-preset",  "ultrafast",
         "-qp",         "18",      "-pix_fmt", "yuv420p",
         "-colorspace", "bt709",   "-c:a",     "aac",
         "-ac",         "1"},
        "mp4");
  });
}

namespace {

// 4 s of 160x120 testsrc2 at 30 fps with mono MP3 in AVI, its pictures encoded with `pictures`.
const media_fixtures::Bytes& b_frames_avi(const std::string& name, const std::vector<std::string>& pictures) {
  // `name` is part of the key, so each set of encoder options needs its own. The lambda holds
  // `pictures` by reference and has to run before this call returns.
  return made_once(name + " b-frames avi", [&] {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=4",
                                       "-f", "lavfi", "-i", "sine=f=440:d=4:sample_rate=44100"};
    arguments.insert(arguments.end(), pictures.begin(), pictures.end());
    arguments.insert(arguments.end(), {"-c:a", "libmp3lame", "-ac", "1", "-b:a", "64k"});
    return ffmpeg_output(arguments, "avi");
  });
}

}  // namespace

const media_fixtures::Bytes& divx_b_frames_avi() {
  return b_frames_avi("divx", {"-c:v", "mpeg4", "-vtag", "DX50", "-bf", "2", "-q:v", "8"});
}

const media_fixtures::Bytes& mpeg2_b_frames_avi() {
  return b_frames_avi("mpeg2", {"-c:v", "mpeg2video", "-threads", "2", "-bf", "2", "-g", "12", "-q:v", "4"});
}

const media_fixtures::Bytes& h264_b_frames_avi() {
  return b_frames_avi("h264", {"-c:v", "libx264", "-bf", "2", "-g", "30"});
}

const media_fixtures::Bytes& sound_only_mp4() {
  return made_once("sound only mp4", [] {
    return ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "aac"}, "mp4");
  });
}

namespace {

// ffmpeg's inputs of camera_or_studio_file(): `seconds` of `size` pictures at 25 fps and a tone at 48 kHz.
std::vector<std::string> camera_inputs(const std::string& size, int seconds = 2) {
  const std::string d = ":d=" + std::to_string(seconds);
  return {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25" + d, "-f", "lavfi", "-i", "sine=f=440:r=48000" + d};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

media_fixtures::Bytes hls_segment() {
  const TempDir dir;
  // The command is run directly because the HLS muxer writes a playlist and several segments into
  // the directory rather than one output.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  // 4 s in segments of 2 s (a keyframe each second): the second segment holds 2-4 s.
  argv = joined(argv, camera_inputs("160x120", 4));
  argv = joined(argv,
                {"-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_segment_filename",
                 (dir.path() / "segment%d.ts").string(), (dir.path() / "stream.m3u8").string()});
  (void)run_program(argv);
  // Segments are numbered from 0, so segment1.ts is the second. It is read before `dir` goes out
  // of scope.
  return bytes_of_file(dir.path() / "segment1.ts");
}

}  // namespace

namespace {

struct CameraKind {
  std::string_view name;
  std::string_view mime;
  int width;
  int height;
  media_fixtures::Bytes (*make)();
};

// The order here is that of camera_and_studio_file_names(), and a name both finds its entry and
// keys the made file. The width and height repeat the size asked of the encoder, so the two have
// to be changed together.
const CameraKind kCameraKinds[] = {
    {"ffmpeg.ts", "video/MP2T", 160, 120,
     [] {
       return ffmpeg_output(
           joined(camera_inputs("160x120"), {"-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts"}), "ts");
     }},
    {"pat-first.ts", "video/MP2T", 160, 120,
     [] {
       // 50 pictures at 25 fps are 2 s, and 94 buffers of 1024 samples at 48 kHz about 2.005 s.
       // The suffix has its dot here, unlike those given to ffmpeg_output().
       return media_fixtures::run_gst_pipeline(
           "videotestsrc num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc key-int-max=25 ! "
           "h264parse ! mpegtsmux name=mux ! filesink location={out} audiotestsrc num-buffers=94 "
           "samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! voaacenc ! aacparse ! mux.",
           ".ts");
     }},
    {"hls-segment.ts", "video/MP2T", 160, 120, hls_segment},
    {"avchd.m2ts", "video/MP2T", 160, 120,
     [] {
       // setfield only marks the pictures as top field first; the ilme and ildct flags make the
       // encoder code them as interlaced.
       return ffmpeg_output(joined(camera_inputs("160x120"),
                                   {"-vf", "setfield=tff", "-flags", "+ilme+ildct", "-top", "1", "-c:v", "libx264",
                                    "-g", "12", "-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}),
                            "m2ts");
     }},
    {"xdcam.mxf", "video/mxf", 160, 120,
     [] {
       return ffmpeg_output(joined(camera_inputs("160x120"), {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-g", "12",
                                                              "-c:a", "pcm_s24le", "-f", "mxf"}),
                            "mxf");
     }},
    {"dnxhd.mxf", "video/mxf", 256, 144,
     [] {
       return ffmpeg_output(joined(camera_inputs("256x144"), {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt",
                                                              "yuv422p", "-c:a", "pcm_s16le", "-f", "mxf"}),
                            "mxf");
     }},
};

}  // namespace

ContainerShape camera_or_studio_file(std::string_view name) {
  for (const auto& kind : kCameraKinds) {
    if (kind.name != name) continue;
    // Only the entry asked for is encoded. The result refers to these bytes instead of copying
    // them, so they must stay where made_once() keeps them, while name and type become strings of
    // its own.
    const auto& bytes = made_once("camera file " + std::string(name), kind.make);
    return {std::string(kind.name), bytes, std::string(kind.mime), kind.width, kind.height};
  }
  throw std::out_of_range("no camera or studio file named " + std::string(name));
}

std::vector<std::string> camera_and_studio_file_names() {
  std::vector<std::string> names;
  for (const auto& kind : kCameraKinds) names.emplace_back(kind.name);
  return names;
}

}  // namespace orva_test
