// The movie box is read in one pull (qtdemux takes it whole), so the probe on qtdemux's sink pad sees it
// as one buffer and rewrites its durations there; the probes on qtdemux's source pads carry a seek's end
// past the lengthened end check and bring it back in each stream's segment.
#include "edit_lists.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "../../../utils/detail/byte_patch.hpp"
#include "../../../utils/detail/iso_media.hpp"
#include "../../../utils/detail/mp4_boxes.hpp"
#include "gst_callbacks.hpp"
#include "orva_core/handles/gst.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

namespace detail = orva_multimodal::utils::detail;
using gst_callbacks::context_of;
using gst_callbacks::share;

namespace {

using detail::BoxWalk;
using detail::Mp4Box;
using detail::read_be;
using detail::write_be;

// The time scale of a media header ("mdhd") or movie header ("mvhd"); 0 when the box is too short.
std::uint64_t time_scale(std::span<const std::uint8_t> bytes, const Mp4Box& header) {
  const bool long_times = header.body < header.end && bytes[header.body] == 1;
  const std::uint64_t at = header.body + (long_times ? 20 : 12);
  return at + 4 <= header.end ? read_be(bytes, at, 4) : 0;
}

// The most media time one track's edits skip, in nanoseconds.
GstClockTime skipped_by_track(std::span<const std::uint8_t> bytes, BoxWalk& walk, const Mp4Box& trak) {
  const auto mdia = walk.child(trak, "mdia");
  const auto mdhd = mdia ? walk.child(*mdia, "mdhd") : std::nullopt;
  const auto edts = walk.child(trak, "edts");
  const auto elst = edts ? walk.child(*edts, "elst") : std::nullopt;
  if (!mdhd || !elst || elst->body + 8 > elst->end) return 0;
  const std::uint64_t scale = time_scale(bytes, *mdhd);
  if (scale == 0) return 0;
  const bool long_times = bytes[elst->body] == 1;
  const std::size_t width = long_times ? 8 : 4;
  const std::size_t entry = 2 * width + 4;
  const std::uint64_t count = read_be(bytes, elst->body + 4, 4);
  GstClockTime most = 0;
  std::uint64_t at = elst->body + 8;
  for (std::uint64_t i = 0; i < count && at + entry <= elst->end; ++i, at += entry) {
    const std::uint64_t raw = read_be(bytes, at + width, width);
    if (detail::is_empty_edit(raw, width)) continue;  // plays no media
    // Held below the largest time a seek carries (a scaled value that overflows comes back as all ones).
    const std::uint64_t time = std::min<std::uint64_t>(gst_util_uint64_scale_ceil(raw, GST_SECOND, scale), G_MAXINT64);
    most = std::max<GstClockTime>(most, time);
  }
  return most;
}

// Where a movie or media header ("mvhd", "mdhd") holds its duration, and in which units.
struct Duration {
  std::uint64_t at = 0;
  std::size_t width = 0;
  std::uint64_t scale = 0;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;  // the largest known length the field holds
};

// None when the header is too short, has no time scale, or states an unknown length (all ones).
std::optional<Duration> duration_of(std::span<const std::uint8_t> bytes, const Mp4Box& header) {
  if (header.body >= header.end) return std::nullopt;
  const bool long_times = bytes[header.body] == 1;
  Duration d{.at = header.body + (long_times ? 24 : 16),
             .width = long_times ? std::size_t{8} : std::size_t{4},
             .scale = time_scale(bytes, header),
             .limit = long_times ? std::uint64_t{G_MAXINT64} - 1 : std::uint64_t{G_MAXUINT32} - 1};
  if (d.scale == 0 || d.at + d.width > header.end) return std::nullopt;
  d.value = read_be(bytes, d.at, d.width);
  if (d.value > d.limit) return std::nullopt;
  return d;
}

// `a + b`, held at `limit`.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  return a >= limit || b > limit - a ? limit : a + b;
}

// Lengthens the duration by `skipped` nanoseconds (held at its field's range) and gives the new length.
std::uint64_t lengthen(std::span<std::uint8_t> bytes, const Duration& d, GstClockTime skipped) {
  if (skipped == 0) return d.value;
  const std::uint64_t added = gst_util_uint64_scale_ceil(skipped, d.scale, GST_SECOND);
  const std::uint64_t value = saturating_add(d.value, added, d.limit);
  write_be(bytes, d.at, d.width, value);
  return value;
}

