// orva_multimodal/utils/_video_frame_reader.hpp (private, not installed): where the video frame extractor
// loads its frame-reader module from, and how long its reads may take, for tests.
//   detail::set_frame_reader_module(dir / "absent.so");   ...   detail::set_frame_reader_module(std::nullopt);
//   detail::set_frame_read_limit(std::chrono::seconds(2));   ...   detail::set_frame_read_limit(std::nullopt);
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orva_multimodal::utils::detail {

// Loads the frame-reader module from `module_path` only (nullopt restores the normal search).
void set_frame_reader_module(std::optional<std::string> module_path);

// Ends the reads of each extraction at `limit` instead of 300 s (nullopt restores it).
void set_frame_read_limit(std::optional<std::chrono::milliseconds> limit);

}  // namespace orva_multimodal::utils::detail
