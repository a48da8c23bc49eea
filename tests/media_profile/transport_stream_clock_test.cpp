// The rules a transport stream's clock walk follows, each on packet sequences written here, one table a rule: a
// reference step (recordings joined by `cat`, a camera's clock reset), a packet's step back and what confirms it, a
// step that comes back, a packet in error, a slide, a wrap, a hole in the sound. Each case gives the joins the walk
// keeps (their shifts), the shift of the file's last picture and sound, and whether the sound has a hole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"

namespace {
namespace transport_stream_clock {

namespace detail = orva_multimodal::utils::detail;

constexpr unsigned kPictures = 0x100;  // also the stream that carries the clock references
constexpr unsigned kSound = 0x101;
constexpr unsigned kPrivate = 0x102;  // a private stream (PES stream id 0xBD)
constexpr unsigned kProgramMap = 0x1000;
constexpr double kWrapSeconds = static_cast<double>(std::int64_t{1} << 33) / 90000;

// One packet: a clock reference, or the start of a picture's or a sound's PES (seconds, taken modulo the
// clock's 33 bits).
struct Packet {
  enum class Kind { reference, picture, sound, private_stream, tables } kind;
  double pts = 0;
  std::optional<double> dts;  // a picture's, where it is decoded before it is shown
  bool in_error = false;
  // The tables' private stream: its stream type and the tag of its one descriptor (none where 0).
  unsigned private_type = 0;
  unsigned private_descriptor = 0;
  // A private stream's PES stream id: 0xBD, or the extended stream's 0xFD (Blu-ray's M2TS).
  std::uint8_t private_id = 0xBD;
};

std::int64_t ticks(double seconds) {
  const auto wrap = std::int64_t{1} << 33;
  return (static_cast<std::int64_t>(std::llround(seconds * 90000)) % wrap + wrap) % wrap;
}

void put_time(std::uint8_t* at, std::uint8_t prefix, std::int64_t time) {
  at[0] = static_cast<std::uint8_t>((prefix << 4U) | (((time >> 30U) & 0x7U) << 1U) | 1U);
  at[1] = static_cast<std::uint8_t>(time >> 22U);
  at[2] = static_cast<std::uint8_t>((((time >> 15U) & 0x7fU) << 1U) | 1U);
  at[3] = static_cast<std::uint8_t>(time >> 7U);
  at[4] = static_cast<std::uint8_t>(((time & 0x7fU) << 1U) | 1U);
}

// The packets, 188 bytes each, as a muxer writes them: a reference rides alone in its packet's adaptation field, a
// PES header after the packet's header.
std::vector<std::uint8_t> stream_of(const std::vector<Packet>& packets) {
  std::vector<std::uint8_t> bytes;
  for (const Packet& packet : packets) {
    std::uint8_t p[188];
    std::fill(std::begin(p), std::end(p), 0xFF);
    if (packet.kind == Packet::Kind::tables) {
      // The association table names one program's map; the map names the pictures, the sound and the private
      // stream (their CRCs are not read).
      const auto section = [&](unsigned pid, std::vector<std::uint8_t> body) {
        std::uint8_t t[188];
        std::fill(std::begin(t), std::end(t), 0xFF);
        t[0] = 0x47;
        t[1] = static_cast<std::uint8_t>(0x40U | (pid >> 8U));
        t[2] = static_cast<std::uint8_t>(pid);
        t[3] = 0x10;
        t[4] = 0;  // the pointer field
        std::copy(body.begin(), body.end(), t + 5);
        bytes.insert(bytes.end(), std::begin(t), std::end(t));
      };
      section(0, {0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE0 | (kProgramMap >> 8U), kProgramMap & 0xFFU, 0, 0, 0, 0});
      std::vector<std::uint8_t> descriptor;
      if (packet.private_descriptor != 0) descriptor = {static_cast<std::uint8_t>(packet.private_descriptor), 0};
      std::vector<std::uint8_t> map{0x02,
                                    0xB0,
                                    0,
                                    0,
                                    1,
                                    0xC1,
                                    0,
                                    0,
                                    0xE1,
                                    0x00,
                                    0xF0,
                                    0,
                                    0x1B,
                                    0xE1,
                                    0x00,
                                    0xF0,
                                    0,
                                    0x0F,
                                    0xE1,
                                    0x01,
                                    0xF0,
                                    0,
                                    static_cast<std::uint8_t>(packet.private_type),
                                    0xE1,
                                    0x02,
                                    0xF0,
                                    static_cast<std::uint8_t>(descriptor.size())};
      map.insert(map.end(), descriptor.begin(), descriptor.end());
      map[2] = static_cast<std::uint8_t>(map.size() + 4 - 3);
      map.insert(map.end(), {0, 0, 0, 0});
      section(kProgramMap, map);
      continue;
    }
    const unsigned pid = packet.kind == Packet::Kind::sound            ? kSound
                         : packet.kind == Packet::Kind::private_stream ? kPrivate
                                                                       : kPictures;
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((packet.in_error ? 0x80U : 0U) | (pid >> 8U));
    p[2] = static_cast<std::uint8_t>(pid);
    if (packet.kind == Packet::Kind::reference) {
      p[3] = 0x20;  // an adaptation field alone
      p[4] = 183;
      p[5] = 0x10;  // with a clock reference
      const std::int64_t base = ticks(packet.pts);
      p[6] = static_cast<std::uint8_t>(base >> 25U);
      p[7] = static_cast<std::uint8_t>(base >> 17U);
      p[8] = static_cast<std::uint8_t>(base >> 9U);
      p[9] = static_cast<std::uint8_t>(base >> 1U);
      p[10] = static_cast<std::uint8_t>(((base & 0x1U) << 7U) | 0x7EU);
      p[11] = 0;
    } else {
      p[1] |= 0x40U;  // a PES starts
      p[3] = 0x10;    // payload alone
      std::uint8_t* pes = p + 4;
      pes[0] = 0;
      pes[1] = 0;
      pes[2] = 1;
      pes[3] = packet.kind == Packet::Kind::sound            ? 0xC0
               : packet.kind == Packet::Kind::private_stream ? packet.private_id
                                                             : 0xE0;
      pes[4] = 0;
      pes[5] = 0;
      pes[6] = 0x80;
      pes[7] = packet.dts ? 0xC0 : 0x80;
      pes[8] = packet.dts ? 10 : 5;
      put_time(pes + 9, packet.dts ? 0x3 : 0x2, ticks(packet.pts));
      if (packet.dts) put_time(pes + 14, 0x1, ticks(*packet.dts));
      // A sound payload of no frame a header gives: its packets' lengths are their steps.
      if (packet.kind != Packet::Kind::picture) std::fill(pes + 9 + pes[8], p + 188, 0);
    }
    bytes.insert(bytes.end(), std::begin(p), std::end(p));
  }
  return bytes;
}

// A recording from `from` to `to` seconds: 25 pictures a second, each after a reference 0.1 s before it, and with
// `sound` a sound packet every fifth picture, at its time.
std::vector<Packet> recording(double from, double to, bool sound = true) {
  std::vector<Packet> packets;
  for (int i = 0; from + i * 0.04 < to - 1e-9; ++i) {
    const double t = from + i * 0.04;
    packets.push_back({Packet::Kind::reference, t - 0.1});
    packets.push_back({Packet::Kind::picture, t});
    if (sound && i % 5 == 0) packets.push_back({Packet::Kind::sound, t});
  }
  return packets;
}

std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `packets` with the `n`th sound packet's time moved by `by` seconds, in error or not.
std::vector<Packet> sound_moved(std::vector<Packet> packets, int n, double by, bool in_error = false) {
  for (Packet& packet : packets) {
    if (packet.kind != Packet::Kind::sound || n-- != 0) continue;
    packet.pts += by;
    packet.in_error = in_error;
    break;
  }
  return packets;
}

struct Case {
  const char* name;
  std::vector<Packet> packets;
  std::vector<double> joins;  // each join's shift, seconds
  double pictures_end = 0;    // the shift of the last picture and of the last sound, seconds
  double sound_end = 0;
  bool sound_holes = false;
  // Bytes that are no packet: where the packet after `cut_after` packets is cut to 77 bytes, the next packet
  // following (none where 0), and a sync byte put `false_sync` bytes after the cut (none where 0).
  std::size_t cut_after = 0;
  std::size_t false_sync = 0;
  // Read in windows of this many bytes, each from where the last read ended, as a file is read (all at once where 0).
  std::size_t window = 0;
};

void expect_walk(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::uint8_t> bytes = stream_of(c.packets);
  if (c.cut_after > 0) {
    const std::size_t cut = c.cut_after * 188 + 77;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut),
                bytes.begin() + static_cast<std::ptrdiff_t>(cut + 111));
    if (c.false_sync > 0) bytes[cut + c.false_sync] = 0x47;
  }
  detail::TransportStreamClockWalk walk(detail::TransportStreamLayout{});
  if (c.window == 0) {
    ASSERT_EQ(walk.read(bytes, 0), bytes.size());
  } else {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t size = std::min(c.window, bytes.size() - offset);
      const std::size_t read = walk.read(std::span<const std::uint8_t>(bytes.data() + offset, size), offset);
      if (offset + size == bytes.size() && read == 0) break;
      ASSERT_GT(read, 0U) << "at " << offset;
      offset += read;
    }
  }
  const auto clock = walk.clock();
  ASSERT_TRUE(clock.has_value());
  std::vector<double> joins;
  for (const auto& join : clock->joins) joins.push_back(static_cast<double>(join.shift) / 27e6);
  ASSERT_EQ(joins.size(), c.joins.size());
  for (std::size_t i = 0; i < joins.size(); ++i) EXPECT_NEAR(joins[i], c.joins[i], 1e-3) << "join " << i;
  EXPECT_NEAR(static_cast<double>(clock->shift_at(bytes.size() - 1, kPictures)) / 27e6, c.pictures_end, 1e-3);
  EXPECT_NEAR(static_cast<double>(clock->shift_at(bytes.size() - 1, kSound)) / 27e6, c.sound_end, 1e-3);
  EXPECT_EQ(clock->sound_holes, c.sound_holes);
}

