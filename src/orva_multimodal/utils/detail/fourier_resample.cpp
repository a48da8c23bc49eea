// The Fourier resampler of the audio helpers: whole-signal resampling by truncating or zero-padding the
// spectrum (FFTW, single precision), and the 16-bit conversion that follows it.
#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <span>
#include <vector>

#include "large_buffer.hpp"
#include "orva_core/c_handle.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"

namespace orva_multimodal::utils::detail {

namespace {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

// FFTW's planner (plan creation and destruction) is not thread-safe.
void destroy_plan(fftwf_plan p) noexcept {
  const std::lock_guard lock(fftw_planner_mutex());
  fftwf_destroy_plan(p);
}
using Plan = orva_core::CHandle<std::remove_pointer_t<fftwf_plan>, destroy_plan>;

// Transforms over tens of millions of points are split in two (N = kSplit x N2, the four-step method), so
// that FFTW plans only short transforms: the twiddle tables of one plan over the whole length take
// seconds to build, several times the transform itself.
constexpr std::size_t kSplit = 2048;
constexpr std::size_t kSplitFrom = std::size_t{1} << 19;

using cd = std::complex<double>;

// e^{i (base + step * t)} for t = 0, 1, 2, ...: rotation by a fixed factor, re-seeded exactly every 256
// steps so that rounding never builds up.
class Rotor {
 public:
  Rotor(double base, double step) : base_(base), step_(step), turn_(std::polar(1.0, step)) {}
  cd next() {
    if (t_ % 256 == 0) {
      w_ = std::polar(1.0, base_ + step_ * static_cast<double>(t_));
    } else {
      w_ *= turn_;
    }
    ++t_;
    return w_;
  }

 private:
  double base_;
  double step_;
  cd turn_;
  cd w_;
  std::uint64_t t_ = 0;
};

Plan plan_many(int n, int howmany, fftwf_complex* data, int stride, int dist, int sign) {
  const std::lock_guard lock(fftw_planner_mutex());
  Plan plan(fftwf_plan_many_dft(1, &n, howmany, data, nullptr, stride, dist, data, nullptr, stride, dist, sign,
                                FFTW_ESTIMATE));
  if (!plan) throw AudioCodecError("the resampler could not be planned");
  return plan;
}

// The split transforms' loops run in this many pieces on the compute pool (orva_core::parallel_for).
constexpr std::size_t kPieces = 32;

// Calls fn(begin, end) over [0, count) cut into at most kPieces ranges, the ranges in parallel.
template <class Fn>
void in_pieces(std::size_t count, Fn&& fn) {
  const std::size_t pieces = std::min(count, kPieces);
  orva_core::parallel_for(pieces, [&](std::size_t p) { fn(count * p / pieces, count * (p + 1) / pieces); });
}

// `howmany` transforms of length n in place (elements `stride` apart, transforms `dist` apart), planned
// one plan per piece and run in parallel.
void transform_many(int n, std::size_t howmany, fftwf_complex* data, int stride, int dist, int sign) {
  const std::size_t pieces = std::min(howmany, kPieces);
  std::vector<Plan> plans;
  plans.reserve(pieces);
  for (std::size_t p = 0; p < pieces; ++p) {
    const std::size_t begin = howmany * p / pieces;
    const std::size_t end = howmany * (p + 1) / pieces;
    plans.push_back(
        plan_many(n, static_cast<int>(end - begin), data + begin * static_cast<std::size_t>(dist), stride, dist, sign));
  }
  orva_core::parallel_for(pieces, [&](std::size_t p) { fftwf_execute(plans[p].get()); });
}

// Multiplies the rows x columns matrix `a` (row-major) by e^{sign 2 pi i row col / total}.
void twiddle(std::complex<float>* a, std::size_t rows, std::size_t cols, std::size_t total, double sign) {
  in_pieces(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      Rotor w(0.0, sign * 2 * M_PI * static_cast<double>(r) / static_cast<double>(total));
      std::complex<float>* row = a + r * cols;
      for (std::size_t c = 0; c < cols; ++c) row[c] = std::complex<float>(cd(row[c]) * w.next());
    }
  });
}

