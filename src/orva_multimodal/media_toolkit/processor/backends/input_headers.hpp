// Private to the GStreamer processors: what they read of their input file themselves before and while building a
// pipeline (its container headers, its first blocks, its boxes) is read through utils/detail/bounded_read.hpp, for
// the run's time limit or the stall limit, whichever is longer. A read that does not return by then (a network
// file system that stopped answering) ends the call with MediaOperationTimeoutError, never with a wrong answer.
//   const double lead = read_input_headers(timeout, "video", [path] { return read_video_lead_seconds(path); });
// `modality` is the run's ("video" for sampling and clipping, "audio" for extracting the sound), which its error names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "../../../utils/detail/bounded_read.hpp"
#include "../../../utils/detail/file_head.hpp"
#include "orva_core/exceptions.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

// How long a read of the input's headers may take in a run limited to `timeout_seconds`: that limit, or the stall
// limit when it is longer (a read that makes no headway is stalled however long the pipeline may run, and one that
// is only slow on a busy machine gets the pipeline's limit).
[[nodiscard]] std::chrono::milliseconds header_read_limit(std::int64_t timeout_seconds);

// Called within the catch of the orva_core::TimeoutError a read ended with: MediaOperationTimeoutError "the
// video's headers could not be read within N seconds" ("the media's" for audio), the time-out as its cause.
[[noreturn]] void raise_header_timeout(std::chrono::milliseconds limit, std::string_view modality);

// A file's first bytes, read inside read_input_headers, through the one reader of them.
using utils::detail::read_file_head;

// `read()` within header_read_limit(timeout_seconds).
template <class Read>
auto read_input_headers(std::int64_t timeout_seconds, std::string_view modality, Read read) {
  const std::chrono::milliseconds limit = header_read_limit(timeout_seconds);
  try {
    return utils::detail::read_within(limit, std::move(read));
  } catch (const orva_core::TimeoutError&) {
    raise_header_timeout(limit, modality);
  }
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
