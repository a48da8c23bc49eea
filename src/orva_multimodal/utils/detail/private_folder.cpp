#include "private_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "orva_core/environment.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/text_format.hpp"

namespace orva_multimodal::utils::detail {

namespace {
// The folder every private folder is made in, as messages name it (the variable, never its value).
constexpr std::string_view kFolder = "the temporary folder (TMPDIR, else /tmp)";
}  // namespace

std::filesystem::path make_private_folder(std::string_view prefix) {
  // TMPDIR as every other variable is read (set but empty is unset), not as std::filesystem reads it: an
  // empty TMPDIR would be the empty path there, and TMP, TEMP and TEMPDIR are no convention here.
  const std::filesystem::path base = orva_core::env_value("TMPDIR").value_or("/tmp");
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(base, ec);
  if (!ec && !std::filesystem::is_directory(status)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw TemporaryStorageError(ec, std::string(kFolder) + " is unusable");
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw TemporaryStorageError(errno, std::generic_category(),
                                "no private folder can be made in " + std::string(kFolder));
  }
  return pattern;
}

void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  write_private_file(path, bytes, {});
}

void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        const std::vector<BytePatch>& patches) {
  const auto failure = [&](int error, std::string_view what) {
    return TemporaryStorageError(error, std::generic_category(),
                                 "the temporary file " +
                                     orva_core::py_repr(std::string_view(path.filename().native())) + " cannot be " +
                                     std::string(what));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw failure(errno, "created");
  // The bytes in order, each patch written in place of the bytes it covers.
  std::vector<BytePatch> sorted(patches);
  std::sort(sorted.begin(), sorted.end(), [](const BytePatch& a, const BytePatch& b) { return a.at < b.at; });
  int error = 0;
  std::size_t written = 0;
  for (const BytePatch& patch : sorted) {
    if (error != 0 || patch.at < written || patch.bytes.size() > bytes.size() ||
        patch.at > bytes.size() - patch.bytes.size()) {
      continue;  // overlapping an earlier patch, or past the end: not written
    }
    error = orva_core::write_whole(fd, bytes.subspan(written, patch.at - written));
    // The bytes the patch covers, with it laid over them.
    std::array<std::uint8_t, sizeof patch.bytes> patched{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(patch.at), patched.size(), patched.begin());
    apply_patches(patched, patch.at, std::span(&patch, 1));
    if (error == 0) error = orva_core::write_whole(fd, patched);
    written = patch.at + patch.bytes.size();
  }
  if (error == 0) error = orva_core::write_whole(fd, bytes.subspan(written));
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw failure(error, "written");
  }
}

std::error_code remove_private_folder(const std::filesystem::path& folder) noexcept {
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  return ec;
}

}  // namespace orva_multimodal::utils::detail
