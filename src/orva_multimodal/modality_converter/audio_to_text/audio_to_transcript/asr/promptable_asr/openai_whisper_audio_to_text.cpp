#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/promptable_asr/openai_whisper_audio_to_text.hpp"

#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <utility>

#include "../../../../../utils/detail/sndfile_memory.hpp"
#include "../../../../converter_support.hpp"
#include "orva_core/c_handle.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr {

using orva_core::Json;
using Bytes = std::vector<std::uint8_t>;
using modality_converter::detail::is_truthy;

namespace {

constexpr std::string_view kBackend = "OpenAI Whisper";

std::atomic<std::int64_t> g_max_audio_size{MAX_AUDIO_SIZE};
std::int64_t max_audio_size() {
  return g_max_audio_size.load(std::memory_order_relaxed);
}

std::string label_of(const ConverterSource& source) {
  if (const auto* text = std::get_if<std::string>(&source)) return utils::describe_source(*text);
  return utils::describe_source(std::span<const std::uint8_t>(std::get<Bytes>(source)));
}

using utils::detail::decode_mono;
using utils::detail::decode_mono_consuming;
using utils::detail::MonoAudio;

// ---- Fourier resampling -------------------------------------------------------------------------------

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

// The ladder over decoded mono samples at `rate`.
Bytes reduce_samples(std::vector<float> samples, int rate, const orva_core::LoggerPtr& logger) {
  const std::int64_t limit = max_audio_size();
  std::int64_t size = 0;
  for (const ReductionRung& rung : REDUCTION_LADDER) {
    if (rung.sample_rate != rate) {
      detail::resample_rate(samples, rate, rung.sample_rate);
      rate = rung.sample_rate;
    }
    const std::vector<std::int16_t> pcm = detail::to_pcm16(samples);
    Bytes encoded = *utils::detail::encode_mono_flac16(pcm, rate);
    size = static_cast<std::int64_t>(encoded.size());
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(size) / 1048576.0);
    logger->debug("Reduced size with {'sample_rate': " + std::to_string(rung.sample_rate) + ", 'channels': " +
                  std::to_string(rung.channels) + ", 'bit_depth': " + std::to_string(rung.bit_depth) +
                  "}: " + megabytes + " MB (SR: " + std::to_string(rung.sample_rate) +
                  "Hz, Ch: " + std::to_string(rung.channels) + ", Depth: " + std::to_string(rung.bit_depth) + "-bit)");
    if (size <= limit) return encoded;
  }
  throw operation_failed("the audio is still " + utils::format_size(size) + " after reducing its quality, over the " +
                             utils::format_size(limit) + " upload limit",
                         "Split the audio into shorter files, then try again.",
                         debug_info("process", {.source_kind = "bytes", .details = {{"size_bytes", size}}}));
}

}  // namespace

