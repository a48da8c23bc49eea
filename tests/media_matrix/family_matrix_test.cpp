// The family matrix: every container the library reads, every picture codec each carries, its sound codecs in turn
// and every shape of file users bring (a steady rate, sound that ends early or starts late, pictures held after the
// sound, slow rates, a slide held long, a length stated wrong, a download cut short and, for transport streams, an
// outage, recordings joined by cat (one of them cut inside a packet), one damaged time and sound packed ahead of
// its pictures), each made by ffmpeg
// and taken through every path: the profile's length, the sample's picture at each second, three clips (pictures
// and sound), MP3, WAV and M4A extraction (length and where the beep falls) and the frame lookup.
//
// The reference is ffmpeg's decoding of the same file from its start. A picture is right when it is the one on
// screen at that time on the file's clock, counted from the file's earliest stream (its format start), as a player
// and the clips count. Pictures are always placed by the presentation times ffprobe decodes them with, not by
// ffmpeg's command line resampling them: that is where ffmpeg's own CLI mistimes a slow transport stream whose
// first clock reference lies far before its first picture. The sound of an outage and of recordings joined is
// placed by its presentation times too (a hole is silence, an overlap is played once). An AVI's pictures, which
// ffprobe decodes without a time (x264's B-pictures), are placed by the file's own chunk index, as ffmpeg's reader
// times them (support/media/avi_chunks.hpp).
// Rows whose reference is another file say so in their cell of the table ("against ..."):
//   - "presentation times": recordings joined by cat, whose clock steps back, against the recordings laid end to
//     end on their streams' presentation times (ffprobe's packet times), as the clock walk joins them
//     (laid_end_to_end): ffmpeg's own copy of them drifts its sound against the pictures at each join, and its
//     decoding keeps each later recording's AAC priming, which a player's timeline overlaps;
//   - "undamaged file": one sound packet's time damaged, against the file before the damage (ffmpeg decodes both
//     alike);
//   - "file as muxed": the sound moved 5 s ahead of its pictures in the file's bytes, against the file before the
//     move (the streams' times are the same).
//
// A row that fails names its key (container/picture/sound/shape:path) and the numbers. Rows that are wrong today
// are in known_wrong(): they are reported, and reported again when they hold (so that the list can be trimmed),
// but do not fail; any other row that is wrong fails. Rows that cannot be checked are in cannot_hold() with why.
// ORVA_MATRIX_TABLE=<file> gathers the rows every program runs (in <file>.rows) and writes the markdown table of
// what holds (container by picture codec, a cell a shape): `ORVA_MATRIX_TABLE=<file> ctest -L media_matrix`.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orva_multimodal/media_toolkit.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/video_utils.hpp"
#include "support/media/avi_chunks.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/gst_processor_test.hpp"

namespace {

using media_fixtures::Bytes;
using orva_core::Json;
using orva_inference::Attachment;
using namespace orva_multimodal::media_toolkit;

// ---- the members ----

struct Container {
  std::string_view name;  // the key's first part and the file's extension
  std::string_view mime;
  std::vector<std::string_view> pictures;
  std::vector<std::string_view> sounds;  // "none" for a file without sound
};

const std::vector<Container>& containers() {
  static const std::vector<Container> all = {
      {"mp4", "video/mp4", {"h264", "hevc", "mpeg2", "vp9", "av1"}, {"aac", "ac3", "mp2", "mp3", "opus", "none"}},
      {"mov", "video/quicktime", {"h264", "hevc", "mpeg2"}, {"aac", "ac3", "mp2", "mp3", "none"}},
      {"mkv",
       "video/x-matroska",
       {"h264", "hevc", "mpeg2", "vp9", "av1"},
       {"aac", "ac3", "mp2", "mp3", "opus", "none"}},
      {"webm", "video/webm", {"vp9", "av1"}, {"opus", "none"}},
      {"ts", "video/MP2T", {"h264", "hevc", "mpeg2"}, {"aac", "ac3", "mp2", "mp3", "opus", "none"}},
      {"m2ts", "video/MP2T", {"h264", "hevc", "mpeg2"}, {"aac", "ac3", "mp2", "mp3", "none"}},
      {"avi", "video/x-msvideo", {"h264", "mpeg2"}, {"mp3", "mp2", "ac3", "aac", "none"}},
      {"flv", "video/x-flv", {"h264"}, {"aac", "mp3", "none"}},
  };
  return all;
}

struct Window {
  double start;
  double end;
};

enum class Kind { plain, stated_long, stated_short, cut, outage, joined_2, joined_5, joined_after_cut, damaged, ahead };
enum class Only { all, stated, transport };

// A shape: the pictures (testsrc2 at 160x120 unless said), the sound (silent but for a 1 kHz beep of 0.1 s), the
// time of its event and the three clip windows: from the start, across the event, after it.
struct Shape {
  std::string_view name;
  Kind kind;
  Only only;
  std::string pictures;  // testsrc2's rate and length: "r=25:d=6"
  std::string select;    // which of those pictures are kept ("" for all)
  double sound_start;
  double sound_seconds;  // 0: the shape needs no sound
  double beep;           // on the sound's own clock
  double event;
  std::array<Window, 3> windows;
  // A shape that is about its sound is made with sound.
  [[nodiscard]] bool needs_sound() const {
    return name == "sound_ends_at_2s" || name == "sound_from_3s" || name == "held_after_sound" ||
           kind == Kind::damaged || kind == Kind::ahead;
  }
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"25fps", Kind::plain, Only::all, "r=25:d=6", "", 0, 6, 2.0, 3, {{{0, 1.5}, {2.5, 3.5}, {4, 5.5}}}},
      {"sound_ends_at_2s", Kind::plain, Only::all, "r=25:d=10", "", 0, 2, 1.0, 2, {{{0, 1.5}, {1.5, 2.5}, {4, 6}}}},
      {"sound_from_3s", Kind::plain, Only::all, "r=25:d=10", "", 3, 7, 1.0, 3, {{{0, 2}, {2.5, 4.5}, {5, 7}}}},
      {"held_after_sound",
       Kind::plain,
       Only::all,
       "r=1:d=10",
       "eq(n,0)+eq(n,1)+eq(n,9)",
       0,
       3,
       1.0,
       3,
       {{{0, 0.9}, {2.5, 4.5}, {8.5, 10}}}},
      {"0.2fps", Kind::plain, Only::all, "r=0.2:d=20", "", 0, 20, 2.0, 10, {{{0, 3}, {9, 11}, {16, 19}}}},
      {"0.5fps", Kind::plain, Only::all, "r=0.5:d=12", "", 0, 12, 2.0, 6, {{{0, 3}, {5, 7}, {8, 11}}}},
      {"1fps", Kind::plain, Only::all, "r=1:d=10", "", 0, 10, 2.0, 5, {{{0, 2}, {4.5, 5.5}, {7, 9}}}},
      {"2fps", Kind::plain, Only::all, "r=2:d=10", "", 0, 10, 2.0, 5, {{{0, 2}, {4.5, 5.5}, {7, 9}}}},
      {"slide_12s",
       Kind::plain,
       Only::all,
       "r=1:d=20",
       "lt(n,3)+gte(n,14)",
       0,
       20,
       2.0,
       14,
       {{{0, 2}, {13, 15}, {16, 19}}}},
      // 320x240 under grain at 5 Mbit/s, a key picture every 2 s, its last 40 % of bytes gone; the windows are
      // placed about the end ffmpeg decodes (the event).
      {"cut_at_60pct", Kind::cut, Only::all, "r=25:d=10", "", 0, 10, 2.0, 0, {}},
      {"stated_too_long",
       Kind::stated_long,
       Only::stated,
       "r=25:d=6",
       "",
       0,
       6,
       2.0,
       3,
       {{{0, 1.5}, {2.5, 3.5}, {4, 5.5}}}},
      {"stated_too_short",
       Kind::stated_short,
       Only::stated,
       "r=25:d=6",
       "",
       0,
       6,
       2.0,
       3,
       {{{0, 1.5}, {2.5, 3.5}, {4, 5.5}}}},
      // Pictures and sound of 8-11 s left out, the clock running on over the hole.
      {"outage",
       Kind::outage,
       Only::transport,
       "r=25:d=16",
       "not(between(t,8,11))",
       0,
       16,
       2.0,
       8,
       {{{0, 2}, {7, 12}, {12, 14}}}},
      // Two recordings of 6 s joined by cat, the second's pictures negated and its clock 1000 s before the first's.
      {"joined_2", Kind::joined_2, Only::transport, "r=25:d=6", "", 0, 6, 1.0, 6, {{{0, 2}, {5, 7}, {8, 10}}}},
      // Five recordings of 3 s, their clocks at 2000, 1000, 3000, 500 and 1500 s.
      {"joined_5", Kind::joined_5, Only::transport, "r=25:d=3", "", 0, 3, 1.0, 6, {{{0, 2}, {5, 7}, {13, 15}}}},
      // The sound packet nearest 8.1 s stamped 3 s early, as a reception error no CRC catches leaves it.
      {"damaged_pes_time",
       Kind::damaged,
       Only::transport,
       "r=25:d=12",
       "",
       0,
       12,
       2.0,
       8.1,
       {{{0, 2}, {7, 9}, {10, 12}}}},
      // Every sound packet 5 s of stream earlier in the file's bytes than its muxer put it.
      {"sound_5s_ahead", Kind::ahead, Only::transport, "r=25:d=12", "", 0, 12, 2.0, 5, {{{0, 2}, {4, 6}, {9, 11}}}},
      // A recording of 10 s cut 77 bytes into a packet past 60 % of its bytes, joined with a whole one: the second
      // recording's packets lie off the first's 188- or 192-byte steps.
      {"joined_after_cut",
       Kind::joined_after_cut,
       Only::transport,
       "r=25:d=10",
       "",
       0,
       10,
       1.0,
       6,
       {{{0, 2}, {5, 7}, {10, 12}}}},
  };
  return all;
}

