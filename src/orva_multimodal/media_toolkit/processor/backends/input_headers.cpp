/*
 * Works out how long a read of the input's headers may take and turns a read that ran out of that
 * time into a MediaOperationTimeoutError. read_input_headers asks for the limit first and hands
 * that same value to the raising function, so the message names the wait that was really allowed.
 */
#include "input_headers.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "orva_core/handles/gst.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/base_gstreamer_processor.hpp"

namespace orva_multimodal::media_toolkit::processor::backends {

std::chrono::milliseconds header_read_limit(std::int64_t timeout_seconds) {
  // Both limits are brought to milliseconds so that std::max can compare them; a timeout of zero
  // or less leaves the stall limit to decide.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeout_seconds)),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::nanoseconds(static_cast<std::int64_t>(orva_core::stall_limit()))));
}

void raise_header_timeout(std::chrono::milliseconds limit, std::string_view modality) {
  // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 rather
  // than 0.
  const auto seconds = (limit.count() + 999) / 1000;
  const orva_core::Json context{{"operation", "media_toolkit.process"},
                                {"stage", "validate"},
                                {"modality", modality},
                                {"source_kind", "attachment"},
                                {"backend", GST_BACKEND}};
  // Works only while the time-out is being handled: outside a catch this pointer is null and the
  // new error would carry no cause.
  const std::exception_ptr cause = std::current_exception();
  orva_core::raise_from(exceptions::MediaOperationTimeoutError(
                            {.task = std::string(MEDIA_TASK),
                             .reason = std::string(modality == "video" ? "the video's" : "the media's") +
                                       " headers could not be read within " + std::to_string(seconds) +
                                       (seconds == 1 ? " second" : " seconds"),
                             .next_step = "Check that the media file can be read, then retry.",
                             .debug_info = exceptions::exception_debug_info(cause, context)}),
                        cause);
}

}  // namespace orva_multimodal::media_toolkit::processor::backends
