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

#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::cout << "usage: " << argv[0] << " <path | URL | base64 media>\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <path | URL | base64 media>\n";
    return 2;
  }
  try {
    const std::vector<std::string> accepted{"image/", "video/", "audio/"};
    const auto media = orva_core::syncify(orva_multimodal::utils::get_media_binary(std::string(argv[1]), accepted));
    const auto profile = orva_multimodal::utils::profile_media(media.bytes, /*include_rich_metadata=*/true);
    orva_core::Json out = {{"profile", profile->class_name()}};
    if (media.filename) out["filename"] = *media.filename;
    out.update(profile->to_debug_info(/*include_rich_metadata=*/true));
    std::cout << out.dump(2) << '\n';
    return 0;
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}
