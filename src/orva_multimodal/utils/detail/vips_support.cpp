/*
 * Opens, checks, names, resizes and encodes images through libvips. Opening yields an image whose
 * pixels are decoded on demand, so load_image can test the header's dimensions against the pixel
 * limit before decoding. Resizing works one axis at a time with libvips' own reduction where that
 * gives the exact size, and otherwise with a Lanczos-3 resampler written here. Failures are thrown
 * as VError. The library is initialised on demand, so opening, encoding or building an image from
 * raw pixels needs no setup call first.
 */
#include "vips_support.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

#include "orva_core/c_handle.hpp"

namespace orva_multimodal::utils::detail {

using vips::VError;
using vips::VImage;

namespace {

// One row of the encoder table. Names are stored in upper case because lookups compare them with
// the result of upper().
struct FormatSuffix {
  std::string_view name;
  std::string_view suffix;
  // The longest side the format stores (its header's field, or its encoder's bound).
  int max_side;
};

// Stands for no known bound, so callers can compare a side with it without a special case.
constexpr int kUnboundedSide = std::numeric_limits<int>::max();

// Format names as callers write them, mapped to the file suffix that selects libvips' encoder.
constexpr std::array<FormatSuffix, 13> kEncoders{{{"JPEG", ".jpg", 65'535},
                                                  {"JPG", ".jpg", 65'535},
                                                  {"PNG", ".png", 1'000'000},  // what libpng reads by default
                                                  {"GIF", ".gif", 65'535},
                                                  {"WEBP", ".webp", 16'383},
                                                  {"TIFF", ".tif", kUnboundedSide},
                                                  {"TIF", ".tif", kUnboundedSide},
                                                  {"HEIF", ".heic", 16'384},
                                                  {"HEIC", ".heic", 16'384},
                                                  {"AVIF", ".avif", 16'384},
                                                  {"JPEG2000", ".jp2", kUnboundedSide},
                                                  {"JP2", ".jp2", kUnboundedSide},
                                                  {"JXL", ".jxl", kUnboundedSide}}};

// Loader name prefixes ("jpegload_buffer" -> "jpeg") whose format name differs from the upper-cased prefix.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLoaderNames{
    {{"jp2k", "JPEG2000"}, {"spng", "PNG"}}};

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 127 may be.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

using GBuffer = orva_core::CHandle<void, g_free>;

// The Lanczos window of three lobes, zero from a distance of 3 outwards. The test near 0 avoids
// dividing 0 by 0 there and returns the limit, 1.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The input samples that make up one output sample: weights[k] belongs to input index start + k.
struct Taps {
  int start = 0;
  std::vector<double> weights;
};

// Normalised Lanczos-3 weights of every output sample; the filter widens by the shrink factor so that
// shrinking averages instead of aliasing.
std::vector<Taps> lanczos_taps(int in_size, int out_size) {
  // Input samples per output sample: above 1 when shrinking, below 1 when enlarging, where
  // filter_scale stays at 1 and the support at 3 samples.
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  std::vector<Taps> taps(static_cast<std::size_t>(out_size));
  for (int i = 0; i < out_size; ++i) {
    // Output sample i's centre in input coordinates, where input sample x has its centre at x +
    // 0.5. For 100 samples to 50, i = 10 gives centre 21 and support 6, so lo = 15 and hi = 27:
    // twelve samples, 15 to 26.
    const double center = (i + 0.5) * scale;
    // The input samples whose centres lie within the filter's support around `center`.
    const int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
    const int hi = std::min(in_size, static_cast<int>(std::floor(center + support + 0.5)));
    auto& t = taps[static_cast<std::size_t>(i)];
    t.start = lo;
    double total = 0.0;
    for (int x = lo; x < hi; ++x) {
      const double w = lanczos3((x - center + 0.5) / filter_scale);
      t.weights.push_back(w);
      total += w;
    }
    // Near the edges the filter is cut off and its weights no longer add up evenly; dividing by
    // their sum keeps a flat area at its value.
    if (total != 0.0) {
      for (auto& w : t.weights) w /= total;
    }
  }
  return taps;
}

template <class T>
T store(double value) {
  // Floating-point samples pass through unclamped. Lanczos has negative lobes, so integer samples
  // can overshoot near sharp edges: for 8 bits 258.3 becomes 255 and -4 becomes 0, where a bare
  // cast would be undefined.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    const double rounded = std::round(value);
    return static_cast<T>(std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
  }
}

// One Lanczos-3 pass along one axis over interleaved pixels of sample type T.
template <class T>
VImage resample_axis(const VImage& in, int out_size, bool horizontal) {
  const int w = in.width();
  const int h = in.height();
  const auto b = static_cast<std::size_t>(in.bands());
  std::size_t n = 0;
  // Runs the image's whole pipeline and returns a buffer allocated by GLib, hence g_free in
  // GBuffer. T must match in.format(), since the bytes are read as T below.
  GBuffer mem(in.write_to_memory(&n));
  const T* src = static_cast<const T*>(mem.get());
  const auto taps = lanczos_taps(horizontal ? w : h, out_size);
  const int ow = horizontal ? out_size : w;
  const int oh = horizontal ? h : out_size;
  const std::size_t in_row = static_cast<std::size_t>(w) * b;
  const std::size_t out_row = static_cast<std::size_t>(ow) * b;
  std::vector<T> dst(out_row * static_cast<std::size_t>(oh));
  // One output row summed in double, so rounding happens once per sample, in store.
  std::vector<double> acc(out_row);
  for (int y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    if (horizontal) {
      const T* row = src + static_cast<std::size_t>(y) * in_row;
      for (int x = 0; x < ow; ++x) {
        const auto& t = taps[static_cast<std::size_t>(x)];
        double* out = acc.data() + static_cast<std::size_t>(x) * b;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          const T* px = row + (static_cast<std::size_t>(t.start) + k) * b;
          for (std::size_t c = 0; c < b; ++c) out[c] += t.weights[k] * static_cast<double>(px[c]);
        }
      }
    } else {
      // Vertically, every sample of an output row shares the same taps, so whole input rows are
      // added in memory order.
      const auto& t = taps[static_cast<std::size_t>(y)];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const T* row = src + (static_cast<std::size_t>(t.start) + k) * in_row;
        const double wk = t.weights[k];
        for (std::size_t i = 0; i < out_row; ++i) acc[i] += wk * static_cast<double>(row[i]);
      }
    }
    T* out = dst.data() + static_cast<std::size_t>(y) * out_row;
    for (std::size_t i = 0; i < out_row; ++i) out[i] = store<T>(acc[i]);
  }
  return image_from_pixels(dst.data(), dst.size() * sizeof(T), ow, oh, static_cast<int>(b), in.format(),
                           in.interpretation());
}

// Brings one axis to exactly out_size and leaves the other alone; an axis already at that size
// returns the input untouched.
VImage resize_axis(const VImage& in, int out_size, bool horizontal) {
  const int in_size = horizontal ? in.width() : in.height();
  if (out_size == in_size) return in;
  if (out_size < in_size) {
    // libvips' own Lanczos-3 reduction is vectorised; it only shrinks.
    const double shrink = static_cast<double>(in_size) / out_size;
    auto opts = VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3);
    VImage out = horizontal ? in.reduceh(shrink, opts) : in.reducev(shrink, opts);
    // The reduction rounds its own output size from the shrink factor; if that misses out_size,
    // the resampler below does the work instead.
    if ((horizontal ? out.width() : out.height()) == out_size) return out;
  }
  switch (in.format()) {
    case VIPS_FORMAT_UCHAR:
      return resample_axis<std::uint8_t>(in, out_size, horizontal);
    case VIPS_FORMAT_USHORT:
      return resample_axis<std::uint16_t>(in, out_size, horizontal);
    case VIPS_FORMAT_FLOAT:
      return resample_axis<float>(in, out_size, horizontal);
    default:
      // Other sample formats are resampled as float and cast back, so the result keeps the input's
      // format.
      return resample_axis<float>(in.cast(VIPS_FORMAT_FLOAT), out_size, horizontal).cast(in.format());
  }
}

}  // namespace

VImage image_from_pixels(const void* data, std::size_t size, int width, int height, int bands, VipsBandFormat format,
                         VipsInterpretation interpretation) {
  ensure_vips();
  VipsImage* raw = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
  if (raw == nullptr) throw VError();
  // VImage takes over the reference to raw. The pixels were already copied, so the caller may free
  // its data on return.
  return VImage(raw).copy(VImage::option()->set("interpretation", interpretation));
}

void ensure_vips() {
  static std::once_flag once;
  // If initialisation throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("orva_multimodal") != 0) throw VError();
  });
}

void check_pixel_limit(std::uint64_t width, std::uint64_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0) throw VError("Image size " + size + " is empty.");
  // Dividing avoids the overflow that width * height could have, and the zero test above must come
  // first. With integers the comparison is exact: it holds just when the product exceeds the
  // limit.
  if (width > kMaxImagePixels / height) {
    throw VError("Image size " + size + " exceeds the limit of " + std::to_string(kMaxImagePixels) + " pixels.");
  }
}

// libvips does not copy the bytes, so they must outlive the image and whatever is still to be
// computed from it. Sequential access expects the pixels to be read once, from top to bottom.
VImage open_image(std::span<const std::uint8_t> bytes) {
  ensure_vips();
  return VImage::new_from_buffer(
      bytes.data(), bytes.size(), "",
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

VImage load_image(std::span<const std::uint8_t> bytes) {
  VImage image = open_image(bytes);
  check_pixel_limit(static_cast<std::uint64_t>(image.width()), static_cast<std::uint64_t>(image.height()));
  return image;
}

// Empty for an image that records no loader, such as one built from raw pixels. "pngload_buffer"
// is cut to "png" and gives "PNG"; "jp2kload_buffer" gives "JPEG2000" through the table.
std::string image_format_name(const VImage& image) {
  if (vips_image_get_typeof(image.get_image(), "vips-loader") == 0) return {};
  const std::string loader = image.get_string("vips-loader");
  const auto cut = loader.find("load");
  const std::string_view prefix = std::string_view(loader).substr(0, cut);
  for (const auto& [key, name] : kLoaderNames) {
    if (prefix == key) return std::string(name);
  }
  return upper(prefix);
}

// An unknown name yields kUnboundedSide instead of an error; encode_image is what refuses it.
int max_encoded_side(std::string_view format_name) {
  const std::string name = upper(format_name);
  const auto it = std::find_if(kEncoders.begin(), kEncoders.end(), [&](const auto& e) { return e.name == name; });
  return it == kEncoders.end() ? kUnboundedSide : it->max_side;
}

std::vector<std::uint8_t> encode_image(const VImage& image, std::string_view format_name) {
  const std::string name = upper(format_name);
  const auto it = std::find_if(kEncoders.begin(), kEncoders.end(), [&](const auto& e) { return e.name == name; });
  if (it == kEncoders.end()) throw VError("Cannot encode images in the format \"" + std::string(format_name) + "\".");
  ensure_vips();
  void* buf = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(std::string(it->suffix).c_str(), &buf, &size);
  // Frees libvips' buffer on return, after its bytes are copied into the vector.
  GBuffer owned(buf);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  return {p, p + size};
}

VImage lanczos3_resize(const VImage& image, int width, int height) {
  if (width <= 0 || height <= 0) {
    throw VError("Target size " + std::to_string(width) + "x" + std::to_string(height) + " must be positive.");
  }
  check_pixel_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  VImage img = image;
  const VipsBandFormat format = img.format();
  const bool alpha = img.has_alpha();
  // libvips 8.14 assumes an alpha range of 0-255 unless told otherwise.
  const double max_alpha = format == VIPS_FORMAT_USHORT                                    ? 65535.0
                           : (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE) ? 1.0
                                                                                           : 255.0;
  // Weights colours by alpha, so the hidden colour of transparent pixels does not bleed into
  // visible edges. The result is float, which is why the end of the function divides alpha out
  // again and casts back to the original format.
  if (alpha) img = img.premultiply(VImage::option()->set("max_alpha", max_alpha));
  // Shrink first, so the intermediate image is never larger than the input or the output.
  if (height < img.height()) {
    // For 1000x1000 to 2000x500, height first gives a 1000x500 intermediate, where width first
    // would give 2000x1000.
    img = resize_axis(img, height, false);
    img = resize_axis(img, width, true);
  } else {
    img = resize_axis(img, width, true);
    img = resize_axis(img, height, false);
  }
  if (alpha) img = img.unpremultiply(VImage::option()->set("max_alpha", max_alpha)).cast(format);
  return img;
}

}  // namespace orva_multimodal::utils::detail