struct Row {
  const Container* container;
  std::string_view picture;
  std::string_view sound;
  const Shape* shape;
  [[nodiscard]] std::string key() const {
    return fmt::format("{}/{}/{}/{}", container->name, picture, sound, shape->name);
  }
  [[nodiscard]] bool sound_kept() const { return sound != "none"; }
};

bool carries(const Container& container, const Shape& shape) {
  switch (shape.only) {
    case Only::all:
      return true;
    case Only::stated:
      return container.name == "mp4" || container.name == "mov" || container.name == "mkv" || container.name == "webm";
    case Only::transport:
      return container.name == "ts" || container.name == "m2ts";
  }
  return false;
}

// Every shape meets every picture codec in every container that carries it; the sound codecs take turns, so that
// each meets each container (a shape that is about its sound skips "none").
std::vector<Row> rows() {
  std::vector<Row> all;
  for (const Container& container : containers()) {
    for (std::size_t p = 0; p < container.pictures.size(); ++p) {
      std::size_t turn = p * 3;
      for (const Shape& shape : shapes()) {
        if (!carries(container, shape)) continue;
        std::string_view sound = container.sounds[turn++ % container.sounds.size()];
        if (sound == "none" && shape.needs_sound()) sound = container.sounds[turn++ % container.sounds.size()];
        all.push_back({&container, container.pictures[p], sound, &shape});
      }
    }
  }
  return all;
}

// Rows that cannot be right, with why: shapes ffmpeg itself cannot write or time. Listed (and in the table), not run.
constexpr const char* kFlvRefused =
    "ffmpeg's FLV muxer refuses H.264 with B-pictures this slow beside AAC (av_interleaved_write_frame: Invalid "
    "argument)";
const std::map<std::string, std::string, std::less<>>& cannot_hold() {
  static const std::map<std::string, std::string, std::less<>> rows = {
      {"flv/h264/aac/0.5fps", kFlvRefused},
      {"flv/h264/aac/slide_12s", kFlvRefused},
  };
  return rows;
}

