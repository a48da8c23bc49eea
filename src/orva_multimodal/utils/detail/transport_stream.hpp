// Private: the timing of an MPEG transport stream (.ts: broadcast and camera recordings, HLS segments), read
// from the presentation times of its packets without decoding anything: where its first stream starts, where its
// last picture or sound ends, and the picture rate of its first video stream.
//   if (auto timing = read_transport_stream_timing(bytes)) profile.duration = timing->seconds;
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "h264_key_picture.hpp"  // kMostHeldPictures
#include "read_at.hpp"           // ReadAt, the one reader of a file by offset

namespace orva_multimodal::utils::detail {

struct TransportStreamTiming {
  // From the earliest presentation time of any stream to where the last picture or sound frame ends, as
  // ffmpeg counts a stream's length (a recording cut in the middle of a group of pictures included).
  std::optional<double> seconds;
  // Where the first video stream's last picture ends, on the same clock (from the earliest time of any stream).
  std::optional<double> pictures_end;
  // Pictures a second of the first video stream: one over the least spacing of its pictures' times.
  std::optional<double> frame_rate;
};

// Where a transport stream's packets lie: 188-byte packets from the file's start, or the 192-byte packets of a
// camcorder's AVCHD .MTS and a Blu-ray's .m2ts, each after a 4-byte arrival time. A packet's 188 bytes begin at
// `first + k * stride`.
struct TransportStreamLayout {
  std::size_t first = 0;
  std::size_t stride = 188;
};

// Where the packets of a transport stream go on after bytes that are no packet of `layout` (a recording cut inside a
// packet, then joined by `cat` with the next one, whose packets then lie off the first's steps): the first place at or
// after `from` in `bytes` whose sync byte and those of the kResyncPackets packets after it are there, as a demuxer
// finds its packets again. Where `bytes` ends before those packets, the place is taken when `ends_file` says `bytes`
// runs to the file's end, and none is found otherwise (the bytes after it are to be read again with more of the
// file). std::nullopt when no place is found. A packet that starts with its sync byte is read where it lies.
inline constexpr std::size_t kResyncPackets = 3;
[[nodiscard]] std::optional<std::size_t> resync_transport_stream(std::span<const std::uint8_t> bytes, std::size_t from,
                                                                 TransportStreamLayout layout, bool ends_file) noexcept;

// The bytes at a file's start that say whether it is a transport stream, in either layout.
inline constexpr std::size_t kTransportStreamHeadBytes = 4 + 5 * 192;

// Where the packets of `head` (a file's first bytes, kTransportStreamHeadBytes of them or all when it is shorter)
// lie; std::nullopt when it does not open as a transport stream. Whether it does is the MIME type detector's
// rule (video/MP2T, from the library's magic), so a file is a stream here exactly when the loader and the
// profile name it one.
[[nodiscard]] std::optional<TransportStreamLayout> transport_stream_layout(std::span<const std::uint8_t> head) noexcept;

// How far into a transport stream (seconds from the earliest presentation time of any stream) its sound cannot
// be reached by a seek: a demuxer finds a time's place in the file by its program clock references, so the
// packets before the first reference are read only by reading from the file's start. A muxer packs sound ahead
// of pictures that start later (a capture card's recording whose video comes up late, a recording cut inside a
// group of pictures): a seek to a time before the first sound packet after that reference starts the sound
// there. 0 when no sound packet comes before the first reference; std::nullopt when `head` (the file's first
// bytes) is no transport stream. Where the head ends before that packet, its last time is taken.
[[nodiscard]] std::optional<double> read_transport_stream_sound_lead(std::span<const std::uint8_t> head) noexcept;

// How far past a transport stream's first program clock reference the sound packets before that reference reach
// (seconds, from the reference to the latest presentation time among them), in `head` (the file's first bytes): a
// muxer that packs the sound seconds ahead of its pictures in the bytes writes seconds of sound before the first
// reference, which rides with the pictures. 0 where no sound packet comes before the first reference, none lies past
// it, or `head` holds no reference or is no transport stream.
[[nodiscard]] double read_transport_stream_sound_reach(std::span<const std::uint8_t> head) noexcept;

// Whether the clock of a transport stream goes back between its first presentation time or clock reference and
// its last presentation time: a recorder's 33-bit clock that wraps (every 26.5 hours) within the file. `head` is the
// file's first bytes, `tail` its last ones from a packet's start (of head's layout); the two may overlap. False when
// `head` is no transport stream or either holds no presentation time.
[[nodiscard]] bool transport_stream_clock_wraps(std::span<const std::uint8_t> head,
                                                std::span<const std::uint8_t> tail) noexcept;
// The pieces of transport_stream_clock_wraps, for a reader that looks further into the file: the presentation
// time (90 kHz, 33 bits) of the first or the last packet of `bytes` that has one, `bytes` starting at a packet of
// `layout`, read on past bytes that are no packet where the packets are found again (std::nullopt when none has
// one: a constant-rate capture's stretch of null packets); and whether a clock read first at `first` and last at
// `last` has wrapped between them.
[[nodiscard]] std::optional<std::int64_t> first_presentation_time(std::span<const std::uint8_t> bytes,
                                                                  TransportStreamLayout layout) noexcept;
[[nodiscard]] std::optional<std::int64_t> last_presentation_time(std::span<const std::uint8_t> bytes,
                                                                 TransportStreamLayout layout) noexcept;
[[nodiscard]] bool clock_wrapped(std::int64_t first, std::int64_t last) noexcept;
// The base (90 kHz, 33 bits) of the first program clock reference among the packets of `bytes` (from a packet's
// start, of `layout`): a muxer's first reference may lie before the wrap its first presentation time lies after, so
// that the clock tsdemux counts wraps though the presentation times run on. std::nullopt when none carries one.
[[nodiscard]] std::optional<std::int64_t> first_clock_reference(std::span<const std::uint8_t> bytes,
                                                                TransportStreamLayout layout) noexcept;
// The times (90 kHz, 33 bits) of the PES header that starts in `packet` (one packet's 188 bytes from its sync byte):
// its presentation time, and its decoding time when it has one. std::nullopt when no PES header with a
// presentation time starts there.
struct PesTimes {
  std::int64_t pts = 0;
  std::optional<std::int64_t> dts;
};
[[nodiscard]] std::optional<PesTimes> pes_header_times(std::span<const std::uint8_t> packet) noexcept;

// Which private streams (PES stream id 0xBD, or the extended one 0xFD of Blu-ray's M2TS) of a transport stream carry
// sound, as its program map tables name them: AC-3, E-AC-3 and DTS ride in such streams, and so do DVB subtitles
// and teletext (and VC-1 in the extended one). A stream no table read names counts as its stream id says, as sound.
class TransportStreamPrivateSound {
 public:
  // The next packet (its 188 bytes from its sync byte): the association table names the maps, a map its streams.
  void read(const std::uint8_t* p) noexcept;
  [[nodiscard]] bool sound(unsigned pid) const noexcept { return pid < named_.size() && (!named_[pid] || sound_[pid]); }