// A reference that steps back, or on past the cap, is a join: what follows goes on one picture after the last.
TEST(TransportStreamClock, AReferenceThatStepsBackOrFarOnIsAJoin) {
  const Case cases[] = {
      {"one recording", recording(10, 14), {}, 0, 0},
      {"recordings joined, the second's clock earlier",
       recording(2000, 2004) + recording(1000, 1004),
       {1004},
       1004,
       1004},
      {"recordings joined, the second's clock 1000 s later",
       recording(10, 14) + recording(1014, 1018),
       {-1000},
       -1000,
       -1000},
      {"a hole shorter than the cap stays", recording(10, 14) + recording(20, 24), {}, 0, 0, true},
  };
  for (const Case& c : cases) expect_walk(c);
}

// A packet whose stream steps back proposes a join; it holds when its stream's next packet or a reference steps
// back with it. The second recording's sound met before its first reference is confirmed by that reference; sound
// that ran on past its pictures is followed by the next recording's sound where it ended, confirmed by that sound's
// next packet. A proposal no later packet confirms is none.
TEST(TransportStreamClock, APacketsStepBackIsAJoinOnceConfirmed) {
  std::vector<Packet> long_sound = recording(2000, 2004);
  for (double t = 2004; t < 2006 - 1e-9; t += 0.2) long_sound.push_back({Packet::Kind::sound, t});
  const Case cases[] = {
      {"the next recording's sound before its first reference",
       recording(2000, 2004) + std::vector<Packet>{{Packet::Kind::sound, 1000}} + recording(1000, 1004),
       {1004},
       1004,
       1004},
      {"sound that ran on past its pictures", long_sound + recording(1000, 1004), {1004, 1006}, 1006, 1006},
      {"the last packet steps back, with none after it",
       recording(10, 14) + std::vector<Packet>{{Packet::Kind::sound, 5}},
       {},
       0,
       0},
  };
  for (const Case& c : cases) expect_walk(c);
}

