/*
 * Splices two H.264 files of different picture sizes and one AAC file, all encoded by ffmpeg, into
 * a single MP4. `Track` parses each source into views of its samples with their durations and sync
 * flags; these are grouped into chunks, interleaved into one media data box and described by newly
 * written sample tables, while the other track boxes are copied with a few fields patched. The
 * views point into the `Track` objects, which therefore have to outlive the assembly. ffmpeg then
 * decodes the result, and the pictures of each size are counted before the bytes are returned.
 */
#include "support/media/resized_recording.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../../../src/orva_multimodal/utils/detail/byte_patch.hpp"
#include "../../../src/orva_multimodal/utils/detail/mp4_boxes.hpp"
#include "support/media/ffmpeg_media.hpp"

namespace orva_test {

namespace {

using media_fixtures::Bytes;
using orva_multimodal::utils::detail::BoxSource;
using orva_multimodal::utils::detail::BoxWalk;
using orva_multimodal::utils::detail::Mp4Box;
using orva_multimodal::utils::detail::read_be;
using orva_multimodal::utils::detail::write_be;

std::span<const std::uint8_t> body_of(std::span<const std::uint8_t> file, const Mp4Box& box) {
  return file.subspan(box.body, box.body_size());
}

std::span<const std::uint8_t> whole_of(std::span<const std::uint8_t> file, const Mp4Box& box) {
  return file.subspan(box.start, box.end - box.start);
}

// The one track of an MP4 ffmpeg writes, as samples.
struct Track {
  // `samples` and `descriptions` are views into this buffer, so it must not change once they are
  // set, and a copied Track would still point into the original's bytes.
  Bytes file;
  Mp4Box trak;
  std::uint32_t time_scale = 0;
  std::vector<std::span<const std::uint8_t>> samples;
  std::vector<std::uint32_t> durations;
  std::vector<bool> sync;                      // all true when the track has no sync sample table
  std::span<const std::uint8_t> descriptions;  // the sample description entries, after their count