 private:
  std::bitset<8192> maps_;
  std::bitset<8192> named_;
  std::bitset<8192> sound_;
};

// The clock of a transport stream as players follow it through the whole file, read packet by packet
// (TransportStreamClockWalk) so that what it keeps does not grow with the file.
// - `first_reference`: its first program clock reference, in 27 MHz units as the stream counts them (its 33-bit
//   base times 300 plus its extension).
// - `widest_spacing`: the widest step of two consecutive references of the stream that carries the first, up to
//   kSparseReferenceGap. A step up to that cap is the clock running on: one picture a second, or a capture's
//   signal loss, whose hole stays on the file's timeline (ffmpeg plays it as a pause, its sound as silence).
// - `joins`: where the clock jumps back, or on by more than kSparseReferenceGap (recordings joined by `cat`, a
//   camera's clock reset): from `offset` (the file's byte where the new clock's first packet starts) on, each
//   time counts `shift` (27 MHz units) more than the stream gives, so that what follows the jump goes on from
//   where the stream it is met in was (one picture after its last, or where its last sound frame ends: a sound
//   packet's length is that of the frames its headers give), as ffmpeg plays such a file.
//   A 33-bit clock that wraps (every 26.5 hours) runs on and is no join; so does a step of the references past
//   the cap that pictures read before it are shown after (a slide held longer than the cap). A packet whose
//   stream steps back is a join only once its stream's next packet or a reference steps back with it: one
//   packet's time (a reception error) moves nothing, and neither does a packet flagged in error. At most
//   kMostClockJoins are kept: where the clock jumps more often (a day of short clips), the first half of them and the
//   latest, a quarter of them dropped from the middle at a time; `dropped_from` is then where the first dropped join
//   lay. A player moves each packet by the jumps it has met when the demuxer hands that packet on, and a picture
//   stream's packet is handed on late: its PES states no length, so it ends where the stream's next one starts,
//   and the parser then holds that picture until it has read the start of the next. A join a sound packet makes
//   where it steps back on the clock the pictures run on (the second recording's sound, which follows the first's
//   that ran on past its pictures) therefore already moves the pictures whose PES starts the last but one before
//   that packet: `pictures` is where it starts for the picture streams (`offset` for any other join), never
//   before the join kept before it. A picture decoded before `pictures` and shown after one decoded after it (a
//   P-picture and the B-pictures that follow it in decoding order) comes out of the decoder among the moved ones,
//   where a player shows it: `shown`, the earliest presentation time (90 kHz, as the stream gives it) of the
//   pictures from `pictures` on, moves a picture between the join before and `pictures` that is shown at or after
//   it too.
struct ClockJoin {
  std::uint64_t offset = 0;
  std::int64_t shift = 0;
  std::uint64_t pictures = 0;
  std::optional<std::int64_t> shown;
};
struct TransportStreamClock {
  std::int64_t first_reference = 0;
  double widest_spacing = 0;  // seconds
  std::vector<ClockJoin> joins;
  std::optional<std::uint64_t> dropped_from;
  // A sound stream has a hole that players keep as silence (a capture's signal loss): one of its packets starts
  // more than a tenth of a second after the one before it ends, and the packet after it goes on from it.
  bool sound_holes = false;
  // A sound packet's time stepped off its stream's line and the next one came back to it (one PES time damaged by a
  // reception error), which moves nothing of the clock.
  bool sound_time_damaged = false;
  // Where the walk found the packets again after bytes that were no packet (resync_transport_stream), as a demuxer
  // that counts only the packets it reads places them: each from `counted` (the file's byte less the bytes passed
  // over up to it) on lies `passed` bytes further into the file. At most kMostClockJoins are kept; past them, no
  // place is moved further.
  struct Resync {
    std::uint64_t counted = 0;
    std::uint64_t passed = 0;
  };
  std::vector<Resync> resyncs;
  // The file's byte of the packet a demuxer that counts only the packets it reads (tsdemux) places at `counted`.
  [[nodiscard]] std::uint64_t file_offset(std::uint64_t counted) const noexcept;
  // The streams (by PID) whose PES packets are pictures.
  std::bitset<8192> picture_pids;
  // The shift of the time of a packet of stream `pid` at `offset` whose presentation time (90 kHz, as the stream
  // gives it) is `pts` (0 before the first join); a packet after a dropped join and before the next kept one
  // takes the shift of the last join kept before it.
  [[nodiscard]] std::int64_t shift_at(std::uint64_t offset, unsigned pid,
                                      std::optional<std::int64_t> pts = std::nullopt) const noexcept;
  // Whether every packet of the file's bytes [from, to) takes its shift from the joins kept.
  [[nodiscard]] bool shifts_kept(std::uint64_t from, std::uint64_t to) const noexcept;
};
inline constexpr double kSparseReferenceGap = 10.0;
inline constexpr std::size_t kMostClockJoins = 4096;

// Follows the clock of a transport stream of `layout` through its bytes, given in order in windows that each start
// where the last one ended (bounded reads of a file, or spans of one in memory), of any size that holds the
// kResyncPackets + 1 packets it takes to find the packets again after bytes that are no packet.
class TransportStreamClockWalk {
 public:
  explicit TransportStreamClockWalk(TransportStreamLayout layout) noexcept : layout_(layout) {}
  // The next window of the file, `offset` its first byte's place in the file. Only whole packets are read; a
  // part of one at the window's end is read again from the next window (its bytes are passed again there), and so
  // are the bytes after a packet whose sync byte is missing that the window holds too few packets after to find
  // the packets again in (resync_transport_stream). Returns how many bytes of the window were read (where the next
  // window starts).
  std::size_t read(std::span<const std::uint8_t> window, std::uint64_t offset) noexcept;
  // The clock so far; std::nullopt before a reference.
  [[nodiscard]] std::optional<TransportStreamClock> clock() const { return clock_; }