// One packet's word is no evidence: a sound packet whose time steps off its stream's line, back or on, while the
// packets after it go on as before, moves nothing.
TEST(TransportStreamClock, AStepThatComesBackIsNoJoin) {
  const Case cases[] = {
      {"one sound time 3 s early", sound_moved(recording(10, 20), 25, -3), {}, 0, 0},
      {"one sound time 5 s late", sound_moved(recording(10, 20), 25, 5), {}, 0, 0},
      {"one sound time 0.5 s late", sound_moved(recording(10, 20), 25, 0.5), {}, 0, 0},
  };
  for (const Case& c : cases) expect_walk(c);
}

// A packet flagged in error counts for nothing: neither its reference nor its time.
TEST(TransportStreamClock, APacketInErrorCountsForNothing) {
  std::vector<Packet> reference_back = recording(10, 20);
  reference_back.insert(reference_back.begin() + 150, Packet{Packet::Kind::reference, 1, std::nullopt, true});
  const Case cases[] = {
      {"a reference 15 s back", reference_back, {}, 0, 0},
      {"a sound time 3 s early, the sound's next one too",
       sound_moved(sound_moved(recording(10, 20), 25, -3, true), 26, -3),
       {},
       0,
       0},
      // Neither does the hole it leaves in its stream.
      {"a sound packet in error, its time as it was", sound_moved(recording(10, 20), 25, 0, true), {}, 0, 0},
  };
  for (const Case& c : cases) expect_walk(c);
}

