#include "orva_inference/schema/attachment.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/base64.hpp"
#include "orva_core/c_handle.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/library_folder.hpp"
#include "orva_core/url.hpp"

namespace orva_inference {

namespace {

using MagicPtr = orva_core::CHandle<std::remove_pointer_t<magic_t>, magic_close>;

struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
};

// The extensions a file of each common media type usually carries.
constexpr std::array<MimeExtension, 32> kMimeExtensions{{
    {"image/jpeg", "jpg"},        {"image/png", "png"},       {"image/gif", "gif"},     {"image/webp", "webp"},
    {"image/bmp", "bmp"},         {"image/tiff", "tiff"},     {"image/svg+xml", "svg"}, {"image/heic", "heic"},
    {"image/avif", "avif"},       {"video/mp4", "mp4"},       {"video/webm", "webm"},   {"video/quicktime", "mov"},
    {"video/x-matroska", "mkv"},  {"video/x-msvideo", "avi"}, {"video/mpeg", "mpeg"},   {"video/ogg", "ogv"},
    {"video/3gpp", "3gp"},        {"audio/mpeg", "mp3"},      {"audio/x-wav", "wav"},   {"audio/wav", "wav"},
    {"audio/flac", "flac"},       {"audio/x-flac", "flac"},   {"audio/ogg", "ogg"},     {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},       {"audio/aac", "aac"},       {"audio/webm", "webm"},   {"application/pdf", "pdf"},
    {"application/json", "json"}, {"text/plain", "txt"},      {"text/html", "html"},    {"video/mxf", "mxf"},
}};

// The library's own compiled magic, installed beside this library: the types the system database leaves unnamed
// or names outside their family, such as the MPEG transport streams ffmpeg and camcorders write, and MXF. Empty without
// the file (a partial install).
std::string own_magic() {
  const auto own = orva_core::library_folder_of(reinterpret_cast<const void*>(&own_magic)) / "orva_multimodal.mgc";
  std::error_code ec;
  return std::filesystem::is_regular_file(own, ec) ? own.string() : std::string();
}

orva_core::Json optional_text(const std::optional<std::string>& v) {
  return v ? orva_core::Json(*v) : orva_core::Json(nullptr);
}

}  // namespace

SharedBytes::SharedBytes(std::vector<std::uint8_t>&& bytes) {
  auto vector = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  vector_ = vector.get();
  data_ = vector->data();
  size_ = vector->size();
  owner_ = std::move(vector);
}

std::vector<std::uint8_t> SharedBytes::take() {
  std::vector<std::uint8_t> out;
  if (vector_ != nullptr && owner_.use_count() == 1) {
    out = std::move(*vector_);
  } else {
    out = to_vector();
  }
  *this = SharedBytes();
  return out;
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return SharedBytes(std::vector<std::uint8_t>(p, p + bytes.size()));
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  if (a.owner_ == b.owner_ && a.data_ == b.data_ && a.size_ == b.size_) return true;
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

struct MimeDetector::Handle {
  MagicPtr magic;
};

MimeDetector::MimeDetector() : handle_(std::make_unique<Handle>()) {
  handle_->magic.reset(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
  if (!handle_->magic) throw std::runtime_error("cannot open the MIME type detector");
  // The system database alone first, so that its failure is the detector's (libmagic loads a list as long as
  // one file of it loads), then with the library's own before it ($MAGIC names the system's, read at each load):
  // libmagic asks the files of a list in turn, so the library's rules are the ones that name the types they cover.
  if (magic_load(handle_->magic.get(), nullptr) != 0) {
    const char* err = magic_error(handle_->magic.get());
    throw std::runtime_error(std::string("cannot load the MIME type database: ") + (err ? err : "unknown error"));
  }
  const std::string own = own_magic();
  const char* system = magic_getpath(nullptr, 0);
  if (!own.empty() && system != nullptr) {
    const std::string list = own + ":" + std::string(system);
    if (magic_load(handle_->magic.get(), list.c_str()) != 0) {
      const char* err = magic_error(handle_->magic.get());
      throw std::runtime_error(std::string("cannot load the MIME type database: ") + (err ? err : "unknown error"));
    }
  }
}

MimeDetector::~MimeDetector() = default;

std::string MimeDetector::detect(std::span<const std::uint8_t> bytes) {
  const char* type = magic_buffer(handle_->magic.get(), bytes.data(), bytes.size());
  if (type == nullptr) {
    const char* err = magic_error(handle_->magic.get());
    throw std::runtime_error(std::string("cannot detect the MIME type: ") + (err ? err : "unknown error"));
  }
  return type;
}

namespace {

// The process's loaded detectors. Opening libmagic and loading its database costs 2-6 ms, a check 0.1-0.3 ms;
// a handle serves one thread at a time, and its answers do not depend on earlier checks. Each check borrows an
// idle detector (or loads one when all are busy) and gives it back, so the process loads as many as ever sniff
// at once, not one per thread that ever sniffed.
class SharedDetectors {
 public:
  std::string detect(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<MimeDetector> detector = borrow();
    std::string type;
    try {
      type = detector->detect(bytes);
    } catch (...) {
      give_back(std::move(detector));  // a failed check leaves the handle as usable as before
      throw;
    }
    give_back(std::move(detector));
    return type;
  }

 private:
  std::unique_ptr<MimeDetector> borrow() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto detector = std::move(idle_.back());
        idle_.pop_back();
        return detector;
      }
    }
    return std::make_unique<MimeDetector>();  // loaded outside the lock: others keep borrowing meanwhile
  }

  void give_back(std::unique_ptr<MimeDetector> detector) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(detector));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<MimeDetector>> idle_;
};

}  // namespace

