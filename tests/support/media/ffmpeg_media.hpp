// tests/support/media/ffmpeg_media.hpp: media made by ffmpeg (as users' tools write it), each once per test
// program, in private folders that are removed, and what ffprobe reads of a file, so that a test compares ours
// with ffmpeg's. The one place tests run ffmpeg and ffprobe.
//   const auto cut = orva_test::edit_list_mp4();
//   EXPECT_NEAR(orva_test::measure(ours, "wav").sound_seconds,
//               orva_test::ffmpeg_result(cut, "mp4", {"-vn"}, "wav").sound_seconds, 0.03);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

// The bytes of a file.
media_fixtures::Bytes bytes_of_file(const std::filesystem::path& path);
// Writes `bytes` into `dir` as `name` and returns its path.
std::filesystem::path write_bytes(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes);
// What `make` gives, made once per test program for each `key` (`make` may itself use another key). CTest runs
// each test in a process of its own, so the bytes are also kept in a folder beside the program, for the other
// processes of the same build: the key must name everything the bytes depend on that the build does not.
const media_fixtures::Bytes& made_once(const std::string& key, const std::function<media_fixtures::Bytes()>& make);

// The file ffmpeg writes from `arguments` (inputs and options, without the output), as bytes; `suffix`
// ("mp4", "mov") names the output's extension, which picks its container. "{in}" among the arguments names a
// file holding `input`. A transport stream ("ts", "m2ts") is written with the encoder threads two cores give.
// std::runtime_error when ffmpeg fails or writes nothing.
media_fixtures::Bytes ffmpeg_output(const std::vector<std::string>& arguments, std::string_view suffix,
                                    std::span<const std::uint8_t> input = {});
// ffmpeg_output of a new file, its encoders given the thread count they take on two cores: x264 picks its threads,
// and with them the lookahead that holds a slow stream's first pictures back behind its sound, by the cores it may
// run on, so a transport stream comes out the same whatever cores the test runs on (the same bytes as ffmpeg left
// to itself on two cores).
media_fixtures::Bytes ffmpeg_output_on_two_cores(const std::vector<std::string>& arguments, std::string_view suffix);

// What ffprobe reads of a file's first video and first audio stream: pictures counted by decoding, each
// stream's duration as its container states it, and the sound decoded (its samples added up as ffmpeg plays
// them, the edit list and encoder delay taken off). 0 and "" for a stream the file lacks.
struct Measured {
  int pictures = 0;
  double video_seconds = 0;
  double sound_seconds = 0;
  double decoded_sound_seconds = 0;
  int channels = 0;
  std::string channel_layout;  // "5.1", "7.1", "unknown"
  int sample_rate = 0;
  std::string audio_codec;
  std::string video_codec;
  std::string video_profile;  // "High", "High 10", "High 4:4:4 Predictive"
  std::string pixel_format;   // "yuv420p"
  int width = 0;
  int height = 0;
  std::string encoder;  // the sound stream's "encoder" tag, as ffmpeg reads it (an MP3's checked LAME tag)
};
Measured measure(std::span<const std::uint8_t> media, std::string_view suffix);

// What ffmpeg makes of `media` (a file of extension `suffix`) with `options` (given after its input), written
// as a file of extension `out_suffix`, as ffprobe measures it: {"-vn"} to "wav" is its extraction,
// {"-ss", "1", "-to", "3"} to "mp4" its clip, {"-vf", "fps=2"} its sampling.
Measured ffmpeg_result(std::span<const std::uint8_t> media, std::string_view suffix,
                       const std::vector<std::string>& options, std::string_view out_suffix);

// The frames ffprobe decodes from one stream of `media` read alone ("v:0", "a:0"), in the order it gives
// them: when each starts and, when ffprobe gives its duration, where it ends. Frames without a time are left
// out. A stream read alone is read whole: demuxed beside a stream whose data is missing, ffmpeg stops where
// that one is cut.
struct DecodedFrame {
  double start = 0;
  std::optional<double> end;
};
std::vector<DecodedFrame> decoded_frames(std::span<const std::uint8_t> media, std::string_view stream);
// decoded_frames' frames and where the file's timeline starts (the format's start_time, 0 when ffprobe gives
// none), from one ffprobe run.
struct DecodedStream {
  std::vector<DecodedFrame> frames;
  double format_start = 0;
};
DecodedStream decoded_stream(std::span<const std::uint8_t> media, std::string_view stream);

// measure() of a file whose streams are whole (a clip written to its end) and the decoded_frames() of its first
// video stream, from one run of ffprobe.
struct MeasuredPictures {
  Measured measured;
  std::vector<DecodedFrame> pictures;
};
MeasuredPictures measure_with_pictures(std::span<const std::uint8_t> media, std::string_view suffix);