// Whether the media box `mdia` is a picture or sound track's (its handler, "hdlr": version and flags,
// pre_defined, then the handler type).
bool plays_media(std::span<const std::uint8_t> bytes, BoxWalk& walk, const Mp4Box& mdia) {
  const auto hdlr = walk.child(mdia, "hdlr");
  if (!hdlr || hdlr->body + 12 > hdlr->end) return false;
  const std::string_view handler(reinterpret_cast<const char*>(bytes.data() + hdlr->body + 8), 4);
  return handler == "vide" || handler == "soun";
}

// ---- the probes ----

struct EditState {
  std::atomic<GstClockTime> skipped{0};
  std::atomic<GstClockTime> window_end{GST_CLOCK_TIME_NONE};  // the end a seek asked for, as stream time
};

GstPadProbeReturn on_demuxer_input(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || gst_buffer_get_size(buffer) < 16) return GST_PAD_PROBE_OK;
  std::uint8_t head[8];
  if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head || std::memcmp(head + 4, "moov", 4) != 0) {
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE) == FALSE) return GST_PAD_PROBE_OK;
  const GstClockTime skipped = rewrite_movie_for_demuxer(std::span<std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (skipped > 0) context_of<EditState>(data).skipped.store(skipped);
  return GST_PAD_PROBE_OK;
}

// A seek's end goes to qtdemux lengthened by the skipped time (its end check would cut each stream that
// much short of it); the end itself is kept for the streams' segments.
GstPadProbeReturn on_demuxer_upstream(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return GST_PAD_PROBE_OK;
  auto& state = context_of<EditState>(data);
  const GstClockTime skipped = state.skipped.load();
  gst_callbacks::SeekFields seek = gst_callbacks::SeekFields::of(event);
  if (skipped == 0 || seek.format != GST_FORMAT_TIME || seek.rate <= 0 || seek.stop_type != GST_SEEK_TYPE_SET ||
      seek.stop < 0) {
    return GST_PAD_PROBE_OK;
  }
  state.window_end.store(static_cast<GstClockTime>(seek.stop));
  seek.stop = static_cast<gint64>(saturating_add(static_cast<std::uint64_t>(seek.stop), skipped, G_MAXINT64));
  gst_callbacks::replace_probe_event(info, seek.to_event());
  return GST_PAD_PROBE_OK;
}

// Each stream's segment ends where the seek asked (qtdemux maps it through the stream's own edits).
GstPadProbeReturn on_demuxer_segment(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstClockTime end = context_of<EditState>(data).window_end.load();
  if (!GST_CLOCK_TIME_IS_VALID(end)) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME || given->rate <= 0) return GST_PAD_PROBE_OK;
  GstSegment segment;
  gst_segment_copy_into(given, &segment);
  const guint64 stop = gst_segment_position_from_stream_time(&segment, GST_FORMAT_TIME, end);
  if (stop == GST_CLOCK_TIME_NONE || (GST_CLOCK_TIME_IS_VALID(segment.stop) && stop >= segment.stop)) {
    return GST_PAD_PROBE_OK;
  }
  segment.stop = stop;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&segment));
  return GST_PAD_PROBE_OK;
}

void on_edit_list_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto& state = *static_cast<std::shared_ptr<EditState>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_demuxer_upstream, share(state),
                    gst_callbacks::release_data<EditState>);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_demuxer_segment, share(state),
                    gst_callbacks::release_data<EditState>);
}

// "element-added" of decodebin: the demuxer has joined it and has not started.
void on_edit_list_element_added(GstBin* /*decodebin*/, GstElement* element, gpointer /*data*/) {
  if (gst_callbacks::factory_name(element) != "qtdemux") return;
  auto state = std::make_shared<EditState>();
  const orva_core::GstPadRef sink = orva_core::GstPadRef::adopt(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  gst_pad_add_probe(
      sink.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_PUSH),
      on_demuxer_input, share(state), gst_callbacks::release_data<EditState>);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_edit_list_demuxer_pad), share(std::move(state)),
                        gst_callbacks::release<EditState>, static_cast<GConnectFlags>(0));
}

}  // namespace