// The inverse's input V from the forward spectrum: V[k1 + N1 k2] = (a + b) + i (a - b) e^{2 pi i k / m}
// with a = Y[k], b = conj(Y[M - k]), row k1 (M2 values, k2 = 0, 1, ...) written to `row`. Y is the real
// signal's spectrum at k <= M (zero above what both lengths keep, the Nyquist bin split or joined), made
// from the half-length spectrum `Z` (Z(k) for 0 <= k <= N, periodic in N). Every exponential comes from a
// rotor along the row, so a row's values depend on nothing but its k1.
struct SpectrumShape {
  std::size_t n, m, N, N1, M, M2;
};

template <class ZAt>
void inverse_row(const SpectrumShape& s, const ZAt& Z, std::size_t k1, std::complex<float>* row) {
  const std::size_t kept = std::min(s.n, s.m);
  const double nf = static_cast<double>(s.n);
  const double mf = static_cast<double>(s.m);
  const double nyquist_factor = s.m < s.n ? 2.0 : 0.5;
  const auto Y = [&](std::size_t k, cd w) -> cd {
    if (k > kept / 2) return {};
    const cd a = Z(k);
    const cd b = std::conj(Z(s.N - k));
    cd y = (a + b) * 0.5 + w * ((a - b) * cd(0, -0.5));
    if (k == kept / 2) y *= nyquist_factor;
    return y;
  };
  const double step_n = 2 * M_PI * static_cast<double>(s.N1) / nf;
  Rotor w_k(-2 * M_PI * static_cast<double>(k1) / nf, -step_n);
  Rotor w_mk(-2 * M_PI * (static_cast<double>(s.M) - static_cast<double>(k1)) / nf, step_n);
  Rotor out_k(2 * M_PI * static_cast<double>(k1) / mf, 2 * M_PI * static_cast<double>(s.N1) / mf);
  for (std::size_t k2 = 0; k2 < s.M2; ++k2) {
    const std::size_t k = k1 + s.N1 * k2;
    const cd a = Y(k, w_k.next());
    const cd b = std::conj(Y(s.M - k, w_mk.next()));
    row[k2] = std::complex<float>((a + b) + cd(0, 1) * ((a - b) * out_k.next()));
  }
}

// V built in the signal's own buffer, for a reduction to less than half the length. Downsampling reads
// only the head (columns 0..M2) and the tail (the last M2 columns) of each spectrum row, so those are
// moved to the front first, each row to a slot of W = 2 M2 + 1 values, and the rest of the buffer is given
// back. V's rows k1 and N1 - k1 are made from spectrum rows k1 and N1 - k1 alone: each such pair is
// built in a scratch row pair and written over its own two slots, and the rows are then moved to their
// places M2 apart. The buffer thus never holds more than the signal, where a separate V would hold both.
void inverse_input_in_place(const SpectrumShape& s, std::vector<float>& x) {
  const std::size_t N2 = s.N / s.N1;
  const std::size_t W = 2 * s.M2 + 1;
  auto* z = reinterpret_cast<std::complex<float>*>(x.data());
  // Slots only move toward the front (W <= N2), so rows moved in order never overwrite one not moved yet.
  for (std::size_t r = 0; r < s.N1; ++r) {
    std::memmove(z + r * W, z + r * N2, (s.M2 + 1) * sizeof(std::complex<float>));
    std::memmove(z + r * W + s.M2 + 1, z + r * N2 + (N2 - s.M2), s.M2 * sizeof(std::complex<float>));
  }
  release_pages(z + s.N1 * W, (x.size() - 2 * s.N1 * W) * sizeof(float));
  // Z(k), 0 <= k <= N, from the slots: column c of row r is at r W + c for c <= M2, at r W + M2 + 1 +
  // (c - (N2 - M2)) for c >= N2 - M2 (no other column is read).
  const auto Z = [&](std::size_t k) -> cd {
    if (k >= s.N) k -= s.N;
    const std::size_t r = k % s.N1;
    const std::size_t c = k / s.N1;
    const std::size_t at = c <= s.M2 ? r * W + c : r * W + s.M2 + 1 + (c - (N2 - s.M2));
    return cd(z[at]);
  };
  // Pairs (p, N1 - p) for p = 1 .. N1/2 - 1, and rows 0 and N1/2, which pair with themselves.
  const std::size_t half = s.N1 / 2;
  in_pieces(half + 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::complex<float>> scratch(2 * s.M2);
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t q = (s.N1 - p) % s.N1;
      inverse_row(s, Z, p, scratch.data());
      if (q != p) inverse_row(s, Z, q, scratch.data() + s.M2);
      std::copy_n(scratch.data(), s.M2, z + p * W);
      if (q != p) std::copy_n(scratch.data() + s.M2, s.M2, z + q * W);
    }
  });
  for (std::size_t r = 1; r < s.N1; ++r) std::memmove(z + r * s.M2, z + r * W, s.M2 * sizeof(std::complex<float>));
  release_pages(x.data() + s.m, (x.size() - s.m) * sizeof(float));
}