namespace {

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
  if (!plan) throw utils::AudioCodecError("the resampler could not be planned");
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

// fourier_resample for n and m that are multiples of 2 * kSplit: the real signal as n/2 complex values,
// a four-step forward transform (its output transposed), the spectrum truncated or padded straight into
// the transposed layout of the inverse, a four-step inverse transform, and the real output interleaved.
void split_resample(std::vector<float>& x, std::size_t m) {
  const std::size_t n = x.size();
  const std::size_t N = n / 2, N1 = kSplit, N2 = N / N1;
  const std::size_t M = m / 2, M2 = M / N1;
  auto* z = reinterpret_cast<std::complex<float>*>(x.data());
  auto* zf = reinterpret_cast<fftwf_complex*>(x.data());
  transform_many(static_cast<int>(N1), N2, zf, static_cast<int>(N2), 1, FFTW_FORWARD);
  twiddle(z, N1, N2, N, -1.0);
  transform_many(static_cast<int>(N2), N1, zf, 1, static_cast<int>(N2), FFTW_FORWARD);
  // Z[k1 + N1 k2] is at z[N2 k1 + k2]; Z is periodic in N.
  const auto Z = [&](std::size_t k) -> cd {
    if (k >= N) k -= N;
    return cd(z[N2 * (k % N1) + k / N1]);
  };
  const std::size_t kept = std::min(n, m);
  const double nf = static_cast<double>(n);
  const double mf = static_cast<double>(m);
  const double nyquist_factor = m < n ? 2.0 : 0.5;
  // The real signal's spectrum at k <= M (zero above what both lengths keep, the Nyquist bin split or
  // joined), given w = e^{-2 pi i k / n}.
  const auto Y = [&](std::size_t k, cd w) -> cd {
    if (k > kept / 2) return {};
    const cd a = Z(k);
    const cd b = std::conj(Z(N - k));
    cd y = (a + b) * 0.5 + w * ((a - b) * cd(0, -0.5));
    if (k == kept / 2) y *= nyquist_factor;
    return y;
  };
  // V[k1 + N1 k2] goes to v[M2 k1 + k2]: the inverse's input, from the pair Y[k], Y[M - k] and
  // e^{2 pi i k / m}. Every exponential comes from a rotor along the row.
  std::vector<float> out = utils::detail::large_vector<float>(m);
  auto* v = reinterpret_cast<std::complex<float>*>(out.data());
  in_pieces(N1, [&](std::size_t first, std::size_t last) {
    for (std::size_t k1 = first; k1 < last; ++k1) {
      const double step_n = 2 * M_PI * static_cast<double>(N1) / nf;
      Rotor w_k(-2 * M_PI * static_cast<double>(k1) / nf, -step_n);
      Rotor w_mk(-2 * M_PI * (static_cast<double>(M) - static_cast<double>(k1)) / nf, step_n);
      Rotor out_k(2 * M_PI * static_cast<double>(k1) / mf, 2 * M_PI * static_cast<double>(N1) / mf);
      std::complex<float>* row = v + M2 * k1;
      for (std::size_t k2 = 0; k2 < M2; ++k2) {
        const std::size_t k = k1 + N1 * k2;
        const cd a = Y(k, w_k.next());
        const cd b = std::conj(Y(M - k, w_mk.next()));
        row[k2] = std::complex<float>((a + b) + cd(0, 1) * ((a - b) * out_k.next()));
      }
    }
  });
  // The input is no longer needed: the output takes its place (the peak holds both once).
  std::vector<float>().swap(x);
  auto* vf = reinterpret_cast<fftwf_complex*>(out.data());
  transform_many(static_cast<int>(M2), N1, vf, 1, static_cast<int>(M2), FFTW_BACKWARD);
  twiddle(v, N1, M2, M, 1.0);
  transform_many(static_cast<int>(N1), M2, vf, static_cast<int>(M2), 1, FFTW_BACKWARD);
  const auto scale = static_cast<float>(1.0 / nf);
  in_pieces(out.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] *= scale;
  });
  x = std::move(out);
}

}  // namespace

namespace detail {

// Resamples the whole signal `x` to exactly `m` values by the Fourier method (the spectrum truncated or
// zero-padded, the Nyquist bin split or joined), in place: the buffer holds at most 2 * (max(n, m) / 2 + 1)
// floats at any time.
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
    throw utils::AudioCodecError("the audio is too long to resample in one piece");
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
  if (!forward || !backward) throw utils::AudioCodecError("the resampler could not be planned");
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
      utils::detail::advise_huge_pages(grown.data(), grown.capacity() * sizeof(float));
      grown.assign(x.begin(), x.end());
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
  std::vector<std::int16_t> out = utils::detail::large_vector<std::int16_t>(samples.size());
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

}  // namespace detail

namespace testing {
ScopedMaxAudioSize::ScopedMaxAudioSize(std::int64_t limit) : previous_(g_max_audio_size.exchange(limit)) {}
ScopedMaxAudioSize::~ScopedMaxAudioSize() {
  g_max_audio_size.store(previous_);
}
}  // namespace testing

// ---- construction -------------------------------------------------------------------------------------

std::shared_ptr<ASRBasedOpenAIAudioToText> ASRBasedOpenAIAudioToText::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, parameters(), kwargs);
  WhisperOptions o;
  o.api_key = r.required<std::optional<std::string>>("api_key");  // none: the client reads OPENAI_API_KEY
  o.model = r.get("model", o.model);
  o.language = r.get("language", o.language);
  o.prompt = modality_converter::detail::read_prompt_arg(r, kwargs);
  o.temperature = r.get("temperature", o.temperature);
  o.timestamp_granularity =
      modality_converter::detail::read_choice_arg(r, "timestamp_granularity", o.timestamp_granularity);
  o.proxy = r.get("proxy", o.proxy);
  o.skip_conversion_for_formats = r.get("skip_conversion_for_formats", o.skip_conversion_for_formats);
  o.base_url = r.get("base_url", o.base_url);
  o.merge_consecutive_duplicates = r.get("merge_consecutive_duplicates", o.merge_consecutive_duplicates);
  r.finish();
  return std::make_shared<ASRBasedOpenAIAudioToText>(std::move(o));
}