// The decoding times ffprobe reads of one stream's packets ("a:0"), in the order the file stores them, for a
// check that they only go forward (a muxer's time that steps back reads "non monotonically increasing dts").
// Packets without a decoding time are left out.
std::vector<double> packet_decoding_times(std::span<const std::uint8_t> media, std::string_view stream);
// The packets ffprobe reads of one stream ("v:0"), in the order the file stores them: their presentation and
// decoding times and length in the stream's own ticks (90 kHz in a transport stream) and the byte each starts at.
// Packets without a time are left out.
struct ProbedPacket {
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::int64_t pos = -1;
};
std::vector<ProbedPacket> stream_packets(std::span<const std::uint8_t> media, std::string_view stream);
// The file's first time as ffprobe gives it (format=start_time): the clock its streams' times are given on.
double format_start_time(const std::string& path);
// How many of one stream's packets ffprobe marks as key pictures ("v:0").
int key_packet_count(std::span<const std::uint8_t> media, std::string_view stream);

// ffmpeg's pictures of a video's first video stream, each once, in order, and when each starts:
//   const FfmpegPictures pictures(video);
//   EXPECT_EQ(pictures.closest(png).index, pictures.shown_at(7.0));
class FfmpegPictures {
 public:
  explicit FfmpegPictures(std::span<const std::uint8_t> video);
  // The picture a player shows at `seconds`: the last one that starts by then.
  [[nodiscard]] std::size_t shown_at(double seconds) const;
  // Which picture `image` (an encoded picture of the video's size: PNG, JPEG) shows: the closest by the mean
  // absolute difference of their RGB bytes, and that difference (0 to 255).
  struct Closest {
    std::size_t index = 0;
    double difference = 0;
  };
  [[nodiscard]] Closest closest(std::span<const std::uint8_t> image) const;
  // closest() of each of `images` (encoded pictures of one format), in their order, all decoded by one ffmpeg run.
  [[nodiscard]] std::vector<Closest> closest_each(const std::vector<media_fixtures::Bytes>& images) const;
  // Which of these pictures each picture of `video` (a video of the same size made from this one) shows, and
  // when it starts there, in its order.
  struct Shown {
    double start = 0;
    Closest closest;
  };
  [[nodiscard]] std::vector<Shown> shown_in(std::span<const std::uint8_t> video) const;
  // How many pictures there are, and when the one at `index` starts.
  [[nodiscard]] std::size_t size() const { return starts_.size(); }
  [[nodiscard]] double start(std::size_t index) const { return starts_.at(index).start; }
  // Which of these pictures the picture at `index` of `other` (a video of the same size) shows: a check of a few
  // pictures of a clip compares only those.
  [[nodiscard]] Closest closest(const FfmpegPictures& other, std::size_t index) const;
  // How far two of these pictures lie apart (the mean absolute difference of their RGB bytes, 0 to 255): an encoder
  // that repeats a picture gives two alike, either of which is the one on screen.
  [[nodiscard]] double difference(std::size_t first, std::size_t second) const;

 private:
  [[nodiscard]] Closest closest_rgb(std::span<const std::uint8_t> rgb) const;

  media_fixtures::Bytes rgb_;
  std::vector<DecodedFrame> starts_;
};

// Four seconds of 320x240 H.264 (x264 ultrafast, one key picture) at 25 fps with AAC in MP4, its index at the front,
// as a phone or a web upload keeps it: the headers are read from the first bytes, the media after them.
const media_fixtures::Bytes& front_indexed_mp4();
// 160x120 H.264 at 30 fps (a key picture each second, as phones write) with mono 48 kHz AAC, 5 s, cut with
// `ffmpeg -ss 1.5 -c copy`: the MP4 keeps all of its media and an edit list that starts both tracks 1.5 s in
// (3.5 s left).
const media_fixtures::Bytes& edit_list_mp4();
// 160x120 HEVC at 25 fps with stereo AAC in QuickTime, shown turned a quarter, 8 s, cut with
// `ffmpeg -ss 1.3 -c copy` (6.7 s left).
const media_fixtures::Bytes& edit_list_mov();

// Matroska with 6 s of mono AAC and 160x120 H.264 (25 fps) that starts 2 s after the sound; and the other way
// round, 6 s of video with 4 s of sound that starts 2 s in.
const media_fixtures::Bytes& late_video_mkv();
const media_fixtures::Bytes& late_sound_mkv();
// 6 s of 160x120 pictures from 0 s (H.264; VP9 in WebM) and 3 s of 48 kHz mono sound from `sound_start`, its beep
// 1 s into it, in `codec` ("aac", "mp2", "libmp3lame", "ac3", "libopus"), as ffmpeg writes them in `container` (its
// extension: an MP4 or QuickTime edit list's empty edit, a Matroska track's first block, a transport stream's first
// sound packet).
const media_fixtures::Bytes& late_sound_video(const std::string& container, const std::string& codec,
                                              double sound_start);
