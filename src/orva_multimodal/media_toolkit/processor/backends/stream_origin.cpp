#include "stream_origin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "../../../utils/detail/read_at.hpp"
#include "../../../utils/detail/transport_stream.hpp"
#include "gst_callbacks.hpp"
#include "input_headers.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/video_decoding.hpp"
#include "parser_gaps.hpp"
#include "paused_seek.hpp"
#include "private_sound.hpp"
#include "transport_opus.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// tsdemux reads each PES header before it hands on that packet's buffer, and hands it on before it reads the
// next header of the same stream; only the buffers it holds until it has placed its segment (the first ones of
// each stream) are handed on after later headers, in order. A header whose buffer it drops (damaged data) is
// passed over by the next buffer.
//
// tsdemux drops a presentation time that lies more than a few seconds after its header's decoding time, reports
// only the decoding time and gives the buffer that time for both: a picture of a B-pyramid at one picture every
// two seconds is shown six seconds after it is decoded, and would come out in decoding order, two pictures on one
// time. That header's presentation time is read back from its packet in the file, which the demuxer has just read.
class StreamOrigin::PacketTimes {
 public:
  explicit PacketTimes(PacketClock clock) : clock_(std::move(clock)), path_(clock_->path) {}

  // One time of the PES header of stream `pid` at `counted` as the demuxer counts its bytes (without those it passed
  // over that were no packet), in 90 kHz units.
  void note_header(unsigned pid, std::uint64_t counted, std::optional<std::uint64_t> pts,
                   std::optional<std::uint64_t> dts) {
    const std::uint64_t offset = clock_->clock.file_offset(counted);
    const std::lock_guard held(lock_);
    Stream& stream = streams_[pid];
    if (stream.headers.empty() || stream.headers.back().offset != offset) {
      if (stream.headers.size() >= kHeldHeaders) stream.headers.pop_front();
      stream.headers.push_back(Header{.offset = offset});
    }
    Header& header = stream.headers.back();
    if (pts) header.pts = static_cast<std::int64_t>(*pts);
    if (dts) header.dts = static_cast<std::int64_t>(*dts);
    header.shift = clock_->clock.shift_at(offset, pid, header.pts);
  }