std::string sniff_mime_type(std::span<const std::uint8_t> bytes) {
  // Never destroyed: a sniff may still run on another thread while the process exits.
  static auto* detectors = new SharedDetectors();
  return detectors->detect(bytes);
}

std::optional<std::string> extension_for_mime_type(std::string_view mime_type) {
  const auto it = std::find_if(kMimeExtensions.begin(), kMimeExtensions.end(),
                               [&](const MimeExtension& e) { return e.mime == mime_type; });
  if (it == kMimeExtensions.end()) return std::nullopt;
  return std::string(it->extension);
}

Attachment Attachment::from_bytes(SharedBytes bytes, std::optional<std::string> filename, orva_core::Json metadata) {
  Attachment a;
  a.mime_type = sniff_mime_type(bytes.span());
  if (filename) {
    auto ext = std::filesystem::path(*filename).extension().string();
    if (ext.size() > 1) a.extension = ext.substr(1);
  }
  if (!a.extension) a.extension = extension_for_mime_type(*a.mime_type);
  a.data = std::move(bytes);
  a.filename = std::move(filename);
  a.metadata = metadata.is_null() ? orva_core::Json::object() : std::move(metadata);
  return a;
}

Attachment Attachment::from_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) throw orva_core::FileNotFoundError("The attachment file does not exist.");
  // Devices and pipes are refused before any read: a pipe without a writer would block for ever.
  if (!std::filesystem::is_regular_file(status)) throw orva_core::OSError("The attachment path is not a regular file.");
  const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file && errno == EACCES) throw orva_core::PermissionError("The attachment file may not be read.");
  if (!file) throw orva_core::OSError("The attachment file cannot be read.");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = orva_core::read_open_file(file.get());
  } catch (const std::system_error&) {
    throw orva_core::OSError("The attachment file cannot be read.");
  }
  return from_bytes(SharedBytes(std::move(bytes)), path.filename().string());
}

bool is_video_page_url(std::string_view url) {
  const auto lower = [](std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string text = lower(url);
  std::string_view rest = text;
  bool scheme = false;
  for (std::string_view s : {"https://", "http://"}) {
    if (rest.substr(0, s.size()) == s) {
      rest.remove_prefix(s.size());
      scheme = true;
      break;
    }
  }
  if (!scheme) return false;
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const auto ends_with = [](std::string_view h, std::string_view d) {
    return h.size() > d.size() && h.substr(h.size() - d.size()) == d && h[h.size() - d.size() - 1] == '.';
  };
  return host == "youtu.be" || host == "youtube.com" || ends_with(host, "youtube.com");
}

Attachment Attachment::from_url(const std::string& url) {
  // A video page is HTML, not media: it is kept as a reference the provider reads itself. A link
  // written without a scheme ("youtu.be/<id>") is read as https.
  const std::string reference = orva_core::has_scheme_separator(url) ? url : "https://" + url;
  if (is_video_page_url(reference)) {
    Attachment a;
    a.url = reference;
    return a;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    throw orva_core::OptionValueError("An attachment URL must be an http or https address.");
  }
  orva_clients::HttpSession session;
  orva_clients::HttpRequest request;
  request.url = url;
  request.connect_timeout = ATTACHMENT_URL_CONNECT_TIMEOUT;
  request.timeout = ATTACHMENT_URL_TIMEOUT;
  auto response = session.send(request);
  response.raise_for_status();
  std::string name = url.substr(0, url.find_first_of("?#"));
  name = name.substr(name.find_last_of('/') + 1);
  auto a = from_bytes(std::move(response.body), name.empty() ? std::nullopt : std::optional<std::string>(name));
  a.url = url;
  return a;
}

orva_core::Json Attachment::model_dump() const {
  orva_core::Json out = orva_core::Json::object();
  out["data"] = data.has_value() ? orva_core::Json(orva_core::base64_encode(data.span())) : orva_core::Json(nullptr);
  out["filename"] = optional_text(filename);
  out["mime_type"] = optional_text(mime_type);
  out["extension"] = optional_text(extension);
  out["url"] = optional_text(url);
  out["metadata"] = metadata;
  return out;
}

}  // namespace orva_inference
