// orva_pipeline/router/aurelio_semantic_router/encoders.hpp: encoders turning texts and images into
// embedding vectors for the semantic router.
//   auto encoder = std::make_shared<EMInvokerEncoder>(orva_inference::build_em_invoker(options));
//   Vector image = co_await encoder->encode_image(attachment);
//   std::vector<Vector> texts = co_await encoder->encode_texts({"chart", "table"}, 10);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/em_invoker/em_invoker.hpp"

namespace orva_pipeline::router::aurelio_semantic_router {

using orva_inference::Vector;

// The most pixels an image to embed may hold (about 256 MB of 24-bit pixels).
inline constexpr std::uint64_t MAX_EMBEDDING_IMAGE_PIXELS = 89'478'485;

// An image the encoder refuses: empty, no image, not decodable, or not to be brought into the API's bounds.
ORVA_CONCRETE_ERROR(EmbeddingImageError, orva_core::NamedError, std::invalid_argument)
// An image above MAX_EMBEDDING_IMAGE_PIXELS, refused from its header before any pixel is decoded.
ORVA_CONCRETE_ERROR(ImageTooLargeError, EmbeddingImageError)

// An encoder over an embedding invoker of orva_inference. Images are brought into the invoker's bounds
// first (prepare_embedding_image, on the worker pool); texts are sent as they are.
class EMInvokerEncoder final : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "EMInvokerEncoder";
  // std::invalid_argument for a null invoker.
  explicit EMInvokerEncoder(orva_inference::EMInvokerPtr em_invoker);

  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  [[nodiscard]] const orva_inference::EMInvokerPtr& em_invoker() const noexcept { return em_invoker_; }

  orva_core::Task<Vector> encode_image(orva_inference::Attachment image);
  // One vector per text, in order; at most `concurrency` requests at a time.
  orva_core::Task<std::vector<Vector>> encode_texts(std::vector<std::string> texts, std::size_t concurrency);

 private:
  orva_inference::EMInvokerPtr em_invoker_;
};

// Brings an image into the bounds of an embedding API that takes JPEG or PNG of at least min_side x min_side
// pixels and at most max_bytes: the same bytes when they already fit; otherwise enlarged (Lanczos-3) to the
// minimum, re-encoded as PNG (a JPEG stays JPEG where its sides fit JPEG's 65,535 pixels) and scaled down
// until it fits. EmbeddingImageError for bytes that are no decodable image or cannot be brought into the
// bounds (a picture too thin to enlarge within MAX_EMBEDDING_IMAGE_PIXELS among them); its
// ImageTooLargeError for an image above MAX_EMBEDDING_IMAGE_PIXELS. Blocking.
orva_inference::SharedBytes prepare_embedding_image(const orva_inference::SharedBytes& image, std::size_t max_bytes,
                                                    int min_side);

}  // namespace orva_pipeline::router::aurelio_semantic_router
