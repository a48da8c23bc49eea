// The one way temporary files are made: a private folder per call (mkdtemp, mode 0700, an unpredictable
// name in the system's temporary folder), and files inside it created exclusively (O_CREAT|O_EXCL|
// O_NOFOLLOW, mode 0600). No other local user can plant a link or a FIFO at any path the library writes.
//   const auto folder = make_private_folder("orva_gst_");          // "$TMPDIR/orva_gst_Ab12Cd"
//   write_private_file(folder / "gst_in_1a2b3c4d.mp4", bytes);
//   remove_private_folder(folder);                                  // everything in it, never throws
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "byte_patch.hpp"

namespace orva_multimodal::utils::detail {

// A temporary folder or file that could not be made or written, with the errno. what() says which and why,
// naming a file by its name alone and no folder but the variable that chooses it:
//   "the temporary file 'gst_in_1a2b3c4d.mp4' cannot be written: No space left on device"
//   "the temporary folder (TMPDIR, else /tmp) is unusable: Not a directory"
// A user reads it as the reason of a failed operation, followed by TEMPORARY_STORAGE_NEXT_STEP.
class TemporaryStorageError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// What a user does about a TemporaryStorageError.
inline constexpr std::string_view TEMPORARY_STORAGE_NEXT_STEP =
    "Check that TMPDIR (else /tmp) names a writable folder with free space, then try again.";

// A new folder "<prefix>XXXXXX" in the temporary folder (TMPDIR when set and not empty, else /tmp).
// TemporaryStorageError with the errno (ENOENT, ENOTDIR, EACCES, ...) when it cannot be made.
std::filesystem::path make_private_folder(std::string_view prefix);

// Creates `path` (which must not exist; a link is never followed) and writes `bytes`. TemporaryStorageError
// with the errno on failure (EEXIST when the name is taken); a failed write removes the file. The file
// holds the caller's bytes, never a copy of a file they were read from (docs/decisions.md says why).
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same with `patches` written over the bytes on their way (a cut file read as what it holds: see
// cut_short_patches); the caller's bytes stay as they are.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        const std::vector<BytePatch>& patches);

// Removes the folder and everything in it; the failure, if any, is returned, never thrown.
std::error_code remove_private_folder(const std::filesystem::path& folder) noexcept;

}  // namespace orva_multimodal::utils::detail