 private:
  // The sound frames of one stream's PES packets, as their headers give them (AAC in ADTS, MPEG audio, AC-3 and
  // E-AC-3, and Opus packets by their control headers and tables of contents), for how long its last whole packet
  // lasts: a packet states no length of its own.
  class SoundFrames {
   public:
    // A packet of the stream starts: the one before it is whole.
    void start_packet() noexcept;
    // The next bytes of the stream's payload.
    void read(std::span<const std::uint8_t> payload) noexcept;
    // The last whole packet's length and where its last frame starts in it (27 MHz); 0 when its frames are not
    // known (another codec, or bytes that are no frame where one should start).
    [[nodiscard]] std::int64_t length() const noexcept { return length_; }
    [[nodiscard]] std::int64_t last_frame() const noexcept { return last_frame_; }

   private:
    // Adds a frame's samples to the packet's; false where its rate is not the packet's, or the packet holds too many.
    bool count(unsigned samples, unsigned rate) noexcept;
    // A frame's header, 7 bytes; an Opus unit's control header and its packet's first bytes, up to 16 (a packet of
    // up to 2,039 bytes with both trims: 100 ms at 160 kbit/s).
    static constexpr std::size_t kFrameHeader = 7;
    std::array<std::uint8_t, 16> header_{};
    std::size_t held_ = 0;  // bytes of the next frame's header read
    std::size_t skip_ = 0;  // bytes of the current frame still to pass
    std::int64_t samples_ = 0;
    std::int64_t before_last_ = 0;  // the packet's samples before its last frame
    unsigned rate_ = 0;
    bool lost_ = false;
    std::int64_t length_ = 0;
    std::int64_t last_frame_ = 0;
  };
  struct Stream {
    std::optional<std::int64_t> last;    // its last time, on the followed clock
    std::optional<std::int64_t> before;  // the one before it
    std::uint64_t last_offset = 0;       // where the packet of `last` starts
    std::int64_t step = 0;               // its last step forward
    // A picture stream's last two PES starts (the latest second) and their presentation times, where they came.
    struct Start {
      std::uint64_t offset = 0;
      std::int64_t pts = 0;
    };
    std::array<std::optional<Start>, 2> starts;
    bool sound = false;
    SoundFrames frames;   // a sound stream's
    bool hole = false;    // its last packet opened a hole, not yet followed on from
    bool unread = false;  // a packet of it in error since its last PES start
  };
  // A join one packet's step back proposes, held until its stream's next packet or a reference confirms it.
  struct Proposed {
    unsigned pid = 0;
    std::uint64_t offset = 0;
    std::int64_t at = 0;      // the packet's time on the clock followed so far
    std::int64_t target = 0;  // where it goes on from: where its stream was
    std::int64_t behind = 0;  // a next packet of its stream before this is on the proposed clock
    std::uint64_t pictures = 0;
    std::optional<std::int64_t> shown;
    int shown_left = 0;
  };

