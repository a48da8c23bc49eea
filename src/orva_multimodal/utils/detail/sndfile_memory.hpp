// Private: libsndfile over memory (virtual I/O), shared by the audio helpers and the speech converters.
//   detail::AudioReader reader(bytes);                 // throws AudioCodecError / orva_core::ImportError
//   reader.info().samplerate;  reader.read_all(16384, block, [&](std::span<const float> s) { ... });
//   detail::WriteStream out;  auto w = detail::open_writer(out, info);   // then sf_writef_*; close to flush
#pragma once

#include <sndfile.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace orva_multimodal::utils::detail {

struct ReadStream {
  std::span<const std::uint8_t> bytes;
  sf_count_t pos = 0;
};

inline sf_count_t read_len(void* u) {
  return static_cast<sf_count_t>(static_cast<ReadStream*>(u)->bytes.size());
}
inline sf_count_t read_seek(sf_count_t offset, int whence, void* u) {
  auto* s = static_cast<ReadStream*>(u);
  const sf_count_t size = static_cast<sf_count_t>(s->bytes.size());
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : size;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  s->pos = target;
  return s->pos;
}
inline sf_count_t read_read(void* dst, sf_count_t count, void* u) {
  auto* s = static_cast<ReadStream*>(u);
  const sf_count_t size = static_cast<sf_count_t>(s->bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(size - s->pos, 0, std::max<sf_count_t>(count, 0));
  if (n > 0) std::memcpy(dst, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
inline sf_count_t read_write(const void*, sf_count_t, void*) {
  return 0;
}
inline sf_count_t read_tell(void* u) {
  return static_cast<ReadStream*>(u)->pos;
}

struct WriteStream {
  std::vector<std::uint8_t> bytes;
  sf_count_t pos = 0;
};

inline sf_count_t write_len(void* u) {
  return static_cast<sf_count_t>(static_cast<WriteStream*>(u)->bytes.size());
}
inline sf_count_t write_seek(sf_count_t offset, int whence, void* u) {
  auto* s = static_cast<WriteStream*>(u);
  const sf_count_t size = static_cast<sf_count_t>(s->bytes.size());
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : size;
  if (base + offset < 0) return -1;
  s->pos = base + offset;
  return s->pos;
}
inline sf_count_t write_read(void* dst, sf_count_t count, void* u) {
  auto* s = static_cast<WriteStream*>(u);
  const sf_count_t size = static_cast<sf_count_t>(s->bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(size - s->pos, 0, std::max<sf_count_t>(count, 0));
  if (n > 0) std::memcpy(dst, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
inline sf_count_t write_write(const void* src, sf_count_t count, void* u) {
  auto* s = static_cast<WriteStream*>(u);
  const auto end = static_cast<std::size_t>(s->pos + count);
  if (s->bytes.size() < end) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->pos, src, static_cast<std::size_t>(count));
  s->pos += count;
  return count;
}
inline sf_count_t write_tell(void* u) {
  return static_cast<WriteStream*>(u)->pos;
}

struct SndfileClose {
  void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileClose>;

// An open reader over caller-owned bytes; the bytes must outlive it.
class AudioReader {
 public:
  explicit AudioReader(std::span<const std::uint8_t> bytes) : stream_{bytes, 0} {
    detail::get_optional_audio_module(detail::AUDIO_CODEC_COMPONENT);
    vio_ = SF_VIRTUAL_IO{read_len, read_seek, read_read, read_write, read_tell};
    file_.reset(sf_open_virtual(&vio_, SFM_READ, &info_, &stream_));
    if (!file_) throw AudioCodecError(sf_strerror(nullptr));
  }

  [[nodiscard]] const SF_INFO& info() const noexcept { return info_; }
  [[nodiscard]] SNDFILE* get() const noexcept { return file_.get(); }

  // Reads every remaining frame (interleaved), `chunk_frames` at a time, handing each block to `sink`.
  template <class Sink>
  sf_count_t read_all(sf_count_t chunk_frames, std::vector<float>& block, Sink&& sink) {
    const auto channels = static_cast<std::size_t>(std::max(info_.channels, 1));
    block.resize(static_cast<std::size_t>(chunk_frames) * channels);
    sf_count_t total = 0;
    for (;;) {
      const sf_count_t n = sf_readf_float(file_.get(), block.data(), chunk_frames);
      if (n <= 0) break;
      sink(std::span<const float>(block.data(), static_cast<std::size_t>(n) * channels));
      total += n;
    }
    if (sf_error(file_.get()) != SF_ERR_NO_ERROR) throw AudioCodecError(sf_strerror(file_.get()));
    return total;
  }

 private:
  ReadStream stream_;
  SF_VIRTUAL_IO vio_{};
  SF_INFO info_{};
  SndfilePtr file_;
};

// A writer into `out` for the format in `info`; throws AudioCodecError when libsndfile refuses it. The
// stream must outlive the writer; the bytes are complete once the writer is closed (reset).
inline SndfilePtr open_writer(WriteStream& out, SF_INFO& info) {
  static SF_VIRTUAL_IO vio{write_len, write_seek, write_read, write_write, write_tell};
  SndfilePtr writer(sf_open_virtual(&vio, SFM_WRITE, &info, &out));
  if (!writer) throw AudioCodecError(sf_strerror(nullptr));
  return writer;
}

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages, before they
// are first touched: a buffer of several hundred megabytes otherwise takes one page fault per 4 KiB,
// which costs more than decoding into it. Advice only; nothing fails when it is refused.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A vector of `n` values whose storage is advised as huge pages before it is filled with `value`.
template <class T>
std::vector<T> large_vector(std::size_t n, T value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}

struct MonoAudio {
  std::vector<float> samples;
  int sample_rate = 0;
};

// The whole of `audio` decoded and averaged to one channel, at full scale 1.0, with room reserved for
// the padding of the Fourier resampler, which works in place.
inline MonoAudio decode_mono(std::span<const std::uint8_t> audio) {
  AudioReader reader(audio);
  MonoAudio out;
  out.sample_rate = reader.info().samplerate;
  const int channels = std::max(reader.info().channels, 1);
  // A header may claim any length; never reserve beyond what the input could plausibly hold.
  const auto claimed = static_cast<std::uint64_t>(std::max<sf_count_t>(reader.info().frames, 0));
  // A little more than the length: the resampler pads the signal to a length it transforms fast.
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, 4 * std::uint64_t{audio.size()}));
  out.samples.reserve(frames + frames / 64 + 65536);
  advise_huge_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
  std::vector<float> block;
  const sf_count_t decoded = reader.read_all(16384, block, [&](std::span<const float> s) {
    if (channels == 1) {
      out.samples.insert(out.samples.end(), s.begin(), s.end());
      return;
    }
    const auto c = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i + c <= s.size(); i += c) {
      double sum = 0;
      for (std::size_t k = 0; k < c; ++k) sum += s[i + k];
      out.samples.push_back(static_cast<float>(sum / channels));
    }
  });
  // A FLAC stream states its exact length: one that ends early is cut off, not short.
  if ((reader.info().format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && decoded < reader.info().frames) {
    throw AudioCodecError("the FLAC stream ends before the length its header states");
  }
  return out;
}

// Mono FLAC of `samples` at `rate` with the PCM `subtype`, written `block` frames at a time; none as soon
// as the output has grown past `stop_above` bytes (it could only be refused then).
template <class Sample>
std::optional<std::vector<std::uint8_t>> encode_flac(std::span<const Sample> samples, int rate, int subtype,
                                                     std::int64_t stop_above) {
  WriteStream out;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | subtype;
  auto writer = open_writer(out, info);
  // Values beyond full scale are clipped, never wrapped around.
  sf_command(writer.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    const auto n = static_cast<sf_count_t>(std::min(kBlock, samples.size() - at));
    sf_count_t written = 0;
    if constexpr (std::is_same_v<Sample, float>) {
      written = sf_writef_float(writer.get(), samples.data() + at, n);
    } else {
      written = sf_writef_short(writer.get(), samples.data() + at, n);
    }
    if (written != n) throw AudioCodecError(sf_strerror(writer.get()));
    if (static_cast<std::int64_t>(out.bytes.size()) > stop_above) return std::nullopt;
  }
  writer.reset();  // closing flushes the encoder
  if (static_cast<std::int64_t>(out.bytes.size()) > stop_above) return std::nullopt;
  return std::move(out.bytes);
}

}  // namespace orva_multimodal::utils::detail