// At one picture a second with B-pictures, the references of a slide held past the cap step on by the hold, and
// the pictures decoded before that step are shown after it: the clock ran on. The same step with no picture shown
// after it is a join.
TEST(TransportStreamClock, AStepOfTheReferencesThatThePicturesStepWithIsASlide) {
  // Pictures at 0, 1 and 2 s, then from 2 s plus the hold on, as ffmpeg writes x264's: each shown 2 s after it is
  // decoded, the references 0.7 s before, and the first two after the hold decoded before it.
  const auto slide = [](double hold) {
    const double next = 2 + hold;
    return std::vector<Packet>{
        {Packet::Kind::reference, 0.7},        {Packet::Kind::picture, 3.4, 1.4},
        {Packet::Kind::reference, 1.7},        {Packet::Kind::picture, next + 4.4, 2.4},
        {Packet::Kind::reference, 2.7},        {Packet::Kind::picture, 5.4, 3.4},
        {Packet::Kind::reference, 3.7},        {Packet::Kind::picture, 4.4},
        {Packet::Kind::reference, 4.7},        {Packet::Kind::picture, next + 3.4, 5.4},
        {Packet::Kind::reference, next + 2.7}, {Packet::Kind::picture, next + 8.4, next + 3.4},
        {Packet::Kind::reference, next + 3.7}, {Packet::Kind::picture, next + 6.4, next + 4.4},
        {Packet::Kind::reference, next + 4.7}, {Packet::Kind::picture, next + 5.4},
    };
  };
  const Case cases[] = {
      {"held 10.5 s", slide(10.5), {}, 0, 0},
      {"held 12 s", slide(12), {}, 0, 0},
      {"held 30 s", slide(30), {}, 0, 0},
      {"a clock reset 1000 s on, at a picture a second",
       std::vector<Packet>{{Packet::Kind::reference, 0.7},
                           {Packet::Kind::picture, 1.4},
                           {Packet::Kind::reference, 1.7},
                           {Packet::Kind::picture, 2.4},
                           {Packet::Kind::reference, 1000.7},
                           {Packet::Kind::picture, 1001.4}},
       {-998},
       -998,
       -998},
  };
  for (const Case& c : cases) expect_walk(c);
}