// Rows wrong today (row key and path), each with the first thing wrong as measured: reported, not failed. A row
// that holds is reported as such: take it out then, so that it stays right.
const std::map<std::string, std::string, std::less<>>& known_wrong() {
  static const std::map<std::string, std::string, std::less<>> rows = {
      {"avi/h264/aac/slide_12s:sample", "19 pictures for 21"},
      {"avi/h264/none/cut_at_60pct:clip", "0-2: at 0.06 s: the picture of 0.00 s (6/255 off), ffmpeg's of 0.04 s"},
      {"avi/h264/none/cut_at_60pct:sample", "at 1.00 s: the picture of 0.04 s (1/255 off), ffmpeg's of 1.00 s"},
      {"avi/mpeg2/aac/0.2fps:sample", "17 pictures for 21"},
      {"avi/mpeg2/aac/cut_at_60pct:clip",
       "5-7 failed: The video clipping operation failed: the clipping pipeline reported an error. Check the media "
       "input and processing options, then try again."},
      {"m2ts/h264/ac3/joined_after_cut:clip", "5-7: 1.784 s of sound, the source's covers 2.000 s of it"},
      {"m2ts/h264/ac3/joined_after_cut:sample", "16 pictures for 17: none at 16.00 s, where ffmpeg's of 15.97 s is"},
      {"m2ts/hevc/mp3/cut_at_60pct:lookup",
       "at 11.06 s: the picture of 6.02 s (40/255 off), ffmpeg's of 6.02 s: the last picture is a key picture of which "
       "the cut leaves 60 % of the bytes, which nothing decodes whole; ffmpeg conceals its missing part one way on "
       "one or two threads and another on more (so the reference's follows the machine), the lookup's decoder its "
       "own"},
      {"m2ts/hevc/mp3/cut_at_60pct:sample",
       "6 pictures for 7: ffmpeg shows its last picture, a key picture of which the cut leaves 60 % of the bytes, "
       "half concealed from 6.02 to 6.06 s; the sampler's decoder drops it, so the sample ends with the last whole "
       "picture, before 6 s"},
      {"m2ts/hevc/none/joined_after_cut:clip",
       "5-7: the first recording's last picture, cut short, decoded unlike ffmpeg's and not alike from run to run (at "
       "6.02 s the picture of 6.00 s 14/255 off; in another run right)"},
      {"m2ts/hevc/none/joined_after_cut:sample", "at 6.00 s: the picture of 6.00 s (3/255 off), ffmpeg's of 6.00 s"},
      {"m2ts/mpeg2/mp2/joined_after_cut:clip",
       "5-7, 10-12: each picture after the join 0.04-0.06 s early (at 6.95 s the picture of 6.89 s, ffmpeg's of 6.93 "
       "s); "
       "5-7: 1.936 s of sound for 2"},
      {"m2ts/mpeg2/mp2/joined_after_cut:lookup", "at 6.31 s: the picture of 6.25 s, ffmpeg's of 6.29 s"},
      {"m2ts/mpeg2/ac3/0.2fps:sample", "16 pictures for 20"},
      {"m2ts/mpeg2/mp2/0.5fps:sample", "11 pictures for 12"},
      {"mkv/mpeg2/opus/0.2fps:sample", "16 pictures for 20"},
      {"mov/mpeg2/mp2/0.5fps:sample", "11 pictures for 12"},
      {"ts/h264/mp3/joined_after_cut:sample", "16 pictures for 17: none at 16.00 s, where ffmpeg's of 15.98 s is"},
      {"ts/hevc/ac3/cut_at_60pct:lookup",
       "at 11.05 s: the picture of 6.01 s (70/255 off), ffmpeg's of 6.01 s: the last picture is a key picture of which "
       "the cut leaves 47 % of the bytes, which nothing decodes whole; ffmpeg conceals its missing part one way on "
       "one or two threads and another on more (so the reference's follows the machine), the lookup's decoder its "
       "own"},
      {"ts/hevc/mp2/joined_after_cut:clip",
       "5-7: at 6.94 s: the picture of 6.84 s (4/255 off), ffmpeg's of 6.92 s; 1.888 s of sound for 2"},
      {"ts/hevc/mp2/joined_after_cut:lookup", "at 6.30 s: the picture of 6.20 s, ffmpeg's of 6.28 s"},
      {"ts/hevc/mp2/joined_after_cut:m4a", "16.031 s long, ffmpeg's 15.960 s"},
      {"ts/hevc/mp2/joined_after_cut:mp3", "16.024 s long, ffmpeg's 15.960 s"},
      {"ts/hevc/mp2/joined_after_cut:sample",
       "from 7.00 s each picture 0.08 s early: at 7.00 s the picture of 6.88 s, ffmpeg's of 6.96 s"},
      {"ts/hevc/mp2/joined_after_cut:wav", "16.024 s long, ffmpeg's 15.960 s"},
      {"ts/hevc/opus/joined_5:m4a",
       "15.071 s long, the streams' times 15.020 s: extraction plays each later recording's sound on after the one "
       "before, where on their times the two overlap (20 ms of Opus), so from the third recording on its beep lies "
       "40 ms after its pictures' (clips keep it with them), and the M4A's own padding adds 11 ms"},
      {"ts/mpeg2/mp3/joined_after_cut:sample", "16 pictures for 17: none at 16.00 s, where ffmpeg's of 15.98 s is"},
      {"ts/mpeg2/opus/0.2fps:sample", "15 pictures for 21"},
  };
  return rows;
}

// ---- making the members ----

std::vector<std::string> picture_encoder(std::string_view codec, int gop, bool rate) {
  const std::string g = std::to_string(gop);
  std::vector<std::string> out;
  if (codec == "h264") out = {"-c:v", "libx264", "-threads", "2", "-g", g};  // x264's defaults: medium, B-pyramid
  if (codec == "hevc")
    out = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:pools=2:keyint=" + g};
  // ffmpeg's MPEG-2 encoder cuts each picture into a slice a thread: two, so that a member is the same file on
  // every machine.
  if (codec == "mpeg2") out = {"-c:v", "mpeg2video", "-threads", "2", "-g", g};
  if (codec == "vp9") out = {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-threads", "2", "-g", g};
  if (codec == "av1") {
    // libaom takes no time base above a second (a picture every 2 or 5 s): milliseconds, as Matroska counts.
    out = {"-c:v",     "libaom-av1", "-cpu-used", "8", "-usage",           "realtime",
           "-threads", "2",          "-g",        g,   "-enc_time_base:v", "1/1000"};
  }
  if (rate) out.insert(out.end(), {"-b:v", "5M", "-maxrate", "5M", "-bufsize", "2M"});
  if (!rate && codec == "mpeg2") out.insert(out.end(), {"-q:v", "4"});
  out.insert(out.end(), {"-pix_fmt", "yuv420p"});
  return out;
}

std::vector<std::string> sound_encoder(std::string_view codec) {
  if (codec == "mp3") return {"-c:a", "libmp3lame"};
  if (codec == "opus") return {"-c:a", "libopus"};
  return {"-c:a", std::string(codec)};
}

std::string joined_arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) out += a + " ";
  return out;
}