ASRBasedOpenAIAudioToText::ASRBasedOpenAIAudioToText(WhisperOptions options) {
  require_choice(kClassName, "timestamp_granularity", options.timestamp_granularity, VALID_TIMESTAMP_GRANULARITIES,
                 debug_info("configure"));
  require_packages({std::string(OPENAI_PACKAGE)}, kBackend);
  client = orva_core::guard(
      {orva_core::on<orva_clients::OpenAIError>(
          [](const auto&, const std::exception_ptr& caught) {
            return exceptions::ComponentConfigError(
                {.component = std::string(kClassName),
                 .parameter = "api_key",
                 .next_step = "Pass api_key, or set the OPENAI_API_KEY environment variable.",
                 .debug_info = debug_info("configure", {.error = caught})});
          },
          orva_core::CauseMode::drop_cause)},
      [&] {
        return std::make_unique<orva_clients::OpenAIClient>(
            orva_clients::OpenAIClientOptions{.api_key = options.api_key, .base_url = options.base_url});
      });
  _custom_endpoint = options.base_url.has_value();
  model = std::move(options.model);
  language = std::move(options.language);
  prompt = std::move(options.prompt);
  if (std::holds_alternative<std::string>(prompt)) _warn_deprecated_string_prompt();
  temperature = options.temperature;
  timestamp_granularity = std::move(options.timestamp_granularity);
  proxy = std::move(options.proxy);
  if (options.skip_conversion_for_formats) {
    for (const auto& format : *options.skip_conversion_for_formats) {
      std::string_view name = format;
      std::string lower = orva_core::ascii_lower(name);
      std::string_view trimmed = lower;
      while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
      skip_conversion_for_formats.emplace_back(trimmed);
    }
  }
  merge_consecutive_duplicates = options.merge_consecutive_duplicates;
}

// ---- conversion ---------------------------------------------------------------------------------------

orva_core::Task<Transcripts> ASRBasedOpenAIAudioToText::_convert(ConverterSource audio_source,
                                                                 orva_core::Kwargs /*kwargs*/) {
  _logger()->debug("Converting audio source: %s", label_of(audio_source));
  // The prompt is read here, on the caller's executor, where set_prompt_context is called; a fault in it
  // is reported where the request is made, after the audio.
  std::optional<PromptComponents> prompt_parts;
  std::exception_ptr prompt_error;
  try {
    prompt_parts = _prompt_components_for_request();
  } catch (...) {
    prompt_error = std::current_exception();
  }
  UploadAudio upload = co_await orva_core::asyncify(orva_core::media_pool(), [this, &audio_source] {
    return _prepare_upload(resolve_source(std::move(audio_source)));
  });
  if (prompt_error) std::rethrow_exception(prompt_error);
  co_return co_await _create_transcription_and_convert(std::move(upload), std::move(*prompt_parts));
}