// A private stream (PES stream id 0xBD, or the extended stream's 0xFD that Blu-ray's M2TS gives AC-3) counts as
// sound where the program map table names it so (AC-3 by a DVB descriptor or ATSC's stream type), or names it not at
// all; DVB subtitles and teletext ride in such a stream too, and place no join. Here the private stream steps 2 s
// back at 14 s and runs on from there.
TEST(TransportStreamClock, OnlyAPrivateStreamThatCarriesSoundPlacesAJoin) {
  const auto with_tables = [](unsigned type, unsigned descriptor, bool tables = true, std::uint8_t id = 0xBD) {
    std::vector<Packet> packets;
    if (tables) packets.push_back({Packet::Kind::tables, 0, std::nullopt, false, type, descriptor});
    for (int i = 0; i < 150; ++i) {
      const double t = 10 + i * 0.04;
      packets.push_back({Packet::Kind::reference, t - 0.1});
      packets.push_back({Packet::Kind::picture, t});
      if (i % 5 == 0) {
        packets.push_back({.kind = Packet::Kind::private_stream, .pts = t < 14 - 1e-9 ? t : t - 2, .private_id = id});
      }
    }
    return packets;
  };
  const Case cases[] = {
      {"AC-3, by DVB's descriptor", with_tables(0x06, 0x6A), {2}, 2, 2},
      {"AC-3, by ATSC's stream type", with_tables(0x81, 0), {2}, 2, 2},
      {"a private stream no table names", with_tables(0, 0, false), {2}, 2, 2},
      {"AC-3 in M2TS's extended stream, by its stream type", with_tables(0x81, 0, true, 0xFD), {2}, 2, 2},
      {"an extended stream no table names", with_tables(0, 0, false, 0xFD), {2}, 2, 2},
      {"DVB subtitles", with_tables(0x06, 0x59), {}, 0, 0},
      {"teletext", with_tables(0x06, 0x56), {}, 0, 0},
  };
  for (const Case& c : cases) expect_walk(c);
}

// A sound packet that starts more than a tenth of a second after its stream's last one ends opens a hole (a
// capture's signal loss, kept as silence); the hole holds once the stream's next packet goes on from it. A hole at
// the file's end, with no packet after it, is one packet's word; a step within the jitter is none.
TEST(TransportStreamClock, AHoleInTheSoundHoldsOnceTheNextPacketGoesOnFromIt) {
  // The recording's sound packets from `from` to `to` seconds left out, its pictures kept.
  const auto without_sound = [](std::vector<Packet> packets, double from, double to) {
    std::erase_if(packets, [&](const Packet& p) {
      return p.kind == Packet::Kind::sound && p.pts >= from - 1e-9 && p.pts < to - 1e-9;
    });
    return packets;
  };
  const Case cases[] = {
      {"a signal loss of 3 s, pictures and sound", recording(10, 14) + recording(17, 24), {}, 0, 0, true},
      {"the sound lost for 3 s, the pictures not", without_sound(recording(10, 20), 14, 17), {}, 0, 0, true},
      {"the sound lost for 0.4 s", without_sound(recording(10, 20), 14, 14.4), {}, 0, 0, true},
      {"a sound time 0.05 s late, within the jitter", sound_moved(recording(10, 20), 20, 0.05), {}, 0, 0, false},
      {"a hole before the last packet, none after it",
       recording(10, 14) + std::vector<Packet>{{Packet::Kind::sound, 16}},
       {},
       0,
       0,
       false},
  };
  for (const Case& c : cases) expect_walk(c);
}