// fourier_resample for n and m that are multiples of 2 * kSplit: the real signal as n/2 complex values,
// a four-step forward transform (its output transposed), the spectrum truncated or padded straight into
// the transposed layout of the inverse, a four-step inverse transform, and the real output interleaved.
void split_resample(std::vector<float>& x, std::size_t m) {
  const std::size_t n = x.size();
  const std::size_t N = n / 2, N1 = kSplit, N2 = N / N1;
  const std::size_t M = m / 2, M2 = M / N1;
  const SpectrumShape shape{n, m, N, N1, M, M2};
  auto* z = reinterpret_cast<std::complex<float>*>(x.data());
  auto* zf = reinterpret_cast<fftwf_complex*>(x.data());
  transform_many(static_cast<int>(N1), N2, zf, static_cast<int>(N2), 1, FFTW_FORWARD);
  twiddle(z, N1, N2, N, -1.0);
  transform_many(static_cast<int>(N2), N1, zf, 1, static_cast<int>(N2), FFTW_FORWARD);
  std::vector<float> out;
  if (m < n && 2 * M2 + 1 <= N2) {
    inverse_input_in_place(shape, x);
    out.swap(x);
  } else {
    // Z[k1 + N1 k2] is at z[N2 k1 + k2]; Z is periodic in N.
    const auto Z = [&](std::size_t k) -> cd {
      if (k >= N) k -= N;
      return cd(z[N2 * (k % N1) + k / N1]);
    };
    // V[k1 + N1 k2] goes to v[M2 k1 + k2].
    out = large_vector<float>(m);
    auto* v = reinterpret_cast<std::complex<float>*>(out.data());
    in_pieces(N1, [&](std::size_t first, std::size_t last) {
      for (std::size_t k1 = first; k1 < last; ++k1) inverse_row(shape, Z, k1, v + M2 * k1);
    });
    // The input is no longer needed: the output takes its place (the peak holds both once).
    std::vector<float>().swap(x);
  }
  auto* v = reinterpret_cast<std::complex<float>*>(out.data());
  auto* vf = reinterpret_cast<fftwf_complex*>(out.data());
  transform_many(static_cast<int>(M2), N1, vf, 1, static_cast<int>(M2), FFTW_BACKWARD);
  twiddle(v, N1, M2, M, 1.0);
  transform_many(static_cast<int>(N1), M2, vf, static_cast<int>(M2), 1, FFTW_BACKWARD);
  const auto scale = static_cast<float>(1.0 / static_cast<double>(n));
  in_pieces(m, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] *= scale;
  });
  out.resize(m);
  x = std::move(out);
}

}  // namespace