// One recording of `row`'s shape as ffmpeg writes it; `clock` sets a transport stream's first time and `negate`
// turns its pictures negative (the second of two recordings joined).
Bytes recording(const Row& row, const std::string& clock = "", bool negate = false) {
  const Shape& shape = *row.shape;
  const bool cut = shape.kind == Kind::cut;
  const std::string size = cut ? "320x240" : "160x120";
  std::vector<std::string> arguments{"-f", "lavfi", "-i", "testsrc2=s=" + size + ":" + shape.pictures};
  if (row.sound_kept()) {
    if (shape.sound_start > 0) arguments.insert(arguments.end(), {"-itsoffset", fmt::format("{}", shape.sound_start)});
    const int rate = row.container->name == "flv" ? 44100 : 48000;
    arguments.insert(arguments.end(),
                     {"-f", "lavfi", "-i",
                      fmt::format("aevalsrc=exprs='if(between(t,{},{}),0.8*sin(6283.19*t),0)':s={}:d={}", shape.beep,
                                  shape.beep + 0.1, rate, shape.sound_seconds)});
  }
  std::vector<std::string> filters;
  if (cut) filters.emplace_back("noise=alls=30:allf=t:all_seed=7");
  if (!shape.select.empty()) filters.push_back("select='" + shape.select + "'");
  if (negate) filters.emplace_back("negate");
  if (!filters.empty()) {
    std::string graph;
    for (const auto& f : filters) graph += (graph.empty() ? "" : ",") + f;
    arguments.insert(arguments.end(), {"-vf", graph, "-fps_mode",
                                       !shape.select.empty()  ? "vfr"
                                       : row.picture == "av1" ? "passthrough"
                                                              : "auto"});
  }
  // Pictures at the times they were made (without, a millisecond time base fills every millisecond).
  if (filters.empty() && row.picture == "av1") arguments.insert(arguments.end(), {"-fps_mode", "passthrough"});
  if (shape.kind == Kind::outage && row.sound_kept()) {
    arguments.insert(arguments.end(), {"-af", "aselect='" + shape.select + "'"});
  }
  const bool slow = shape.pictures.rfind("r=25", 0) != 0;
  const auto video = picture_encoder(row.picture, slow ? 10 : 50, cut);
  arguments.insert(arguments.end(), video.begin(), video.end());
  if (row.sound_kept()) {
    const auto sound = sound_encoder(row.sound);
    arguments.insert(arguments.end(), sound.begin(), sound.end());
  }
  if (cut && (row.container->name == "mp4" || row.container->name == "mov")) {
    // As a web upload is written: its index first, so that a download cut short still plays.
    arguments.insert(arguments.end(), {"-movflags", "+faststart"});
  }
  if (!clock.empty()) arguments.insert(arguments.end(), {"-output_ts_offset", clock});
  const std::string suffix(row.container->name);
  return orva_test::made_once("matrix " + suffix + " " + joined_arguments(arguments),
                              [&] { return orva_test::ffmpeg_output(arguments, suffix); });
}

// ---- transport stream surgery ----

struct TsPacket {
  std::size_t at;       // the packet's first byte (its 4-byte prefix in M2TS)
  std::size_t payload;  // its payload's first byte, or 0 for none
  int pid;
  bool unit_start;
};

std::vector<TsPacket> ts_packets(const Bytes& bytes, bool m2ts) {
  const std::size_t size = m2ts ? 192 : 188;
  const std::size_t lead = m2ts ? 4 : 0;
  std::vector<TsPacket> out;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    const std::size_t p = at + lead;
    if (bytes[p] != 0x47) throw std::runtime_error("a transport stream packet out of sync");
    const int pid = ((bytes[p + 1] & 0x1F) << 8) | bytes[p + 2];
    const bool unit_start = (bytes[p + 1] & 0x40) != 0;
    const int control = (bytes[p + 3] >> 4) & 3;
    std::size_t payload = p + 4;
    if (control == 2 || control == 0) {
      payload = 0;
    } else if (control == 3) {
      payload += 1 + bytes[p + 4];
      if (payload >= p + 188) payload = 0;
    }
    out.push_back({at, payload, pid, unit_start});
  }
  return out;
}

// A PES header's first bytes at `p`, with room for its times.
bool pes_at(const Bytes& bytes, std::size_t p) {
  return p != 0 && p + 19 <= bytes.size() && bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1;
}
// MPEG sound, private stream 1 (AC-3 in a TS), or an extended stream id (ffmpeg's AC-3 in M2TS).
bool sound_stream(std::uint8_t id) {
  return (id >= 0xC0 && id <= 0xDF) || id == 0xBD || id == 0xFD;
}

std::int64_t read_time(const Bytes& b, std::size_t p) {
  return ((static_cast<std::int64_t>(b[p]) >> 1 & 7) << 30) | (static_cast<std::int64_t>(b[p + 1]) << 22) |
         ((static_cast<std::int64_t>(b[p + 2]) >> 1) << 15) | (static_cast<std::int64_t>(b[p + 3]) << 7) |
         (static_cast<std::int64_t>(b[p + 4]) >> 1);
}
void write_time(Bytes& b, std::size_t p, std::int64_t t) {
  t &= (std::int64_t{1} << 33) - 1;
  b[p] = static_cast<std::uint8_t>((b[p] & 0xF0) | ((t >> 29) & 0x0E) | 1);
  b[p + 1] = static_cast<std::uint8_t>(t >> 22);
  b[p + 2] = static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1);
  b[p + 3] = static_cast<std::uint8_t>(t >> 7);
  b[p + 4] = static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1);
}

// The first time (PTS) of each PES that starts in a packet, with its packet, of sound or of pictures.
struct PesTime {
  std::size_t packet;
  std::size_t header;
  bool sound;
  std::int64_t pts;
  std::optional<std::int64_t> dts;
};
std::vector<PesTime> pes_times(const Bytes& bytes, const std::vector<TsPacket>& packets) {
  std::vector<PesTime> out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::size_t p = packets[i].payload;
    if (!packets[i].unit_start || !pes_at(bytes, p) || (bytes[p + 7] & 0x80) == 0) continue;
    const std::uint8_t id = bytes[p + 3];
    if (!sound_stream(id) && (id < 0xE0 || id > 0xEF)) continue;
    PesTime t{i, p, sound_stream(id), read_time(bytes, p + 9), std::nullopt};
    if ((bytes[p + 7] & 0x40) != 0) t.dts = read_time(bytes, p + 14);
    out.push_back(t);
  }
  return out;
}

Bytes damaged(Bytes bytes, bool m2ts, double at, double by) {
  const auto packets = ts_packets(bytes, m2ts);
  const auto times = pes_times(bytes, packets);
  std::optional<std::int64_t> first;
  for (const auto& t : times) {
    if (t.sound && !first) first = t.pts;
  }
  if (!first) throw std::runtime_error("no sound PES to damage");
  const PesTime* nearest = nullptr;
  const auto target = *first + static_cast<std::int64_t>(at * 90000);
  for (const auto& t : times) {
    if (t.sound && (nearest == nullptr || std::llabs(t.pts - target) < std::llabs(nearest->pts - target))) nearest = &t;
  }
  const auto shift = static_cast<std::int64_t>(by * 90000);
  write_time(bytes, nearest->header + 9, nearest->pts + shift);
  if (nearest->dts) write_time(bytes, nearest->header + 14, *nearest->dts + shift);
  return bytes;
}