  // Times `buffer` (writable), given on the pad of stream `pid`, by its header.
  void retime(unsigned pid, GstBuffer* buffer) {
    const std::optional<Header> header = take_header(pid);
    // A header with a decoding time only: tsdemux dropped its presentation time, read back from the file without
    // the lock, so that a read of a stalled mount holds this stream's thread alone.
    std::optional<std::int64_t> given;
    if (header) given = header->pts || !header->dts ? header->pts : pts_in_file(*header);
    const std::lock_guard held(lock_);
    Stream& stream = streams_[pid];
    std::optional<gint64> dts;
    std::optional<gint64> pts;
    if (header) {
      if (header->dts) dts = nanoseconds(stream, *header->dts, header->shift);
      if (given) pts = nanoseconds(stream, *given, header->shift);
    }
    if (pts && GST_BUFFER_PTS_IS_VALID(buffer) && header->pts) {
      stream.shift = *pts - static_cast<gint64>(GST_BUFFER_PTS(buffer));
    } else if (dts && GST_BUFFER_DTS_IS_VALID(buffer)) {
      stream.shift = *dts - static_cast<gint64>(GST_BUFFER_DTS(buffer));
    }
    if (stream.shift) {
      GST_BUFFER_PTS(buffer) = shifted(GST_BUFFER_PTS(buffer), *stream.shift);
      GST_BUFFER_DTS(buffer) = shifted(GST_BUFFER_DTS(buffer), *stream.shift);
    }
    // The header's own times where tsdemux gave the buffer another or none: it times nothing before the stream's
    // first reference it can place (a stream whose first reference lies just before its clock's wrap).
    if (pts) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max<gint64>(*pts, 0));
    if (dts) GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(std::max<gint64>(*dts, 0));
  }

  // Whether the header that times the next buffer of stream `pid` (take_header's) lies at or before `by`, on the
  // demuxer's clock as retime gives it; false when none is noted.
  [[nodiscard]] bool header_due(unsigned pid, GstClockTime by) {
    const std::lock_guard held(lock_);
    const Stream& stream = streams_[pid];
    if (stream.headers.empty()) return false;
    const std::size_t held_count = stream.held < 0 ? stream.headers.size() : static_cast<std::size_t>(stream.held);
    const Header& header = held_count > 0 ? stream.headers.front() : stream.headers.back();
    const std::optional<std::int64_t> time = header.pts ? header.pts : header.dts;
    if (!time) return false;
    const gint64 at = std::max<gint64>(nanoseconds_from(stream.last.value_or(0), *time, header.shift), 0);
    return static_cast<GstClockTime>(at) <= by;
  }

  // Stream `pid` was flushed (a seek): the headers read before are not handed on, and tsdemux holds the first
  // buffers after it until it has placed its segment again.
  void restart(unsigned pid) {
    const std::lock_guard held(lock_);
    Stream& stream = streams_[pid];
    stream.headers.clear();
    stream.held = -1;
  }

  // A time tsdemux gives stream `pid` outside a buffer (a gap), moved as its last buffer was.
  [[nodiscard]] GstClockTime moved(unsigned pid, GstClockTime time) {
    const std::lock_guard held(lock_);
    const auto stream = streams_.find(pid);
    if (stream == streams_.end() || !stream->second.shift) return time;
    return shifted(time, *stream->second.shift);
  }

 private:
  // The headers kept of one stream whose buffers have not come (a stream tsdemux never hands on holds no more).
  static constexpr std::size_t kHeldHeaders = 256;
  static constexpr std::int64_t kRange = (std::int64_t{1} << 33) * 300;  // the 27 MHz clock's range

  struct Header {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> pts;
    std::optional<std::int64_t> dts;
    std::int64_t shift = 0;  // the clock's joins before it (27 MHz)
  };
  struct Stream {
    std::deque<Header> headers;
    int held = -1;                     // the buffers handed on after later headers; -1 before the first buffer
    std::optional<std::int64_t> last;  // the stream's last time, 27 MHz from the first reference
    std::optional<gint64> shift;       // what its last buffer's times were moved by
  };

  static GstClockTime shifted(GstClockTime time, gint64 shift) {
    if (!GST_CLOCK_TIME_IS_VALID(time)) return time;
    const gint64 moved = static_cast<gint64>(time) + shift;
    return moved > 0 ? static_cast<GstClockTime>(moved) : 0;
  }

  // A 90 kHz time of `stream` on the demuxer's clock: moved by the joins before it, from the first reference,
  // modulo the clock's range nearest the stream's last time (a clock that wraps runs on).
  gint64 nanoseconds(Stream& stream, std::int64_t time, std::int64_t shift) {
    stream.last = on_clock(stream.last.value_or(0), time, shift);
    return *stream.last / 27 * 1000 + *stream.last % 27 * 1000 / 27;
  }
  // The same time without keeping it as the stream's last: its 27 MHz time from the first reference, modulo the
  // clock's range nearest `near`, and in nanoseconds.
  [[nodiscard]] std::int64_t on_clock(std::int64_t near, std::int64_t time, std::int64_t shift) const {
    std::int64_t step = ((time * 300 + shift - clock_->clock.first_reference - near) % kRange + kRange) % kRange;
    if (step >= kRange / 2) step -= kRange;
    return near + step;
  }
  [[nodiscard]] gint64 nanoseconds_from(std::int64_t near, std::int64_t time, std::int64_t shift) const {
    const std::int64_t at = on_clock(near, time, shift);
    return at / 27 * 1000 + at % 27 * 1000 / 27;
  }

  // The header that times the next buffer of stream `pid`, taken from those noted.
  std::optional<Header> take_header(unsigned pid) {
    const std::lock_guard held(lock_);
    Stream& stream = streams_[pid];
    if (stream.held < 0) stream.held = static_cast<int>(stream.headers.size());
    std::optional<Header> header;
    if (stream.held > 0 && !stream.headers.empty()) {
      header = stream.headers.front();
      stream.headers.pop_front();
      --stream.held;
    } else if (!stream.headers.empty()) {
      header = stream.headers.back();
      stream.headers.clear();
    }
    return header;
  }

  // The presentation time of `header` as its packet in the file gives it; none when it cannot be read. Called
  // from any stream's thread, without the lock.
  std::optional<std::int64_t> pts_in_file(const Header& header) {
    std::call_once(opened_, [this] {
      file_ = orva_core::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    if (!file_) return std::nullopt;
    // The packet's 188 bytes, from its sync byte, at the offset or after a 192-byte packet's arrival time there.
    std::array<std::uint8_t, 192> bytes{};
    const std::size_t got = utils::detail::read_at(file_.get(), header.offset, bytes);
    if (got < 188) return std::nullopt;
    std::span<const std::uint8_t> packet(bytes.data(), got);
    if (packet[0] != 0x47 && got == 192 && packet[4] == 0x47) packet = packet.subspan(4);
    const auto times = utils::detail::pes_header_times(packet);
    if (!times || (header.dts && times->dts != header.dts)) return std::nullopt;  // not this header's packet
    return times->pts;
  }

  PacketClock clock_;
  std::string path_;
  orva_core::FileDescriptor file_;  // path_, opened on first use
  std::once_flag opened_;
  std::mutex lock_;  // the streams' headers and times
  std::map<unsigned, Stream> streams_;
};

namespace {

using gst_callbacks::guarded;
using gst_callbacks::share;

// The bytes of a transport stream read at a time for its clock, and the widest spacing of two references that
// tsdemux takes for a running clock.
constexpr std::size_t kClockWindowBytes = std::size_t{1} << 20U;
constexpr double kBridgedSpacing = 0.5;
// How far past a transport stream's first clock reference the sound packets before it may reach for tsdemux to
// time its buffers: measured, with MP2 and AAC packed ahead of H.264, it times every buffer of both streams while
// that sound reaches up to 1.25 s past the reference, and none from 1.3 s on (the sample fails, a clip is refused as
// past the end of a video 0 s long).
constexpr double kMostReachBeforeReference = 1.0;

// The stream a tsdemux pad gives, from the PID that ends its name ("video_0_0100").
std::optional<unsigned> pad_pid(GstPad* pad) {
  const gchar* name = GST_PAD_NAME(pad);
  if (name == nullptr) return std::nullopt;
  const std::string_view text(name);
  const std::size_t last = text.rfind('_');
  if (last == std::string_view::npos || last + 1 >= text.size()) return std::nullopt;
  unsigned pid = 0;
  for (const char c : text.substr(last + 1)) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0 || pid > 0x1fffU) return std::nullopt;
    pid = pid * 16 + static_cast<unsigned>(digit);
  }
  return pid;
}

