#include <FLAC/stream_encoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "byte_patch.hpp"
#include "large_buffer.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/handles/openssl.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace orva_multimodal::utils::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

// libFLAC's block size at compression level 5, the level libsndfile encodes with.
constexpr unsigned kCompressionLevel = 5;
constexpr std::size_t kBlockSize = 4096;
// One encoder's share: 64 blocks (about 5 s at 48 kHz), so that a long signal gives every thread work and
// an encoding that is stopped at a size limit stops soon after it.
constexpr std::size_t kRunBlocks = 64;
constexpr std::size_t kRunSamples = kBlockSize * kRunBlocks;
// Samples handed to the encoder per call.
constexpr std::size_t kFeed = 16 * kBlockSize;
// The largest rate libsndfile lets a FLAC file have.
constexpr int kMaxRate = 655350;

// A source of samples as the integers FLAC stores.
struct Samples {
  const float* floats = nullptr;
  const std::int16_t* shorts = nullptr;
  std::size_t size = 0;
  unsigned bits = 0;

  // The integers of [from, from + count) into `out`.
  void convert(std::size_t from, std::size_t count, FLAC__int32* out) const {
    if (shorts != nullptr) {
      for (std::size_t i = 0; i < count; ++i) out[i] = shorts[from + i];
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // libsndfile's conversion: scaled by 2^23, rounded to nearest, clipped.
      const float v = floats[from + i] * 8388608.0F;
      out[i] = v >= 8388607.0F    ? 8388607
               : v <= -8388608.0F ? -8388608
               : v == v           ? static_cast<FLAC__int32>(std::lrintf(v))
                                  : 0;
    }
  }
};

constexpr auto kCrc8 = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int b = 0; b < 8; ++b) c = (c & 0x80U) != 0 ? ((c << 1) ^ 0x07U) & 0xFFU : (c << 1) & 0xFFU;
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}();

constexpr auto kCrc16 = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000U) != 0 ? ((c << 1) ^ 0x8005U) & 0xFFFFU : (c << 1) & 0xFFFFU;
    t[i] = static_cast<std::uint16_t>(c);
  }
  return t;
}();

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = kCrc8[c ^ p[i]];
  return c;
}

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = static_cast<std::uint16_t>((c << 8) ^ kCrc16[(c >> 8) ^ p[i]]);
  return c;
}