// Every sound packet moved `lead` seconds of stream earlier among the other packets; the tables before the first
// PES stay first.
Bytes sound_ahead(const Bytes& bytes, bool m2ts, double lead) {
  const auto packets = ts_packets(bytes, m2ts);
  const auto times = pes_times(bytes, packets);
  std::map<int, bool> sound_pid;
  std::map<std::size_t, const PesTime*> starts;
  for (const auto& t : times) {
    sound_pid[packets[t.packet].pid] = t.sound;
    starts[t.packet] = &t;
  }
  std::map<int, double> current;
  double last = -1e9;
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const int pid = packets[i].pid;
    if (const auto start = starts.find(i); start != starts.end()) {
      const PesTime& t = *start->second;
      current[pid] = static_cast<double>(t.dts.value_or(t.pts)) / 90000 - (t.sound ? lead : 0);
    }
    double key = last;
    if (const auto found = current.find(pid); found != current.end()) {
      key = found->second;
      if (!sound_pid[pid]) last = key;
    }
    order.emplace_back(key, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t size = m2ts ? 192 : 188;
  Bytes out;
  out.reserve(bytes.size());
  for (const auto& [key, i] : order) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(packets[i].at);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(size));
  }
  return out;
}

// An MP4's movie and track headers (mvhd, every tkhd) set to state `seconds`.
Bytes with_stated_mp4_length(Bytes bytes, double seconds) {
  const auto find = [&](std::string_view type, std::size_t from) {
    const auto at =
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), type.begin(), type.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin()) + 4;
  };
  const auto get = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8U) | bytes.at(at + static_cast<std::size_t>(i));
    return v;
  };
  const auto put = [&](std::size_t at, int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8U)
      bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v);
  };
  const std::size_t movie = find("mvhd", find("moov", 0));
  if (movie == std::string::npos) throw std::runtime_error("no movie header");
  const bool wide = bytes[movie] == 1;
  const std::uint64_t scale = get(movie + (wide ? 20 : 12), 4);
  const auto stated = static_cast<std::uint64_t>(seconds * static_cast<double>(scale));
  put(movie + (wide ? 24 : 16), wide ? 8 : 4, stated);
  for (std::size_t track = find("tkhd", movie); track != std::string::npos; track = find("tkhd", track)) {
    const bool w = bytes[track] == 1;
    put(track + (w ? 28 : 20), w ? 8 : 4, stated);
  }
  return bytes;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `part` (a transport stream) with every time it carries, its clock references and its PES packets' times, moved
// `ticks` (90 kHz) on.
Bytes clock_moved(Bytes part, bool m2ts, std::int64_t ticks) {
  const auto packets = ts_packets(part, m2ts);
  for (const auto& packet : packets) {
    const std::size_t p = packet.at + (m2ts ? 4 : 0);
    const bool adaptation = ((part[p + 3] >> 4) & 2) != 0;
    if (!adaptation || part[p + 4] < 7 || (part[p + 5] & 0x10) == 0) continue;
    const std::size_t r = p + 6;
    std::int64_t base = (static_cast<std::int64_t>(part[r]) << 25) | (static_cast<std::int64_t>(part[r + 1]) << 17) |
                        (static_cast<std::int64_t>(part[r + 2]) << 9) | (static_cast<std::int64_t>(part[r + 3]) << 1) |
                        (part[r + 4] >> 7);
    base = (base + ticks) & ((std::int64_t{1} << 33) - 1);
    part[r] = static_cast<std::uint8_t>(base >> 25);
    part[r + 1] = static_cast<std::uint8_t>(base >> 17);
    part[r + 2] = static_cast<std::uint8_t>(base >> 9);
    part[r + 3] = static_cast<std::uint8_t>(base >> 1);
    part[r + 4] = static_cast<std::uint8_t>(((base & 1) << 7) | (part[r + 4] & 0x7F));
  }
  // Every PES that carries times, of whichever stream (AC-3 in M2TS has the extended stream id 0xFD).
  for (const auto& packet : packets) {
    const std::size_t h = packet.payload;
    if (!packet.unit_start || !pes_at(part, h)) continue;
    const std::uint8_t id = part[h + 3];
    if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF) {
      continue;
    }
    if ((part[h + 7] & 0x80) != 0) write_time(part, h + 9, read_time(part, h + 9) + ticks);
    if ((part[h + 7] & 0x40) != 0) write_time(part, h + 14, read_time(part, h + 14) + ticks);
  }
  return part;
}

// Recordings joined by cat laid end to end on their streams' presentation times (ffprobe's packet times), as the
// clock walk follows a join: each recording keeps its own clock, moved so that the stream of its first packet with a
// time goes on where that stream of the recording before ended (its last packet's time and length), or further on
// where its other stream would then step back more than a tenth of a second (the sound of the recording before ran
// on past its pictures), and the recordings so moved are joined. ffmpeg's own copy of the joined file cannot give
// this: across each jump back it moves the two streams apart (its sound drifts against the pictures).
Bytes laid_end_to_end(const std::vector<Bytes>& parts, bool m2ts) {
  constexpr std::int64_t kStepBack = 9000;  // a tenth of a second at 90 kHz
  std::vector<Bytes> moved{parts.front()};
  std::int64_t ticks = 0;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    // Each stream's last packet in the recording before and first in this one, and which comes first in its bytes.
    struct Seam {
      orva_test::ProbedPacket last;
      orva_test::ProbedPacket first;
    };
    std::vector<Seam> seams;
    for (const char* stream : {"v:0", "a:0"}) {
      const auto before = orva_test::stream_packets(parts[k - 1], stream);
      const auto after = orva_test::stream_packets(parts[k], stream);
      if (!before.empty() && !after.empty()) seams.push_back({before.back(), after.front()});
    }
    if (seams.empty()) throw std::runtime_error("recordings without a timed packet to join");
    std::sort(seams.begin(), seams.end(), [](const Seam& a, const Seam& b) { return a.first.pos < b.first.pos; });
    const auto goes_on = [](const Seam& seam) { return seam.last.dts + seam.last.duration - seam.first.dts; };
    std::int64_t step = goes_on(seams.front());
    for (const Seam& seam : seams) {
      if (goes_on(seam) - step > kStepBack) step = goes_on(seam);
    }
    ticks += step;
    moved.push_back(clock_moved(parts[k], m2ts, ticks));
  }
  return joined(moved);
}

// The member of `row`, and the file ffmpeg's reference reads.
struct Member {
  Bytes bytes;
  Bytes reference;
  std::string reference_name;
};

