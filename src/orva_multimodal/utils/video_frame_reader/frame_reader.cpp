// The frame-reader module: the picture on screen at a time of a video file, over FFmpeg's libraries (one demuxer
// and one decoder for the file, opened once), loaded on first use by
// orva_multimodal::utils::extract_video_frame_at_timestamp. Exceptions never cross the C boundary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_reader_abi.h"
#include "orva_core/handles/libav.hpp"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void set_error(char* err, size_t errlen, std::string_view text) {
  if (err == nullptr || errlen == 0) return;
  const size_t n = std::min(text.size(), errlen - 1);
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

template <class F>
int guarded(char* err, size_t errlen, F&& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    set_error(err, errlen, e.what());
  } catch (...) {
    set_error(err, errlen, "unknown error");
  }
  return -1;
}

// The bytes of a transport stream read at a time for the look at its clock (jumps_before).
constexpr std::size_t kPacketWindowBytes = std::size_t{1} << 20U;
// The look for a join in a transport stream's packets reads this many bytes every this many seconds of its stream,
// and the file's last bytes whole (packet_times_jump_before).
constexpr std::size_t kClockSampleBytes = std::size_t{16} << 10U;
constexpr double kClockSampleSeconds = 4.0;
constexpr std::int64_t kClockTailBytes = std::int64_t{64} << 10U;
// A sample whose clock came on by less than this share of the seconds its skipped bytes stand for is read again.
constexpr double kClockLagShare = 0.75;
// The span of a transport stream's 33-bit clock, in its 90 kHz ticks.
constexpr std::int64_t kClockWrap = std::int64_t{1} << 33U;

// A read the caller ended (its check answered nonzero): thrown inside the module only.
struct ReadStopped {};

// A file FFmpeg does not open as a video (no container it knows, no video stream, no decoder for it): thrown inside
// the module only.
struct NotAVideo {};

// The check of the call in progress, asked between steps and by FFmpeg during every blocking step of its demuxer.
struct StopCheck {
  orva_capture_stop_check check = nullptr;
  void* context = nullptr;
  bool stopped = false;

  void reset(orva_capture_stop_check call_check, void* call_context) noexcept {
    check = call_check;
    context = call_context;
    stopped = false;
  }

  bool asked() noexcept {
    if (!stopped && check != nullptr && check(context) != 0) stopped = true;
    return stopped;
  }
  void throw_if_asked() {
    if (asked()) throw ReadStopped{};
  }
};

int on_demuxer_interrupt(void* opaque) {
  return static_cast<StopCheck*>(opaque)->asked() ? 1 : 0;
}

