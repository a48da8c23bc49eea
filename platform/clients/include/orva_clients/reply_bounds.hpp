// orva_clients/reply_bounds.hpp: how large each kind of provider reply may be.
//   request.max_body_bytes = orva_clients::MAX_MODEL_REPLY_BYTES;
// Each bound is a few times the largest real answer of its kind. A longer reply ends its transfer as
// soon as the bound is crossed (or at once, from its Content-Length) with HttpResponseTooLargeError, and
// the client turns that into its own typed error naming the bound; the reply's buffer never grows past
// the bound, so a reply costs at most twice its bound while it is read.
#pragma once

#include <cstddef>
#include <string>

namespace orva_clients {

// A language model's answer (a caption, a transcript, a route choice): kilobytes in practice.
inline constexpr std::size_t MAX_MODEL_REPLY_BYTES = std::size_t{8} << 20;
// A speech service's transcript, word timings included.
inline constexpr std::size_t MAX_TRANSCRIPT_REPLY_BYTES = std::size_t{16} << 20;
// One embedding vector (a 512-value vector is about 12 KB of JSON).
inline constexpr std::size_t MAX_EMBEDDING_REPLY_BYTES = std::size_t{1} << 20;
// A vector store's answer (search hits with their stored fields).
inline constexpr std::size_t MAX_SEARCH_REPLY_BYTES = std::size_t{64} << 20;

// "8 MiB" for a whole number of MiB or KiB, else "<n> bytes": the bound as messages name it.
inline std::string describe_bound(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= (std::size_t{1} << 10) && bytes % (std::size_t{1} << 10) == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace orva_clients