Bytes ASRBasedOpenAIAudioToText::resolve_source(ConverterSource audio_source) const {
  auto logger = _logger();
  if (auto* bytes = std::get_if<Bytes>(&audio_source)) {
    logger->debug("Audio source is bytes data.");
    return std::move(*bytes);
  }
  const std::string& text = std::get<std::string>(audio_source);
  const std::string label = utils::describe_source(text);
  if (auto audio = utils::get_audio_from_file_path(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid audio file path: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_base64(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid base64 encoded audio string: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_downloadable_url(text); audio && !audio->empty()) {
    logger->debug("Audio source is a valid downloadable audio URL: %s", label);
    return std::move(*audio);
  }
  if (auto audio = utils::get_audio_from_youtube_url(text, proxy); audio && !audio->empty()) {
    logger->debug("Audio source is a valid YouTube URL: %s", label);
    return std::move(*audio);
  }
  raise_unresolved_source(text, VALID_SOURCE_WITH_URLS);
}

UploadAudio ASRBasedOpenAIAudioToText::_prepare_upload(Bytes audio) const {
  auto logger = _logger();
  const std::int64_t limit = max_audio_size();
  const std::optional<std::string> format = utils::detect_audio_format(audio);
  const bool skip = format && !format->empty() &&
                    std::find(skip_conversion_for_formats.begin(), skip_conversion_for_formats.end(), *format) !=
                        skip_conversion_for_formats.end();
  if (skip) {
    logger->debug("Skipping audio conversion for format: %s", *format);
    const auto size = static_cast<std::int64_t>(audio.size());
    if (size > limit) {
      logger->debug("Audio file size %d bytes exceeds the maximum allowed size: %d bytes", size, limit);
      throw operation_failed(
          "the audio is " + utils::format_size(size) + ", over the " + utils::format_size(limit) + " upload limit",
          "Use a smaller file, or remove its format from skip_conversion_for_formats so the audio can be reduced.",
          debug_info("validate", {.source_kind = "bytes", .details = {{"size_bytes", size}}}));
    }
    const auto mime = AUDIO_FORMAT_TO_MIME_TYPE.get(*format);
    UploadAudio upload{"audio." + *format, std::move(audio), mime ? std::string(*mime) : "audio/" + *format};
    logger->debug("Transcribing audio file: %s", upload.filename);
    return upload;
  }

  logger->debug("Converting audio to mono FLAC format");
  MonoAudio mono;
  std::optional<Bytes> flac;
  try {
    // The recording is read once: its pages are given back as its samples are decoded.
    mono = decode_mono_consuming(audio);
    // The 24-bit FLAC is only wanted when it fits: its encoding stops once it has grown past the limit.
    flac = utils::detail::encode_mono_flac24(mono.samples, mono.sample_rate, limit);
  } catch (const utils::AudioCodecError&) {
    auto error = flac_conversion_error(audio, std::current_exception());
    orva_core::raise_from(*error, std::current_exception());
  }
  if (!flac) {
    logger->debug("Audio file size exceeds the maximum allowed size: %d bytes", limit);
    require_packages({std::string(SOUNDFILE_PACKAGE), std::string(RESAMPLER_PACKAGE)}, kBackend);
    Bytes().swap(audio);  // the source is no longer needed; free it before the ladder
    flac = reduce_samples(std::move(mono.samples), mono.sample_rate, logger);
  }
  UploadAudio upload{"audio.flac", std::move(*flac), "audio/flac"};
  logger->debug("Transcribing audio file: %s", upload.filename);
  return upload;
}

Bytes ASRBasedOpenAIAudioToText::_reduce_file_size(std::span<const std::uint8_t> audio_bytes) const {
  require_packages({std::string(SOUNDFILE_PACKAGE), std::string(RESAMPLER_PACKAGE)}, kBackend);
  MonoAudio mono = decode_mono(audio_bytes);
  return reduce_samples(std::move(mono.samples), mono.sample_rate, _logger());
}

orva_core::Task<Transcripts> ASRBasedOpenAIAudioToText::_create_transcription_and_convert(
    UploadAudio audio_file, PromptComponents prompt_parts) {
  std::optional<std::string> joined;
  for (const std::string* part : {&prompt_parts.first, &prompt_parts.second}) {
    if (part->empty()) continue;
    joined = joined ? *joined + "\n\n" + *part : *part;
  }
  // The GPT-4o transcription models answer in "json" only (text without segments or timestamps); the
  // verbose form with its granularities is what every other model is asked for.
  const bool plain_json = _answers_plain_json(model);
  const orva_clients::TranscriptionRequest request{
      .model = model,
      .file = {audio_file.filename,
               std::string_view(reinterpret_cast<const char*>(audio_file.bytes.data()), audio_file.bytes.size()),
               audio_file.mime_type},
      .language = language,
      .prompt = joined,
      .response_format = plain_json ? "json" : "verbose_json",
      .temperature = temperature,
      .timestamp_granularities =
          plain_json ? std::vector<std::string>{} : std::vector<std::string>{timestamp_granularity}};
  Json response;
  std::exception_ptr failure;
  try {
    response = co_await client->create_transcription_async(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A body that is no JSON at all is no verbose_json answer.
    try {
      std::rethrow_exception(failure);
    } catch (const orva_clients::APIResponseValidationError&) {
      throw invalid_result(BAD_RESPONSE_NEXT_STEP, failure);
    } catch (...) {
    }
    if (auto error = translate_openai_error(failure, class_name())) error->raise();
    std::rethrow_exception(failure);
  }
  if (_custom_endpoint && is_truthy(_get_val(response, "error"))) {
    throw operation_failed("the transcription endpoint returned an error",
                           "Check the custom Whisper endpoint, then try again.",
                           debug_info("provider_call", {.source_kind = "bytes"}));
  }
  std::size_t count = 0;
  for (const char* key : {"segments", "words"}) {
    const Json v = _get_val(response, key);
    if (v.is_array()) count += v.size();
  }
  _logger()->debug("Received transcription response with %d segments/words", count);
  if (!_has_transcript_field(response)) throw invalid_result();
  Transcripts parsed;
  try {
    parsed = _parse_openai_whisper_response(response);
  } catch (const orva_core::ValidationError&) {
    throw invalid_result(BAD_RESPONSE_NEXT_STEP, std::current_exception());
  }
  co_return parsed;
}

bool ASRBasedOpenAIAudioToText::_answers_plain_json(std::string_view model) {
  const std::string name = orva_core::ascii_lower(model);
  for (const std::string_view family : {"gpt-4o-transcribe", "gpt-4o-mini-transcribe"}) {
    if (name == family || (name.starts_with(family) && name[family.size()] == '-')) return true;
  }
  return false;
}

// ---- response parsing ---------------------------------------------------------------------------------

Json ASRBasedOpenAIAudioToText::_get_val(const Json& obj, std::string_view key, Json fallback) {
  if (obj.is_object()) {
    const auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) return *it;
  }
  return fallback;
}

bool ASRBasedOpenAIAudioToText::_has_transcript_field(const Json& response) const {
  for (const char* key : {"text", "segments", "words", "audio_transcripts"}) {
    if (!_get_val(response, key).is_null()) return true;
  }
  return false;
}

bool ASRBasedOpenAIAudioToText::_has_transcript_field(const orva_inference::LMOutput& /*response*/) const {
  // A language-model output always has its text field (perhaps empty), which is a transcript field.
  return true;
}

Transcripts ASRBasedOpenAIAudioToText::_parse_openai_whisper_response(const Json& response) const {
  return parse_structured(response, response);
}

Transcripts ASRBasedOpenAIAudioToText::_parse_openai_whisper_response(const orva_inference::LMOutput& response) const {
  if (!is_truthy(response.structured_output)) {
    return {AudioTranscript{.text = response.text, .start_time = 0.0, .end_time = 0.0}};
  }
  return parse_structured(response.structured_output, Json{{"text", response.text}});
}

Transcripts ASRBasedOpenAIAudioToText::parse_structured(const Json& structured, const Json& outer) const {
  const Json ready = _get_val(structured, "audio_transcripts");
  if (ready.is_array()) {
    Transcripts result;
    result.reserve(ready.size());
    for (const auto& item : ready) result.push_back(AudioTranscript::model_validate(item));
    return merge_consecutive_duplicates ? _merge_duplicate_transcripts(std::move(result)) : result;
  }
  const std::optional<std::string> lang_id = _to_iso(_get_val(structured, "language"));
  const Json segments = _get_val(structured, "segments");
  const Json words = _get_val(structured, "words");
  Transcripts transcripts = _parse_items(segments, lang_id, "text");
  if (transcripts.empty() && is_truthy(words)) transcripts = _parse_items(words, lang_id, "word");
  if (!transcripts.empty()) {
    return merge_consecutive_duplicates ? _merge_duplicate_transcripts(std::move(transcripts)) : transcripts;
  }
  Json text = _get_val(structured, "text");
  if (!is_truthy(text)) text = _get_val(outer, "text");
  if (!is_truthy(text)) text = "";
  Json fallback{{"text", text}, {"start_time", 0.0}, {"end_time", 0.0}};
  if (lang_id) fallback["lang_id"] = *lang_id;
  return {AudioTranscript::model_validate(fallback)};
}

Transcripts ASRBasedOpenAIAudioToText::_parse_items(const Json& items, const std::optional<std::string>& lang_id,
                                                    std::string_view text_key) const {
  Transcripts out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const auto& item : items) {
    Json fields{{"text", _get_val(item, text_key, "")},
                {"start_time", _get_val(item, "start", 0.0)},
                {"end_time", _get_val(item, "end", 0.0)}};
    fields["lang_id"] = lang_id ? Json(*lang_id) : Json(nullptr);
    out.push_back(AudioTranscript::model_validate(fields));
  }
  return out;
}

std::optional<std::string> ASRBasedOpenAIAudioToText::_to_iso(const Json& lang) const {
  if (!is_truthy(lang)) return std::nullopt;
  require_packages({std::string(LANGUAGE_TAGS_PACKAGE)}, "audio language detection");
  const std::string name = lang.is_string() ? lang.get<std::string>() : orva_core::py_str(lang);
  auto code = utils::detail::language_name_to_code(name);
  if (!code) _logger()->debug("Failed to convert language '%s' to ISO 639-1 code", name);
  return code;
}

Transcripts ASRBasedOpenAIAudioToText::_merge_duplicate_transcripts(Transcripts transcripts) {
  if (transcripts.empty()) return transcripts;
  Transcripts merged;
  AudioTranscript current = std::move(transcripts.front());
  for (std::size_t i = 1; i < transcripts.size(); ++i) {
    AudioTranscript& next = transcripts[i];
    if (orva_core::strip(current.text) == orva_core::strip(next.text)) {
      current.end_time = std::max(current.end_time, next.end_time);
      if (!current.lang_id || current.lang_id->empty()) current.lang_id = next.lang_id;
    } else {
      merged.push_back(std::move(current));
      current = std::move(next);
    }
  }
  merged.push_back(std::move(current));
  return merged;
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr::promptable_asr