std::string libav_error(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Two times this close (in seconds) are one.
constexpr double kSameTime = 1e-6;

// A rate or a length below this (pictures a second, seconds) is none.
constexpr double kNoRate = 0.000025;

// The first video stream of a file (a cover picture stored as a video stream is none), demuxed and decoded with
// FFmpeg's libraries, the pictures in the order they are shown, each with its start on the file's clock.
class VideoStream {
 public:
  // `max_pixels`: the largest picture any of FFmpeg's decoders may allocate (0: FFmpeg's own limit).
  VideoStream(std::string path, std::int64_t max_pixels, StopCheck& stop)
      : path_(std::move(path)), max_pixels_(max_pixels), stop_(stop) {
    open();
  }

  // Opens the decoder with `threads` (as the caller's decoding plan gives them, at least 1) before anything is
  // counted or decoded: the plan measures the processors while the file is opened. False, with FFmpeg's reason in
  // `reason`, when it cannot be opened (a damaged codec configuration, a stream its decoder refuses).
  bool open_decoder(int threads, std::string& reason) {
    if (decoder_open_) return true;
    threads_ = std::max(1, threads);
    const int rc = open_codec();
    if (rc >= 0) return true;
    threads_ = 0;
    reason = libav_error("the video's decoder could not be opened", rc);
    return false;
  }

  // Back to the stream's start, opened again: a failed seek may leave the demuxer anywhere (one without an index
  // searches the file for the time), and a seek to the start by time lands near it only.
  void rewind() {
    if (fresh_) return;
    frame_.reset();
    packet_.reset();
    codec_.reset();
    format_.reset();
    index_ = -1;
    ended_ = flushed_ = fresh_start_ = awaiting_key_ = false;
    decoded_times_ = {};
    landing_ = previous_landing_ = -1;
    fresh_ = true;
    last_start_ = std::numeric_limits<double>::quiet_NaN();
    offset_ = 0;
    next_dts_ = AV_NOPTS_VALUE;
    latest_by_aim_ = AV_NOPTS_VALUE;
    try {
      open();
    } catch (const NotAVideo&) {
      throw std::runtime_error("the video could not be opened again");
    }
  }

 private:
  // Opens the demuxer and the decoder of the first video stream; NotAVideo when the file is none FFmpeg reads.
  void open() {
    orva_core::AvFormatPtr format(avformat_alloc_context());
    if (!format) throw std::bad_alloc();
    format->interrupt_callback = AVIOInterruptCB{on_demuxer_interrupt, &stop_};
    AVFormatContext* raw = format.release();
    int rc = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);  // frees `raw` itself on failure
    if (rc >= 0) format_.reset(raw);  // owned before a stop can leave: an open demuxer holds the file
    stop_.throw_if_asked();
    if (rc < 0) throw NotAVideo{};
    // The size each stream's container header declares, which a decoder that refuses to allocate it below sets to
    // none.
    std::vector<std::pair<int, int>> declared;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      declared.emplace_back(format_->streams[i]->codecpar->width, format_->streams[i]->codecpar->height);
    }
    {
      // The decoders that read the first pictures for the streams' details allocate no picture beyond the limit:
      // a file that declares a huge one is refused from its size (width(), height()) before anything of it is
      // decoded.
      std::vector<AVDictionary*> options(format_->nb_streams, nullptr);
      const auto free_options = [&options] {
        for (AVDictionary*& o : options) av_dict_free(&o);
      };
      if (max_pixels_ > 0) {
        for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", max_pixels_, 0);
      }
      rc = avformat_find_stream_info(format_.get(), options.empty() ? nullptr : options.data());
      free_options();
    }
    stop_.throw_if_asked();
    if (rc < 0) throw NotAVideo{};
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* s = format_->streams[i];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
        index_ = static_cast<int>(i);
        break;
      }
    }
    if (index_ < 0) throw NotAVideo{};
    stream_ = format_->streams[index_];
    decoding_order_times_ = format_->iformat != nullptr && std::string_view(format_->iformat->name) == "avi";
    const auto at = static_cast<std::size_t>(index_);
    width_ = std::max(stream_->codecpar->width, at < declared.size() ? declared[at].first : 0);
    height_ = std::max(stream_->codecpar->height, at < declared.size() ? declared[at].second : 0);
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != index_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) throw NotAVideo{};
    codec_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!codec_ || !frame_) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
    if (rc < 0) throw std::runtime_error(libav_error("the video's decoder could not be set up", rc));
    codec_->pkt_timebase = stream_->time_base;
    if (max_pixels_ > 0) codec_->max_pixels = max_pixels_;
    // A picture that is not whole yet (decoded from a key picture of a stream that refreshes its pictures
    // gradually, before the refresh is complete) is never handed out: FFmpeg's decoders keep it back unless
    // asked to output corrupt pictures, which they are not.
    codec_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    decoder_open_ = false;
    if (threads_ > 0) {  // opened again after a rewind
      rc = open_codec();
      if (rc < 0) throw std::runtime_error(libav_error("the video's decoder could not be opened", rc));
    }
    const AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
    step_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
  }

 public:
  // Where the file's clock starts (ffmpeg's -ss counts from it), in seconds; a start before 0 (a sound's
  // priming) counts as 0, but in a transport stream: there it is a 33-bit clock that wraps within the file
  // (every 26.5 hours), whose times before the wrap the demuxer gives below 0 so that they run on across it.
  [[nodiscard]] double origin() const noexcept {
    if (format_->start_time == AV_NOPTS_VALUE) return 0.0;
    const double start = static_cast<double>(format_->start_time) / AV_TIME_BASE;
    const bool wraps = format_->iformat != nullptr && (format_->iformat->flags & AVFMT_TS_DISCONT) != 0;
    return wraps ? start : std::max(0.0, start);
  }

  // The pictures' size as the container's or the stream's headers declare it (0 where they declare none).
  [[nodiscard]] double width() const noexcept { return std::max(0, width_); }
  [[nodiscard]] double height() const noexcept { return std::max(0, height_); }

  // Pictures a second as the stream states them: its average rate, else its base rate, else one picture a unit of
  // its time base.
  [[nodiscard]] double rate() const noexcept {
    const auto value = [](AVRational q) { return q.num == 0 || q.den == 0 ? 0.0 : av_q2d(q); };
    double fps = value(stream_->avg_frame_rate);
    if (fps < kNoRate) fps = value(stream_->r_frame_rate);
    if (fps < kNoRate) {
      const double unit = value(stream_->time_base);
      fps = unit > 0 ? 1.0 / unit : 0.0;
    }
    return fps;
  }

  // The number of pictures the container states, else its length times the rate, rounded: what a time past it
  // is checked against before the pictures are counted (count_pictures).
  [[nodiscard]] double stated_pictures() const noexcept {
    if (stream_->nb_frames != 0) return static_cast<double>(stream_->nb_frames);
    double seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
    if (seconds < kNoRate) seconds = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
    return std::floor(seconds * rate() + 0.5);
  }

  // The time `seconds` after the file's start on its clock. A length the header states is not taken as the end:
  // a recorder that stopped writing its header early states less than its streams hold, and a time past the
  // pictures' end shows the last one whatever the header says.
  [[nodiscard]] double clock_time(double seconds) const noexcept { return origin() + std::max(0.0, seconds); }

  // Whether the pictures' clock jumps back, or on by more than 10 s, before `seconds` on the file's clock: a
  // transport stream of recordings joined with `cat`. ffmpeg plays such a file on one timeline, each recording
  // after the one before it, and so are its pictures given here once a jump is found (read_packet): the file is
  // then read from its start, not seeked (a seek by time in it lands by the raw clock). Found by reading the
  // stream's packets from the start without decoding them, as far as that time (and no further than the last
  // call read); in an MPEG transport stream, from its packets' headers alone (packet_times_jump_before).
  bool jumps_before(double seconds) {
    if (jumps_) return true;
    if (format_->iformat == nullptr || (format_->iformat->flags & AVFMT_TS_DISCONT) == 0) return false;
    if (seconds <= scanned_to_) return false;
    if (std::string_view(format_->iformat->name) == "mpegts") {
      if (const std::optional<bool> jumps = packet_times_jump_before(seconds, passed_)) {
        jumps_ = *jumps;
        scanned_to_ = seconds;
        return jumps_;
      }
    }
    rewind();
    fresh_ = false;
    bool found = false;
    std::int64_t last = AV_NOPTS_VALUE;
    const std::int64_t passed_before = passed_;
    passed_ = kNoBound;  // unless the time is passed before the file's end
    while (!found && read_packet()) {
      const std::int64_t ts = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
      const std::int64_t pos = packet_->pos;
      av_packet_unref(packet_.get());
      if (ts == AV_NOPTS_VALUE) continue;
      if (last != AV_NOPTS_VALUE && jumped(ts - last)) found = true;
      last = ts;
      if (static_cast<double>(ts) * av_q2d(stream_->time_base) > seconds) {
        if (pos >= 0) passed_ = std::max(passed_before, pos);
        break;
      }
    }
    scanned_to_ = seconds;
    rewind();
    jumps_ = found;
    return found;
  }

  // jumps_before's look in an MPEG transport stream (188-byte packets, or a Blu-ray's and a camcorder's 192), read
  // from the file's bytes with FFmpeg's own reader: the time each PES packet of the stream's PID starts with (its
  // decoding time, else its presentation time), on the 33-bit clock the demuxer unwraps, without demuxing, copying
  // or keeping the packets of any stream. A packet flagged in error counts for nothing. A step on past 10 s to a time
  // no later than a picture read before it is shown is no jump: a slide held that long (a picture decoded before
  // the step is shown at or after it, as MPEG-2 and H.264 decode a picture ahead of its time); the pictures of two
  // recordings joined are shown each within its own clock. None when the file does not start with packets in either
  // layout (bytes before its first packet), which the demuxer's own reading then looks at.
  //
  // A file without a join has a clock that runs on with its bytes, so the look does not read every packet up to a
  // time late in a long recording (that took longer than the seek and the decoding after it): once it has the
  // stream's rate in bytes, it reads a few packets (kClockSampleBytes) every kClockSampleSeconds of stream,
  // spaced by that rate, and checks the clock there against the one before by the same rule. Where the two
  // disagree (a step back, or on past 10 s), it reads every packet between them and judges there. A join of two
  // recordings steps the clock back by the first one's length, or to a clock of its own: a step back shorter than
  // the span between two samples, with the first recording shorter than it too, is the one a sample misses. A step
  // back shorter than the span that the clock made up again by the next sample (a stretch of packets repeated)
  // shows there as a clock that came on too little for the bytes between them (kClockLagShare).
  //
  // Where no jump comes before the time, `passed` becomes the file's byte where the stream's clock was first read
  // past it, if that lies further than it says (kNoBound when the file ends first).
  std::optional<bool> packet_times_jump_before(double seconds, std::int64_t& passed) {
    AVIOContext* opened = nullptr;
    const int rc = avio_open2(&opened, path_.c_str(), AVIO_FLAG_READ, &format_->interrupt_callback, nullptr);
    stop_.throw_if_asked();
    if (rc < 0) throw std::runtime_error(libav_error("the video could not be opened again", rc));
    const orva_core::AvIoPtr file(opened);
    const double tick = av_q2d(stream_->time_base);
    const std::int64_t file_size = avio_size(file.get());  // below 0 when the reader cannot tell: every packet read
    std::vector<std::uint8_t> window(kPacketWindowBytes);
    std::int64_t base = 0;           // where in the file window[0] lies
    std::size_t held = 0;            // bytes of a packet the last window ended inside, moved to the window's front
    std::size_t stride = 0;          // 188 or 192, once the first packets showed it
    std::size_t sync_at = 0;         // where in a packet of `stride` bytes its sync byte lies
    ClockWalk walk;                  // the clock as far as the packets read
    std::int64_t skipped_from = -1;  // the packets from here to the sample were skipped, and no time read since
    ClockWalk before_skip;           // the walk as it stood there
    std::int64_t whole_to = -1;      // every packet is read up to here: the span a sample questioned
    std::int64_t first_at = -1;      // where the first time read lies, and that time: the stream's rate in bytes
    std::int64_t first_time = AV_NOPTS_VALUE;
    std::int64_t last_at = -1;  // where the last time read lies
    double skip_rate = 0;       // the stream's bytes a second the last skip was spaced by
    for (;;) {
      stop_.throw_if_asked();
      // A few packets at a time where samples are read, so that a sample reads no more than it needs.
      const std::size_t wanted = file_size < 0 ? window.size() : std::min(window.size(), held + kClockSampleBytes);
      const int got = avio_read(file.get(), window.data() + held, static_cast<int>(wanted - held));
      stop_.throw_if_asked();
      if (got <= 0) {  // the file's end (or a read that failed): no jump before the time, nor a byte past it
        passed = kNoBound;
        return false;
      }
      const std::size_t size = held + static_cast<std::size_t>(got);
      if (stride == 0) {
        for (const auto& [length, sync] : {std::pair<std::size_t, std::size_t>{188, 0}, {192, 4}}) {
          bool all = size >= sync + 4 * length + 1;
          for (std::size_t k = 0; all && k < 5; ++k) all = window[sync + k * length] == 0x47;
          if (all) {
            stride = length;
            sync_at = sync;
            break;
          }
        }
        if (stride == 0) return std::nullopt;
      }
      std::size_t at = 0;
      bool questioned = false;  // a sample's clock disagreed with the one before the skipped packets
      while (at + stride <= size) {
        const std::uint8_t* packet = window.data() + at + sync_at;
        if (packet[0] != 0x47) {  // a damaged or cut packet: on to the next sync byte, as the demuxer resyncs
          ++at;
          continue;
        }
        const std::int64_t packet_at = base + static_cast<std::int64_t>(at);
        at += stride;
        const std::optional<PesTimes> times = pes_times(packet);
        if (!times) continue;
        const Step step = take(walk, *times);
        // A sample whose clock came on much less than the skipped bytes stand for at the rate the skip was spaced
        // by is questioned too: a step back shorter than the span, made up again by the sample (a recorder that
        // fetched a segment of a few seconds twice), leaves the clock that far behind the bytes. Questioned at
        // three quarters of the bytes' seconds, as a false alarm (a stretch of denser pictures) costs only the
        // read of that one span again, and a step back missed gives the wrong picture for the rest of the file.
        if (step == Step::jump ||
            (skipped_from >= 0 && static_cast<double>(walk.last - before_skip.last) * tick <
                                      kClockLagShare * static_cast<double>(packet_at - last_at) / skip_rate)) {
          if (skipped_from < 0) return true;
          // Every packet between the sample and the one before the skip is read, and judged there.
          questioned = true;
          whole_to = packet_at + static_cast<std::int64_t>(stride);
          break;
        }
        skipped_from = -1;
        if (first_at < 0) {
          first_at = packet_at;
          first_time = walk.last;
        }
        last_at = packet_at;
        if (static_cast<double>(walk.last) * tick > seconds) {
          passed = std::max(passed, packet_at);
          return false;
        }
      }
      if (questioned) {
        if (avio_seek(file.get(), skipped_from, SEEK_SET) < 0) return std::nullopt;
        base = skipped_from;
        held = 0;
        walk = before_skip;
        skipped_from = -1;
        continue;
      }
      held = size - at;
      std::memmove(window.data(), window.data() + at, held);
      base += static_cast<std::int64_t>(at);
      // On to the next sample once this one read a time: the bytes the stream took for kClockSampleSeconds so
      // far, spaced from the packets held, but never into the file's last bytes, which are read whole.
      if (file_size < 0 || skipped_from >= 0 || base < whole_to || last_at <= first_at || walk.last <= first_time) {
        continue;
      }
      const std::int64_t from = base + static_cast<std::int64_t>(held);
      const double rate =
          static_cast<double>(last_at - first_at) / (static_cast<double>(walk.last - first_time) * tick);
      const double ahead = std::min(rate * kClockSampleSeconds, static_cast<double>(file_size));
      const auto packets = static_cast<std::int64_t>(stride);
      const std::int64_t to =
          std::min(from + static_cast<std::int64_t>(ahead), file_size - kClockTailBytes) / packets * packets;
      if (to <= from + static_cast<std::int64_t>(2 * kClockSampleBytes)) continue;  // as near as the next reads
      if (avio_seek(file.get(), to, SEEK_SET) < 0) return std::nullopt;
      before_skip = walk;
      skip_rate = rate;
      skipped_from = base;  // from the packet the window ended inside, which a read again starts with
      base = to;
      held = 0;
    }
  }

  // The step from one 33-bit time to another, the shorter way round the clock.
  [[nodiscard]] static std::int64_t shortest_step(std::int64_t step) noexcept {
    return ((step % kClockWrap) + kClockWrap + kClockWrap / 2) % kClockWrap - kClockWrap / 2;
  }

  // The times a PES packet of the stream starts with in the 188 bytes of `packet` (90 kHz ticks as the packet gives
  // them): `start`, its decoding time, else its presentation time, and `presented`, its presentation time; none for
  // a packet of another stream, flagged in error, not starting a PES packet, or whose header holds no time.
  struct PesTimes {
    std::int64_t start = 0;
    std::int64_t presented = 0;
  };
  [[nodiscard]] std::optional<PesTimes> pes_times(const std::uint8_t* packet) const noexcept {
    if ((packet[1] & 0x80U) != 0 || (packet[1] & 0x40U) == 0) return std::nullopt;  // in error; no PES start
    if ((((packet[1] & 0x1FU) << 8U) | packet[2]) != static_cast<unsigned>(stream_->id)) return std::nullopt;
    const unsigned control = (packet[3] >> 4U) & 3U;
    if ((control & 1U) == 0) return std::nullopt;  // no payload
    const std::size_t payload = (control & 2U) != 0 ? 5U + packet[4] : 4U;
    if (payload + 19 > 188) return std::nullopt;  // too little left for a header with both times
    const std::uint8_t* pes = packet + payload;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return std::nullopt;
    const unsigned times = pes[7] >> 6U;  // 2: a presentation time; 3: and a decoding time after it
    if (times < 2) return std::nullopt;
    const auto read = [](const std::uint8_t* field) {
      return static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(field[0] >> 1U) & 7U) << 30U | static_cast<std::uint64_t>(field[1]) << 22U |
          static_cast<std::uint64_t>(field[2] >> 1U) << 15U | static_cast<std::uint64_t>(field[3]) << 7U |
          static_cast<std::uint64_t>(field[4] >> 1U));
    };
    return PesTimes{.start = read(pes + (times == 3 ? 14 : 9)), .presented = read(pes + 9)};
  }

  // The clock of one stream's PES packets as the look for a join reads them.
  struct ClockWalk {
    std::int64_t raw = AV_NOPTS_VALUE;    // the last time as the packet gives it
    std::int64_t last = AV_NOPTS_VALUE;   // that time unwrapped, on the demuxer's clock
    std::int64_t shown = AV_NOPTS_VALUE;  // the latest presentation time read, on that clock
  };
  enum class Step { on, jump };

  // The walk on to the next PES packet's times: a jump, or on (the walk moved to them).
  Step take(ClockWalk& walk, const PesTimes& times) const noexcept {
    const std::int64_t time = times.start;
    if (walk.raw == AV_NOPTS_VALUE) {
      // The demuxer's clock is the packet's, wrapped or not: the one nearest the stream's start as it gives it.
      const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : time;
      walk.last = time + kClockWrap * static_cast<std::int64_t>(std::llround(static_cast<double>(start - time) /
                                                                             static_cast<double>(kClockWrap)));
    } else {
      // The step from the time before, the shorter way round the clock: a wrap is no jump.
      const std::int64_t step = shortest_step(time - walk.raw);
      if (jumped(step) && !(step > 0 && walk.shown != AV_NOPTS_VALUE && walk.last + step <= walk.shown)) {
        return Step::jump;
      }
      walk.last += step;
    }
    walk.raw = time;
    const std::int64_t ahead = shortest_step(times.presented - time);
    walk.shown = walk.shown == AV_NOPTS_VALUE ? walk.last + ahead : std::max(walk.shown, walk.last + ahead);
    return Step::on;
  }

  // Seeks to the key picture at or before `seconds` (the first one when there is none); false when the
  // demuxer cannot seek there.
  bool seek(double seconds) {
    const double units = seconds / av_q2d(stream_->time_base);
    const std::int64_t at = units <= static_cast<double>(std::numeric_limits<std::int64_t>::min() / 2) ? 0
                            : units >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)
                                ? std::numeric_limits<std::int64_t>::max() / 2
                                : static_cast<std::int64_t>(std::floor(units));
    const int rc = av_seek_frame(format_.get(), index_, at, AVSEEK_FLAG_BACKWARD);
    stop_.throw_if_asked();
    fresh_ = false;  // a demuxer that searched for the time may have read on, even when it failed
    if (rc < 0) return false;
    // A demuxer that searches the file's bytes for the time by the raw clock lands in a later recording whose
    // clock gives the same times (two recordings joined with `cat`, each from the same clock): one that lands
    // past where jumps_before read the stream's clock past the time has not found its place.
    if (passed_ >= 0 && format_->pb != nullptr && avio_tell(format_->pb) > passed_) return false;
    last_start_ = std::numeric_limits<double>::quiet_NaN();
    fresh_start_ = false;
    if (decoder_open_) avcodec_flush_buffers(codec_.get());
    decoded_times_ = {};
    leading_b_pictures_ = false;
    ended_ = false;
    flushed_ = false;
    awaiting_key_ = true;
    latest_by_aim_ = AV_NOPTS_VALUE;
    previous_landing_ = std::exchange(landing_, -1);
    return true;
  }

  // The time (seconds on the stream's clock) whose picture on screen the pictures are decoded for: a picture that
  // starts before another one read that starts by then is not it, and the decoder may leave it out where no other
  // picture refers to it (a B-picture no other is predicted from), as it is never handed out. Infinity: every
  // picture is decoded.
  void aim(double seconds) noexcept {
    aim_ = seconds;
    latest_by_aim_ = AV_NOPTS_VALUE;
  }

  // The next picture shown, with its start in seconds; none at the end of the stream.
  const AVFrame* next(double& start) {
    if (!decoder_open_) throw std::logic_error("the decoder is not open");
    fresh_start_ = fresh_start_ || fresh_;
    fresh_ = false;
    for (;;) {
      stop_.throw_if_asked();
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      if (received == 0) {
        std::int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        // AVI times its pictures by their place in decoding order alone, and a picture is shown at the earliest
        // of those times not yet taken: the decoder's guess, the decoding time of the packet it was handed on
        // with, lies as many pictures late as it holds back (two for x264's B-pictures, one for MPEG-2).
        if (decoding_order_times_ && !decoded_times_.empty()) {
          ts = decoded_times_.top();
          decoded_times_.pop();
        }
        // A picture without a time (an elementary stream's) comes one picture after the one before, at the
        // stream's rate, from the start; after a seek it has none.
        if (ts != AV_NOPTS_VALUE) {
          start = static_cast<double>(ts) * av_q2d(stream_->time_base);
        } else if (fresh_start_) {
          start = origin();
        } else {
          start = step_ > 0 ? last_start_ + step_ : std::numeric_limits<double>::quiet_NaN();
        }
        fresh_start_ = false;
        last_start_ = start;
        return frame_.get();
      }
      if (received == AVERROR_EOF) return nullptr;
      // A damaged packet is skipped, as ffmpeg skips it, whether the decoder tells it as the packet goes in (one
      // thread) or as its picture comes out (frame threads): the same file gives the same pictures on any number
      // of processors.
      if (received == AVERROR_INVALIDDATA) continue;
      if (received != AVERROR(EAGAIN))
        throw std::runtime_error(libav_error("a picture could not be decoded", received));
      if (flushed_) return nullptr;
      if (!read_packet()) {
        flushed_ = true;
        avcodec_send_packet(codec_.get(), nullptr);  // the decoder hands out what it still holds
        continue;
      }
      // A demuxer without an index (a transport stream's, which seeks by bytes and times) may land among the
      // pictures after a key picture. Those refer to pictures the decoder never got: H.264's decoder marks them
      // corrupt and keeps them back, HEVC's hands them out broken. Decoding starts at the next key picture.
      if (awaiting_key_ && (packet_->flags & AV_PKT_FLAG_KEY) == 0) {
        av_packet_unref(packet_.get());
        continue;
      }
      if (awaiting_key_) {
        // A seek further back that lands on the key picture the one before landed on decodes the same pictures
        // again, to the same end: none of them is given, and the caller goes further back at once.
        landing_ = packet_->pos;
        if (landing_ >= 0 && landing_ == previous_landing_) {
          av_packet_unref(packet_.get());
          return nullptr;
        }
        leading_b_pictures_ = decoding_order_times_ && open_mpeg_group(*packet_);
      } else if (leading_b_pictures_) {
        // The B-pictures decoded after the key picture of an open group are shown before it and refer to a
        // picture before it as well: the decoder drops them, and their times are none of the pictures it gives.
        const std::optional<bool> b = mpeg_b_picture(*packet_);
        if (b.value_or(false)) {
          av_packet_unref(packet_.get());
          continue;
        }
        if (b) leading_b_pictures_ = false;
      }
      awaiting_key_ = false;
      const std::int64_t decoded_at = packet_->dts;
      // Pictures timed by their decoding order are each given one of the times held: none is left out.
      if (!decoding_order_times_) leave_out_if_unseen(*packet_);
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      if (decoding_order_times_ && sent >= 0 && decoded_at != AV_NOPTS_VALUE) decoded_times_.push(decoded_at);
      av_packet_unref(packet_.get());
      // A damaged packet is skipped, as ffmpeg skips it; the pictures after the next key picture decode again.
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
        throw std::runtime_error(libav_error("a picture could not be decoded", sent));
      }
    }
  }

  // Counts the stream's packets to its end, without decoding: one picture each; those an edit list cuts are
  // not shown.
  std::uint64_t count_pictures() {
    fresh_ = false;
    std::uint64_t count = 0;
    while (read_packet()) {
      if ((packet_->flags & AV_PKT_FLAG_DISCARD) == 0) ++count;
      av_packet_unref(packet_.get());
    }
    return count;
  }

 private:
  // Lets the decoder leave out `packet`'s picture where nothing refers to it and it starts before another read since
  // the seek that starts by the aim (aim()): that one is on screen then instead.
  void leave_out_if_unseen(const AVPacket& packet) {
    AVDiscard discard = AVDISCARD_DEFAULT;
    if (packet.pts != AV_NOPTS_VALUE && (packet.flags & AV_PKT_FLAG_DISCARD) == 0) {
      if (latest_by_aim_ != AV_NOPTS_VALUE && packet.pts < latest_by_aim_) discard = AVDISCARD_NONREF;
      if (static_cast<double>(packet.pts) * av_q2d(stream_->time_base) <= aim_ + kSameTime &&
          (latest_by_aim_ == AV_NOPTS_VALUE || packet.pts > latest_by_aim_)) {
        latest_by_aim_ = packet.pts;
      }
    }
    codec_->skip_frame = discard;
  }

  // The stream's next packet into packet_; false at the end of the file (or when the demuxer cannot go on).
  bool read_packet() {
    if (ended_) return false;
    for (;;) {
      stop_.throw_if_asked();
      const int rc = av_read_frame(format_.get(), packet_.get());
      stop_.throw_if_asked();
      if (rc < 0) {
        ended_ = true;
        return false;
      }
      if (packet_->stream_index == index_) {
        if (jumps_) follow_joins();
        return true;
      }
      av_packet_unref(packet_.get());
    }
  }

  // A step of the pictures' clock that is a jump: back by more than a tenth of a second, or on by more than 10 s
  // (ffmpeg's rule for a transport stream).
  [[nodiscard]] bool jumped(std::int64_t step) const noexcept {
    const double seconds = static_cast<double>(step) * av_q2d(stream_->time_base);
    return seconds < -0.1 || seconds > 10.0;
  }

  // Moves packet_ past each jump of the clock, so that it goes on from where the picture before it ended.
  void follow_joins() {
    const std::int64_t ts = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    if (ts == AV_NOPTS_VALUE) return;
    if (next_dts_ != AV_NOPTS_VALUE && jumped(ts + offset_ - next_dts_)) offset_ = next_dts_ - ts;
    if (packet_->pts != AV_NOPTS_VALUE) packet_->pts += offset_;
    if (packet_->dts != AV_NOPTS_VALUE) packet_->dts += offset_;
    const std::int64_t step = packet_->duration > 0
                                  ? packet_->duration
                                  : (step_ > 0 ? static_cast<std::int64_t>(step_ / av_q2d(stream_->time_base)) : 0);
    next_dts_ = ts + offset_ + step;
  }

  // Whether `packet` is an MPEG-1 or MPEG-2 B-picture (its picture header's coding type: 1 I, 2 P, 3 B); none for
  // another codec's and a packet without a picture header.
  [[nodiscard]] std::optional<bool> mpeg_b_picture(const AVPacket& packet) const {
    const AVCodecID codec = stream_->codecpar->codec_id;
    if (codec != AV_CODEC_ID_MPEG2VIDEO && codec != AV_CODEC_ID_MPEG1VIDEO) return std::nullopt;
    for (int i = 0; i + 5 < packet.size; ++i) {
      const std::uint8_t* p = packet.data + i;
      if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0) return ((p[5] >> 3U) & 7U) == 3;
    }
    return std::nullopt;
  }
  // Whether the key picture `packet` starts an MPEG-1 or MPEG-2 group of pictures its header does not close (the
  // closed_gop bit after its 25-bit time code), so that the B-pictures decoded after it refer to a picture before.
  [[nodiscard]] bool open_mpeg_group(const AVPacket& packet) const {
    if (!mpeg_b_picture(packet)) return false;
    for (int i = 0; i + 7 < packet.size; ++i) {
      const std::uint8_t* p = packet.data + i;
      if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB8) return ((p[7] >> 6U) & 1U) == 0;
    }
    return true;
  }

  // avcodec_open2's code.
  int open_codec() {
    codec_->thread_count = threads_;
    const int rc = avcodec_open2(codec_.get(), codec_->codec, nullptr);
    decoder_open_ = rc >= 0;
    return rc;
  }

  std::string path_;
  std::int64_t max_pixels_ = 0;
  int width_ = 0;
  int height_ = 0;
  int threads_ = 0;  // the decoder's, once the caller gave them
  bool decoder_open_ = false;
  StopCheck& stop_;
  orva_core::AvFormatPtr format_;
  orva_core::AvCodecPtr codec_;
  orva_core::AvPacketPtr packet_;
  orva_core::AvFramePtr frame_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  bool ended_ = false;
  bool flushed_ = false;
  bool fresh_ = true;
  bool fresh_start_ = false;            // the next picture decoded is the stream's first
  bool awaiting_key_ = false;           // a seek happened and no key picture has reached the decoder since
  std::int64_t landing_ = -1;           // where the key picture the last seek decoded from lies in the file
  std::int64_t previous_landing_ = -1;  // that of the seek before
  double step_ = 0;                     // seconds from one picture to the next at the stream's rate (0: unknown)
  double last_start_ = std::numeric_limits<double>::quiet_NaN();
  bool jumps_ = false;                                            // a jump was found (jumps_before)
  double scanned_to_ = -std::numeric_limits<double>::infinity();  // read for jumps up to this time
  // The file's byte where jumps_before read the stream's clock past the time (-1 before it has read it; kNoBound
  // where the file ended first): a seek to a time before that lands before it.
  static constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();
  std::int64_t passed_ = -1;
  std::int64_t offset_ = 0;                 // what the packets' times are moved by past the jumps so far
  std::int64_t next_dts_ = AV_NOPTS_VALUE;  // where the next packet would start, on the moved clock
  // The container times pictures in decoding order alone (AVI): the decoding times of the packets the decoder
  // holds, earliest first, and whether a seek landed on an open MPEG group, whose first B-pictures are not shown.
  bool decoding_order_times_ = false;
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> decoded_times_;
  bool leading_b_pictures_ = false;
  double aim_ = std::numeric_limits<double>::infinity();  // aim()
  std::int64_t latest_by_aim_ = AV_NOPTS_VALUE;  // the latest start read since the seek that is no later than aim_
};

