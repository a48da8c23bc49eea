#include "private_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orva_core/environment.hpp"
#include "orva_core/file_read.hpp"

namespace orva_multimodal::utils::detail {

std::filesystem::path make_private_folder(std::string_view prefix) {
  // TMPDIR as every other variable is read (set but empty is unset), not as std::filesystem reads it: an
  // empty TMPDIR would be the empty path there, and TMP, TEMP and TEMPDIR are no convention here.
  const std::filesystem::path base = orva_core::env_value("TMPDIR").value_or("/tmp");
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(base, ec);
  if (!ec && !std::filesystem::is_directory(status)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw std::system_error(ec, "the temporary folder is unusable");
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a private temporary folder");
  }
  return pattern;
}

void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  int error = orva_core::write_whole(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write a temporary file");
  }
}

std::error_code remove_private_folder(const std::filesystem::path& folder) noexcept {
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  return ec;
}

}  // namespace orva_multimodal::utils::detail