struct RetimedPad {
  std::shared_ptr<StreamOrigin::PacketTimes> times;
  unsigned pid = 0;
  // An Opus stream's: where its packets have got to on the clock its headers give (decided at its first data).
  struct Opus {
    std::mutex lock;
    std::optional<bool> opus;
    OpusPacketClock clock;
  };
  std::unique_ptr<Opus> opus = std::make_unique<Opus>();
};

// A time moved by `by`, where both are known.
GstClockTime moved_by(GstClockTime time, std::optional<gint64> by) {
  if (!GST_CLOCK_TIME_IS_VALID(time) || !by) return time;
  const gint64 moved = static_cast<gint64>(time) + *by;
  return moved > 0 ? static_cast<GstClockTime>(moved) : 0;
}

// How far `after` lies from `before`, where both are known.
std::optional<gint64> step(GstClockTime before, GstClockTime after) {
  if (!GST_CLOCK_TIME_IS_VALID(before) || !GST_CLOCK_TIME_IS_VALID(after)) return std::nullopt;
  return static_cast<gint64>(after) - static_cast<gint64>(before);
}

// One PES handed on as a list of its packets (Opus): the first is timed by the PES's header, the others move with
// it, and an Opus stream's packets without a time follow the one before.
void retime_list(const RetimedPad& pad, GstBufferList* list, OpusPacketClock* opus) {
  if (gst_buffer_list_length(list) == 0) return;
  GstBuffer* first = gst_buffer_list_get_writable(list, 0);
  const GstClockTime pts = GST_BUFFER_PTS(first);
  const GstClockTime dts = GST_BUFFER_DTS(first);
  pad.times->retime(pad.pid, first);
  const std::optional<gint64> pts_by = step(pts, GST_BUFFER_PTS(first));
  const std::optional<gint64> dts_by = step(dts, GST_BUFFER_DTS(first));
  for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
    GstBuffer* buffer = gst_buffer_list_get_writable(list, i);
    if (i > 0) {
      GST_BUFFER_PTS(buffer) = moved_by(GST_BUFFER_PTS(buffer), pts_by);
      GST_BUFFER_DTS(buffer) = moved_by(GST_BUFFER_DTS(buffer), dts_by);
    }
    if (opus != nullptr) time_opus_packet(buffer, *opus);
  }
}