// A picture as 8-bit red-green-blue, rows packed, in memory that orva_frame_free frees.
orva_frame to_rgb(const AVFrame& picture) {
  if (picture.width <= 0 || picture.height <= 0) throw std::runtime_error("a picture without a size");
  orva_core::SwsPtr scale(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                         picture.width, picture.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr));
  if (!scale) throw std::runtime_error("the picture's pixel format cannot be converted");
  const int stride = picture.width * 3;
  const auto size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(picture.height);
  auto* data = static_cast<unsigned char*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  sws_scale(scale.get(), picture.data, picture.linesize, 0, picture.height, planes, strides);  // throws nothing
  return orva_frame{picture.width, picture.height, 3, data};
}

// How far before the time the first seek goes, in seconds: a seek lands on the key picture before the time it
// is given, but the index may hold only some of them and pictures may come late in it (dropped pictures, a
// cut). A seek that lands after the time, or on pictures that are not whole by then, is tried again twice as
// far back, until the start of the file.
constexpr double kFirstSeekBack = 0.5;

// The picture on screen at `target` (seconds on the file's clock) of `video`: the last whole picture that starts
// by then, or the first one when none does. Empty when the stream has no picture.
orva_core::AvFramePtr picture_on_screen(VideoStream& video, double target) {
  orva_core::AvFramePtr held(av_frame_alloc());
  if (!held) throw std::bad_alloc();
  for (double back = kFirstSeekBack;; back *= 2) {
    const double from = target - back;
    const bool from_start = from <= 0 || video.jumps_before(target) || !video.seek(from);
    if (from_start) video.rewind();
    video.aim(target);
    av_frame_unref(held.get());
    bool shown = false;
    double start = 0;
    while (const AVFrame* picture = video.next(start)) {
      // A picture without a time follows the one before it. Times are compared to the microsecond: a time
      // asked in seconds (19.9) and the same time in the container's units (19.9 x 15,360) differ beyond it.
      const bool later = !std::isnan(start) && start > target + kSameTime;
      if (later && (shown || !from_start)) break;
      av_frame_unref(held.get());
      if (av_frame_ref(held.get(), picture) < 0) throw std::bad_alloc();
      shown = true;
      if (later) break;  // the video starts after the time: its first picture
    }
    if (shown) return held;
    if (from_start) return {};
    // The seek's first whole picture starts after the time, or none came: further back.
  }
}