// Files without an index, as their tools write them, each 6 s of 160x120 testsrc2 with a 440 Hz tone:
// - a browser recorder's WebM, written by ffmpeg to a pipe (VP8 at 30 fps, `-deadline realtime`, Opus; no Cues,
//   no duration, sizes unknown), keyframes at 0 and 4.27 s only;
// - an MPEG-2 program stream (.mpg, as a DVD's .vob holds it): MPEG-2 video at 25 fps (a keyframe every 12
//   pictures) and MP2 sound, its times starting at 0.5 s.
const media_fixtures::Bytes& recorder_webm();
const media_fixtures::Bytes& mpeg_program_stream();
// A recording written live and cut short, as a recorder leaves it when it crashes: 10 s of 160x120 testsrc2
// (H.264 at 30 fps, a keyframe every 2 s) with AAC, written by ffmpeg as Matroska to a pipe (no Cues, no
// duration), of which the first 70 % of the bytes are kept: about 7 s of each stream.
const media_fixtures::Bytes& cut_live_mkv();
// A browser's H.264 recording (MediaRecorder with H.264, saved with a .webm name): 10 s of 160x120 testsrc2 in
// constrained baseline H.264 at 30 fps, keyframes at 0, 3.33 and 6.67 s, with Opus, written by ffmpeg as
// Matroska to a pipe (no Cues, no duration).
const media_fixtures::Bytes& browser_h264_webm();
// VP9 with an alpha channel in WebM (alpha_mode=1), as screen and overlay tools write it: 4 s of 160x120
// testsrc2 at 30 fps whose left half is opaque and right half half transparent, a keyframe every 3 s, with Opus.
const media_fixtures::Bytes& alpha_vp9_webm();
// Three seconds of 1280x720 testsrc2 at 25 fps in MP4, H.264 at 8 Mbit/s in BT.709 as cameras tag it, with no
// sound: with `grain`, the noise
// of a camera in poor light on every picture (a model needs none of it), else clean.
const media_fixtures::Bytes& camera_720p_mp4(bool grain);
// H.264 as low-latency encoders write it (game capture, IP cameras), with intra refresh: one IDR picture at the
// start, then a recovery point every 2 s (marked as a key picture) from which the picture is refreshed a stripe at
// a time (`-x264-params keyint=50:intra-refresh=1`). 7 s of 320x240 testsrc2 at 25 fps with AAC, in MP4.
const media_fixtures::Bytes& intra_refresh_mp4();
// The same stream, 10 s of it, in a file without an index, as live encoders and recorders write it: "ts", an MPEG
// transport stream (its times from 1.4 s, as ffmpeg writes them), or "mkv", Matroska written by ffmpeg to a pipe
// (no Cues, no duration). std::out_of_range for another form.
const media_fixtures::Bytes& intra_refresh_without_index(std::string_view form);
// H.264 with intra refresh as x264's fastest preset writes it, constrained baseline as WebRTC, IP cameras and
// low-latency encoders write it (`-preset ultrafast -crf 28 -x264-params keyint=<25 x period>:intra-refresh=1`):
// one IDR picture, then a recovery point every `period` seconds. 3 x period + 2 s of 320x240 testsrc2 at 25 fps
// with AAC, in `form`: "mp4", "mov", "ts" (its times from 1.4 s) or "mkv" (Matroska written to a pipe: no Cues, no
// duration). std::out_of_range for another form.
const media_fixtures::Bytes& ultrafast_intra_refresh(std::string_view form, int period);
// A browser's WebRTC recording: 10 s of 640x480 testsrc2 at 30 fps, `-preset veryfast -profile:v baseline
// -x264-params keyint=60:intra-refresh=1` (a recovery point every 2 s), its times in milliseconds, each picture up
// to 4 ms off its place, with Opus, written by ffmpeg as Matroska to a pipe (no Cues, no duration).
const media_fixtures::Bytes& browser_intra_refresh_mkv();
// A talk with subtitles: 6 s of 320x240 testsrc2 at 30 fps, `-preset ultrafast` H.264 (one key picture), AAC and an
// SRT track (0.5-2.5 s and 3-5.5 s), in Matroska.
const media_fixtures::Bytes& subtitled_ultrafast_mkv();
// The same talk as ffmpeg writes it with `-shortest` from 3.3 s of pictures and 3.1 s of sound: its pictures end
// near 3.2 s, its sound near 3.1 s, its subtitles (to 5.02 s) state the file's length.
const media_fixtures::Bytes& subtitled_shortest_mkv();
// H.264 with AAC in MP4 whose picture track counts time in 90 kHz units, as Android's muxer and tools that remux
// from MPEG-TS write it (`-enc_time_base:v 1/90000 -video_track_timescale 90000`): 6 s of 320x240 testsrc2 at 30
// fps, one key picture. `kind`:
// - "every picture": x264 ultrafast, every picture kept;
// - "drops": x264 ultrafast, every seventh picture dropped, as a phone drops one now and then (variable rate);
// - "drops and jitter": x264 veryfast (B-frames), the same drops and the pictures' times off by up to 4 ms.
// std::out_of_range for another kind.
const media_fixtures::Bytes& phone_timescale_mp4(std::string_view kind);
// A DVB or camera recording: an MPEG transport stream (.ts) of 6 s of 160x120 testsrc2 with a 440 Hz tone, either
// MPEG-2 video at 25 fps with MP2 sound or H.264 at 25 fps (B-frames, a keyframe every 25 pictures) with AAC.
const media_fixtures::Bytes& mpeg_transport_stream(bool h264);
// MPEG transport streams as recorders write them: from a program association table (ffmpeg writes its service
// table first, which is dropped), with times far from 0. `kind`:
// - "broadcast": a 1080i broadcast's shape, small: interlaced MPEG-2 (25 fps, a keyframe every 12 pictures) with MP2
//   sound, its times starting an hour in;
// - "wrapping": H.264 at 25 fps (B-frames, a keyframe every 25 pictures) with AAC, whose 33-bit clock wraps 0.24 s
//   after its first picture;
// - "wrapping late": 8 s of 320x240 H.264 at 25 fps (x264 veryfast) with AAC, its program tables first, whose
//   clock references wrap 0.7 s after the first, its presentation times already past the wrap;
// - "wrapping padded": "wrapping" as a constant-rate capture that runs on past its last packet ends: 1,000 null
//   packets (188 KB) after it;
// - "mid-gop": mpeg_transport_stream(false) (MPEG-2, a keyframe every 12 pictures) as a recorder cuts it at a packet
//   boundary 0.6 s in, in the middle of a group of pictures, with the program tables put before the cut. Its
//   pictures up to the next keyframe lack their reference;
// - "mid-gop h264": mpeg_transport_stream(true) (H.264, a keyframe every 25 pictures) cut the same way;
// - "video after sound": as ffmpeg writes it (its service table first), H.264 at 25 fps with AAC whose pictures
//   start 0.6 s after the sound (`-itsoffset 0.6`), as a capture card's recording whose video comes up late.
// All 6 s of 160x120 testsrc2 (320x240 for the broadcast) with a 440 Hz tone. std::out_of_range for another kind.
const media_fixtures::Bytes& recorded_transport_stream(std::string_view kind);
// Matroska whose last part comes after a long gap, past what an MP4 track's 32-bit length states (2^32 of its
// units), as a recorder paused overnight leaves it. `kind`:
// - "pictures": a second of 64x48 H.264 at 10 fps, its last picture 48,000 s later (past 47,722 s at 90 kHz);
// - "sound": the same second of pictures with 48 kHz mono PCM whose last 0.57 s comes 90,000 s later (past
//   89,478 s at 48 kHz);
// - "pictures for months": the second of pictures, its last 7,200,000 s later (83 days, past 7,158,278 s at 600 Hz).
// std::out_of_range for another kind.
const media_fixtures::Bytes& long_gap_mkv(std::string_view kind);
// A dashcam's or a time-lapse camera's transport stream: 30 s of 160x120 testsrc2 at one picture a second, H.264
// with a keyframe every 10 pictures, which carries its one clock reference a second with each picture. `kind`:
// "ffmpeg" (`-preset veryfast -g 10 -f mpegts`, its times from 1.4 s), "ffmpeg aac" (the same with a 440 Hz tone
// in AAC), "ffmpeg aac 2 fps" (that at two pictures a second: a reference every half second) or "mpegtsmux"
// (GStreamer's muxer, its times an hour in, videotestsrc's moving ball over 30 s of voaacenc's AAC).
// std::out_of_range for another kind.
const media_fixtures::Bytes& picture_a_second_transport_stream(std::string_view kind);
// Transport streams whose clock jumps, as recorders and users make them, each written with the encoder threads two
// cores give (x264 picks its threads by the cores it may use). `kind`:
// - "outage", "outage hevc", "outage mpeg2": a broadcast capture's signal loss past the file's first 4 MiB: 20 s of
//   320x180 testsrc2 at 25 fps under grain (H.264, HEVC or MPEG-2, at a rate that puts 10 s past 4 MiB) with a
//   440 Hz tone (AAC; MP2 beside MPEG-2), its pictures and sound of 10-13 s left out (the clock runs on over the
//   hole); "outage ac3 m2ts": the H.264 one with AC-3, in 192-byte packets;
// - "joined", "joined hevc", "joined mpeg2": two dashcam recordings joined with `cat`: two 10 s of 160x120 at 25
//   fps (a keyframe a second) with sound (AAC; MP2 beside MPEG-2), the second's pictures negated, its tone 880 Hz
//   and its clock 1000 s earlier than the first's (2000 s, then 1000 s);
// - "joined sound short", "joined sound long": "joined" whose sound ends 2 s before each recording's pictures, or
//   runs 2 s past them; "joined sound long mpeg2", "joined sound long ac3", "joined sound long opus": the latter in
//   MPEG-2 with MP2, or in H.264 with AC-3 or Opus; "joined ac3 m2ts": "joined" in H.264 with AC-3 as camcorders and
//   Blu-ray write it, in 192-byte packets (the AC-3 in the extended stream id 0xFD), each recording's last frame of
//   sound running 31 ms past its pictures; "joined sound long ac3 m2ts": so, its sound running 2 s past them;
// - "joined after cut": "joined" whose first recording is cut 77 bytes into a packet past 60 % of its bytes, so that
//   the second's packets lie off the first's 188-byte steps;
// - "joined 1 fps", "joined 1 fps sound": two 15 s at one picture a second (H.264, a keyframe every 10), without
//   sound or with 15 s of AAC each (440, then 880 Hz), joined the same way;
// - "joined fifth of a second": two 0.2 s of 160x120 at 25 fps without sound (H.264), joined the same way (13 KB:
//   copies of it joined again make a file whose clock jumps thousands of times);
// - "apart": two 10 s recordings (H.264, AAC beeping 440 then 880 Hz) joined with `cat`, the second's clock 3 s
//   after the first's end: a hole of 3 s on the file's clock;
// - "joined same clock", "joined wrapping": two 8 s of 160x120 at 25 fps (H.264, AAC), the second's pictures negated
//   and its tone 880 Hz, joined the same way, each from the same clock: 10 s, or 95442.4 s, whose 33 bits wrap
//   1.3 s in;
// - "wrapping 1 fps": 30 s at one picture a second (H.264, a keyframe every 10) with a beeping AAC tone, whose
//   33-bit clock wraps 2.3 s after its first picture (`-output_ts_offset 95440`).
// std::out_of_range for another kind.
const media_fixtures::Bytes& jumping_transport_stream(std::string_view kind);
// `stream` (a transport stream) on the one timeline ffmpeg plays it on, copied by ffmpeg into a new transport
// stream: across a jump of its clock back or past 10 s, what follows goes on from where it was; a shorter hole is
// kept. What a check of pictures and sound against ffmpeg reads: FfmpegPictures of it, and its first time.
const media_fixtures::Bytes& ffmpeg_timeline(const media_fixtures::Bytes& stream);

