// orva_multimodal/utils/_video_frame_reader.hpp (private, not installed): where the video frame extractor
// loads its OpenCV frame reader from, for tests.
//   detail::set_frame_reader_module(dir / "absent.so");   ...   detail::set_frame_reader_module(std::nullopt);
#pragma once

#include <optional>
#include <string>

namespace orva_multimodal::utils::detail {

// Loads the OpenCV frame reader from `module_path` only (nullopt restores the normal search).
void set_frame_reader_module(std::optional<std::string> module_path);

}  // namespace orva_multimodal::utils::detail