  // The rules that decide a packet's time, in the order follow() applies them.
  // A wrap: the 27 MHz time `raw` on the followed clock, modulo the clock's range nearest `around`.
  [[nodiscard]] std::int64_t unwrapped(std::int64_t raw, std::int64_t around) const noexcept;
  // A packet in error (its transport_error_indicator set) counts for nothing: read() passes it over.
  // A reference step: a reference that steps back, or on past the cap, is a join, placed by the next packet.
  void follow_reference(std::int64_t raw, std::uint64_t offset);
  // A slide: a step of the references past the cap that pictures read before it are shown after (a picture held
  // for longer than the cap) is the clock running on.
  [[nodiscard]] bool slide(std::int64_t at) const noexcept;
  // A packet's step back: a join proposed, confirmed by its stream's next packet or a reference that steps back
  // too; a step that comes back is no join.
  void follow_packet(std::int64_t raw, unsigned pid, Stream& stream, std::uint64_t offset);
  void propose(std::int64_t at, unsigned pid, Stream& stream, std::uint64_t offset);
  void confirm();
  // A hole in the sound: a packet past where its stream's last one ends, that the next one goes on from.
  void note_sound_hole(std::int64_t at, Stream& stream, bool after_hole) noexcept;
  // The pictures decoded before a sound packet's join and shown after it: a picture PES at `offset` shown at `pts`.
  void note_picture(std::uint64_t offset, std::int64_t pts);
  // Where stream `stream` goes on from after a join: one step after its last time, or where its last sound frames end.
  [[nodiscard]] std::int64_t next(const Stream* stream) const noexcept;
  void add_join(const ClockJoin& join);