// A time-lapse camera's or a slide show's transport stream: 24 s of 160x120 testsrc2 at one picture every two
// seconds, a key picture every 10, which carries its clock reference with each picture, written by ffmpeg on two
// cores. `kind`: "h264" (x264 veryfast, whose B-pyramid shows a picture up to 6 s after it is decoded), "h264 aac"
// (with 24 s of a 440 Hz tone in AAC, packed up to 20 s ahead of the first picture), "h264 aac shorter" and "h264
// aac longer" (20 s and 28 s of it), "h264 ac3" and "h264 opus" (24 s in AC-3 or Opus), "hevc" and "hevc aac" (x265
// ultrafast, keyint 10), "mpeg2 mp2" (MPEG-2, which holds no rate below 23.976 a second: ffmpeg times its pictures
// 1.3 to 2.7 s apart on that rate, with MP2 sound); "hevc 2 fps", "hevc aac 2 fps" and "mpeg2 2 fps" are 12 s of
// two pictures a second (a clock reference each half second, a key picture every 5 s; the AAC as long).
// std::out_of_range for another kind.
const media_fixtures::Bytes& slide_show_transport_stream(std::string_view kind);
// 20 s of 640x360 testsrc2 at 25 fps in H.264 (x264 veryfast) with a 440 Hz tone in AAC, a transport stream written
// by ffmpeg on two cores, the presentation time of one sound PES moved as a reception error no CRC catches leaves
// it. `kind`: "" (none moved), "-3 s", "+5 s", "+0.3 s" (the PES 8.1 s into the sound), each also with " in error"
// (that packet's transport_error_indicator set), and "+30 s at its end in error" (its last sound PES); each also as
// HEVC with AAC ("hevc -3 s", x265's fastest preset, a key picture every 2 s) or MPEG-2 with AC-3 ("mpeg2 ac3 -3 s").
// std::out_of_range for another kind.
const media_fixtures::Bytes& damaged_transport_stream(std::string_view kind);
// A slide held in a transport stream without clock references between its pictures, as ffmpeg writes one: 160x120
// testsrc2 at one picture a second in H.264 (x264 veryfast, with B-pictures), pictures at 0, 1 and 2 s, then 6
// more from 2 s plus the hold on. `kind`: "10.5 s", "12 s", "30 s" (the hold), each also with " aac" (a 440 Hz tone
// in AAC from 0 to the last picture's end); "every 12 s" is x264's defaults, one picture at each 12 s of 48 s.
// Written on two cores. std::out_of_range for another kind.
const media_fixtures::Bytes& held_slide_transport_stream(std::string_view kind);
// A capture's transport stream of some length: 150 s of 640x360 testsrc2 at 25 fps in H.264 (x264 ultrafast, a key
// picture every 250, each larger than 37,600 bytes) with a 440 Hz tone in AAC, written by ffmpeg on two cores; with
// `sound_leads` the pictures start 0.6 s after the sound, as a capture card's video comes up late. ffmpeg times it
// from 1.4 s.
const media_fixtures::Bytes& long_h264_transport_stream(bool sound_leads);
// 12 s of 160x120 testsrc2 at 25 fps in HEVC (x265 ultrafast, a key picture every second) with 12 s of a 440 Hz
// tone in AAC, a transport stream written by ffmpeg on two cores: HEVC that tsdemux seeks.
const media_fixtures::Bytes& hevc_transport_stream();
// A transport stream with what it is, for tables of cases.
struct NamedTransportStream {
  const char* name;
  const media_fixtures::Bytes& bytes;
};
// ffmpeg's two (MPEG-2 with MP2, H.264 with AAC), the recorded "broadcast", "wrapping" and "mid-gop" ones, and
// ffmpeg's of one picture a second with AAC.
std::vector<NamedTransportStream> transport_streams();
// A multiplex of two programs, written by ffmpeg on two cores: 10 s of 160x120 testsrc2 at 25 fps in H.264 with a
// tone in AAC, and another 10 s of it whose clock runs 3 s later.
const media_fixtures::Bytes& two_program_transport_stream();
// A screen recording's pictures, which come only when something changes: H.264 in MP4 with pictures at
// 0, 1, 9, 14 and 19 s under 20 s of sound.
const media_fixtures::Bytes& sparse_screen_video();

