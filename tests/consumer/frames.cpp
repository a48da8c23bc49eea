// A host application that extracts one video frame: `consumer_frames <video>` prints "frame ok <bytes>",
// or the error and its cause, and exits non-zero.
#include <cstdio>
#include <exception>
#include <orva_multimodal/utils/video_utils.hpp>
#include <string>

namespace {

void print_chain(const std::exception& e) {
  std::printf("error: %s\n", e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    print_chain(cause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const auto png = orva_multimodal::utils::extract_video_frame_at_timestamp(argv[1], 0.0);
    std::printf("frame ok %zu\n", png.size());
    return png.empty() ? 1 : 0;
  } catch (const std::exception& e) {
    print_chain(e);
    return 1;
  }
}
