// examples/profile_media.cpp: prints the media profile of a file as JSON.
//   profile_media <path-to-media>
// The profile comes from the content alone (libmagic for the MIME type, header probes for dimensions,
// duration, frame rate, sample rate and channels); nothing is decoded and nothing is written.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <path-to-media>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open the file\n";
    return 1;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    const auto profile = orva_multimodal::utils::profile_media(bytes, /*include_rich_metadata=*/true);
    orva_core::Json out = {{"profile", profile->class_name()}};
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
