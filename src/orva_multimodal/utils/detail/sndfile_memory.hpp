// Private: libsndfile over memory (virtual I/O), shared by the audio helpers and the speech converters.
//   detail::AudioReader reader(bytes);                 // throws AudioCodecError / orva_core::ImportError
//   reader.info().samplerate;  reader.read_all(16384, block, [&](std::span<const float> s) { ... });
//   detail::MonoAudio mono = detail::decode_mono(bytes);   // whole signal, channels averaged
//   mono = detail::decode_mono_consuming(owned);            // the same, giving back owned's pages as read
// FLAC is written by detail::encode_mono_flac24/16 (audio_to_text_utils.hpp).
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "large_buffer.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/handles/sndfile.hpp"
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

using orva_core::SndfilePtr;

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
  // The offset in the bytes up to which the decoder has read.
  [[nodiscard]] std::size_t position() const noexcept { return static_cast<std::size_t>(stream_.pos); }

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

struct MonoAudio {
  std::vector<float> samples;
  int sample_rate = 0;
};

// One value per interleaved frame of `s`: the mean of its `channels` samples.
inline void mix_frames(std::span<const float> s, std::size_t channels, float* out) {
  if (channels == 1) {
    std::copy(s.begin(), s.end(), out);
    return;
  }
  for (std::size_t i = 0; i + channels <= s.size(); i += channels) {
    double sum = 0;
    for (std::size_t k = 0; k < channels; ++k) sum += s[i + k];
    *out++ = static_cast<float>(sum / static_cast<double>(channels));
  }
}

// Containers and encodings whose frames lie at fixed offsets: a reader seeks to any frame exactly and
// without decoding what lies before it.
inline bool seeks_exactly(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool fixed_container = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 ||
                               major == SF_FORMAT_RF64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
                               major == SF_FORMAT_CAF;
  const bool plain_pcm = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                         sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT ||
                         sub == SF_FORMAT_DOUBLE;
  return fixed_container && plain_pcm;
}

// Decodes `frames` frames of plain PCM into `out` (empty, with room reserved), window by window, each
// window in pieces at once, each piece with a reader of its own; false (`out` left empty) when a piece
// cannot be read in full. The readers are opened and placed before any is read, and the last frame is
// read first, so that a stream shorter than its header states is found before anything is decoded. Each
// window's samples are mapped in one call just before it is decoded (see populate_pages). With
// `releasable` (the same bytes as `audio`, owned by the caller and read no more), the bytes the earlier
// windows have read are given back as it goes (plain PCM is read exactly, nothing ahead), so that the
// recording and its samples are never both held whole; a failure after that is an AudioCodecError,
// since the bytes can no longer be read again.
inline bool decode_mono_in_pieces(std::span<const std::uint8_t> audio, std::uint8_t* releasable, std::size_t channels,
                                  std::size_t frames, std::vector<float>& out) {
  constexpr std::size_t kPieceFrames = std::size_t{1} << 20;
  constexpr std::size_t kWindowFrames = std::size_t{1} << 22;
  const std::size_t pieces = std::min<std::size_t>(32, (frames + kPieceFrames - 1) / kPieceFrames);
  std::vector<std::unique_ptr<AudioReader>> readers;
  readers.reserve(pieces);
  try {
    for (std::size_t p = 0; p < pieces; ++p) readers.push_back(std::make_unique<AudioReader>(audio));
    std::vector<float> last(channels);
    const auto final_frame = static_cast<sf_count_t>(frames - 1);
    if (sf_seek(readers.back()->get(), final_frame, SEEK_SET) != final_frame ||
        sf_readf_float(readers.back()->get(), last.data(), 1) != 1 ||
        sf_seek(readers.front()->get(), 0, SEEK_SET) != 0) {
      return false;
    }
  } catch (const AudioCodecError&) {
    return false;
  }
  // Released input is given back in whole 2 MiB blocks (the header's block is kept), once per window and
  // before the next window's samples are mapped: the kernel hands the same memory straight back, which
  // costs a small part of what fresh memory does.
  constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
  const auto block_floor = [&](std::size_t offset) {
    const auto address = reinterpret_cast<std::uintptr_t>(releasable) + offset;
    return static_cast<std::size_t>((address & ~(kBlock - 1)) - reinterpret_cast<std::uintptr_t>(releasable));
  };
  // The block holding the first sample (and the header before it) is kept.
  const std::size_t kept = block_floor(readers.front()->position()) + kBlock;
  std::size_t released = kept;
  std::atomic<bool> failed{false};
  for (std::size_t window = 0; window < frames && !failed.load(); window += kWindowFrames) {
    const std::size_t window_end = std::min(frames, window + kWindowFrames);
    if (releasable != nullptr && window > 0) {
      // The last piece of the window before ended where that window's bytes end.
      const std::size_t read_to = block_floor(readers.back()->position());
      if (read_to > released) {
        release_pages(releasable + released, read_to - released);
        released = read_to;
      }
    }
    populate_pages(out.data() + window, (window_end - window) * sizeof(float));
    out.resize(window_end);
    orva_core::parallel_for(pieces, [&](std::size_t p) {
      const std::size_t begin = window + (window_end - window) * p / pieces;
      const std::size_t end = window + (window_end - window) * (p + 1) / pieces;
      try {
        AudioReader& reader = *readers[p];
        if (sf_seek(reader.get(), static_cast<sf_count_t>(begin), SEEK_SET) != static_cast<sf_count_t>(begin)) {
          failed = true;
          return;
        }
        constexpr std::size_t kChunk = 16384;
        std::vector<float> block(kChunk * channels);
        for (std::size_t at = begin; at < end && !failed.load(std::memory_order_relaxed);) {
          const auto want = static_cast<sf_count_t>(std::min(kChunk, end - at));
          const sf_count_t n = sf_readf_float(reader.get(), block.data(), want);
          if (n != want) {
            failed = true;
            return;
          }
          mix_frames(std::span<const float>(block.data(), static_cast<std::size_t>(n) * channels), channels,
                     out.data() + at);
          at += static_cast<std::size_t>(n);
        }
      } catch (...) {
        failed = true;
      }
    });
  }
  if (!failed.load()) return true;
  if (released > kept) throw AudioCodecError("the audio could not be decoded in full");
  out.clear();
  return false;
}

