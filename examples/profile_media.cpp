// examples/profile_media.cpp: prints the media profile of a media source as JSON.
//   profile_media <path | http(s) URL | s3:// URI | Google Drive link | base64 text>
// The source is loaded by get_media_binary (images, video and audio admitted); the profile comes from the
// content alone (libmagic for the MIME type, header probes for dimensions, duration, frame rate, sample
// rate and channels). Nothing is decoded and nothing is written.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "media_files.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace {

media_files::Usage usage_text() {
  return {.synopsis = "SOURCE",
          .summary =
              "Prints the media profile (MIME type, modality, size, dimensions, duration, frame rate, "
              "sample rate, channels) of an image, video or audio source as JSON.",
          .arguments = {{"SOURCE", "a path, an http(s) URL, an S3 URI, a Google Drive link or base64 text"}},
          .environment = media_files::joined({media_files::source_usage(), media_files::log_usage()})};
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = media_files::read_arguments(argc, argv, usage_text());
  if (args.status) return *args.status;
  try {
    const std::vector<std::string> accepted{"image/", "video/", "audio/"};
    const auto media = orva_core::syncify(orva_multimodal::utils::get_media_binary(args.positional[0], accepted));
    const auto profile = orva_multimodal::utils::profile_media(media.bytes, /*include_rich_metadata=*/true);
    orva_core::Json out = {{"profile", profile->class_name()}};
    if (media.filename) out["filename"] = *media.filename;
    out.update(profile->to_debug_info(/*include_rich_metadata=*/true));
    std::cout << media_files::pretty(out) << '\n';
    return 0;
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
