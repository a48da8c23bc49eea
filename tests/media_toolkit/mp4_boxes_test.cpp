// The MP4 box readers over boxes built byte by byte: the edit lists read by the movie rewrite qtdemux is given
// and by the start of the file's clock (one rule for an empty edit: a media time of -1), 64-bit headers, and
// box sizes that run past their parent, overflow, run to the end (0) or come as a 64-bit largesize (1); the one
// box walk under them (where each box lies, how a walk ends, its budget) and the patches laid over a copy.
#include "../../src/orva_multimodal/utils/detail/mp4_boxes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/edit_lists.hpp"
#include "../../src/orva_multimodal/media_toolkit/processor/backends/opus_priming.hpp"
#include "../../src/orva_multimodal/utils/detail/byte_patch.hpp"
#include "../../src/orva_multimodal/utils/detail/iso_media.hpp"
#include "orva_core/handles/fd.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace mp4_boxes {

namespace backends = orva_multimodal::media_toolkit::processor::backends;
namespace detail = orva_multimodal::utils::detail;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNone = ~std::uint64_t{0};  // -1 in a 64-bit field

Bytes be(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = width; i-- > 0; value >>= 8U) out[i] = static_cast<std::uint8_t>(value & 0xFFU);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes fourcc(std::string_view type) {
  return {type.begin(), type.end()};
}

// A box with a 32-bit size.
Bytes box(std::string_view type, std::initializer_list<Bytes> body) {
  const Bytes inside = cat(body);
  return cat({be(8 + inside.size(), 4), fourcc(type), inside});
}

// A box with size 1 and its size in the 64-bit largesize after the type.
Bytes large_box(std::string_view type, std::initializer_list<Bytes> body) {
  const Bytes inside = cat(body);
  return cat({be(1, 4), fourcc(type), be(16 + inside.size(), 8), inside});
}

// A box with size 0: it runs to the end of what holds it.
Bytes open_box(std::string_view type, std::initializer_list<Bytes> body) {
  return cat({be(0, 4), fourcc(type), cat(body)});
}

// A movie or media header: version and flags, two times, the time scale, the duration (4 bytes each in
// version 0; the times and duration 8 in version 1), then the rest of a movie header (rate, volume, matrix).
Bytes header(std::string_view type, int version, std::uint32_t scale, std::uint64_t duration) {
  const std::size_t width = version == 1 ? 8 : 4;
  return box(type, {be(static_cast<std::uint64_t>(version) << 24U, 4), be(0, width), be(0, width), be(scale, 4),
                    be(duration, width), Bytes(type == "mvhd" ? 80 : 4, 0)});
}

struct Edit {
  std::uint64_t duration = 0;    // movie ticks
  std::uint64_t media_time = 0;  // media ticks, or all ones
};

// An edit list: version and flags, the count, then per edit its duration, media time and rate.
Bytes elst(int version, std::initializer_list<Edit> edits, std::uint32_t count = 0) {
  const std::size_t width = version == 1 ? 8 : 4;
  Bytes body = cat({be(static_cast<std::uint64_t>(version) << 24U, 4), be(count != 0 ? count : edits.size(), 4)});
  for (const Edit& e : edits) body = cat({body, be(e.duration, width), be(e.media_time, width), be(0x10000, 4)});
  return box("elst", {body});
}

Bytes hdlr(std::string_view handler) {
  return box("hdlr", {be(0, 4), be(0, 4), fourcc(handler), Bytes(13, 0)});
}

Bytes trak(std::string_view handler, const Bytes& mdhd, const Bytes& edits) {
  return box("trak", {edits.empty() ? Bytes{} : box("edts", {edits}), box("mdia", {mdhd, hdlr(handler)})});
}

// The duration field of the first `type` header in `bytes`.
std::uint64_t duration_in(const Bytes& bytes, std::string_view type) {
  for (std::size_t at = 4; at + 4 <= bytes.size(); ++at) {
    if (std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4) != type) continue;
    const bool long_times = bytes[at + 4] == 1;
    const std::size_t field = at + 4 + (long_times ? 24 : 16);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < (long_times ? 8U : 4U); ++i) value = (value << 8U) | bytes[field + i];
    return value;
  }
  ADD_FAILURE() << "no " << type;
  return 0;
}