  explicit Track(Bytes bytes) : file(std::move(bytes)) {
    const BoxSource source(file);
    BoxWalk walk(source);
    const auto need = [](const std::optional<Mp4Box>& box, const char* name) {
      if (!box) throw std::runtime_error(std::string("the ffmpeg MP4 has no ") + name + " box");
      return *box;
    };
    const Mp4Box moov = need(walk.top_child("moov"), "moov");
    trak = need(walk.child(moov, "trak"), "trak");
    const Mp4Box mdia = need(walk.child(trak, "mdia"), "mdia");
    const auto mdhd = body_of(file, need(walk.child(mdia, "mdhd"), "mdhd"));
    // Version 1 has 64-bit dates, which would move the time scale from offset 12 to 20. The fixed
    // offsets used here and in rebuilt_trak() fit version 0.
    if (mdhd[0] != 0) throw std::runtime_error("the ffmpeg MP4's media header is not of version 0");
    time_scale = static_cast<std::uint32_t>(read_be(mdhd, 12, 4));
    const Mp4Box stbl = need(walk.child(need(walk.child(mdia, "minf"), "minf"), "stbl"), "stbl");
    // Every table is a full box: its entries follow the version, the flags and (but for stsz) the count.
    const auto table = [&](const char* name) { return body_of(file, need(walk.child(stbl, name), name)); };
    descriptions = table("stsd").subspan(8);
    const auto stts = table("stts");
    for (std::uint64_t i = 0, n = read_be(stts, 4, 4); i < n; ++i) {
      durations.insert(durations.end(), read_be(stts, 8 + 8 * i, 4),
                       static_cast<std::uint32_t>(read_be(stts, 12 + 8 * i, 4)));
    }
    const auto stsz = table("stsz");
    // stsz has a common size at offset 4 and the sample count at 8. A common size other than 0
    // holds for all samples; 0 means that a list of sizes starts at 12, which then overwrites the
    // zeros filled in here.
    std::vector<std::uint64_t> sizes(read_be(stsz, 8, 4), read_be(stsz, 4, 4));
    if (read_be(stsz, 4, 4) == 0) {
      for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = read_be(stsz, 12 + 4 * i, 4);
    }
    const auto stsc = table("stsc");
    const auto stco = table("stco");
    const std::uint64_t runs = read_be(stsc, 4, 4);
    std::size_t next = 0;
    for (std::uint64_t chunk = 0, n = read_be(stco, 4, 4); chunk < n; ++chunk) {
      std::uint64_t per_chunk = 0;
      // A run names its first chunk, counted from 1, and lasts until the next run, so the loop
      // keeps the last run that starts at or before this chunk. With runs from chunk 1 (3 samples)
      // and chunk 3 (2 samples), index 1 is chunk 2 and gets 3, index 2 is chunk 3 and gets 2.
      for (std::uint64_t run = 0; run < runs && read_be(stsc, 8 + 12 * run, 4) <= chunk + 1; ++run) {
        per_chunk = read_be(stsc, 12 + 12 * run, 4);
      }
      std::uint64_t at = read_be(stco, 8 + 4 * chunk, 4);
      for (std::uint64_t k = 0; k < per_chunk && next < sizes.size(); ++k, ++next) {
        samples.push_back(std::span<const std::uint8_t>(file).subspan(at, sizes[next]));
        at += sizes[next];
      }
    }
    // stts counts samples independently of stsz and stsc, and later code uses one index for all
    // the lists, so their lengths must match.
    if (samples.size() != durations.size()) throw std::runtime_error("the ffmpeg MP4's tables disagree");
    sync.assign(samples.size(), true);
    if (const auto stss = walk.child(stbl, "stss")) {
      sync.assign(samples.size(), false);
      const auto body = body_of(file, *stss);
      // Sample numbers count from 1. at() throws for a number outside the track instead of writing
      // past the flags.
      for (std::uint64_t i = 0, n = read_be(body, 4, 4); i < n; ++i) sync.at(read_be(body, 8 + 4 * i, 4) - 1) = true;
    }
  }