Member member(const Row& row) {
  const bool m2ts = row.container->name == "m2ts";
  switch (row.shape->kind) {
    case Kind::plain:
      return {recording(row), recording(row), "decoding"};
    case Kind::stated_long:
    case Kind::stated_short: {
      const double stated = row.shape->kind == Kind::stated_long ? 18 : 3;
      const Bytes whole = recording(row);
      const bool matroska = row.container->name == "mkv" || row.container->name == "webm";
      return {matroska ? orva_test::with_stated_duration(whole, stated) : with_stated_mp4_length(whole, stated), whole,
              "decoding"};
    }
    case Kind::cut: {
      Bytes whole = recording(row);
      whole.resize(whole.size() * 6 / 10);
      return {whole, whole, "decoding"};
    }
    case Kind::outage:
      return {recording(row), recording(row), "decoding"};
    case Kind::joined_2:
    case Kind::joined_5: {
      const std::vector<std::string> clocks = row.shape->kind == Kind::joined_2
                                                  ? std::vector<std::string>{"2000", "1000"}
                                                  : std::vector<std::string>{"2000", "1000", "3000", "500", "1500"};
      std::vector<Bytes> parts;
      for (std::size_t i = 0; i < clocks.size(); ++i) parts.push_back(recording(row, clocks[i], i % 2 == 1));
      Bytes all = joined(parts);
      return {std::move(all), laid_end_to_end(parts, m2ts), "presentation times"};
    }
    case Kind::joined_after_cut: {
      Bytes first = recording(row, "2000");
      const std::size_t stride = m2ts ? 192 : 188;
      first.resize(first.size() * 6 / 10 / stride * stride + 77);
      Bytes all = joined({first, recording(row, "1000", true)});
      const Bytes timeline = orva_test::ffmpeg_timeline(all);
      return {std::move(all), timeline, "ffmpeg's timeline"};
    }
    case Kind::damaged: {
      const Bytes whole = recording(row);
      return {damaged(whole, m2ts, 8.1, -3), whole, "undamaged file"};
    }
    case Kind::ahead: {
      const Bytes whole = recording(row);
      return {sound_ahead(whole, m2ts, 5), whole, "file as muxed"};
    }
  }
  throw std::logic_error("no such shape");
}

// ---- ffmpeg's reference ----

struct Reference {
  std::unique_ptr<orva_test::FfmpegPictures> pictures;
  double origin = 0;  // the file's first time
  double end = 0;     // where ffmpeg's decoding ends, from the origin
  bool sound = false;
  orva_test::BeepTiming beep;
  // When picture `index` is on screen, from the origin.
  [[nodiscard]] double start(std::size_t index) const { return pictures->start(index) - origin; }
  [[nodiscard]] double stop(std::size_t index) const { return index + 1 < pictures->size() ? start(index + 1) : end; }
  [[nodiscard]] std::size_t shown_at(double t) const { return pictures->shown_at(origin + t); }
  // Whether `got` (the closest of these to a picture shown, `off` from it) is `want`, or a repeat of it.
  [[nodiscard]] bool right(std::size_t got, double off, std::size_t want) const {
    return off <= alike && (got == want || pictures->difference(got, want) < 0.3);
  }
  double alike = 10;  // how far a right picture may lie from the source's after encoding anew (x/255)
  // `t` moved to the middle of the time its picture is on screen within [from, to]: a check away from the edges.
  [[nodiscard]] double settled(double t, double from, double to) const {
    const std::size_t i = shown_at(t);
    const double a = std::max(start(i), from);
    const double b = std::min(stop(i), to);
    return b > a ? (a + b) / 2 : t;
  }
};

double stream_end(const orva_test::DecodedStream& stream) {
  double end = 0;
  for (const auto& frame : stream.frames) end = std::max(end, frame.end.value_or(frame.start));
  return end;
}

// `by_times`: the sound placed by its presentation times (beep_timing), for an outage.
Reference reference_of(const Bytes& bytes, bool sound, bool by_times) {
  Reference r;
  r.pictures = std::make_unique<orva_test::FfmpegPictures>(bytes);
  const auto video = orva_test::decoded_stream(bytes, "v:0");
  r.origin = video.format_start;
  r.end = stream_end(video);
  // ffprobe gives x264's B-pictures in AVI no time: the file's chunk index times them, as ffmpeg's reader does.
  if (const auto avi = orva_test::avi_picture_frames(bytes)) r.end = avi->empty() ? 0 : avi->back().end.value_or(0);
  if (sound) {
    r.end = std::max(r.end, stream_end(orva_test::decoded_stream(bytes, "a:0")));
    r.beep = orva_test::beep_timing(bytes, by_times);
    r.sound = true;
  }
  r.end -= r.origin;
  return r;
}

// ---- the paths ----

struct Outcome {
  std::string path;
  std::vector<std::string> faults;
};

std::string what_failed(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    text += " (" + std::string(nested.what()) + ")";
  } catch (...) {
  }
  return text;
}

// Each row's outcome, for the summary table.
struct RowResult {
  std::string container;
  std::string picture;
  std::string sound;
  std::string shape;
  std::string reference;
  std::vector<std::string> wrong_paths;
};
std::mutex results_mutex;
std::vector<RowResult>& results() {
  static std::vector<RowResult> all;
  return all;
}

class MediaMatrix : public orva_test::GstProcessorTest, public ::testing::WithParamInterface<Row> {
 protected:
  Attachment input() const {
    const Row& row = GetParam();
    return orva_test::video_attachment(member_.bytes, std::string("member.") + std::string(row.container->name),
                                       std::string(row.container->mime));
  }
  Attachment processed(const std::shared_ptr<MediaToolkit>& processor) {
    return run(processor->process(input()), std::chrono::seconds(120)).as_attachment();
  }

  Outcome profile() const {
    Outcome o{"profile", {}};
    const auto video = std::dynamic_pointer_cast<const orva_multimodal::utils::VideoMediaProfile>(
        orva_multimodal::utils::profile_media(member_.bytes, true));
    if (!video) {
      o.faults.emplace_back("not profiled as a video");
    } else if (!video->duration_seconds()) {
      o.faults.push_back(fmt::format("no length, ffmpeg decodes to {:.3f} s", ref_.end));
    } else if (std::abs(*video->duration_seconds() - ref_.end) > 0.15) {
      o.faults.push_back(fmt::format("{:.3f} s, ffmpeg decodes to {:.3f} s", *video->duration_seconds(), ref_.end));
    }
    return o;
  }

  // The picture of `clip` (times from its own start) shown at `at`, as which of the source's.
  static std::string picture_fault(const char* what, double at, double got, double difference, double want) {
    return fmt::format("{} {:.2f} s: the picture of {:.2f} s ({:.0f}/255 off), ffmpeg's of {:.2f} s", what, at, got,
                       difference, want);
  }