  TransportStreamLayout layout_;
  std::optional<TransportStreamClock> clock_;
  std::optional<unsigned> carrier_;
  std::int64_t now_ = 0;          // the last reference, on the followed clock (raw time plus shift, unwrapped)
  std::uint64_t now_offset_ = 0;  // where it was read
  std::int64_t reference_step_ = 0;
  std::int64_t shift_ = 0;
  std::uint64_t passed_ = 0;  // the bytes passed over that were no packet
  bool resyncing_ = false;    // the last window ended looking for the packets again
  bool pending_ = false;      // a join of the references not yet placed by a packet with a time
  std::optional<Proposed> proposed_;
  // The picture PES still read for the last join's `shown`: the pictures a decoder may hold back.
  int shown_left_ = 0;
  // When the last pictures read are shown, on the followed clock: those a decoder may hold back, for a slide.
  std::array<std::optional<std::int64_t>, kMostHeldPictures> shown_;
  std::size_t shown_next_ = 0;
  std::map<unsigned, Stream> streams_;
  std::bitset<8192> sound_pids_;  // the streams_ that are sound, by PID
  TransportStreamPrivateSound private_sound_;
};

// The clock of the transport stream `bytes` (a whole file, or its first bytes) read through; std::nullopt when
// it is no transport stream or holds no reference.
[[nodiscard]] std::optional<TransportStreamClock> read_transport_stream_clock(
    std::span<const std::uint8_t> bytes) noexcept;

// The first video stream of a transport stream's first packets, as its program map table names it, and how far
// apart its key pictures lie: the widest spacing of the presentation times of two packets of that stream that start
// a picture with the random access indicator set (as muxers mark key pictures), or from the last of them to the
// stream's latest time in `head`. std::nullopt when `head` is no transport stream, names no video stream or holds
// no key picture of it.
struct TransportStreamKeyPictures {
  unsigned stream_type = 0;   // 0x1B H.264, 0x24 HEVC, 0x02 MPEG-2, ...
  unsigned pid = 0;           // the stream's packets
  double widest_spacing = 0;  // seconds
};
inline constexpr unsigned kH264StreamType = 0x1B;
[[nodiscard]] std::optional<TransportStreamKeyPictures> read_transport_stream_key_pictures(
    std::span<const std::uint8_t> head) noexcept;
// The bytes at a transport stream's start its key pictures are read from, and its program and earliest time for
// the search of one (find_transport_stream_idr): a clip reads them once for both.
inline constexpr std::size_t kKeyPicturesHeadBytes = std::size_t{4} << 20U;

// The last IDR picture of H.264 video stream `pid` of a transport stream that is shown by `at` (90 kHz ticks from the
// presentation time `first`, the file's earliest): where the packet that starts it lies in the file, and its
// presentation time. A key picture is a packet of that stream that starts a PES packet with the random access
// indicator set, as muxers mark key pictures; the last one shown by `at` must begin with an IDR slice (where it is a
// recovery point of a stream refreshed a stripe at a time, none is found). The file (`size` bytes, packets in
// `layout`) is read through `read_at`: a binary search of its decoding times by offset, kKeySearchSteps reads of
// kKeySearchChunk bytes at most, then a scan back from the first picture decoded after `at`, kKeySearchBytes at
// most. Its clock is taken to run on without a jump (a stream whose clock jumps is read from its start). std::nullopt
// when none lies there.
struct TransportStreamKeyPicture {
  std::uint64_t offset = 0;
  std::int64_t pts = 0;  // 90 kHz, 33 bits
};
inline constexpr std::size_t kKeySearchChunk = std::size_t{64} << 10U;
inline constexpr int kKeySearchSteps = 64;
inline constexpr std::size_t kKeySearchBytes = std::size_t{32} << 20U;
[[nodiscard]] std::optional<TransportStreamKeyPicture> find_transport_stream_idr(const ReadAt& read_at,
                                                                                 std::uint64_t size,
                                                                                 TransportStreamLayout layout,
                                                                                 unsigned pid, std::int64_t first,
                                                                                 std::int64_t at) noexcept;
// The earliest presentation time of any stream among the packets of `head` (the file's first bytes), modulo the
// clock's range around the first one read; std::nullopt when `head` is no transport stream or holds none.
[[nodiscard]] std::optional<std::int64_t> earliest_presentation_time(std::span<const std::uint8_t> head) noexcept;

// std::nullopt when `bytes` is no transport stream (transport_stream_layout). The times are those of the packets of
// the first and last 4 MiB, taken modulo their 33 bits (a stream whose clock wraps, every 26.5 hours, keeps its
// length) and moved by the clock's joins, which are found by reading the clock through the whole of `bytes`
// (read_transport_stream_clock): two recordings joined by `cat` last as long as both. Where the joins kept do not
// place the packets read (joins dropped among the first or the last 4 MiB), `seconds` and `pictures_end` are unknown.
[[nodiscard]] std::optional<TransportStreamTiming> read_transport_stream_timing(
    std::span<const std::uint8_t> bytes) noexcept;

// A sound frame as its header (`header`'s first 7 bytes) gives it, as the clock walk reads a sound packet's frames:
// AAC in ADTS, MPEG audio, AC-3 and E-AC-3. std::nullopt for any other bytes, or fewer than 7.
struct SoundFrameHeader {
  std::size_t bytes = 0;
  unsigned samples = 0;
  unsigned rate = 0;
};
[[nodiscard]] std::optional<SoundFrameHeader> sound_frame_header(std::span<const std::uint8_t> header) noexcept;

}  // namespace orva_multimodal::utils::detail