GstClockTime rewrite_movie_for_demuxer(std::span<std::uint8_t> moov) {
  const std::span<const std::uint8_t> bytes(moov);
  const detail::BoxSource source(bytes);
  BoxWalk walk(source);
  const std::optional<Mp4Box> movie = walk.top_child("moov");
  if (!movie) return 0;
  GstClockTime skipped = 0;
  std::optional<Mp4Box> header;
  std::vector<Mp4Box> tracks;
  walk.children(*movie, [&](const Mp4Box& box) {
    if (box.is("mvhd") && !header) header = box;
    if (box.is("trak")) tracks.push_back(box);
  });
  for (const Mp4Box& trak : tracks) skipped = std::max(skipped, skipped_by_track(bytes, walk, trak));
  const std::optional<Duration> length = header ? duration_of(bytes, *header) : std::nullopt;
  if (!length) return 0;
  const std::uint64_t movie_ticks = lengthen(moov, *length, skipped);
  for (const Mp4Box& trak : tracks) {
    const auto mdia = walk.child(trak, "mdia");
    const auto mdhd = mdia ? walk.child(*mdia, "mdhd") : std::nullopt;
    const auto track_length = mdhd ? duration_of(bytes, *mdhd) : std::nullopt;
    if (!track_length) continue;
    // Judged against the movie's length as the file states it, every track keeps its standing.
    const std::uint64_t ticks = lengthen(moov, *track_length, skipped);
    // A picture or sound track is read whatever its length: raised to the movie's, it is never a preview.
    if (plays_media(bytes, walk, *mdia) && movie_ticks > 0) {
      const std::uint64_t whole = gst_util_uint64_scale_ceil(movie_ticks, track_length->scale, length->scale);
      if (whole > ticks) write_be(moov, track_length->at, track_length->width, std::min(whole, track_length->limit));
    }
  }
  return skipped;
}

bool write_sound_edit(std::span<std::uint8_t> moov, const SoundEdit& edit) {
  if (edit.rate == 0) return false;
  const std::span<const std::uint8_t> bytes(moov);
  const detail::BoxSource source(bytes);
  BoxWalk walk(source);
  const std::optional<Mp4Box> movie = walk.top_child("moov");
  if (!movie) return false;
  std::optional<Mp4Box> header;
  std::vector<Mp4Box> tracks;
  std::optional<Mp4Box> sound;
  std::size_t sounds = 0;
  walk.children(*movie, [&](const Mp4Box& box) {
    if (box.is("mvhd") && !header) header = box;
    if (!box.is("trak")) return;
    tracks.push_back(box);
    const auto mdia = walk.child(box, "mdia");
    const auto hdlr = mdia ? walk.child(*mdia, "hdlr") : std::nullopt;
    if (hdlr && hdlr->body + 12 <= hdlr->end &&
        std::string_view(reinterpret_cast<const char*>(bytes.data() + hdlr->body + 8), 4) == "soun") {
      sound = box;
      ++sounds;
    }
  });
  const std::optional<Duration> movie_length = header ? duration_of(bytes, *header) : std::nullopt;
  if (!movie_length || sounds != 1) return false;
  const auto mdia = walk.child(*sound, "mdia");
  const auto mdhd = mdia ? walk.child(*mdia, "mdhd") : std::nullopt;
  const std::uint64_t media_scale = mdhd ? time_scale(bytes, *mdhd) : 0;
  const auto edts = walk.child(*sound, "edts");
  const auto elst = edts ? walk.child(*edts, "elst") : std::nullopt;
  const auto tkhd = walk.child(*sound, "tkhd");
  if (media_scale == 0 || !elst || !tkhd || elst->body + 8 > elst->end || tkhd->body >= tkhd->end) return false;

  // The edits: empty ones (a stream that starts late), then the one that plays the media from its start.
  const std::size_t width = bytes[elst->body] == 1 ? 8 : 4;
  const std::size_t entry = 2 * width + 4;
  const std::uint64_t count = read_be(bytes, elst->body + 4, 4);
  if (count == 0 || elst->body + 8 + count * entry > elst->end) return false;
  std::uint64_t edits_length = 0;
  for (std::uint64_t i = 0; i + 1 < count; ++i) {
    const std::uint64_t at = elst->body + 8 + i * entry;
    if (!detail::is_empty_edit(read_be(bytes, at + width, width), width)) return false;
    edits_length = saturating_add(edits_length, read_be(bytes, at, width), movie_length->limit);
  }
  const std::uint64_t playing = elst->body + 8 + (count - 1) * entry;
  const std::uint64_t media_time = read_be(bytes, playing + width, width);
  if (media_time != 0) return false;
  const std::uint64_t length = read_be(bytes, playing, width);

  // The priming in the media's units, the sound's length (or the edit's own less the priming) in the movie's.
  const std::uint64_t skipped = gst_util_uint64_scale_round(edit.priming, media_scale, edit.rate);
  const std::uint64_t skipped_in_movie = gst_util_uint64_scale_round(edit.priming, movie_length->scale, edit.rate);
  std::uint64_t kept = length > skipped_in_movie ? length - skipped_in_movie : 0;
  if (edit.samples) kept = std::min(kept, gst_util_uint64_scale_ceil(*edit.samples, movie_length->scale, edit.rate));
  const std::uint64_t largest_time = width == 8 ? std::uint64_t{G_MAXINT64} : std::uint64_t{G_MAXINT32};
  if (skipped > largest_time) return false;
  write_be(moov, playing, width, kept);
  write_be(moov, playing + width, width, skipped);

  // The track lasts as long as its edits (the header's duration follows its version's times), the movie as
  // long as its longest track.
  const bool long_track = bytes[tkhd->body] == 1;
  const std::uint64_t track_at = tkhd->body + (long_track ? 28 : 20);
  const std::size_t track_width = long_track ? 8 : 4;
  const std::uint64_t track_limit = long_track ? std::uint64_t{G_MAXINT64} - 1 : std::uint64_t{G_MAXUINT32} - 1;
  if (track_at + track_width <= tkhd->end) {
    write_be(moov, track_at, track_width, std::min(saturating_add(edits_length, kept, track_limit), track_limit));
  }
  std::uint64_t longest = 0;
  for (const Mp4Box& trak : tracks) {
    const auto header_of_track = walk.child(trak, "tkhd");
    if (!header_of_track || header_of_track->body >= header_of_track->end) continue;
    const bool long_times = bytes[header_of_track->body] == 1;
    const std::uint64_t at = header_of_track->body + (long_times ? 28 : 20);
    const std::size_t field = long_times ? 8 : 4;
    if (at + field <= header_of_track->end) longest = std::max(longest, read_be(bytes, at, field));
  }
  write_be(moov, movie_length->at, movie_length->width, std::min(longest, movie_length->limit));
  return true;
}