  [[nodiscard]] std::uint64_t length() const {
    std::uint64_t sum = 0;
    for (const auto d : durations) sum += d;
    return sum;
  }
};

// A sample of the recording: its bytes, duration, whether it is a sync sample and its description (1-based).
struct Sample {
  std::span<const std::uint8_t> bytes;
  std::uint32_t duration = 0;
  bool sync = true;
  std::uint32_t description = 1;
};

// The samples of one chunk, and when the chunk starts in seconds.
struct Chunk {
  // Seconds rather than ticks let chunks of tracks with different time scales be put in order.
  double start = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Half a second of samples a chunk, a new chunk where the sample description changes.
std::vector<Chunk> chunks_of(const std::vector<Sample>& samples, std::uint32_t time_scale) {
  std::vector<Chunk> chunks;
  std::uint64_t time = 0;
  std::uint64_t chunk_time = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The half second runs from the chunk's own start. At 15360 ticks a second and 512 a picture,
    // a chunk closes after 15 pictures (7680); at 48000 and 1024 a sound frame, after 24 (24576,
    // past 24000). A new description needs a new chunk because stsc names one for the whole chunk.
    // The test for empty comes first, so samples[i - 1] is not read for i = 0.
    if (chunks.empty() || time - chunk_time >= time_scale / 2 || samples[i].description != samples[i - 1].description) {
      chunks.push_back({static_cast<double>(time) / time_scale, i, 0});
      chunk_time = time;
    }
    ++chunks.back().count;
    time += samples[i].duration;
  }
  return chunks;
}

void put(Bytes& out, std::size_t width, std::uint64_t value) {
  out.resize(out.size() + width);
  write_be(out, out.size() - width, width, value);
}

void put(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The size field counts itself and the type, hence the 8, and has to fit 32 bits. `type` must hold
// at least 4 characters.
Bytes box(std::string_view type, std::span<const std::uint8_t> body) {
  Bytes out;
  put(out, 4, 8 + body.size());
  put(out, std::span(reinterpret_cast<const std::uint8_t*>(type.data()), 4));
  put(out, body);
  return out;
}

// A full box of version 0 with no flags.
Bytes full_box(std::string_view type, std::span<const std::uint8_t> fields) {
  Bytes body(4, 0);
  put(body, fields);
  return box(type, body);
}

// A full box of a table: its entry count, then its entries.
Bytes table_box(std::string_view type, std::uint32_t count, std::span<const std::uint8_t> entries) {
  Bytes fields;
  put(fields, 4, count);
  put(fields, entries);
  return full_box(type, fields);
}

// The sample table of `samples`, its chunks at `offsets`, with `descriptions` (its entry count first).
Bytes sample_table(const std::vector<Sample>& samples, const std::vector<Chunk>& chunks,
                   const std::vector<std::uint64_t>& offsets, std::span<const std::uint8_t> descriptions,
                   bool with_sync_table) {
  // No composition offsets are written, so readers show the samples in stored order. That suits
  // streams without B-frames, which is why the pictures are encoded with `-bf 0`.
  Bytes stbl = full_box("stsd", descriptions);
  Bytes stts;
  std::uint32_t runs = 0;
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t j = i;
    while (j < samples.size() && samples[j].duration == samples[i].duration) ++j;
    put(stts, 4, j - i);
    put(stts, 4, samples[i].duration);
    ++runs;
    i = j;
  }
  put(stbl, table_box("stts", runs, stts));
  // Without stss, readers take all samples as sync samples, so the sound can leave it out but the
  // pictures cannot.
  if (with_sync_table) {
    Bytes stss;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i].sync) {
        put(stss, 4, i + 1);
        ++n;
      }
    }
    put(stbl, table_box("stss", n, stss));
  }
  Bytes stsc;
  std::uint32_t entries = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const auto description = samples[chunks[c].first].description;
    // An entry holds until another replaces it, so comparing with the chunk just before is enough.
    // With 8 chunks of 15 pictures in each part, two entries remain: chunk 1, 15 samples,
    // description 1, and chunk 9, 15 samples, description 2.
    if (c > 0 && chunks[c].count == chunks[c - 1].count && description == samples[chunks[c - 1].first].description) {
      continue;
    }
    put(stsc, 4, c + 1);
    put(stsc, 4, chunks[c].count);
    put(stsc, 4, description);
    ++entries;
  }
  put(stbl, table_box("stsc", entries, stsc));
  Bytes stsz;
  put(stsz, 4, 0);
  put(stsz, 4, samples.size());
  for (const auto& sample : samples) put(stsz, 4, sample.bytes.size());
  put(stbl, full_box("stsz", stsz));
  Bytes stco;
  put(stco, 4, offsets.size());
  // These are 32-bit offsets from the start of the file, so `offsets` must already include what
  // precedes the media data.
  for (const auto offset : offsets) put(stco, 4, offset);
  put(stbl, full_box("stco", stco));
  return box("stbl", stbl);
}