// Runs a read of `capture` that the caller's check may end: *stopped tells that end from a failure.
template <class F>
int stoppable(StopCheck& stop, orva_capture_stop_check check, void* context, int* stopped, char* err, size_t errlen,
              F&& body) {
  *stopped = 0;
  stop.reset(check, context);
  return guarded(err, errlen, [&] {
    try {
      body();
    } catch (const ReadStopped&) {
      *stopped = 1;
    }
  });
}

}  // namespace

struct orva_frame_capture {
  std::string path;
  StopCheck stop;                    // the check of the call in progress, which the demuxer asks too
  std::optional<VideoStream> video;  // none once the picture was handed out
  orva_core::AvFramePtr positioned;  // the picture the positioning found
};

ORVA_EXPORT int orva_frame_reader_abi_version(void) {
  return ORVA_FRAME_READER_ABI_VERSION;
}

ORVA_EXPORT orva_frame_capture* orva_capture_open(const char* path, long long max_pixels, orva_capture_stop_check stop,
                                                  void* stop_context, int* opened, int* stopped, char* err,
                                                  size_t errlen) {
  *opened = 0;
  auto capture = std::make_unique<orva_frame_capture>();
  const int rc = stoppable(capture->stop, stop, stop_context, stopped, err, errlen, [&] {
    capture->path = path;
    try {
      capture->video.emplace(capture->path, static_cast<std::int64_t>(max_pixels), capture->stop);
      *opened = 1;
    } catch (const NotAVideo&) {
      // Reported as not open: the caller names the file.
    }
  });
  return rc == 0 ? capture.release() : nullptr;
}