// A screen recording that writes a picture only when the screen changes, as ffmpeg's mpdecimate with
// `-fps_mode vfr` writes it: 160x120 H.264 pictures at 0, 2.15, 10.15, 13, 16 and 19.9 s, each of its own
// colour, under 24 s of AAC sound, in `container` ("mp4", "mkv").
const media_fixtures::Bytes& change_only_recording(const std::string& container);
// A screen capture written as variable-rate Matroska, as OBS writes one that gets a picture only now and then:
// 160x120 H.264 testsrc2 pictures at times in milliseconds 1-8 s apart, some of them a few milliseconds after a
// whole second (1.004, 14.021, 19.004, 22.008 s; ffmpeg moves them all 21 ms later, behind the AAC priming),
// under 26 s of AAC sound.
const media_fixtures::Bytes& sparse_vfr_mkv();

// 30 s of 160x120 H.264 at `rate` pictures a second ("1", "0.5", "0.2": slides, a still-image talk) with mono
// AAC, in MP4 (`-shortest`, as ffmpeg interleaves such a file).
const media_fixtures::Bytes& low_rate_mp4(const std::string& rate);
// 10 s of testsrc2 at `size` ("320x240") and `rate` pictures a second ("30", "1") as ffmpeg's libx264 writes it by
// default (CRF 23, its medium preset), with mono AAC, MP4: a small camera's or a slide recorder's upload.
const media_fixtures::Bytes& default_x264_mp4(const std::string& size, const std::string& rate);

