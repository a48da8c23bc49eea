// orva_multimodal/utils/s3_utils.hpp: reads one S3 object named by an S3 URI or an object-store web URL.
//   auto bytes = get_file_from_s3("s3://media/photos/cat.jpg");   // std::nullopt: not an S3 reference
// Tries the default credential chain, then AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, then those with
// AWS_SESSION_TOKEN; a failed read becomes a typed source error. Blocking; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_clients {
class S3Client;
}

namespace orva_multimodal::utils {

// The domain suffix, with its leading dot, of the object store's public endpoint hosts.
inline constexpr std::string_view S3_PUBLIC_HOST_SUFFIX = ".amazonaws.com";
// The service's own limits: a bucket name holds at most 63 characters, a key at most 1024 bytes of UTF-8.
inline constexpr std::size_t MAX_S3_BUCKET_LENGTH = 63;
inline constexpr std::size_t MAX_S3_KEY_BYTES = 1024;

// The object's bytes (empty for an empty object), or std::nullopt when `url` is no S3 reference.
// Throws the typed source errors; a taxonomy error passes unchanged.
std::optional<MediaBytes> get_file_from_s3(std::string_view url);

// (bucket, key) of an "s3://bucket/key" URI or an http(s) URL on the public host suffix, virtual-hosted
// (the labels before the service label, dots included) or path-style; both absent when the text is no S3
// reference, or when the bucket or the key is longer than the service allows. Throws std::invalid_argument
// for text that cannot be split as a URL.
std::pair<std::optional<std::string>, std::optional<std::string>> _parse_s3_url(std::string_view s3_uri);

// The credential chain: the bytes of the first attempt that succeeds, or the deciding failure.
MediaBytes _try_download_with_credentials(const std::string& bucket_name, const std::string& key);

// One GetObject with `s3_client`; the client's failure passes unchanged.
MediaBytes _download_from_s3(const orva_clients::S3Client& s3_client, const std::string& bucket_name,
                             const std::string& key);

}  // namespace orva_multimodal::utils