// The whole of `audio` decoded and averaged to one channel, at full scale 1.0, with room reserved for
// the padding of the Fourier resampler, which works in place. Long plain PCM (WAV, AIFF, ...) is decoded
// in pieces on the compute pool; with `releasable` (see decode_mono_in_pieces) its pages are given back
// as they are read.
inline MonoAudio decode_mono_from(std::span<const std::uint8_t> audio, std::uint8_t* releasable) {
  AudioReader reader(audio);
  MonoAudio out;
  out.sample_rate = reader.info().samplerate;
  const auto channels = static_cast<std::size_t>(std::max(reader.info().channels, 1));
  // A header may claim any length; never reserve beyond what the input could plausibly hold.
  const auto claimed = static_cast<std::uint64_t>(std::max<sf_count_t>(reader.info().frames, 0));
  // A little more than the length: the resampler pads the signal to a length it transforms fast.
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, 4 * std::uint64_t{audio.size()}));
  out.samples.reserve(frames + frames / 64 + 65536);
  advise_huge_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
  if (frames == claimed && frames >= (std::size_t{1} << 21) && seeks_exactly(reader.info().format) &&
      decode_mono_in_pieces(audio, releasable, channels, frames, out.samples)) {
    return out;
  }
  std::vector<float> block;
  const sf_count_t decoded = reader.read_all(16384, block, [&](std::span<const float> s) {
    const std::size_t at = out.samples.size();
    out.samples.resize(at + s.size() / channels);
    mix_frames(s, channels, out.samples.data() + at);
  });
  // A FLAC stream states its exact length: one that ends early is cut off, not short.
  if ((reader.info().format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && decoded < reader.info().frames) {
    throw AudioCodecError("the FLAC stream ends before the length its header states");
  }
  return out;
}

inline MonoAudio decode_mono(std::span<const std::uint8_t> audio) {
  return decode_mono_from(audio, nullptr);
}

// decode_mono for a caller that needs only the samples afterwards: the pages of plain PCM are given back
// as they are decoded, so that the recording and its samples are not held whole at once. `audio` keeps
// its size and its header; what was decoded of it reads as zeros.
inline MonoAudio decode_mono_consuming(std::vector<std::uint8_t>& audio) {
  return decode_mono_from(audio, audio.data());
}

}  // namespace orva_multimodal::utils::detail
