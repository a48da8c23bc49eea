// Private: libsndfile over memory (virtual I/O), shared by the audio helpers and the speech converters.
//   detail::AudioReader reader(bytes);                 // throws AudioCodecError / orva_core::ImportError
//   reader.info().samplerate;  reader.read_all(16384, block, [&](std::span<const float> s) { ... });
//   detail::WriteStream out;  auto w = detail::open_writer(out, info);   // then sf_writef_*; close to flush
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

}  // namespace orva_multimodal::utils::detail
