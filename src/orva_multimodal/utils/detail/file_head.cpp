#include "file_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "read_at.hpp"

namespace orva_multimodal::utils::detail {

FileHead open_file_head(const std::string& path, std::size_t most) noexcept {
  try {
    FileHead head;
    orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // Only a regular file is read: a device's read may never end, and a pipe's bytes are gone once read.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return head;
    head.bytes.resize(most);
    head.bytes.resize(read_at(file.get(), 0, head.bytes));
    head.file = std::move(file);
    return head;
  } catch (...) {
    return {};
  }
}

std::vector<std::uint8_t> read_file_head(const std::string& path, std::size_t most) noexcept {
  return open_file_head(path, most).bytes;
}

}  // namespace orva_multimodal::utils::detail