// A 33-bit clock that wraps runs on: no join, pictures and sound alike.
// A recording cut inside a packet and joined by `cat` with the next leaves that one's packets off the steps of the
// first's: they are found again where their sync bytes run on, one found in a payload after the cut passed over,
// and the join is where it is whether the file is read at once or in windows that end before the packets after
// the cut confirm the place.
TEST(TransportStreamClock, PacketsOffTheStepsOfOneCutShortAreFoundAgain) {
  const std::vector<Packet> joined = recording(2000, 2004) + recording(1000, 1004);
  const std::size_t cut_after = recording(2000, 2004).size() - 1;
  const Case cases[] = {
      {"joined after a cut", joined, {1004}, 1004, 1004, false, cut_after},
      {"a sync byte in the payload after the cut", joined, {1004}, 1004, 1004, false, cut_after, 150},
      {"read in windows", joined, {1004}, 1004, 1004, false, cut_after, 0, 1000},
      {"read in windows smaller than the packets that confirm a place",
       joined,
       {1004},
       1004,
       1004,
       false,
       cut_after,
       0,
       700},
  };
  for (const Case& c : cases) expect_walk(c);
  // A demuxer that counts only the packets it reads places the packets after the cut the 77 bytes passed over
  // earlier than they lie: the clock gives their place in the file.
  std::vector<std::uint8_t> bytes = stream_of(joined);
  const std::size_t cut = cut_after * 188 + 77;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.begin() + static_cast<std::ptrdiff_t>(cut + 111));
  detail::TransportStreamClockWalk walk(detail::TransportStreamLayout{});
  ASSERT_EQ(walk.read(bytes, 0), bytes.size());
  const auto clock = walk.clock();
  ASSERT_TRUE(clock.has_value());
  const std::uint64_t counted = (cut_after + 1) * 188;
  EXPECT_EQ(clock->file_offset(counted - 188), counted - 188);
  EXPECT_EQ(clock->file_offset(counted), counted + 77);
  EXPECT_EQ(clock->file_offset(counted + 5 * 188), counted + 5 * 188 + 77);
  // The times at the file's ends are read on past the cut too: the last is the second recording's last picture's, and
  // the first after the cut its first picture's (its reference's packet lies inside the cut one).
  EXPECT_EQ(detail::last_presentation_time(bytes, {}), ticks(1003.96));
  EXPECT_EQ(detail::first_presentation_time(std::span<const std::uint8_t>(bytes).subspan(counted), {}), ticks(1000.0));
}

// Where the packets go on after bytes that are no packet: the first sync byte the next packets' confirm, in either
// layout; a lone one is passed over; near the end of the bytes, a place is taken only where they end the file.
TEST(TransportStreamClock, PacketsAreFoundAgainWhereTheirSyncBytesRunOn) {
  struct Resync {
    const char* name;
    detail::TransportStreamLayout layout;
    std::size_t offset;  // where the packets start in the bytes
    std::size_t packets;
    std::size_t lone = 0;  // a lone sync byte at this place before them (none where 0)
    bool ends_file = true;
    std::optional<std::size_t> found;
  };
  const detail::TransportStreamLayout m2ts{.first = 4, .stride = 192};
  const Resync cases[] = {
      {"188-byte packets 77 bytes in", {}, 77, 6, 0, true, 77},
      {"192-byte packets 77 bytes in", m2ts, 77, 6, 0, true, 77},
      {"a lone sync byte before them", {}, 77, 6, 20, true, 77},
      {"two packets at the file's end", {}, 77, 2, 0, true, 77},
      {"two packets before more of the file", {}, 77, 2, 0, false, std::nullopt},
      {"no packets", {}, 77, 0, 20, true, std::nullopt},
  };
  for (const Resync& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.offset + c.packets * c.layout.stride, 0xFF);
    for (std::size_t k = 0; k < c.packets; ++k) bytes[c.offset + c.layout.first + k * c.layout.stride] = 0x47;
    if (c.lone > 0) bytes[c.lone] = 0x47;
    if (c.packets == 0) bytes.resize(200 + c.lone, 0xFF);
    EXPECT_EQ(detail::resync_transport_stream(bytes, 0, c.layout, c.ends_file), c.found);
  }
}

TEST(TransportStreamClock, AClockThatWrapsRunsOn) {
  const Case cases[] = {
      {"a wrap 1.3 s in", recording(kWrapSeconds - 1.3, kWrapSeconds + 4), {}, 0, 0},
      // The second's clock 998 s after where the first's ran on to past its wrap, to 2 s.
      {"recordings joined after a wrap",
       recording(kWrapSeconds - 2, kWrapSeconds + 2) + recording(1000, 1004),
       {-998},
       -998,
       -998},
  };
  for (const Case& c : cases) expect_walk(c);
}

}  // namespace transport_stream_clock
}  // namespace