// An Opus packet handed on alone (tsdemux held its PES until it could place its segment, and hands those on a
// packet at a time, only the first of each PES timed, if it can time it at all): it starts a PES, and takes the
// next header, where the packets before it end at that header's time (half a packet's rounding allowed); else it
// follows the packet before.
void retime_opus_packet(const RetimedPad& pad, GstBuffer* buffer, OpusPacketClock& clock) {
  const bool timed = GST_BUFFER_PTS_IS_VALID(buffer) || GST_BUFFER_DTS_IS_VALID(buffer);
  if (timed || !clock.next) {
    pad.times->retime(pad.pid, buffer);
  } else {
    time_opus_packet(buffer, clock);  // its length, for the rounding allowed
    const GstClockTime half = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) / 2 : 0;
    if (pad.times->header_due(pad.pid, GST_BUFFER_PTS(buffer) + half)) {
      GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
      GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
      pad.times->retime(pad.pid, buffer);
    }
  }
  time_opus_packet(buffer, clock);
}

GstPadProbeReturn on_retimed_data(GstPad* probed, GstPadProbeInfo* info, gpointer data) {
  const auto& pad = *static_cast<std::shared_ptr<const RetimedPad>*>(data);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  if ((type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) != 0) {
    const std::lock_guard held(pad->opus->lock);
    if (!pad->opus->opus) pad->opus->opus = carries_opus(probed);
    OpusPacketClock* opus = *pad->opus->opus ? &pad->opus->clock : nullptr;
    if ((type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
      GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      GST_PAD_PROBE_INFO_DATA(info) = list;
      retime_list(*pad, list, opus);
      return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (opus != nullptr) {
      retime_opus_packet(*pad, buffer, *opus);
    } else {
      pad->times->retime(pad->pid, buffer);
    }
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    pad->times->restart(pad->pid);
    const std::lock_guard held(pad->opus->lock);
    pad->opus->clock = {};
  }
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_GAP) return GST_PAD_PROBE_OK;
  GstClockTime time = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  gst_event_parse_gap(event, &time, &duration);
  const GstClockTime moved = pad->times->moved(pad->pid, time);
  if (moved != time) gst_callbacks::replace_probe_event(info, gst_event_new_gap(moved, duration));
  return GST_PAD_PROBE_OK;
}

// tsdemux's statistics: the times of each PES header it reads, taken here and not passed on; everything else the
// demuxer posts goes on to the bus it had.
struct HeaderTap {
  std::shared_ptr<StreamOrigin::PacketTimes> times;
  orva_core::GstBusRef bus;
};

GstBusSyncReply on_demuxer_message(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* tap = static_cast<HeaderTap*>(data);
  const GstStructure* stats =
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? gst_message_get_structure(message) : nullptr;
  if (stats != nullptr && gst_structure_has_name(stats, "tsdemux") != FALSE) {
    guint pid = 0;
    guint64 offset = 0;
    guint64 time = 0;
    if (gst_structure_get_uint(stats, "pid", &pid) != FALSE &&
        gst_structure_get_uint64(stats, "offset", &offset) != FALSE) {
      std::optional<std::uint64_t> pts;
      std::optional<std::uint64_t> dts;
      if (gst_structure_get_uint64(stats, "pts", &time) != FALSE) pts = time;
      if (gst_structure_get_uint64(stats, "dts", &time) != FALSE) dts = time;
      if (pts || dts) tap->times->note_header(pid, offset, pts, dts);
    }
    gst_message_unref(message);  // a sync handler that drops a message owns it
    return GST_BUS_DROP;
  }
  gst_bus_post(tap->bus.get(), message);
  return GST_BUS_DROP;
}

void free_tap(gpointer data) {
  delete static_cast<HeaderTap*>(data);
}

// A tsdemux just added (not started) reports each PES header it reads to `times`.
void tap_headers(GstElement* demuxer, const std::shared_ptr<StreamOrigin::PacketTimes>& times) {
  if (gst_callbacks::factory_name(demuxer) != "tsdemux" ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(demuxer), "emit-stats") == nullptr) {
    return;
  }
  auto bus = orva_core::GstBusRef::adopt(gst_element_get_bus(demuxer));
  if (!bus) return;
  auto own =
      orva_core::GstBusRef::adopt(static_cast<GstBus*>(g_object_new(GST_TYPE_BUS, "enable-async", FALSE, nullptr)));
  gst_bus_set_sync_handler(own.get(), on_demuxer_message, new HeaderTap{.times = times, .bus = std::move(bus)},
                           free_tap);
  gst_element_set_bus(demuxer, own.get());
  g_object_set(demuxer, "emit-stats", TRUE, nullptr);
}

