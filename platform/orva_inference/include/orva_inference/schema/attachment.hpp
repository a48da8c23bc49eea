// orva_inference/schema/attachment.hpp: media bytes with their sniffed MIME type, file name and metadata.
//   auto a = orva_inference::Attachment::from_bytes(std::move(bytes), "clip.mp4");
//   a.mime_type;            // "video/mp4", detected from the content by libmagic
//   std::span<const std::uint8_t> view = a.data;   // no copy; copies of `a` share the same buffer
// The bytes are immutable and shared, so an attachment is cheap to copy and safe to read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/json.hpp"

namespace orva_inference {

// An immutable byte buffer shared by reference count; "no buffer" differs from an empty one.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of `bytes` without copying them.
  SharedBytes(std::vector<std::uint8_t>&& bytes);  // NOLINT(google-explicit-constructor)
  // Copies `bytes` into a new buffer.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
  static SharedBytes copy_of(std::string_view bytes);

  // False for a default-constructed value (no buffer at all).
  [[nodiscard]] bool has_value() const noexcept { return static_cast<bool>(owner_); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data(); }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data() + size(); }
  // A private copy of the bytes.
  [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  // The bytes as a vector of the caller's, and this value left holding no buffer: the buffer itself when
  // this value was its only holder and it is a vector, else a copy.
  [[nodiscard]] std::vector<std::uint8_t> take();

  // Equal when both hold no buffer, or both hold the same bytes.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  std::shared_ptr<const void> owner_;             // what keeps the bytes alive: a vector or a mapping
  std::vector<std::uint8_t>* vector_ = nullptr;   // the vector owner_ holds, when it holds one
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The limits of Attachment::from_url's download: the time to connect, and the whole transfer's.
inline constexpr std::chrono::seconds ATTACHMENT_URL_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds ATTACHMENT_URL_TIMEOUT{300};

// Media (or context) handed to a language-model request or produced by a media operation.
struct Attachment {
  SharedBytes data;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  // The file-name extension without a leading point ("mp4"), when known.
  std::optional<std::string> extension;
  std::optional<std::string> url;
  // A free mapping (a JSON object).
  orva_core::Json metadata = orva_core::Json::object();

  // Builds an attachment over `bytes`; the MIME type is sniffed from the content with libmagic and the
  // extension is taken from `filename`, else derived from the MIME type. Throws std::runtime_error when
  // libmagic cannot be opened.
  static Attachment from_bytes(SharedBytes bytes, std::optional<std::string> filename = std::nullopt,
                               orva_core::Json metadata = orva_core::Json::object());

  // Reads a local file whole (its name becomes the file name): orva_core::FileNotFoundError when it does
  // not exist, orva_core::OSError when it cannot be read or is no regular file. Blocking.
  static Attachment from_path(const std::filesystem::path& path);
  // Downloads an http(s) URL with a blocking GET (ATTACHMENT_URL_CONNECT_TIMEOUT to connect,
  // ATTACHMENT_URL_TIMEOUT in all) and keeps it as `url`:
  // orva_clients' HttpTimeoutError or HttpTransportError for the transfer, HttpStatusError for an error
  // status (all three are orva_clients::HttpRequestError), std::invalid_argument for another scheme.
  // A video-service link (is_video_page_url) is not downloaded: its page is no media. The attachment
  // then holds no buffer, only `url`, a reference that a provider able to read such links (Gemini) is
  // given as a file reference, and that the others refuse before any request.
  static Attachment from_url(const std::string& url);
  // True when this attachment is a link reference (no buffer, a `url`).
  [[nodiscard]] bool is_reference() const noexcept { return !data.has_value() && url.has_value(); }

  // The record as JSON: "data" (standard base64, null without a buffer), "filename", "mime_type",
  // "extension", "url" and "metadata", in this order.
  [[nodiscard]] orva_core::Json model_dump() const;

  bool operator==(const Attachment&) const = default;
};

// A libmagic handle in MIME-type mode (type and subtype only) with the default database loaded. Not
// thread-safe: use one per thread. Its answers do not depend on earlier checks.
class MimeDetector {
 public:
  // Throws std::runtime_error when libmagic cannot be opened or its database cannot be loaded.
  MimeDetector();
  ~MimeDetector();
  MimeDetector(const MimeDetector&) = delete;
  MimeDetector& operator=(const MimeDetector&) = delete;

  // The detected MIME type of `bytes`; throws std::runtime_error when libmagic cannot classify them.
  [[nodiscard]] std::string detect(std::span<const std::uint8_t> bytes);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The MIME type of `bytes`, detected by one of the process's shared MimeDetectors (each used by one thread at a
// time; loaded on first need, as many as sniff at once); safe from any thread; throws std::runtime_error as
// MimeDetector does.
std::string sniff_mime_type(std::span<const std::uint8_t> bytes);

// True for an http(s) address on the video service's hosts (youtube.com and its sub-domains, youtu.be),
// any letter case. Reads the text only.
bool is_video_page_url(std::string_view url);

// The usual file-name extension (without a point) of a MIME type, or nothing when none is known.
std::optional<std::string> extension_for_mime_type(std::string_view mime_type);

}  // namespace orva_inference