  Outcome sample() {
    Outcome o{"sample", {}};
    try {
      const auto sampler = processor::frame_sampling_processor::GstFrameSamplingProcessor::create(Json(1));
      const Attachment out = processed(sampler);
      const auto shown = ref_.pictures->shown_in(out.data.span());
      // A picture for each whole second the file plays; a last second of less than 0.05 s may go without.
      const auto seconds = static_cast<std::size_t>(std::ceil(ref_.end - 0.01));
      const bool last_optional = ref_.end - static_cast<double>(seconds - 1) < 0.05;
      if (shown.size() != seconds && !(last_optional && shown.size() + 1 == seconds)) {
        o.faults.push_back(fmt::format("{} pictures for {}", shown.size(), seconds));
      }
      for (std::size_t t = 0; t < std::min(seconds, shown.size() + (last_optional ? 0 : 1)) && !shown.empty(); ++t) {
        std::size_t i = 0;
        while (i + 1 < shown.size() && shown[i + 1].start - shown.front().start <= static_cast<double>(t) + 0.02) ++i;
        // The picture on screen at the second, or one that comes or goes within 0.04 s of it (a sampler picks the
        // nearest, as ffmpeg's fps filter does): a picture a second, 20 ms behind the sound, starts just after it.
        const auto at = static_cast<double>(t);
        std::size_t want = ref_.shown_at(at);
        for (const double near : {at - 0.04, at + 0.04}) {
          if (ref_.right(shown[i].closest.index, shown[i].closest.difference, ref_.shown_at(near))) {
            want = ref_.shown_at(near);
          }
        }
        if (!ref_.right(shown[i].closest.index, shown[i].closest.difference, want)) {
          o.faults.push_back(picture_fault("at", static_cast<double>(t), ref_.start(shown[i].closest.index),
                                           shown[i].closest.difference, ref_.start(want)));
        }
      }
    } catch (const std::exception& error) {
      o.faults.push_back("failed: " + what_failed(error));
    }
    return o;
  }

  void clip_window(Window w, std::vector<std::string>& faults) {
    const double end = std::min(w.end, ref_.end);
    if (end - w.start < 0.2) return;
    const std::string name = fmt::format("{:g}-{:g}", std::round(w.start * 100) / 100, std::round(w.end * 100) / 100);
    try {
      const auto clipper =
          processor::video_clip_processor::GstVideoClipProcessor::create(Json::array({Json::array({w.start, w.end})}));
      const Attachment out = processed(clipper);
      const auto span = out.data.span();
      const orva_test::FfmpegPictures clipped(span);
      const auto stream = orva_test::decoded_stream(span, "v:0");
      const double origin = stream.format_start;
      const double first = stream.frames.front().start - origin;
      const double last = stream_end(stream) - origin;
      if (first > 0.05 || std::abs(last - (end - w.start)) > 0.1) {
        faults.push_back(
            fmt::format("{}: pictures from {:.3f} to {:.3f} s of {:.3f}", name, first, last, end - w.start));
      }
      for (const double at : {w.start + 0.05, (w.start + end) / 2, end - 0.05}) {
        const double t = ref_.settled(at, w.start, end);
        const std::size_t in_clip = clipped.shown_at(origin + t - w.start);
        const auto closest = ref_.pictures->closest(clipped, in_clip);
        const std::size_t want = ref_.shown_at(t);
        if (!ref_.right(closest.index, closest.difference, want)) {
          faults.push_back(name + ": " +
                           picture_fault("at", t, ref_.start(closest.index), closest.difference, ref_.start(want)));
        }
      }
      if (ref_.sound) {
        // The sound as ffmpeg plays it (its start, length and beep), against the part of the window the
        // source's sound covers: all of it, or at least that part and no more than the window.
        // A clip without a sound track (nothing for ffmpeg to decode) holds no sound.
        orva_test::BeepTiming ours{.onset = -1, .seconds = 0, .start = 0};
        try {
          ours = orva_test::beep_timing(span);
        } catch (const std::runtime_error&) {
        }
        const double sound_from = ref_.beep.start;
        const double sound_to = ref_.beep.start + ref_.beep.seconds;
        const double covered = std::max(0.0, std::min(end, sound_to) - std::max(w.start, sound_from));
        const double seconds = ours.seconds;
        const double window = end - w.start;
        const bool whole = covered >= window - 0.05;
        if ((whole && std::abs(seconds - window) > 0.06) ||
            (!whole && (seconds < covered - 0.06 || seconds > window + 0.06))) {
          faults.push_back(
              fmt::format("{}: {:.3f} s of sound, the source's covers {:.3f} s of it", name, seconds, covered));
        }
        const double beep = ref_.beep.start + ref_.beep.onset;
        if (ref_.beep.onset >= 0 && beep >= w.start + 0.05 && beep <= end - 0.15 &&
            std::abs(ours.start + ours.onset - (beep - w.start)) > 0.02) {
          faults.push_back(fmt::format("{}: the beep at {:.3f} s, ffmpeg's at {:.3f} s", name, ours.start + ours.onset,
                                       beep - w.start));
        }
      }
    } catch (const std::exception& error) {
      faults.push_back(name + " failed: " + what_failed(error));
    }
  }

  Outcome clips() {
    Outcome o{"clip", {}};
    auto windows = GetParam().shape->windows;
    if (GetParam().shape->kind == Kind::cut) {
      const double e = std::round(ref_.end * 10) / 10;
      windows = {{{0, 2}, {e - 1, e + 1}, {e - 2.5, e - 1.5}}};
    }
    for (const Window& w : windows) clip_window(w, o.faults);
    return o;
  }

  Outcome extraction(const char* format) {
    Outcome o{format, {}};
    try {
      const auto extractor =
          processor::audio_extraction_processor::GstAudioExtractionProcessor::create(Json{{"output_format", format}});
      const auto ours = orva_test::beep_timing(processed(extractor).data.span());
      const double place = ref_.beep.start + ref_.beep.onset;
      const double length = ref_.beep.start + ref_.beep.seconds;
      if (std::abs(ours.onset - place) > 0.01) {
        o.faults.push_back(fmt::format("the beep at {:.3f} s, ffmpeg's at {:.3f} s", ours.onset, place));
      }
      if (std::abs(ours.seconds - length) > 0.05) {
        o.faults.push_back(fmt::format("{:.3f} s long, ffmpeg's {:.3f} s", ours.seconds, length));
      }
    } catch (const std::exception& error) {
      o.faults.push_back("failed: " + what_failed(error));
    }
    return o;
  }

  Outcome lookup() {
    Outcome o{"lookup", {}};
    const Row& row = GetParam();
    const auto path = orva_test::write_bytes(*dir_, "member." + std::string(row.container->name), member_.bytes);
    const double event = row.shape->kind == Kind::cut ? ref_.end - 1 : row.shape->event + 0.3;
    std::vector<double> times;
    std::vector<std::size_t> wanted;
    std::vector<Bytes> pictures;
    for (const double at : {0.3, event, ref_.end - 0.3, ref_.end + 5}) {
      const bool past = at > ref_.end;
      if (!past && (at < 0 || at >= ref_.end)) continue;
      const double t = past ? at : ref_.settled(at, 0, ref_.end);
      try {
        pictures.push_back(orva_multimodal::utils::extract_video_frame_at_timestamp(path.string(), t));
        times.push_back(t);
        wanted.push_back(past ? ref_.pictures->size() - 1 : ref_.shown_at(t));
      } catch (const std::exception& error) {
        o.faults.push_back(fmt::format("at {:.2f} s failed: {}", t, what_failed(error)));
      }
    }
    try {
      const auto closest = ref_.pictures->closest_each(pictures);
      for (std::size_t i = 0; i < closest.size(); ++i) {
        if (!ref_.right(closest[i].index, closest[i].difference, wanted[i])) {
          o.faults.push_back(picture_fault("at", times[i], ref_.start(closest[i].index), closest[i].difference,
                                           ref_.start(wanted[i])));
        }
      }
    } catch (const std::exception& error) {
      o.faults.push_back("pictures unreadable: " + what_failed(error));
    }
    return o;
  }