// The frame number as FLAC codes it (UTF-8 style, up to 31 bits for fixed-size blocks).
std::size_t put_frame_number(std::uint64_t v, std::uint8_t* out) {
  if (v < 0x80) {
    out[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  std::size_t n = v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : v < 0x80000000 ? 6 : 7;
  for (std::size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    v >>= 6;
  }
  out[0] = static_cast<std::uint8_t>(n == 7 ? 0xFE : ((0xFF00U >> n) & 0xFFU) | v);
  return n;
}

// Appends `frame` (a whole frame as the encoder wrote it) to `out` with the frame number `number`.
void append_renumbered(const std::uint8_t* frame, std::size_t size, std::uint64_t number, Bytes& out) {
  if (size < 8) throw AudioCodecError("the FLAC encoder wrote a frame too short to be one");
  std::size_t at = 4;
  const std::uint8_t lead = frame[at];
  std::size_t coded = 1;
  while (coded < 8 && (lead & (0x80U >> (coded - 1))) != 0) ++coded;
  coded = coded == 1 ? 1 : coded - 1;
  at += coded;
  const unsigned block_code = frame[2] >> 4;
  const unsigned rate_code = frame[2] & 0x0FU;
  at += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  at += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
  if (at + 3 > size) throw AudioCodecError("the FLAC encoder wrote a frame too short to be one");
  std::uint8_t header[32];
  std::memcpy(header, frame, 4);
  std::size_t length = 4 + put_frame_number(number, header + 4);
  const std::size_t extra = at - 4 - coded;
  std::memcpy(header + length, frame + 4 + coded, extra);
  length += extra;
  header[length] = crc8(header, length);
  ++length;
  const std::size_t start = out.size();
  out.insert(out.end(), header, header + length);
  out.insert(out.end(), frame + at + 1, frame + size - 2);
  const std::uint16_t crc = crc16(out.data() + start, out.size() - start);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
}

using Encoder = orva_core::CHandle<FLAC__StreamEncoder, FLAC__stream_encoder_delete>;

// What one encoder produced.
struct Run {
  // "fLaC" and the metadata blocks (the first run only).
  Bytes head;
  // The frames, numbered as in the whole stream.
  Bytes frames;
  std::uint64_t first_frame = 0;
  unsigned min_frame = UINT_MAX;
  unsigned max_frame = 0;
  // Seekable output of a stream made by one encoder alone (see encode_whole).
  std::int64_t pos = 0;
  bool whole = false;
};

FLAC__StreamEncoderWriteStatus write_run(const FLAC__StreamEncoder* /*encoder*/, const FLAC__byte buffer[],
                                         std::size_t bytes, std::uint32_t samples, std::uint32_t current_frame,
                                         void* data) {
  auto* run = static_cast<Run*>(data);
  try {
    if (run->whole) {
      const auto end = static_cast<std::size_t>(run->pos) + bytes;
      if (run->frames.size() < end) run->frames.resize(end);
      std::memcpy(run->frames.data() + run->pos, buffer, bytes);
      run->pos = static_cast<std::int64_t>(end);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    if (samples == 0) {
      run->head.insert(run->head.end(), buffer, buffer + bytes);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    const std::size_t before = run->frames.size();
    if (run->first_frame == 0) {
      run->frames.insert(run->frames.end(), buffer, buffer + bytes);
    } else {
      append_renumbered(buffer, bytes, run->first_frame + current_frame, run->frames);
    }
    const auto size = static_cast<unsigned>(run->frames.size() - before);
    run->min_frame = std::min(run->min_frame, size);
    run->max_frame = std::max(run->max_frame, size);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (...) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
}

FLAC__StreamEncoderSeekStatus seek_run(const FLAC__StreamEncoder* /*encoder*/, FLAC__uint64 offset, void* data) {
  static_cast<Run*>(data)->pos = static_cast<std::int64_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_run(const FLAC__StreamEncoder* /*encoder*/, FLAC__uint64* offset, void* data) {
  *offset = static_cast<FLAC__uint64>(static_cast<Run*>(data)->pos);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

Encoder start_encoder(const Samples& samples, int rate, Run& run) {
  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) throw std::bad_alloc();
  FLAC__StreamEncoder* e = encoder.get();
  bool ok = FLAC__stream_encoder_set_channels(e, 1) && FLAC__stream_encoder_set_bits_per_sample(e, samples.bits) &&
            FLAC__stream_encoder_set_sample_rate(e, static_cast<std::uint32_t>(rate)) &&
            FLAC__stream_encoder_set_compression_level(e, kCompressionLevel) &&
            FLAC__stream_encoder_set_blocksize(e, kBlockSize);
  // A stream made by one encoder gets its STREAMINFO (lengths, MD5) rewritten by libFLAC at the end
  // through seek and tell; the runs of a split stream get theirs from encode_split.
  const auto status = ok ? FLAC__stream_encoder_init_stream(e, write_run, run.whole ? seek_run : nullptr,
                                                            run.whole ? tell_run : nullptr, nullptr, &run)
                         : FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR;
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    throw AudioCodecError(std::string("the FLAC encoder could not start: ") +
                          FLAC__StreamEncoderInitStatusString[status]);
  }
  return encoder;
}

// Feeds [from, from + count) to `encoder`; false when `stop` says the stream is already too large.
template <class Stop>
bool feed(FLAC__StreamEncoder* encoder, const Samples& samples, std::size_t from, std::size_t count, Stop&& stop) {
  std::vector<FLAC__int32> block(std::min(kFeed, count));
  for (std::size_t at = 0; at < count; at += kFeed) {
    if (stop()) return false;
    const std::size_t n = std::min(kFeed, count - at);
    samples.convert(from + at, n, block.data());
    if (!FLAC__stream_encoder_process_interleaved(encoder, block.data(), static_cast<std::uint32_t>(n))) {
      throw AudioCodecError(std::string("the FLAC encoder failed: ") +
                            FLAC__stream_encoder_get_resolved_state_string(encoder));
    }
  }
  return true;
}

void finish(FLAC__StreamEncoder* encoder) {
  if (!FLAC__stream_encoder_finish(encoder)) {
    throw AudioCodecError(std::string("the FLAC encoder failed: ") +
                          FLAC__stream_encoder_get_resolved_state_string(encoder));
  }
}

// A short signal: one encoder, its own output.
std::optional<Bytes> encode_whole(const Samples& samples, int rate, std::int64_t stop_above) {
  Run run;
  run.whole = true;
  Encoder encoder = start_encoder(samples, rate, run);
  const auto too_large = [&] { return static_cast<std::int64_t>(run.frames.size()) > stop_above; };
  if (!feed(encoder.get(), samples, 0, samples.size, too_large)) return std::nullopt;
  finish(encoder.get());
  if (too_large()) return std::nullopt;
  return std::move(run.frames);
}

// The MD5 that STREAMINFO carries: of the samples as little-endian integers of bits / 8 bytes.
orva_core::EvpMdCtxPtr start_md5() {
  orva_core::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw AudioCodecError("MD5 is unavailable");
  return ctx;
}

// Adds `samples` to the digest; false when `stop` ended it early.
template <class Stop>
bool update_md5(EVP_MD_CTX* ctx, const Samples& samples, Stop&& stop) {
  const std::size_t width = samples.bits / 8;
  std::vector<FLAC__int32> block(kFeed);
  std::vector<std::uint8_t> packed(kFeed * width);
  for (std::size_t at = 0; at < samples.size; at += kFeed) {
    if (stop()) return false;
    const std::size_t n = std::min(kFeed, samples.size - at);
    samples.convert(at, n, block.data());
    std::uint8_t* p = packed.data();
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint32_t>(block[i]);
      for (std::size_t b = 0; b < width; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
    EVP_DigestUpdate(ctx, packed.data(), n * width);
  }
  return true;
}

void finish_md5(EVP_MD_CTX* ctx, std::uint8_t digest[16]) {
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
}

template <class Stop>
bool samples_md5(const Samples& samples, std::uint8_t digest[16], Stop&& stop) {
  const orva_core::EvpMdCtxPtr ctx = start_md5();
  if (!update_md5(ctx.get(), samples, stop)) return false;
  finish_md5(ctx.get(), digest);
  return true;
}

// Encodes the run of `count` samples from `from` of `samples`, its first frame numbered `first_frame` in the
// stream; false when `too_large` (called with what the run has written so far) stopped it.
template <class TooLarge>
bool encode_run(const Samples& samples, int rate, std::uint64_t first_frame, std::size_t from, std::size_t count,
                Run& run, TooLarge&& too_large) {
  run.first_frame = first_frame;
  run.frames.reserve(count * samples.bits / 16);
  Encoder encoder = start_encoder(samples, rate, run);
  if (!feed(encoder.get(), samples, from, count, [&] { return too_large(run); })) return false;
  finish(encoder.get());
  (void)too_large(run);
  return true;
}

// The first run's metadata made the whole stream's: frame size bounds, sample count and MD5.
void complete_stream_info(Bytes& head, unsigned min_frame, unsigned max_frame, std::uint64_t count,
                          const std::array<std::uint8_t, 16>& md5) {
  if (head.size() < 42 || std::memcmp(head.data(), "fLaC", 4) != 0 || (head[4] & 0x7F) != 0) {
    throw AudioCodecError("the FLAC encoder wrote no stream information");
  }
  const std::span<std::uint8_t> info = std::span(head).subspan(8);
  write_be(info, 4, 3, min_frame);
  write_be(info, 7, 3, max_frame);
  info[13] = static_cast<std::uint8_t>((info[13] & 0xF0U) | ((count >> 32) & 0x0FU));
  write_be(info, 14, 4, count & 0xFFFFFFFFU);
  std::memcpy(info.data() + 18, md5.data(), 16);
}

// A long signal: runs of kRunBlocks blocks encoded at once, and the MD5 beside them.
std::optional<Bytes> encode_split(const Samples& samples, int rate, std::int64_t stop_above) {
  const std::size_t run_count = (samples.size + kRunSamples - 1) / kRunSamples;
  std::vector<Run> runs(run_count);
  std::array<std::uint8_t, 16> md5{};
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> stopped{false};
  const auto stop = [&] { return stopped.load(std::memory_order_relaxed); };
  orva_core::parallel_for(run_count + 1, [&](std::size_t job) {
    if (job == 0) {
      (void)samples_md5(samples, md5.data(), stop);
      return;
    }
    const std::size_t r = job - 1;
    const std::size_t from = r * kRunSamples;
    std::size_t counted = 0;
    // Every run's frames are part of the stream: once their sum is past the limit, the stream is too.
    const auto too_large = [&](const Run& run) {
      written.fetch_add(static_cast<std::int64_t>(run.frames.size() - counted));
      counted = run.frames.size();
      if (written.load() > stop_above) stopped.store(true);
      return stop();
    };
    (void)encode_run(samples, rate, r * kRunBlocks, from, std::min(kRunSamples, samples.size - from), runs[r],
                     too_large);
  });
  if (stopped.load()) return std::nullopt;

  // STREAMINFO as libFLAC leaves it after one encoder: frame size bounds, sample count and MD5.
  Bytes& head = runs.front().head;
  unsigned min_frame = UINT_MAX;
  unsigned max_frame = 0;
  std::size_t total = head.size();
  for (const Run& run : runs) {
    min_frame = std::min(min_frame, run.min_frame);
    max_frame = std::max(max_frame, run.max_frame);
    total += run.frames.size();
  }
  if (static_cast<std::int64_t>(total) > stop_above) return std::nullopt;
  complete_stream_info(head, min_frame, max_frame, samples.size, md5);

  Bytes out;
  out.reserve(total);
  advise_huge_pages(out.data(), total);
  out.insert(out.end(), head.begin(), head.end());
  for (Run& run : runs) {
    out.insert(out.end(), run.frames.begin(), run.frames.end());
    Bytes().swap(run.frames);
  }
  return out;
}

std::optional<Bytes> encode(const Samples& samples, int rate, std::int64_t stop_above) {
  if (rate <= 0 || rate > kMaxRate) {
    throw AudioCodecError("FLAC cannot store a sample rate of " + std::to_string(rate) + " Hz");
  }
  if (samples.size <= kRunSamples) return encode_whole(samples, rate, stop_above);
  return encode_split(samples, rate, stop_above);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_mono_flac24(std::span<const float> samples, int rate,
                                                            std::int64_t stop_above) {
  return encode({.floats = samples.data(), .size = samples.size(), .bits = 24}, rate, stop_above);
}

std::optional<std::vector<std::uint8_t>> encode_mono_flac16(std::span<const std::int16_t> samples, int rate,
                                                            std::int64_t stop_above) {
  return encode({.shorts = samples.data(), .size = samples.size(), .bits = 16}, rate, stop_above);
}

// ---- samples that arrive in blocks ----

namespace {
// The runs encoded at once: the window of samples the writer holds.
constexpr std::size_t kWindowRuns = 32;
constexpr std::size_t kWindowBlocks = kWindowRuns * kRunBlocks;
// A window of another size while a testing::ScopedFlacWindow is alive (0: none).
std::atomic<std::size_t> g_window_blocks{0};
}  // namespace

// A stream of at most one window is encode_mono_flac24's own (one encoder below a run, else split); a
// longer one is split into runs (a window is kWindowRuns of them, each at least one block), a window of
// them at a time: the first run's metadata, then every run's frames in order, STREAMINFO completed at the
// end as encode_split completes it. Once the stream is past `keep_up_to` bytes, its bytes are dropped and
// only counted.
struct MonoFlac24Writer::State {
  int rate = 0;
  std::int64_t keep_up_to = 0;
  std::size_t window_samples = 0;
  std::size_t run_samples = 0;
  std::vector<float> window;
  bool split = false;  // a window has been encoded: the stream is split into runs
  bool kept = true;    // `out` holds every byte so far
  Bytes out;           // the first run's metadata, then the frames of the windows encoded so far
  std::uint64_t size = 0;
  std::uint64_t frames_done = 0;
  std::uint64_t samples = 0;
  unsigned min_frame = UINT_MAX;
  unsigned max_frame = 0;
  orva_core::EvpMdCtxPtr md5;

  void add(const std::uint8_t* bytes, std::size_t n) {
    size += n;
    if (!kept) return;
    if (size > static_cast<std::uint64_t>(std::max<std::int64_t>(keep_up_to, 0))) {
      kept = false;
      Bytes().swap(out);
      return;
    }
    out.insert(out.end(), bytes, bytes + n);
  }

  // Encodes the window's runs (the last one may be short) and, while the stream is kept, the MD5 of its
  // samples, at once.
  void encode_window() {
    if (rate <= 0 || rate > kMaxRate) {
      throw AudioCodecError("FLAC cannot store a sample rate of " + std::to_string(rate) + " Hz");
    }
    if (!md5) md5 = start_md5();
    const Samples given{.floats = window.data(), .size = window.size(), .bits = 24};
    const std::size_t run_count = (given.size + run_samples - 1) / run_samples;
    std::vector<Run> runs(run_count);
    const bool digest = kept;
    orva_core::parallel_for(run_count + 1, [&](std::size_t job) {
      if (job == 0) {
        if (digest) (void)update_md5(md5.get(), given, [] { return false; });
        return;
      }
      const std::size_t r = job - 1;
      const std::size_t from = r * run_samples;
      (void)encode_run(given, rate, frames_done + from / kBlockSize, from, std::min(run_samples, given.size - from),
                       runs[r], [](const Run&) { return false; });
    });
    if (!split) add(runs.front().head.data(), runs.front().head.size());
    for (Run& run : runs) {
      min_frame = std::min(min_frame, run.min_frame);
      max_frame = std::max(max_frame, run.max_frame);
      add(run.frames.data(), run.frames.size());
      Bytes().swap(run.frames);
    }
    frames_done += (given.size + kBlockSize - 1) / kBlockSize;
    samples += given.size;
    split = true;
    window.clear();
  }
};

MonoFlac24Writer::MonoFlac24Writer(int rate, std::int64_t keep_up_to) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.rate = rate;
  s.keep_up_to = keep_up_to;
  const std::size_t set = g_window_blocks.load();
  const std::size_t blocks = set > 0 ? set : kWindowBlocks;
  s.window_samples = blocks * kBlockSize;
  s.run_samples = std::max<std::size_t>(1, blocks / kWindowRuns) * kBlockSize;
  s.window.reserve(s.window_samples);
}

MonoFlac24Writer::~MonoFlac24Writer() = default;

void MonoFlac24Writer::append(std::span<const float> samples) {
  State& s = *state_;
  while (!samples.empty()) {
    // A full window is encoded once more samples come: a stream of exactly one window stays whole.
    if (s.window.size() == s.window_samples) s.encode_window();
    const std::size_t n = std::min(samples.size(), s.window_samples - s.window.size());
    s.window.insert(s.window.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
  }
}

std::optional<std::vector<std::uint8_t>> MonoFlac24Writer::finish() {
  State& s = *state_;
  if (!s.split) {
    std::vector<float> window = std::move(s.window);
    Bytes whole = std::move(*encode_mono_flac24(window, s.rate));
    s.size = whole.size();
    if (static_cast<std::int64_t>(s.size) > s.keep_up_to) return std::nullopt;
    return whole;
  }
  if (!s.window.empty()) s.encode_window();
  if (!s.kept) return std::nullopt;
  std::array<std::uint8_t, 16> md5{};
  finish_md5(s.md5.get(), md5.data());
  complete_stream_info(s.out, s.min_frame, s.max_frame, s.samples, md5);
  return std::move(s.out);
}

std::uint64_t MonoFlac24Writer::size() const noexcept {
  return state_->size;
}

}  // namespace orva_multimodal::utils::detail

namespace orva_multimodal::utils::testing {

ScopedFlacWindow::ScopedFlacWindow(std::size_t blocks) : previous_(detail::g_window_blocks.exchange(blocks)) {}

ScopedFlacWindow::~ScopedFlacWindow() {
  detail::g_window_blocks.store(previous_);
}

}  // namespace orva_multimodal::utils::testing