// The first buffer with a time of one stream of the demuxer: its time is noted, and the probe goes.
GstPadProbeReturn on_first_buffer(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    buffer = gst_buffer_list_length(list) > 0 ? gst_buffer_list_get(list, 0) : nullptr;
  }
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  origin->note(GST_BUFFER_PTS(buffer));
  return GST_PAD_PROBE_REMOVE;
}

// A forward time segment of the demuxer is given from 0 instead of its start, its stream time moved with it:
// running time is the demuxer's clock. Only pipelines that read the file from its start, without a seek, ask
// for it; a segment already from 0, or one that continues an earlier one (a base), is left as it is.
GstPadProbeReturn on_segment(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const GstSegment* given = nullptr;
  gst_event_parse_segment(event, &given);
  if (given->format != GST_FORMAT_TIME || given->rate != 1.0 || given->start == 0 || given->base != 0 ||
      !GST_CLOCK_TIME_IS_VALID(given->start) || !GST_CLOCK_TIME_IS_VALID(given->time)) {
    return GST_PAD_PROBE_OK;
  }
  GstSegment opened;
  gst_segment_copy_into(given, &opened);
  opened.time = given->time >= given->start ? given->time - given->start : 0;
  opened.start = 0;
  opened.position = 0;
  gst_callbacks::replace_probe_event(info, gst_event_new_segment(&opened));
  return GST_PAD_PROBE_OK;
}

// Whether the demuxer's pad `pad` gives sound, by its caps.
bool gives_sound(GstPad* pad) {
  const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return false;
  return std::string_view(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))).starts_with("audio/");
}

// A sound buffer whose time lies more than a tenth of a second before its stream's last one, and before the one
// before that too, carries a damaged time (one PES time of a broadcast's reception error, 3 s early): sound plays
// in its stream's order, so it is given no time, and its parser places its frames after those before it. A buffer
// back on the line before the last one leaves the last one as the stream's odd one out (a time damaged late, which
// only the buffer after it shows), its own time kept. A clip across it once lost that packet's sound (0.2-0.6 s of
// its 2 s); a seek that is not sent to a key picture (HEVC, MPEG-2) still does, the demuxer dropping the packet as
// it lies before the seek's segment. Each pad's buffers come one at a time, on its streaming thread.
struct SoundLine {
  std::optional<GstClockTime> last;
  std::optional<GstClockTime> before;
  std::optional<bool> sound;  // whether the pad gives sound, by its caps at its first buffer
};
constexpr GstClockTime kSoundJitter = GST_SECOND / 10;