  void SetUp() override {
    GstProcessorTest::SetUp();
    dir_ = std::make_unique<orva_test::TempDir>();
  }
  void TearDown() override {
    dir_.reset();
    GstProcessorTest::TearDown();
  }

  Member member_;
  Reference ref_;
  std::unique_ptr<orva_test::TempDir> dir_;
};

TEST_P(MediaMatrix, EveryPathAsFfmpegDecodesIt) {
  const Row& row = GetParam();
  const std::string key = row.key();
  if (const auto reason = cannot_hold().find(key); reason != cannot_hold().end()) {
    GTEST_SKIP() << key << " cannot hold: " << reason->second;
  }
  member_ = member(row);
  const Kind kind = row.shape->kind;
  // ffmpeg's timeline keeps a hole in the sound where the first of the recordings joined was cut before its sound
  // caught up with its pictures, as it keeps an outage's.
  ref_ = reference_of(member_.reference, row.sound_kept(),
                      kind == Kind::outage || kind == Kind::joined_2 || kind == Kind::joined_5 ||
                          kind == Kind::joined_after_cut);
  // Grain does not survive encoding anew.
  if (row.shape->kind == Kind::cut) ref_.alike = 25;
  std::vector<Outcome> outcomes;
  outcomes.push_back(profile());
  outcomes.push_back(sample());
  outcomes.push_back(clips());
  if (row.sound_kept()) {
    for (const char* format : {"mp3", "wav", "m4a"}) outcomes.push_back(extraction(format));
  }
  outcomes.push_back(lookup());

  RowResult result{std::string(row.container->name), std::string(row.picture), std::string(row.sound),
                   std::string(row.shape->name),     member_.reference_name,   {}};
  for (const Outcome& o : outcomes) {
    const std::string path_key = key + ":" + o.path;
    const auto known = known_wrong().find(path_key);
    std::string numbers;
    for (const auto& f : o.faults) numbers += (numbers.empty() ? "" : "; ") + f;
    if (!o.faults.empty()) result.wrong_paths.push_back(o.path);
    if (known == known_wrong().end()) {
      if (!o.faults.empty()) ADD_FAILURE() << path_key << " is wrong: " << numbers;
    } else if (o.faults.empty()) {
      std::cout << "[ now right ] " << path_key << " (known as: " << known->second << ")\n";
    } else {
      std::cout << "[ known wrong ] " << path_key << ": " << known->second << " -- " << numbers << "\n";
    }
  }
  const std::lock_guard lock(results_mutex);
  results().push_back(std::move(result));
}

std::string test_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.key();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Family, MediaMatrix, ::testing::ValuesIn(rows()), test_name);

// With ORVA_MATRIX_TABLE set, the rows a program ran are added to "<table>.rows" (a row's last line wins, so that
// a rerun replaces it) and the markdown table of all the rows there is written anew, under a lock on the rows:
// CTest runs the matrix in many programs side by side.
class SummaryTable : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* file = std::getenv("ORVA_MATRIX_TABLE");
    if (file == nullptr || *file == '\0') return;
    const std::string rows_file = std::string(file) + ".rows";
    const int lock = ::open(rows_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return;
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    {
      const std::lock_guard guard(results_mutex);
      std::ofstream add(rows_file, std::ios::app);
      for (const RowResult& r : results()) {
        std::string wrong;
        for (const auto& path : r.wrong_paths) wrong += (wrong.empty() ? "" : ",") + path;
        add << r.container << '\t' << r.picture << '\t' << r.sound << '\t' << r.shape << '\t' << r.reference << '\t'
            << wrong << '\n';
      }
    }
    // (container, picture, shape) -> its cell
    std::map<std::tuple<std::string, std::string, std::string>, std::string> cells;
    std::ifstream in(rows_file);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::size_t from = 0;
      for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
        f.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      f.push_back(line.substr(from));
      if (f.size() != 6) continue;
      std::string cell = f[2] + ": " + (f[5].empty() ? "holds" : f[5]);
      for (std::size_t comma = cell.find(','); comma != std::string::npos; comma = cell.find(',', comma + 2)) {
        cell.replace(comma, 1, ", ");
      }
      if (f[4] != "decoding") cell += " (against " + f[4] + ")";
      cells[{f[0], f[1], f[3]}] = cell;
    }
    std::ofstream out(std::string(file) + ".partial", std::ios::trunc);
    out << "| container | pictures |";
    for (const Shape& s : shapes()) out << " " << s.name << " |";
    out << "\n|---|---|";
    for (std::size_t i = 0; i < shapes().size(); ++i) out << "---|";
    out << "\n";
    for (const Container& c : containers()) {
      for (const auto& picture : c.pictures) {
        out << "| " << c.name << " | " << picture << " |";
        for (const Shape& shape : shapes()) {
          const std::string prefix = fmt::format("{}/{}/", c.name, picture);
          std::string cell = carries(c, shape) ? "not run" : "-";
          if (const auto found = cells.find({std::string(c.name), std::string(picture), std::string(shape.name)});
              found != cells.end()) {
            cell = found->second;
          }
          for (const auto& [key, reason] : cannot_hold()) {
            (void)reason;
            if (key.starts_with(prefix) && key.ends_with("/" + std::string(shape.name))) cell = "cannot hold (below)";
          }
          out << " " << cell << " |";
        }
        out << "\n";
      }
    }
    // Why the rows that cannot hold cannot, each reason once with its rows.
    std::map<std::string, std::string> rows_of;
    for (const auto& [key, reason] : cannot_hold()) rows_of[reason] += (rows_of[reason].empty() ? "" : ", ") + key;
    out << "\n";
    for (const auto& [reason, keys] : rows_of) out << "Cannot hold: " << keys << ". " << reason << ".\n\n";
    out.close();
    std::rename((std::string(file) + ".partial").c_str(), file);
    ::close(lock);
  }
};

[[maybe_unused]] const auto* const summary = ::testing::AddGlobalTestEnvironment(new SummaryTable);

}  // namespace