bool demuxer_skips_a_picture_track(std::span<const std::uint8_t> file) {
  const detail::BoxSource source(file);
  BoxWalk walk(source);
  const std::optional<Mp4Box> movie = walk.top_child("moov");
  if (!movie) return false;
  // qtdemux's rule, on the movie box as it is given to it (from its header on): a track under a fifth of the
  // movie is skipped.
  std::vector<std::uint8_t> copy(file.begin() + static_cast<std::ptrdiff_t>(movie->start),
                                 file.begin() + static_cast<std::ptrdiff_t>(movie->end));
  (void)rewrite_movie_for_demuxer(copy);
  const std::span<const std::uint8_t> bytes(copy);
  const detail::BoxSource rewritten(bytes);
  BoxWalk rewritten_walk(rewritten);
  bool skipped = false;
  rewritten_walk.children(0, bytes.size(), [&](const Mp4Box& moov) {
    std::optional<Duration> length;
    rewritten_walk.children(moov, [&](const Mp4Box& box) {
      if (box.is("mvhd") && !length) length = duration_of(bytes, box);
      if (!box.is("trak") || !length || length->value == 0) return;
      const auto mdia = rewritten_walk.child(box, "mdia");
      const auto hdlr = mdia ? rewritten_walk.child(*mdia, "hdlr") : std::nullopt;
      const auto mdhd = mdia ? rewritten_walk.child(*mdia, "mdhd") : std::nullopt;
      const auto track = mdhd ? duration_of(bytes, *mdhd) : std::nullopt;
      if (!hdlr || hdlr->body + 12 > hdlr->end || !track) return;
      if (std::string_view(reinterpret_cast<const char*>(bytes.data() + hdlr->body + 8), 4) != "vide") return;
      // The track's length beside the movie's, both in the other's units, as qtdemux compares them.
      const std::uint64_t movie_in_track = gst_util_uint64_scale(length->value, track->scale, length->scale);
      // track * 5 < movie, without the product, which a 64-bit header's length can overflow.
      skipped = skipped || (movie_in_track > 0 && track->value <= (movie_in_track - 1) / 5);
    });
  });
  return skipped;
}

void honour_edit_lists(GstElement* decodebin) {
  if (decodebin == nullptr || !GST_IS_BIN(decodebin)) return;
  g_signal_connect(decodebin, "element-added", G_CALLBACK(on_edit_list_element_added), nullptr);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