// One picture track (media at 1,000 ticks a second) under a movie of 10 s (1,000 ticks a second), with
// the edits given.
Bytes movie(int version, std::initializer_list<Edit> edits, std::uint32_t count = 0) {
  return box("moov", {header("mvhd", 0, 1000, 10000),
                      trak("vide", header("mdhd", 0, 1000, 10000), elst(version, edits, count))});
}

TEST(Mp4Boxes, EditListsReadOneWayByTheRewriteAndTheClock) {
  // skipped: the most media time an edit skips (the rewrite's lengthening); start: the time the leading
  // empty edits leave before the media (where the file's clock starts).
  struct Case {
    const char* name;
    int version;
    std::initializer_list<Edit> edits;
    GstClockTime skipped;
    double start;
  };
  const Case cases[] = {
      {"a cut's start", 0, {{8000, 1500}}, 1'500'000'000, 0},
      {"-1 leads: empty", 0, {{2000, 0xFFFFFFFF}, {8000, 0}}, 0, 2.0},
      {"-1 in 64 bits", 1, {{2000, kNone}, {8000, 0}}, 0, 2.0},
      {"two leading empties add up", 0, {{500, 0xFFFFFFFF}, {700, 0xFFFFFFFF}, {8000, 250}}, 250'000'000, 1.2},
      {"an empty edit in the middle", 0, {{3000, 1000}, {2000, 0xFFFFFFFF}, {5000, 4000}}, 4'000'000'000, 0},
      // Only -1 marks an empty edit: -2 is a media time (all but the last bit), beyond any media here.
      {"-2 is no empty edit", 0, {{2000, 0xFFFFFFFE}, {8000, 0}}, 4'294'967'294'000'000, 0},
      {"-2 in 64 bits", 1, {{2000, kNone - 1}, {8000, 0}}, G_MAXINT64, 0},
      // The 32-bit -1 in a 64-bit field is an ordinary media time.
      {"4294967295 in 64 bits", 1, {{2000, 0xFFFFFFFF}, {8000, 0}}, 4'294'967'295'000'000, 0},
      {"no edit", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes moov = movie(c.version, c.edits);
    EXPECT_DOUBLE_EQ(detail::iso_media_start_seconds(moov), c.start);
    EXPECT_EQ(backends::rewrite_movie_for_demuxer(moov), c.skipped);
    // The movie's length grows by the skipped time, held at its 32-bit field's range.
    const std::uint64_t added = c.skipped / 1'000'000;
    EXPECT_EQ(duration_in(moov, "mvhd"), std::min<std::uint64_t>(10000 + added, 0xFFFFFFFE));
  }
}

TEST(Mp4Boxes, AnEditListCountBeyondItsEntriesReadsTheEntriesPresent) {
  Bytes moov = movie(0, {{1000, 0xFFFFFFFF}, {9000, 500}}, 0xFFFFFFFF);
  EXPECT_DOUBLE_EQ(detail::iso_media_start_seconds(moov), 1.0);
  EXPECT_EQ(backends::rewrite_movie_for_demuxer(moov), 500'000'000U);
}

TEST(Mp4Boxes, SixtyFourBitHeadersAreReadAndWrittenInTheirOwnFields) {
  // A 48-hour movie at 90 kHz: beyond 32 bits of ticks.
  constexpr std::uint64_t kTicks = std::uint64_t{90000} * 48 * 3600;
  Bytes moov = box("moov", {header("mvhd", 1, 90000, kTicks),
                            trak("vide", header("mdhd", 1, 90000, kTicks / 2), elst(1, {{kTicks, 90000}})),
                            trak("soun", header("mdhd", 1, 48000, std::uint64_t{48000} * 48 * 3600), Bytes{})});
  EXPECT_EQ(detail::iso_media_tracks(moov).video, 1);
  EXPECT_EQ(detail::iso_media_tracks(moov).audio, 1);
  EXPECT_EQ(backends::rewrite_movie_for_demuxer(moov), GST_SECOND);
  EXPECT_EQ(duration_in(moov, "mvhd"), kTicks + 90000);
  // The picture track, half the movie, is raised to the movie's whole (lengthened) length.
  EXPECT_EQ(duration_in(moov, "mdhd"), kTicks + 90000);
}

TEST(Mp4Boxes, APictureTrackIsLeftAsAPreviewOnlyWhenItsHeaderCannotHoldTheMovie) {
  // A version 0 media header at 90 kHz holds up to 13.25 hours; qtdemux skips a track under a fifth of the
  // movie, so a movie of up to 66.27 hours can still be stated by it.
  struct Case {
    const char* name;
    int version;
    std::uint64_t movie_ms;
    bool skipped;
  };
  const Case cases[] = {
      {"66 hours, version 0", 0, std::uint64_t{66} * 3600 * 1000, false},
      {"67 hours, version 0", 0, std::uint64_t{67} * 3600 * 1000, true},
      {"67 hours, version 1", 1, std::uint64_t{67} * 3600 * 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = cat({box("ftyp", {fourcc("isom"), be(0, 4)}),
                            box("moov", {header("mvhd", 0, 1000, c.movie_ms),
                                         trak("vide", header("mdhd", c.version, 90000, 3600), Bytes{})})});
    EXPECT_EQ(backends::demuxer_skips_a_picture_track(file), c.skipped);
  }
}

// The length a file's track headers state, on the movie's clock: a length past any file's (a 64-bit count near
// all ones at one tick a second) is none, not a time that overflows where a clip's end is counted in nanoseconds.
TEST(Mp4Boxes, TheStatedLengthIsTheLongestTrackWithinAYear) {
  // A track header: version and flags, two times, the track's id, a reserved word, the duration (4 bytes each in
  // version 0, the times and duration 8 in version 1), then the rest (layer, volume, matrix, size).
  const auto tkhd = [](int version, std::uint64_t length) {
    const std::size_t width = version == 1 ? 8 : 4;
    return box("tkhd", {be(static_cast<std::uint64_t>(version) << 24U, 4), be(0, width), be(0, width), be(1, 4),
                        be(0, 4), be(length, width), Bytes(60, 0)});
  };
  const auto file_of = [&](std::uint32_t scale, int version, std::uint64_t length) {
    return cat({box("ftyp", {fourcc("isom"), be(0, 4)}),
                box("moov", {header("mvhd", version, scale, length),
                             box("trak", {tkhd(version, length),
                                          box("mdia", {header("mdhd", 0, 1000, 5000), hdlr("vide")})})})});
  };
  const struct {
    const char* name;
    Bytes file;
    std::optional<double> seconds;
  } cases[] = {
      {"five seconds", file_of(1000, 0, 5000), 5.0},
      {"a day at one tick a second, 64-bit", file_of(1, 1, 86400), 86400.0},
      {"a 64-bit count near all ones", file_of(1, 1, kNone - 1), std::nullopt},
      {"a track that states nothing", file_of(1000, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::iso_media_length_seconds(c.file), c.seconds);
  }
}

TEST(Mp4Boxes, BoxSizesAreFollowedOnlyWithinTheirParent) {
  const Bytes mvhd = header("mvhd", 0, 1000, 10000);
  const Bytes video = trak("vide", header("mdhd", 0, 1000, 10000), elst(0, {{2000, 0xFFFFFFFF}, {8000, 1000}}));
  // A track whose size says 100 bytes more than it has: it runs past the movie box.
  const Bytes overlong = cat({be(video.size() + 100, 4), Bytes(video.begin() + 4, video.end())});
  // Sizes that cannot be: under their own header, or a largesize whose end overflows.
  const Bytes tiny = cat({be(4, 4), Bytes(video.begin() + 4, video.end())});
  const Bytes huge = cat({be(1, 4), fourcc("trak"), be(kNone, 8), Bytes(video.begin() + 8, video.end())});
  const Bytes under_header = cat({be(1, 4), fourcc("trak"), be(8, 8), Bytes(video.begin() + 8, video.end())});
  struct Case {
    const char* name;
    Bytes moov;
    bool read;  // whether the track is found
  };
  const Case cases[] = {
      {"sizes as written", box("moov", {mvhd, video}), true},
      {"the movie to the end (size 0)", open_box("moov", {mvhd, video}), true},
      {"the movie in a largesize (size 1)", large_box("moov", {mvhd, video}), true},
      {"a track past its parent", box("moov", {mvhd, overlong}), false},
      {"a size under its header", box("moov", {mvhd, tiny}), false},
      {"a largesize that overflows", box("moov", {mvhd, huge}), false},
      {"a largesize under its header", box("moov", {mvhd, under_header}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = cat({box("ftyp", {fourcc("isom"), be(0, 4)}), c.moov});
    EXPECT_EQ(detail::iso_media_tracks(file).video, c.read ? 1 : 0);
    EXPECT_DOUBLE_EQ(detail::iso_media_start_seconds(file), c.read ? 2.0 : 0.0);
    // The rewrite writes only inside the movie box, and only what it read.
    Bytes moov = c.moov;
    EXPECT_EQ(backends::rewrite_movie_for_demuxer(moov), c.read ? GST_SECOND : 0);
    EXPECT_EQ(duration_in(moov, "mvhd"), c.read ? 11000U : 10000U);
    EXPECT_EQ(moov.size(), c.moov.size());
  }
}

// What a walk hands over: each box's type, header, body and end.
struct Placed {
  std::string_view type;
  std::uint64_t start;
  std::uint64_t body;
  std::uint64_t end;
};

void expect_boxes(const std::vector<detail::Mp4Box>& boxes, std::initializer_list<Placed> expected) {
  ASSERT_EQ(boxes.size(), expected.size());
  std::size_t i = 0;
  for (const Placed& e : expected) {
    SCOPED_TRACE(e.type);
    EXPECT_EQ(boxes[i].type_name(), e.type);
    EXPECT_EQ(boxes[i].start, e.start);
    EXPECT_EQ(boxes[i].body, e.body);
    EXPECT_EQ(boxes[i].end, e.end);
    ++i;
  }
}

TEST(Mp4Boxes, AWalkGivesWhereEachBoxLiesFromMemoryAndFromAFile) {
  // ftyp (16 bytes at 0), then a movie box with a 64-bit size (16-byte header) at 16 holding a track (8-byte
  // header) at 32, whose last child has size 0 and runs to the track's end; a free box follows the movie.
  const Bytes mdia = open_box("mdia", {Bytes(12, 0)});
  const Bytes file = cat({box("ftyp", {fourcc("isom"), be(0, 4)}),
                          large_box("moov", {box("trak", {box("tkhd", {Bytes(4, 0)}), mdia})}), box("free", {})});
  const orva_test::TempDir dir;
  const auto path = dir.path() / "boxes.mp4";
  dir.write("boxes.mp4", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  const orva_core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const detail::BoxSource in_memory(file);
  const detail::BoxSource in_file(fd.get(), file.size());
  for (const detail::BoxSource* source : {&in_memory, &in_file}) {
    SCOPED_TRACE(source == &in_memory ? "in memory" : "in a file");
    detail::BoxWalk walk(*source);
    const std::vector<detail::Mp4Box> top = walk.top_children();
    expect_boxes(top, {{"ftyp", 0, 8, 16}, {"moov", 16, 32, 72}, {"free", 72, 80, 80}});
    const auto trak = walk.child(top[1], "trak");
    ASSERT_TRUE(trak);
    expect_boxes(walk.children_of(*trak), {{"tkhd", 40, 48, 52}, {"mdia", 52, 60, 72}});
    EXPECT_FALSE(walk.child(*trak, "edts"));
    // The body read is the box's own, and no more than it holds.
    std::array<std::uint8_t, 4> brand{};
    EXPECT_TRUE(detail::read_body(*source, top[0], brand));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(brand.data()), 4), "isom");
    std::array<std::uint8_t, 9> past{};
    EXPECT_FALSE(detail::read_body(*source, top[0], past));
  }
}

TEST(Mp4Boxes, AWalkSaysHowItEnded) {
  const Bytes two = cat({box("free", {Bytes(4, 0)}), box("skip", {})});
  struct Case {
    const char* name;
    Bytes bytes;
    bool stop_at_second;
    detail::WalkEnd end;
    std::size_t visited;
  };
  const Case cases[] = {
      {"boxes that fill the range", two, false, detail::WalkEnd::filled, 2},
      {"nothing to walk", Bytes{}, false, detail::WalkEnd::filled, 0},
      {"the visitor stops", two, true, detail::WalkEnd::stopped, 2},
      {"a tail shorter than a header", cat({two, Bytes(7, 0)}), false, detail::WalkEnd::bad_box, 2},
      {"a box past the range", cat({two, be(9, 4), fourcc("free")}), false, detail::WalkEnd::bad_box, 2},
      {"a size under its header", cat({be(7, 4), fourcc("free"), two}), false, detail::WalkEnd::bad_box, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::BoxSource source(c.bytes);
    detail::BoxWalk walk(source);
    std::size_t visited = 0;
    EXPECT_EQ(
        walk.children(0, c.bytes.size(), [&](const detail::Mp4Box&) { return !(++visited == 2 && c.stop_at_second); }),
        c.end);
    EXPECT_EQ(visited, c.visited);
  }
}

TEST(Mp4Boxes, AWalkReadsNoMoreBoxesThanItsBudgetAcrossItsCalls) {
  // Budgets of 3: the two boxes of the top level, then one of the movie's two children.
  const Bytes file = cat({box("free", {}), box("moov", {box("mvhd", {}), box("trak", {})})});
  const detail::BoxSource source(file);
  detail::BoxWalk walk(source, 3);
  const auto moov = walk.top_child("moov");
  ASSERT_TRUE(moov);
  std::size_t visited = 0;
  EXPECT_EQ(walk.children(*moov, [&](const detail::Mp4Box&) { ++visited; }), detail::WalkEnd::budget);
  EXPECT_EQ(visited, 1U);
  EXPECT_EQ(walk.children(*moov, [&](const detail::Mp4Box&) { ++visited; }), detail::WalkEnd::budget);
  EXPECT_EQ(visited, 1U);

  // The default budget, on both sides: the movie box after all but one of the boxes a walk may read is found,
  // after as many as it may read is not.
  for (const std::size_t before : {detail::kMaxBoxesPerWalk - 1, detail::kMaxBoxesPerWalk}) {
    SCOPED_TRACE(before);
    Bytes many;
    many.reserve(before * 8 + 8);
    for (std::size_t i = 0; i < before; ++i) many.insert(many.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    many.insert(many.end(), {0, 0, 0, 8, 'm', 'o', 'o', 'v'});
    const detail::BoxSource many_source(many);
    detail::BoxWalk many_walk(many_source);
    EXPECT_EQ(many_walk.top_child("moov").has_value(), before < detail::kMaxBoxesPerWalk);
  }
}

TEST(Mp4Boxes, PatchesAreLaidOverTheBytesTheyCover) {
  // A patch written across the start and the end of a chunk lands on the bytes of it the chunk holds.
  const std::vector<detail::BytePatch> patches = {detail::word_patch(2, 0x01020304),
                                                  {.at = 9, .bytes = {'f', 'r', 'e', 'e'}}};
  EXPECT_EQ(patches[0].bytes, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  struct Case {
    const char* name;
    std::uint64_t at;
    Bytes expected;
  };
  const Case cases[] = {
      {"the whole of the first", 0, {0, 0, 1, 2, 3, 4, 0, 0}},
      {"the first's tail", 4, {3, 4, 0, 0, 0, 'f', 'r', 'e'}},
      {"the second's tail", 11, {'e', 'e', 0, 0, 0, 0, 0, 0}},
      {"none", 20, Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk(8, 0);
    detail::apply_patches(chunk, c.at, patches);
    EXPECT_EQ(chunk, c.expected);
  }
  // Fields of 1 to 8 bytes, written and read back big-endian.
  Bytes fields(15, 0);
  detail::write_be(fields, 0, 8, 0x0102030405060708);
  detail::write_be(fields, 8, 4, 0xFFFFFFFF);
  detail::write_be(fields, 12, 2, 0x1234);
  detail::write_be(fields, 14, 1, 0x1FF);  // its low byte
  EXPECT_EQ(fields, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0xFF}));
  EXPECT_EQ(detail::read_be(fields, 0, 8), 0x0102030405060708U);
  EXPECT_EQ(detail::read_be(fields, 8, 4), 0xFFFFFFFFU);
  EXPECT_EQ(detail::read_be(fields, 12, 2), 0x1234U);
}

// The Opus header of a movie box is rewritten big-endian (GStreamer 1.22's muxers write its fields little-endian:
// 312 samples of pre-skip read as 14,337) in an MP4 sample entry and in a QuickTime sound description of version
// 1 (16 bytes more before its boxes); a dOps too short for its fields, and another codec's entry, stay as they are.
TEST(Mp4Boxes, AnOpusHeaderIsWrittenBigEndian) {
  const backends::OpusPriming priming{.pre_skip = 312, .input_rate = 44100, .output_gain = -256};
  const Bytes written = cat({be(0, 1), be(1, 1), be(312, 2), be(44100, 4), be(0xFF00, 2), be(0, 1)});
  const Bytes little_endian = {0, 1, 0x38, 0x01, 0x44, 0xAC, 0, 0, 0, 0xFF, 0};
  // A sound sample entry: reserved, data reference, version, revision, vendor, channels, sample size, compression
  // id, packet size, rate, then the version's fields and the boxes.
  const auto entry = [](std::string_view type, int version, const Bytes& dops) {
    return box(type,
               {Bytes(6, 0), be(1, 2), be(static_cast<std::uint64_t>(version), 2), Bytes(6, 0), be(1, 2), be(16, 2),
                Bytes(4, 0), be(48000U << 16U, 4), Bytes(version == 1 ? 16 : 0, 0), box("dOps", {dops})});
  };
  const auto movie = [](const Bytes& sample_entry) {
    return box(
        "moov",
        {header("mvhd", 0, 1000, 0),
         box("trak", {box("mdia", {box("minf", {box("stbl", {box("stsd", {be(0, 4), be(1, 4), sample_entry})})})})})});
  };
  const Bytes cut(little_endian.begin(), little_endian.begin() + 6);
  struct Case {
    const char* name;
    Bytes moov;
    std::size_t rewritten;
    Bytes expected;
  };
  const Case cases[] = {
      {"MP4", movie(entry("Opus", 0, little_endian)), 1, movie(entry("Opus", 0, written))},
      {"QuickTime, version 1", movie(entry("Opus", 1, little_endian)), 1, movie(entry("Opus", 1, written))},
      {"dOps cut short", movie(entry("Opus", 0, cut)), 0, movie(entry("Opus", 0, cut))},
      {"another codec", movie(entry("mp4a", 0, little_endian)), 0, movie(entry("mp4a", 0, little_endian))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes moov = c.moov;
    EXPECT_EQ(backends::write_opus_priming(moov, priming), c.rewritten);
    EXPECT_EQ(moov, c.expected);
  }
}

// A sound encoder's priming and the sound's length are declared in the sound track's edit, which a muxer wrote
// to play the whole media (after an empty edit where the sound starts late): it plays from the priming on, for
// the sound's samples (or its own length less the priming), and the track and the movie last as their edits.
// A movie of another shape is left as it is. A movie of 5 s at 1,000 ticks a second, the sound at 48 kHz.
// A movie box as its lengths and edits read: "movie 5000; vide 5000 [5000@0]; soun 5000 [500@empty 5000@1600]"
// (the movie's length, then each track's handler, length and edits, a duration at a media time each).
std::string lengths_and_edits(const Bytes& moov_box) {
  const detail::BoxSource source(moov_box);
  detail::BoxWalk walk(source);
  const auto moov = walk.top_child("moov");
  if (!moov) return "no movie box";
  const auto body_of = [&](const detail::Mp4Box& box) {
    return std::span<const std::uint8_t>(moov_box).subspan(box.body, box.body_size());
  };
  // The duration of a header of times (mvhd, tkhd, mdhd): after version, flags and two times, and a time
  // scale (mvhd, mdhd) or a track's id and a reserved word (tkhd).
  const auto duration_of = [&](const detail::Mp4Box& box) -> std::string {
    const auto body = body_of(box);
    const bool long_times = !body.empty() && body[0] == 1;
    const std::size_t at = (long_times ? 24 : 16) + (box.is("tkhd") ? 4 : 0);
    const std::size_t width = long_times ? 8 : 4;
    if (body.size() < at + width) return "?";
    return std::to_string(detail::read_be(body, at, width));
  };
  std::string out;
  if (const auto mvhd = walk.child(*moov, "mvhd")) out = "movie " + duration_of(*mvhd);
  walk.children(*moov, [&](const detail::Mp4Box& trak) {
    if (!trak.is("trak")) return;
    std::string handler = "?";
    std::string length = "?";
    std::string edits;
    if (const auto tkhd = walk.child(trak, "tkhd")) length = duration_of(*tkhd);
    if (const auto mdia = walk.child(trak, "mdia")) {
      if (const auto hdlr = walk.child(*mdia, "hdlr"); hdlr && hdlr->body_size() >= 12) {
        const auto body = body_of(*hdlr);
        handler.assign(reinterpret_cast<const char*>(body.data() + 8), 4);
      }
    }
    if (const auto edts = walk.child(trak, "edts")) {
      if (const auto list = walk.child(*edts, "elst"); list && list->body_size() >= 8) {
        const auto body = body_of(*list);
        const std::size_t width = body[0] == 1 ? 8 : 4;
        const std::uint64_t count = detail::read_be(body, 4, 4);
        for (std::uint64_t i = 0, at = 8; i < count && at + 2 * width + 4 <= body.size(); ++i, at += 2 * width + 4) {
          const std::uint64_t media_time = detail::read_be(body, at + width, width);
          if (!edits.empty()) edits += ' ';
          edits += std::to_string(detail::read_be(body, at, width)) + "@" +
                   (detail::is_empty_edit(media_time, width) ? std::string("empty") : std::to_string(media_time));
        }
      }
    }
    out += "; " + handler + " " + length + " [" + edits + "]";
  });
  return out;
}

TEST(Mp4Boxes, ASoundEditDeclaresThePrimingAndTheLength) {
  // A track header (version 0): version and flags, two times, the track's id, a reserved word, the duration,
  // then the rest (layer, volume, matrix, size).
  const auto track = [](std::string_view handler, std::uint64_t length, const Bytes& mdhd, const Bytes& edits) {
    return box("trak", {box("tkhd", {be(0, 4), be(0, 4), be(0, 4), be(1, 4), be(0, 4), be(length, 4), Bytes(60, 0)}),
                        edits.empty() ? Bytes{} : box("edts", {edits}), box("mdia", {mdhd, hdlr(handler)})});
  };
  const auto movie_of = [&](std::uint64_t length, std::uint64_t sound_length, const Bytes& sound_edits,
                            const Bytes& more = {}) {
    return box("moov", {header("mvhd", 0, 1000, length),
                        track("vide", 5000, header("mdhd", 0, 1000, 5000), elst(0, {{5000, 0}})),
                        track("soun", sound_length, header("mdhd", 0, 48000, 245760), sound_edits), more});
  };
  constexpr std::uint64_t kEmpty = 0xFFFFFFFF;
  const backends::SoundEdit encoded{.priming = 1600, .samples = 240000, .rate = 48000};
  struct Case {
    const char* name;
    Bytes moov;
    backends::SoundEdit edit;
    bool declared;
    Bytes expected;
  };
  const Case cases[] = {
      {"an encoder's sound", movie_of(5120, 5120, elst(0, {{5120, 0}})), encoded, true,
       movie_of(5000, 5000, elst(0, {{5000, 1600}}))},
      {"an encoder's sound, 64-bit edits", movie_of(5120, 5120, elst(1, {{5120, 0}})), encoded, true,
       movie_of(5000, 5000, elst(1, {{5000, 1600}}))},
      {"sound that starts late", movie_of(5620, 5620, elst(0, {{500, kEmpty}, {5120, 0}})), encoded, true,
       movie_of(5500, 5500, elst(0, {{500, kEmpty}, {5000, 1600}}))},
      // An Opus stream's pre-skip, its length unknown: the edit's own less 6.5 ms.
      {"a pre-skip alone",
       movie_of(5120, 5120, elst(0, {{5120, 0}})),
       {.priming = 312, .rate = 48000},
       true,
       movie_of(5113, 5113, elst(0, {{5113, 312}}))},
      {"the media already edited", movie_of(5120, 5120, elst(0, {{5120, 1024}})), encoded, false,
       movie_of(5120, 5120, elst(0, {{5120, 1024}}))},
      {"an empty edit after the media", movie_of(5120, 5120, elst(0, {{5120, 0}, {500, kEmpty}})), encoded, false,
       movie_of(5120, 5120, elst(0, {{5120, 0}, {500, kEmpty}}))},
      {"no edit list", movie_of(5120, 5120, Bytes{}), encoded, false, movie_of(5120, 5120, Bytes{})},
      {"two sound tracks",
       movie_of(5120, 5120, elst(0, {{5120, 0}}),
                track("soun", 5120, header("mdhd", 0, 48000, 245760), elst(0, {{5120, 0}}))),
       encoded, false,
       movie_of(5120, 5120, elst(0, {{5120, 0}}),
                track("soun", 5120, header("mdhd", 0, 48000, 245760), elst(0, {{5120, 0}})))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes moov = c.moov;
    EXPECT_EQ(backends::write_sound_edit(moov, c.edit), c.declared);
    const std::string written = lengths_and_edits(moov);
    EXPECT_EQ(written, lengths_and_edits(c.expected));
    if (written == lengths_and_edits(c.expected)) {
      EXPECT_TRUE(moov == c.expected) << "the movie box differs beside its lengths and edits";
    }
  }
}

}  // namespace mp4_boxes
}  // namespace
