// Private: what is broken in an image's container, for messages that must name the damage rather than a
// symptom (a metadata reader that stops on a cut file would otherwise be blamed on the image's EXIF).
//   if (auto damage = describe_image_damage(bytes)) message += *damage;  // "the PNG file is cut short ..."
// Reads only the container's framing (PNG chunks, the WebP RIFF header, JPEG header segments); never decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orva_multimodal::utils::detail {

// A sentence fragment naming the damage of a PNG, WebP or JPEG container, or none when its framing is whole
// (or the bytes are none of the three).
[[nodiscard]] std::optional<std::string> describe_image_damage(std::span<const std::uint8_t> bytes);

}  // namespace orva_multimodal::utils::detail
