/*
 * Defines the constructors of four media source errors (not found, access denied, read timeout,
 * read failure), which differ only in type: each moves its options unchanged into the shared
 * SourcePathMessage base.
 */
#include "orva_multimodal/exceptions/source.hpp"

namespace orva_multimodal::exceptions {

MediaSourceNotFoundError::MediaSourceNotFoundError(SourceErrorOptions options)
    : SourcePathMessage(std::move(options)) {}
MediaSourceAccessDeniedError::MediaSourceAccessDeniedError(SourceErrorOptions options)
    : SourcePathMessage(std::move(options)) {}
MediaSourceReadTimeoutError::MediaSourceReadTimeoutError(SourceErrorOptions options)
    : SourcePathMessage(std::move(options)) {}
MediaSourceReadError::MediaSourceReadError(SourceErrorOptions options) : SourcePathMessage(std::move(options)) {}

}  // namespace orva_multimodal::exceptions
