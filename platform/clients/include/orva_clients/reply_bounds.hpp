// orva_clients/reply_bounds.hpp: how large each kind of provider reply may be.
//   request.max_body_bytes = orva_clients::MAX_MODEL_REPLY_BYTES;
// Each bound is a few times the largest real answer of its kind. A longer reply ends its transfer as
// soon as the bound is crossed (or at once, from its Content-Length) with HttpResponseTooLargeError, and
// the client turns that into its own typed error naming the bound; the reply's buffer never grows past
// the bound, so a reply costs at most twice its bound while it is read. A parsed JSON reply costs more
// than its text: at worst (a list of empty texts) about 27 times it, so no bound of a reply read as JSON
// exceeds 12 MiB, which keeps its worst case under 500 MB (docs/packages/clients.md, "Reply bounds").
#pragma once

#include <cstddef>
#include <string>

#include "orva_core/text_format.hpp"

namespace orva_clients {

// A language model's answer (a caption, a transcript, a route choice): kilobytes in practice.
inline constexpr std::size_t MAX_MODEL_REPLY_BYTES = std::size_t{8} << 20;
// A speech service's transcript, word timings included: eight hours of speech with a time range for each
// word is about 6.5 MB of compact JSON (9.5 MB indented, as Speech-to-Text answers).
inline constexpr std::size_t MAX_TRANSCRIPT_REPLY_BYTES = std::size_t{12} << 20;
// One embedding vector (a 512-value vector is about 12 KB of JSON).
inline constexpr std::size_t MAX_EMBEDDING_REPLY_BYTES = std::size_t{1} << 20;
// A vector store's answer: search hits with the text and metadata stored beside each vector, never the
// vector itself (a hundred hits with a text chunk of a few KB each are about 0.5 MB).
inline constexpr std::size_t MAX_SEARCH_REPLY_BYTES = std::size_t{12} << 20;
// A service's answer about one object or operation: an uploaded object's metadata, a started operation,
// an error body (a few KB).
inline constexpr std::size_t MAX_METADATA_REPLY_BYTES = std::size_t{1} << 20;
// A token or temporary credentials from a token service or a metadata endpoint (about 2 KB).
inline constexpr std::size_t MAX_CREDENTIAL_REPLY_BYTES = std::size_t{64} << 10;
// A video page's HTML, searched as text and never parsed whole (a YouTube watch page is about 1.5 MB).
inline constexpr std::size_t MAX_VIDEO_PAGE_REPLY_BYTES = std::size_t{8} << 20;
// A video player's data (YouTube's player JSON is about 0.5 MB).
inline constexpr std::size_t MAX_PLAYER_REPLY_BYTES = std::size_t{8} << 20;
// A video's caption track (ten hours of YouTube captions are about 1 MB of XML).
inline constexpr std::size_t MAX_CAPTION_TRACK_REPLY_BYTES = std::size_t{4} << 20;

// "8 MiB" for a whole number of MiB or KiB, else "<n> bytes": the bound as messages name it.
using orva_core::describe_bound;

}  // namespace orva_clients