// `track`'s trak box with `stbl` for its sample table and `id`. With `movie_length`, the track loses its edit
// list and takes that length (and `media_length` in its media header); without, it keeps its edit list and the
// lengths ffmpeg gave it.
Bytes rebuilt_trak(const Track& track, const Bytes& stbl, std::uint32_t id, std::uint64_t media_length,
                   std::optional<std::uint64_t> movie_length) {
  const BoxSource source(track.file);
  BoxWalk walk(source);
  const std::span<const std::uint8_t> file(track.file);
  // A lambda cannot name itself, so it is handed itself as `self`. The boxes around stbl (trak,
  // mdia, minf) are rebuilt because their sizes change with the new table, and box() computes
  // these from the inside out. Other children are copied whole, in their order.
  const auto rebuild = [&](auto& self, const Mp4Box& parent) -> Bytes {
    Bytes body;
    walk.children(parent, [&](const Mp4Box& child) {
      // An edit list states the length it presents, so one taken from the first part would not
      // cover the second.
      if (child.is("edts") && movie_length) return;
      if (child.is("stbl")) {
        put(body, stbl);
      } else if (child.is("mdia") || child.is("minf")) {
        put(body, self(self, child));
      } else {
        Bytes copy(whole_of(file, child).begin(), whole_of(file, child).end());
        const std::size_t at = child.body - child.start;
        if (child.is("tkhd")) {
          write_be(copy, at + 12, 4, id);
          // The track header's length is in the movie's time scale, the media header's in the
          // track's own, which is why the two lengths are separate parameters.
          if (movie_length) write_be(copy, at + 20, 4, *movie_length);
        } else if (child.is("mdhd") && movie_length) {
          write_be(copy, at + 16, 4, media_length);
        }
        put(body, copy);
      }
    });
    return box(parent.type_name(), body);
  };
  return rebuild(rebuild, track.trak);
}

