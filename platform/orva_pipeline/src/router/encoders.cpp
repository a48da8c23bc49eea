#include "orva_pipeline/router/aurelio_semantic_router/encoders.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vips/vips8>

#include "orva_core/exceptions.hpp"

namespace orva_pipeline::router::aurelio_semantic_router {

using orva_inference::SharedBytes;

namespace {

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orva_pipeline") != 0) throw std::runtime_error("The image library could not start.");
  });
}

std::vector<std::uint8_t> encode(const vips::VImage& image, const char* suffix) {
  void* buf = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix, &buf, &size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// The longest side a JPEG stores (its header's 16-bit field) and the one a PNG is read back with.
constexpr double kMaxJpegSide = 65'535;
constexpr double kMaxPngSide = 1'000'000;

}  // namespace

SharedBytes prepare_embedding_image(const SharedBytes& image, std::size_t max_bytes, int min_side) {
  const auto bytes = image.span();
  if (bytes.empty()) throw EmbeddingImageError("The image to embed is empty.");
  const std::string mime = orva_inference::sniff_mime_type(bytes);
  if (mime.rfind("image/", 0) != 0) throw EmbeddingImageError("The input to embed is no image (" + mime + ").");
  ensure_vips();
  try {
    vips::VImage img = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    const auto width = static_cast<std::uint64_t>(img.width());
    const auto height = static_cast<std::uint64_t>(img.height());
    // Decoding is refused above the bound (a decompression bomb), before any pixel is read.
    if (width == 0 || height == 0) throw EmbeddingImageError("The image to embed has no pixels.");
    if (width > MAX_EMBEDDING_IMAGE_PIXELS / height) {
      throw ImageTooLargeError("The image to embed is larger than " + std::to_string(MAX_EMBEDDING_IMAGE_PIXELS) +
                               " pixels.");
    }
    const bool jpeg = mime == "image/jpeg";
    const bool small = img.width() < min_side || img.height() < min_side;
    if ((jpeg || mime == "image/png") && !small && bytes.size() <= max_bytes) return image;
    const double scale =
        small ? std::max(static_cast<double>(min_side) / img.width(), static_cast<double>(min_side) / img.height())
              : 1.0;
    if (small) {
      // A thin picture is enlarged only within the pixel bound and the sides PNG holds; past them no
      // picture of the API's smallest side can be sent. Told from the header, before any pixel is decoded.
      const double new_width = std::ceil(img.width() * scale);
      const double new_height = std::ceil(img.height() * scale);
      if (new_width * new_height > static_cast<double>(MAX_EMBEDDING_IMAGE_PIXELS) ||
          std::max(new_width, new_height) > kMaxPngSide) {
        throw EmbeddingImageError("The image is too thin to enlarge to the embedding API's smallest side of " +
                                  std::to_string(min_side) + " pixels.");
      }
    }
    // Converting may read the pixels more than once: decode them once into memory (bounded above).
    img = img.copy_memory();
    if (small) img = img.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Formats the API does not take go as PNG, and so does a JPEG enlarged past the sides JPEG stores; a JPEG
    // that only has to shrink stays a JPEG.
    const bool as_jpeg = jpeg && img.width() <= kMaxJpegSide && img.height() <= kMaxJpegSide;
    const char* suffix = as_jpeg ? ".jpg[Q=90]" : ".png";
    std::vector<std::uint8_t> encoded = encode(img, suffix);
    while (encoded.size() > max_bytes) {
      const double scale = std::sqrt(static_cast<double>(max_bytes) / static_cast<double>(encoded.size())) * 0.9;
      if (img.width() * scale < min_side || img.height() * scale < min_side) {
        throw EmbeddingImageError("The image cannot be brought under the embedding API's size limit.");
      }
      img = img.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
      encoded = encode(img, suffix);
    }
    return SharedBytes(std::move(encoded));
  } catch (const vips::VError&) {
    throw EmbeddingImageError("The image to embed cannot be decoded (" + mime + ").");
  }
}

EMInvokerEncoder::EMInvokerEncoder(orva_inference::EMInvokerPtr em_invoker) : em_invoker_(std::move(em_invoker)) {
  if (em_invoker_ == nullptr) throw orva_core::OptionValueError("EMInvokerEncoder needs an embedding invoker.");
}

orva_core::Task<Vector> EMInvokerEncoder::encode_image(orva_inference::Attachment image) {
  using orva_inference::TwelveLabsEMInvoker;
  image.data = co_await orva_core::asyncify([data = image.data] {
    return prepare_embedding_image(data, TwelveLabsEMInvoker::kMaxImageBytes, TwelveLabsEMInvoker::kMinImageSide);
  });
  co_return co_await em_invoker_->invoke(std::move(image));
}

orva_core::Task<std::vector<Vector>> EMInvokerEncoder::encode_texts(std::vector<std::string> texts,
                                                                    std::size_t concurrency) {
  std::vector<orva_inference::EMInput> inputs(std::make_move_iterator(texts.begin()),
                                              std::make_move_iterator(texts.end()));
  co_return co_await em_invoker_->invoke_batch(std::move(inputs), concurrency);
}

}  // namespace orva_pipeline::router::aurelio_semantic_router