// Slides under narration as ffmpeg's libx264 writes them (its B-frames give the picture track an edit list that
// skips two pictures' time): `seconds` of 160x120 pictures at `rate` a second ("1", "0.2") under
// `sound_seconds` of mono AAC, MP4.
const media_fixtures::Bytes& slides_mp4(const std::string& rate, int seconds, int sound_seconds);
// A podcast's video: one JPEG cover made into H.264 over `sound_seconds` of MP3 sound made into AAC
// (`ffmpeg -i cover.jpg -i talk.mp3 -c:v libx264 -c:a aac out.mp4`, no -loop): one picture of 0.04 s.
const media_fixtures::Bytes& cover_picture_mp4(int sound_seconds);

// A browser tab's capture as its recorder writes it: 1 s of 853x480 VP8 at 30 fps with Opus sound, in WebM
// written as a stream (no index, no length).
const media_fixtures::Bytes& tab_capture_webm();
// 1 s of 160x120 pictures at 10 fps with a 440 Hz tone, in a sample format beyond 8-bit 4:2:0, named by it:
// "high10.mp4" (H.264 High 10), "yuv444.mp4" (H.264 High 4:4:4), "prores422hq.mov" (ProRes 422 HQ with PCM),
// "prores4444.mov" (ProRes 4444 with its alpha channel, and PCM). std::out_of_range for another name.
const media_fixtures::Bytes& deep_colour_video(std::string_view name);
// A source whose samples many players do not take as they are: the tab capture (an odd width) and each
// deep-colour video above, with the even size its 8-bit 4:2:0 H.264 has.
struct PlayerUnfriendlySource {
  const char* name;
  const media_fixtures::Bytes& bytes;
  const char* mime;
  int width;
  int height;
};
std::vector<PlayerUnfriendlySource> player_unfriendly_sources();
// Expects `made` (what was made of `source`) to be 8-bit 4:2:0 H.264 at the source's even size, of the profile
// `plain` (made the same way of an 8-bit 4:2:0 source) has.
void expect_every_player_plays(const Measured& made, const Measured& plain, const PlayerUnfriendlySource& source);
// Pictures that stop before the sound, as a screen recording that stops changing writes them: 160x120 at 1 fps,
// pictures at 0, 1 and 9 s (shown until 10 s) under 16 s of sound; H.264 and AAC in MP4 ("mp4", or fragmented,
// its index stating no length: "fragmented.mp4"), H.264 and Opus in Matroska written to a file, with its index and
// length ("mkv"), H.264 and MP3 in AVI, whose constant rate puts the pictures at 0, 1 and 2 s ("avi"), or VP8 and
// Opus in WebM written as a stream, without an index or a length ("webm").
const media_fixtures::Bytes& stopped_screen_video(std::string_view suffix);
// A screen recording whose sound stops before its pictures do (a microphone muted, a video longer than its sound):
// 160x120 pictures at 0, 1 and 9 s (shown until 10 s) over `sound_seconds` of a 440 Hz tone, named by codecs and
// container: "h264.mp4", "hevc.mp4", "mpeg2.mp4", "h264.mov", "hevc.mov", "h264.mkv", "hevc.mkv", "mpeg2.mkv" (each
// with AAC), "vp9.webm" (with Opus) and "h264.avi" (with MP3). std::out_of_range for another name.
const media_fixtures::Bytes& muted_screen_video(std::string_view name, int sound_seconds);
// 8 s of 160x120 H.264 at 25 fps whose AAC holds only part of it, as `suffix` ("ts", "mp4", "mkv") writes it: from
// 3 s on when `late` (a camera's microphone that comes up late), else to 2 s.
const media_fixtures::Bytes& partly_sounded_video(std::string_view suffix, bool late);
// A Matroska file whose head states a length its streams do not have, as a recorder that writes its planned
// length leaves it: ffmpeg's 160x120 H.264 at 25 fps for `picture_seconds` with `sound_seconds` of AAC, its Duration
// then set to `stated_seconds`.
const media_fixtures::Bytes& misstated_mkv(int picture_seconds, int sound_seconds, double stated_seconds);
// `matroska` (ffmpeg's Matroska or WebM, whose Info states its Duration in its first 64 KiB) with that Duration set to
// `stated_seconds`. std::runtime_error where it states none.
media_fixtures::Bytes with_stated_duration(media_fixtures::Bytes matroska, double stated_seconds);

