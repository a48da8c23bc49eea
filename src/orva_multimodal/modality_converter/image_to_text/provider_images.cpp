/*
 * Replaces GIF attachments with PNG ones when the invoker is a Google one. Contents are returned
 * unchanged for other invokers and when no GIF is present; otherwise the conversion runs through
 * `asyncify`.
 */
#include "provider_images.hpp"

#include <exception>
#include <string>
#include <utility>

#include "../../utils/detail/mime.hpp"
#include "../../utils/detail/vips_support.hpp"
#include "orva_inference/lm_invoker/google_lm_invoker.hpp"

namespace orva_multimodal::modality_converter::image_to_text {

namespace {

// Needs both inline data and a MIME type: without data there is nothing to decode, so such an
// attachment is left alone.
bool is_gif(const orva_inference::Attachment& attachment) {
  return attachment.data.has_value() && attachment.mime_type &&
         utils::detail::mime_base(*attachment.mime_type) == "image/gif";
}

// The first frame of the GIF as PNG, under the same file name with a .png extension.
orva_inference::Attachment gif_as_png(const orva_inference::Attachment& gif) {
  auto png = utils::detail::encode_image(utils::detail::load_image(gif.data.span()), "PNG");
  std::optional<std::string> filename = gif.filename;
  if (filename) {
    // Only the last extension is replaced: "a.b.gif" becomes "a.b.png", and "photo" becomes
    // "photo.png". A missing name stays missing.
    const auto dot = filename->rfind('.');
    *filename = (dot == std::string::npos ? *filename : filename->substr(0, dot)) + ".png";
  }
  return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes(std::move(png)), std::move(filename),
                                                gif.metadata);
}

}  // namespace

orva_core::Task<std::vector<orva_inference::MessageContent>> images_for_provider(
    std::vector<orva_inference::MessageContent> contents, std::shared_ptr<orva_inference::BaseLMInvoker> invoker) {
  // A null invoker also takes this exit, since `dynamic_cast` of a null pointer yields null.
  if (dynamic_cast<const orva_inference::GoogleLMInvoker*>(invoker.get()) == nullptr) co_return contents;
  bool any = false;
  for (const auto& item : contents) {
    if (const auto* a = std::get_if<orva_inference::Attachment>(&item); a != nullptr && is_gif(*a)) any = true;
  }
  if (!any) co_return contents;
  co_return co_await orva_core::asyncify([contents = std::move(contents)]() mutable {
    for (auto& item : contents) {
      auto* a = std::get_if<orva_inference::Attachment>(&item);
      if (a == nullptr || !is_gif(*a)) continue;
      // One `try` per item, so a failed GIF does not stop the ones after it. The assignment
      // happens only once the PNG exists.
      try {
        *a = gif_as_png(*a);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an undecodable GIF goes as it is
      }
    }
    // A capture is not a local variable, so without `std::move` the vector would be copied.
    return std::move(contents);
  });
}

}  // namespace orva_multimodal::modality_converter::image_to_text
