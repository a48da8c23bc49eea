// Private: a read of a caller's file that may never return (a network file system that stops answering) run on a
// thread of its own and waited for a bounded time, so that the job that needs it ends either way. The one way to
// read a file's headers on a job's own thread: the container's headers, the first blocks, the boxes.
//   const VideoHeader header = read_within(limit, [path] { return read_video_header(path); });
//   // orva_core::TimeoutError "the file's headers were not read within 30 seconds" at the limit
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orva_multimodal::utils::detail {

// Runs `job` beside the caller (orva_core::run_beside) and waits for it `limit` at most, and no longer once the
// job the caller runs in is asked to stop (orva_core/cancellation.hpp). Throws what `job` threw, the
// cancellation, or at the limit orva_core::TimeoutError ("the file's headers were not read within N seconds");
// the read then ends on its own thread, whenever it returns. `job` runs as a job whose stop is asked once the
// caller gives up (orva_core::current_stop_token() on its thread), so a read made of many steps (the clock walk
// of a transport stream, window by window) looks at it between them and ends after the step it is in. `job` owns
// everything it touches.
void run_within(std::chrono::milliseconds limit, std::function<void()> job);

// `read()` run as above; its result once it has returned within the limit.
template <class Read>
std::invoke_result_t<Read&> read_within(std::chrono::milliseconds limit, Read read) {
  using Result = std::invoke_result_t<Read&>;
  auto result = std::make_shared<std::optional<Result>>();
  run_within(limit, [result, read = std::move(read)]() mutable { result->emplace(read()); });
  return std::move(**result);
}

}  // namespace orva_multimodal::utils::detail
