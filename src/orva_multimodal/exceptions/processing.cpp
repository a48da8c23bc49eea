/*
 * Turns a timed-out operation's options into an error, moving task, reason and next_step into the
 * message values and the debug info into the diagnostics, without checking or rewriting any of
 * them.
 */
#include "orva_multimodal/exceptions/processing.hpp"

namespace orva_multimodal::exceptions {

MediaOperationTimeoutError::MediaOperationTimeoutError(OperationTimeoutOptions options)
    : ConcreteError(detail::root, ErrorInit{.debug_info = std::move(options.debug_info),
                                            .message_values = {{"task", std::move(options.task)},
                                                               {"reason", std::move(options.reason)},
                                                               {"next_step", std::move(options.next_step)}}}) {}

}  // namespace orva_multimodal::exceptions