GstPadProbeReturn on_sound_time(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& line = *static_cast<SoundLine*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr &&
        (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP || GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)) {
      line = SoundLine{.sound = line.sound};
    }
    return GST_PAD_PROBE_OK;
  }
  if (!line.sound) line.sound = gives_sound(pad);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!*line.sound || buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const auto behind = [pts](std::optional<GstClockTime> t) { return t && pts + kSoundJitter < *t; };
  if (behind(line.last) && (!line.before || behind(line.before))) {
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    return GST_PAD_PROBE_OK;
  }
  line.before = line.last;
  line.last = pts;
  return GST_PAD_PROBE_OK;
}

void free_sound_line(gpointer data) {
  delete static_cast<SoundLine*>(data);
}

void on_demuxer_pad(GstElement* /*demuxer*/, GstPad* pad, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  guarded(origin->logger(), "demuxer pad-added", [&] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // First, so that every probe after it sees the packets' times.
    if (origin->packet_times()) {
      if (const std::optional<unsigned> pid = pad_pid(pad)) {
        constexpr auto kWatched =
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                         GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
        gst_pad_add_probe(
            pad, kWatched, on_retimed_data,
            share(std::make_shared<const RetimedPad>(RetimedPad{.times = origin->packet_times(), .pid = *pid})),
            gst_callbacks::release_data<const RetimedPad>);
      }
    }
    constexpr auto kWatched = static_cast<GstPadProbeType>(
        GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    gst_pad_add_probe(pad, kWatched, on_sound_time, new SoundLine{}, free_sound_line);
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_first_buffer, share(origin), gst_callbacks::release_data<const StreamOrigin>);
    if (origin->from_zero()) gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_segment, nullptr, nullptr);
  });
}

void on_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
  const auto& origin = *static_cast<std::shared_ptr<const StreamOrigin>*>(data);
  guarded(origin->logger(), "deep-element-added", [&] {
    if (!gst_callbacks::is_demuxer(element)) return;
    if (origin->packet_times()) tap_headers(element, origin->packet_times());
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demuxer_pad), share(origin),
                          gst_callbacks::release<const StreamOrigin>, static_cast<GConnectFlags>(0));
  });
}

}  // namespace

bool is_transport_stream(const std::string& path) noexcept {
  return utils::detail::transport_stream_layout(read_file_head(path, utils::detail::kTransportStreamHeadBytes))
      .has_value();
}

PacketClock packet_clock(const std::string& path, bool* sound_time_damaged) noexcept {
  try {
    const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return nullptr;
    std::vector<std::uint8_t> window(kClockWindowBytes);
    std::size_t held = 0;      // bytes of a packet the last window ended inside, moved to the window's front
    std::uint64_t offset = 0;  // where the window's first byte lies in the file
    std::optional<utils::detail::TransportStreamClockWalk> walk;
    double reach = 0;  // of the sound before the first reference, in the first window
    for (;;) {
      // A caller that gave up (its bounded read's limit, or its cancel) takes no answer: the walk reads no further.
      if (orva_core::stop_requested()) return nullptr;
      const std::size_t got = utils::detail::read_at(file.get(), offset + held, std::span(window).subspan(held));
      if (got == 0) break;
      const std::span<const std::uint8_t> bytes(window.data(), held + got);
      if (!walk) {
        const auto layout = utils::detail::transport_stream_layout(bytes);
        if (!layout) return nullptr;
        walk.emplace(*layout);
        reach = utils::detail::read_transport_stream_sound_reach(bytes);
      }
      const std::size_t read = walk->read(bytes, offset);
      if (read == 0 && bytes.size() == window.size()) break;  // no whole packet in a full window: cannot happen
      held = bytes.size() - read;
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(read), bytes.end(), window.begin());
      offset += read;
    }
    if (!walk) return nullptr;
    auto clock = walk->clock();
    if (clock && sound_time_damaged != nullptr) *sound_time_damaged = clock->sound_time_damaged;
    if (!clock ||
        (clock->widest_spacing <= kBridgedSpacing && clock->joins.empty() && reach <= kMostReachBeforeReference)) {
      return nullptr;
    }
    return std::make_shared<const SparseClock>(SparseClock{.clock = std::move(*clock), .path = path});
  } catch (...) {  // no memory for the window: the demuxer's own count
    return nullptr;
  }
}