// 2 s of 160x120 H.264 (10 fps) in MP4 with 5.1 sound encoded by `codec` ("aac", "ac3"); and with 7.1 AAC.
const media_fixtures::Bytes& surround_mp4(const std::string& codec);
const media_fixtures::Bytes& surround71_mp4();
// 6 s of 160x120 H.264 (10 fps) in MP4 with mono AAC at 8 kHz (a phone call, a dictaphone).
const media_fixtures::Bytes& narrowband_aac_mp4();

// Anamorphic video as cameras and DVD rips store it, 2 s of H.264 at 5 fps with a mono AAC tone, in MP4: "pal"
// (720x576 with 64:45 pixels, PAL 16:9) and "hdv" (1440x1080 with 4:3 pixels). std::out_of_range for another
// name. And the size of the picture ffmpeg makes square-pixelled from it (`-vf scale=iw*sar:ih`).
const media_fixtures::Bytes& anamorphic_video(std::string_view name);
std::pair<int, int> ffmpeg_square_size(std::span<const std::uint8_t> video);

// A screen recording in Matroska: 3 s of 160x120 H.264 (10 fps) with two AAC tracks, the microphone first
// (mono, 16 kHz) and the desktop second (stereo, 48 kHz). With `second_default` only the desktop is marked
// default (as recorders write it); without, neither is.
const media_fixtures::Bytes& two_sound_tracks_mkv(bool second_default);
// 2 s of 160x120 Dirac (VC-2, which GStreamer has no decoder for) with mono AAC, in Matroska.
const media_fixtures::Bytes& dirac_mkv();

// 4 s of 160x120 H.264 at 10 fps (testsrc2) with a 440 Hz tone, named by sound and container: "mp3.mp4" (MP3
// in MP4), "aac96k.mp4" (AAC at 96 kHz in MP4), "pcm.mov" (16-bit PCM in QuickTime, as cameras write it).
// std::out_of_range for another name.
const media_fixtures::Bytes& ffmpeg_tone_video(std::string_view name);
// ffmpeg's clip of `video` from `start` to `end` seconds (`-ss start -to end -i video`), re-encoded to H.264
// and AAC in a file of extension `suffix`.
media_fixtures::Bytes ffmpeg_clip(std::span<const std::uint8_t> video, double start, double end,
                                  std::string_view suffix);