Bytes make_resized_recording() {
  const auto part = [](const char* size) {
    return Track(ffmpeg_output({"-f", "lavfi", "-i", std::string("testsrc=s=") + size + ":r=30:d=4", "-c:v", "libx264",
                                "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p"},
                               "mp4"));
  };
  const Track first = part("160x120");
  const Track second = part("192x144");
  const Track sound(ffmpeg_output({"-f", "lavfi", "-i", "sine=f=440:d=8:sample_rate=48000", "-c:a", "aac"}, "mp4"));
  // One media header serves both parts, so the second part's durations must be in the same ticks
  // as the first's.
  if (first.time_scale != second.time_scale) throw std::runtime_error("the two picture parts' time scales differ");

  std::vector<Sample> pictures;
  // `d` is the 1-based place of the part's entry in `descriptions` below, so both must keep the
  // order first, second.
  for (std::uint32_t d = 1; const Track* part_track : {&first, &second}) {
    for (std::size_t i = 0; i < part_track->samples.size(); ++i) {
      pictures.push_back({part_track->samples[i], part_track->durations[i], part_track->sync[i], d});
    }
    ++d;
  }
  std::vector<Sample> sounds;
  for (std::size_t i = 0; i < sound.samples.size(); ++i) sounds.push_back({sound.samples[i], sound.durations[i]});
  const auto picture_chunks = chunks_of(pictures, first.time_scale);
  const auto sound_chunks = chunks_of(sounds, sound.time_scale);

  // The media data: chunks of both tracks in the order of their start, pictures first at a tie.
  Bytes mdat;
  // Both lists count from the start of mdat's body; moov() adds the place of that body in the
  // file.
  std::vector<std::uint64_t> picture_offsets;
  std::vector<std::uint64_t> sound_offsets;
  for (std::size_t p = 0, s = 0; p < picture_chunks.size() || s < sound_chunks.size();) {
    // With the sound used up, pictures are taken without a look at sound_chunks[s]; with the
    // pictures used up, the size test fails before picture_chunks[p] is read.
    const bool picture =
        s == sound_chunks.size() || (p < picture_chunks.size() && picture_chunks[p].start <= sound_chunks[s].start);
    const Chunk& chunk = picture ? picture_chunks[p++] : sound_chunks[s++];
    (picture ? picture_offsets : sound_offsets).push_back(mdat.size());
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
      put(mdat, (picture ? pictures : sounds)[i].bytes);
    }
  }

  const BoxSource source(first.file);
  BoxWalk walk(source);
  const Mp4Box ftyp = *walk.top_child("ftyp");
  const Mp4Box mvhd = *walk.child(*walk.top_child("moov"), "mvhd");
  const std::span<const std::uint8_t> file(first.file);
  const std::uint64_t movie_scale = read_be(body_of(file, mvhd), 12, 4);
  // Multiplying before dividing loses the fraction only once: 122880 ticks at 15360 with a movie
  // scale of 1000 give 8000.
  const auto in_movie = [&](std::uint64_t length, std::uint32_t scale) { return length * movie_scale / scale; };
  const std::uint64_t picture_length = first.length() + second.length();
  // The sound keeps its edit list, and with it the length ffmpeg's movie header gives it.
  const BoxSource sound_source(sound.file);
  BoxWalk sound_walk(sound_source);
  const auto sound_header = body_of(sound.file, *sound_walk.child(*sound_walk.top_child("moov"), "mvhd"));
  // The sound's track header and edit list are copied with lengths in its own movie's scale, so
  // they are right only under a movie header of the same scale.
  if (read_be(sound_header, 12, 4) != movie_scale) throw std::runtime_error("the movies' time scales differ");
  const std::uint64_t sound_in_movie = read_be(sound_header, 16, 4);

  Bytes descriptions;
  // Two entries are declared, so each part has to bring exactly one.
  put(descriptions, 4, 2);
  put(descriptions, first.descriptions);
  put(descriptions, second.descriptions);
  const auto moov = [&](std::uint64_t data_start) {
    const auto shifted = [&](const std::vector<std::uint64_t>& offsets) {
      std::vector<std::uint64_t> out;
      for (const auto offset : offsets) out.push_back(data_start + offset);
      return out;
    };
    Bytes header(whole_of(file, mvhd).begin(), whole_of(file, mvhd).end());
    const std::size_t at = mvhd.body - mvhd.start;
    write_be(header, at + 16, 4, std::max(in_movie(picture_length, first.time_scale), sound_in_movie));
    write_be(header, at + 96, 4, 3);  // the next track id
    Bytes body = header;
    put(body, rebuilt_trak(first, sample_table(pictures, picture_chunks, shifted(picture_offsets), descriptions, true),
                           1, picture_length, in_movie(picture_length, first.time_scale)));
    Bytes sound_descriptions;
    put(sound_descriptions, 4, 1);
    put(sound_descriptions, sound.descriptions);
    put(body, rebuilt_trak(sound, sample_table(sounds, sound_chunks, shifted(sound_offsets), sound_descriptions, false),
                           2, sound.length(), std::nullopt));
    return box("moov", body);
  };
  // As a live recorder writes it: the media data as it comes, the movie box once the recording ends.
  Bytes out(whole_of(file, ftyp).begin(), whole_of(file, ftyp).end());
  // The 8 bytes are the header box() puts before mdat's body. This is computed before the append,
  // while out.size() is still the place where mdat begins. As the movie box comes last, its own
  // size does not shift the offsets it holds.
  const std::uint64_t media_start = out.size() + 8;
  put(out, box("mdat", mdat));
  put(out, moov(media_start));

  // Both picture sizes decode, each at its own size (a YUV 4:2:0 picture is 1.5 bytes a pixel; ffmpeg scales
  // to the first size unless told not to), and nothing fails.
  const Bytes decoded =
      ffmpeg_output({"-xerror", "-i", "{in}", "-map", "0:v", "-autoscale", "0", "-f", "framemd5"}, "txt", out);
  const std::string text(decoded.begin(), decoded.end());
  const auto count = [&](std::string_view size) {
    std::size_t n = 0;
    for (auto at = text.find(size); at != std::string::npos; at = text.find(size, at + 1)) ++n;
    return n;
  };
  // 160 x 120 x 1.5 is 28800 and 192 x 144 x 1.5 is 41472, found in framemd5's size column; 4 s at
  // 30 fps make 120 lines of each. The spaces and the comma keep a number from matching inside a
  // longer one.
  if (count(" 28800, ") != 120 || count(" 41472, ") != 120) {
    throw std::runtime_error("ffmpeg does not decode both picture sizes of the resized recording");
  }
  return out;
}

}  // namespace

const Bytes& resized_recording() {
  return made_once("resized recording", make_resized_recording);
}

}  // namespace orva_test