ORVA_EXPORT int orva_capture_get(orva_frame_capture* capture, int property, double* value, char* err, size_t errlen) {
  *value = 0;
  return guarded(err, errlen, [&] {
    if (!capture->video) throw std::logic_error("the capture is not open");
    const VideoStream& video = *capture->video;
    switch (property) {
      case ORVA_CAPTURE_FPS:
        *value = video.rate();
        return;
      case ORVA_CAPTURE_FRAME_COUNT:
        *value = video.stated_pictures();
        return;
      case ORVA_CAPTURE_WIDTH:
        *value = video.width();
        return;
      case ORVA_CAPTURE_HEIGHT:
        *value = video.height();
        return;
      default:
        throw std::invalid_argument("no such property");
    }
  });
}

ORVA_EXPORT int orva_capture_open_decoder(orva_frame_capture* capture, int decoder_threads, int* opened, char* err,
                                          size_t errlen) {
  *opened = 0;
  std::string reason;
  const int rc = guarded(err, errlen, [&] {
    if (!capture->video) throw std::logic_error("the capture is not open");
    *opened = capture->video->open_decoder(decoder_threads, reason) ? 1 : 0;
  });
  if (rc == 0 && *opened == 0) set_error(err, errlen, reason);
  return rc;
}

ORVA_EXPORT int orva_capture_seek_time(orva_frame_capture* capture, double seconds, orva_capture_stop_check stop,
                                       void* stop_context, int* stopped, char* err, size_t errlen) {
  return stoppable(capture->stop, stop, stop_context, stopped, err, errlen, [&] {
    if (!capture->video) throw std::logic_error("the capture is not open");
    capture->positioned = picture_on_screen(*capture->video, capture->video->clock_time(seconds));
  });
}

ORVA_EXPORT int orva_capture_count_pictures(orva_frame_capture* capture, double* count, orva_capture_stop_check stop,
                                            void* stop_context, int* stopped, char* err, size_t errlen) {
  *count = 0;
  return stoppable(capture->stop, stop, stop_context, stopped, err, errlen, [&] {
    if (!capture->video) throw std::logic_error("the capture is not open");
    *count = static_cast<double>(capture->video->count_pictures());
  });
}

ORVA_EXPORT int orva_capture_read_rgb(orva_frame_capture* capture, orva_frame* frame, int* got, char* err,
                                      size_t errlen) {
  *frame = orva_frame{0, 0, 0, nullptr};
  *got = 0;
  return guarded(err, errlen, [&] {
    const orva_core::AvFramePtr picture = std::move(capture->positioned);
    if (picture) {
      *frame = to_rgb(*picture);
      *got = 1;
    }
    capture->video.reset();  // the file is read no further
  });
}

ORVA_EXPORT void orva_capture_close(orva_frame_capture* capture) {
  delete capture;
}

ORVA_EXPORT void orva_frame_free(orva_frame* frame) {
  if (frame == nullptr) return;
  std::free(frame->data);
  frame->data = nullptr;
}