// 5 s of 160x120 testsrc2 at 25 fps over a 48 kHz mono track that is silent but for a 1 kHz beep from 2.0 to
// 2.1 s, named by its codecs and container: "opus.webm" (VP9 and Opus, as a browser's recorder writes them),
// "aac.mp4" (H.264 and AAC), "mp3.mp4" (H.264 and MP3), "opus.mp4" (H.264 and Opus, whose pre-skip the MP4
// states in its edit list), "opus.mkv" (H.264 with a key picture each second and Opus, in Matroska with its index:
// a window that starts on a key picture starts on a cluster, after the sound packet that straddles it), and H.264
// with AAC in MPEG transport streams: "aac.ts" (ffmpeg's), "lead.ts"
// (ffmpeg's, its pictures starting 0.6 s after the sound, `-itsoffset 0.6`, as a capture card's recording whose
// video comes up late: its first sound packet comes before the first clock reference), "pat-first.ts"
// (GStreamer's mpegtsmux, from the program table on, its times an hour in) and "hls-segment.ts" (the second 5 s
// segment of ffmpeg's HLS of 10 s), and ffmpeg's M2TS: "aac.m2ts" and "mp2.m2ts" (H.264 with AAC or MP2, each a
// private stream whose program map entry names no codec), and "opus.ts" (H.264 and Opus, which ffmpeg writes as a
// private stream registered as "Opus", five packets to a PES), "opus.m2ts" (the same in M2TS) and "opus-slide.ts"
// (20 s of it at a picture, and a clock reference, every 5 s). std::out_of_range for another name.
const media_fixtures::Bytes& beep_video(std::string_view name);
inline constexpr double kBeepStart = 2.0;
inline constexpr double kBeepSeconds = 5.0;
// A beep in the first sound stream of `media` as ffmpeg plays it (its edit list, encoder delay and Opus pre-skip
// honoured): the sound decoded to 48 kHz mono PCM, where its first millisecond as loud as a quarter of the
// loudest one lies (-1 for a silent stream), how long the decoded sound lasts, and when its first decoded frame
// starts on the file's timeline (a stream that starts after the pictures; a transport stream's and an FLV file's
// timeline counted from its first time). A start the player drops shows in the onset and the length, however the
// stream's times run. In a video, the sound's beep plays at `start + onset`; an audio file plays from its first sample,
// as ffmpeg writes MP3 too (its first frame at the encoder's delay). `by_times` places the decoded sound by its
// presentation times instead, as a player keeps a stream's timeline: a hole between two of its frames (a capture's
// signal loss) is silence and an overlap (recordings joined) is played once (ffmpeg's aresample, from 5 ms on).
struct BeepTiming {
  double onset = -1;
  double seconds = 0;
  double start = 0;
};
BeepTiming beep_timing(std::span<const std::uint8_t> media, bool by_times = false);

// The beep videos as a video job takes them, each with how far its beep's place and its sound's end may lie from
// ffmpeg's play of the source. The place is kept to a few milliseconds (the beep is found to the millisecond):
// sound passed through with its priming (Opus's pre-skip, AAC's and MP3's encoder delay) and sound encoded anew,
// whose encoder's priming and padding the file's edit list declares. The end may lie a packet off: copied sound
// comes in whole packets (20 ms of Opus, which a window's edges may cut; 32 ms of AC-3; 26 ms of MP3 at FLV's
// 44.1 kHz), and ffmpeg plays the whole last frame of sound encoded anew (24 ms of MP3). A transport stream's AAC,
// which the MP4 muxer does not take as the stream holds it (ADTS), is encoded anew.
struct BeepCase {
  const char* name;
  const char* mime;
  bool passthrough;
  double place;
  double length;
};
inline constexpr BeepCase kBeepCases[] = {
    {"opus.webm", "video/webm", true, 0.003, 0.04},       {"aac.mp4", "video/mp4", true, 0.003, 0.04},
    {"mp3.mp4", "video/mp4", true, 0.003, 0.04},          {"opus.mp4", "video/mp4", true, 0.003, 0.04},
    {"opus.mkv", "video/x-matroska", true, 0.003, 0.04},  {"opus.webm", "video/webm", false, 0.003, 0.025},
    {"aac.mkv", "video/x-matroska", true, 0.003, 0.025},  {"mp3.mkv", "video/x-matroska", true, 0.003, 0.03},
    {"ac3.mkv", "video/x-matroska", true, 0.003, 0.04},   {"aac.ts", "video/MP2T", true, 0.003, 0.025},
    {"lead.ts", "video/MP2T", true, 0.003, 0.025},        {"pat-first.ts", "video/MP2T", true, 0.003, 0.025},
    {"hls-segment.ts", "video/MP2T", true, 0.003, 0.025}, {"aac.m2ts", "video/MP2T", true, 0.003, 0.025},
    {"mp2.m2ts", "video/MP2T", true, 0.003, 0.025},       {"opus.ts", "video/MP2T", true, 0.003, 0.025},
    {"opus-slide.ts", "video/MP2T", true, 0.003, 0.025},  {"opus.m2ts", "video/MP2T", true, 0.003, 0.025},
    {"aac.flv", "video/x-flv", true, 0.003, 0.025},       {"mp3.flv", "video/x-flv", true, 0.003, 0.03},
};

}  // namespace orva_test