namespace {
GQuark sound_holes_quark() {
  return g_quark_from_static_string("orva-packet-clock");
}
}  // namespace

// The pipeline's mark: 1 for a packet clock, 2 for one whose sound has holes.
bool StreamOrigin::keeps_sound_holes(GstElement* pipeline) noexcept {
  return pipeline != nullptr && g_object_get_qdata(G_OBJECT(pipeline), sound_holes_quark()) != nullptr;
}

bool StreamOrigin::sound_has_holes(GstElement* pipeline) noexcept {
  return pipeline != nullptr && GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(pipeline), sound_holes_quark())) == 2;
}

void StreamOrigin::note(GstClockTime time) const noexcept {
  GstClockTime seen = time_.load();
  while ((seen == GST_CLOCK_TIME_NONE || time < seen) && !time_.compare_exchange_weak(seen, time)) {
  }
}

std::shared_ptr<const StreamOrigin> StreamOrigin::attach(GstElement* bin, orva_core::LoggerPtr logger, bool from_zero,
                                                         PacketClock clock) {
  const int mark = !clock ? 0 : clock->clock.sound_holes ? 2 : 1;
  std::shared_ptr<const StreamOrigin> origin(new StreamOrigin(
      std::move(logger), from_zero, clock ? std::make_shared<PacketTimes>(std::move(clock)) : nullptr));
  if (mark != 0) g_object_set_qdata(G_OBJECT(bin), sound_holes_quark(), GINT_TO_POINTER(mark));
  g_signal_connect_data(bin, "deep-element-added", G_CALLBACK(on_element_added), share(origin),
                        gst_callbacks::release<const StreamOrigin>, static_cast<GConnectFlags>(0));
  return origin;
}

std::optional<GstClockTime> StreamOrigin::read_from_start(const std::string& path, GstClockTime timeout,
                                                          orva_core::LoggerPtr logger, const PacketClock& clock) {
  orva_core::GstPipelineGuard pipeline(gst_pipeline_new("stream_origin"));
  auto src = orva_core::GstElementRef::adopt(gst_element_factory_make("filesrc", "src"));
  auto decode = orva_core::GstElementRef::adopt(gst_element_factory_make("decodebin", "dbin"));
  if (!pipeline || !src || !decode) return std::nullopt;
  g_object_set(src.get(), "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), decode.get(), nullptr);
  if (gst_element_link(src.get(), decode.get()) == FALSE) return std::nullopt;
  apply_video_decode_plan(decode.get(), current_video_decode_plan(), logger);
  expose_private_sound(decode.get());
  hold_gaps_until_first_frame(decode.get());
  const std::shared_ptr<const StreamOrigin> origin =
      attach(pipeline.get(), std::move(logger), /*from_zero=*/false, clock);
  // The decoded streams are held where decodebin hands them on, as a clip's are before its seek: each has given
  // its first buffer by the time decodebin announces it (its caps come from decoding it), and nothing more is
  // read than that takes.
  PausedSeek paused(pipeline.get());
  (void)paused.pause(timeout);
  pipeline.stop();
  const GstClockTime time = origin->time();
  if (!GST_CLOCK_TIME_IS_VALID(time)) return std::nullopt;
  return time;
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