// Resamples the whole signal `x` to exactly `m` values by the Fourier method (the spectrum truncated or
// zero-padded, the Nyquist bin split or joined), in place. Short signals: the buffer holds at most
// 2 * (max(n, m) / 2 + 1) floats at any time. Long ones (split transforms): n floats when m is less than
// about n / 2 (a reduction from 44.1 or 48 kHz to 16 kHz), else n + m while the inverse's input is built.
void fourier_resample(std::vector<float>& x, std::size_t m) {
  const std::size_t n = x.size();
  if (n == m) return;
  if (n == 0 || m == 0) {
    x.assign(m, 0.0F);
    return;
  }
  if (n >= kSplitFrom && n % (2 * kSplit) == 0 && m % (2 * kSplit) == 0) {
    split_resample(x, m);
    return;
  }
  if (n > static_cast<std::size_t>(INT_MAX) || m > static_cast<std::size_t>(INT_MAX)) {
    throw AudioCodecError("the audio is too long to resample in one piece");
  }
  const std::size_t n_bins = n / 2 + 1;
  const std::size_t m_bins = m / 2 + 1;
  x.resize(2 * std::max(n_bins, m_bins), 0.0F);
  auto* spectrum = reinterpret_cast<fftwf_complex*>(x.data());
  Plan forward;
  Plan backward;
  {
    const std::lock_guard lock(fftw_planner_mutex());
    forward.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(n), x.data(), spectrum, FFTW_ESTIMATE));
    backward.reset(fftwf_plan_dft_c2r_1d(static_cast<int>(m), spectrum, x.data(), FFTW_ESTIMATE));
  }
  if (!forward || !backward) throw AudioCodecError("the resampler could not be planned");
  fftwf_execute(forward.get());
  const std::size_t kept = std::min(n, m);
  // When upsampling, the bins above the input's are zero: the buffer's tail was zero-filled.
  if (kept % 2 == 0) {
    const float factor = m < n ? 2.0F : 0.5F;
    spectrum[kept / 2][0] *= factor;
    spectrum[kept / 2][1] *= factor;
  }
  fftwf_execute(backward.get());
  const float scale = 1.0F / static_cast<float>(n);
  x.resize(m);
  for (float& v : x) v *= scale;
}

std::size_t smooth_at_least(std::size_t n) {
  for (;; ++n) {
    std::size_t r = n;
    for (const std::size_t f : {2, 3, 5, 7}) {
      while (r % f == 0) r /= f;
    }
    if (r == 1) return n;
  }
}

void resample_rate(std::vector<float>& x, int from, int to) {
  const std::size_t n = x.size();
  const auto g = static_cast<std::size_t>(std::gcd(from, to));
  const std::size_t down = static_cast<std::size_t>(from) / g;
  const std::size_t up = static_cast<std::size_t>(to) / g;
  const std::size_t m = static_cast<std::size_t>(static_cast<std::uint64_t>(n) * up / down);
  // The padded length is a multiple of `down` whose quotient has no prime factor above 7, so that both
  // transforms are fast and the output lies on the target rate's grid; a length with a large prime
  // factor would make FFTW's transform orders of magnitude slower.
  std::size_t q = smooth_at_least((n + down - 1) / std::max<std::size_t>(down, 1));
  if (q * down >= kSplitFrom) {
    // Long signals: a multiple of 2 * kSplit as well, so that the transforms can be split.
    q = 2 * kSplit * smooth_at_least((q + 2 * kSplit - 1) / (2 * kSplit));
  }
  const std::size_t padded = q * down;
  if (padded != n) {
    if (x.capacity() < padded + 2) {
      std::vector<float> grown;
      grown.reserve(padded + 2);
      advise_huge_pages(grown.data(), grown.capacity() * sizeof(float));
      // The signal moves over a block at a time, each block's pages given back once copied, so that the
      // signal is not held twice (the old storage is discarded afterwards).
      constexpr std::size_t kBlock = std::size_t{1} << 20;
      for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t end = std::min(n, at + kBlock);
        populate_pages(grown.data() + at, (end - at) * sizeof(float));
        grown.insert(grown.end(), x.begin() + static_cast<std::ptrdiff_t>(at),
                     x.begin() + static_cast<std::ptrdiff_t>(end));
        release_pages(x.data() + at, (end - at) * sizeof(float));
      }
      x.swap(grown);
    }
    x.resize(padded, 0.0F);
  }
  fourier_resample(x, q * up);
  // The samples past the input's own span (the padding's) are dropped.
  x.resize(m);
}

// 16-bit samples of full-scale floats: clamped to the 16-bit range, the fraction dropped toward zero.
std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out = large_vector<std::int16_t>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i] * 32767.0F;
    // NaN compares false both ways and becomes 0.
    out[i] = v >= 32767.0F    ? std::int16_t{32767}
             : v <= -32768.0F ? std::int16_t{-32768}
             : v == v         ? static_cast<std::int16_t>(v)
                              : std::int16_t{0};
  }
  return out;
}

}  // namespace orva_multimodal::utils::detail
