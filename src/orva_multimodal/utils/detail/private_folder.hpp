// The one way temporary files are made: a private folder per call (mkdtemp, mode 0700, an unpredictable
// name in the system's temporary folder), and files inside it created exclusively (O_CREAT|O_EXCL|
// O_NOFOLLOW, mode 0600). No other local user can plant a link or a FIFO at any path the library writes.
//   const auto folder = make_private_folder("orva_gst_");          // "$TMPDIR/orva_gst_Ab12Cd"
//   write_private_file(folder / "gst_in_1a2b3c4d.mp4", bytes);
//   write_private_file(folder / "gst_in_5e6f7a8b.mp4", attachment.data, attachment.data.file_origin());
//   remove_private_folder(folder);                                  // everything in it, never throws
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "orva_core/file_read.hpp"

namespace orva_multimodal::utils::detail {

// A new folder "<prefix>XXXXXX" in the temporary folder (TMPDIR when set and not empty, else /tmp).
// std::system_error with the errno (ENOENT, EACCES, ...) when it cannot be made; the message names no
// folder.
std::filesystem::path make_private_folder(std::string_view prefix);

// Creates `path` (which must not exist; a link is never followed) and writes `bytes`. std::system_error
// with the errno on failure (EEXIST when the name is taken); a failed write removes the file. With the
// file the bytes were read from (`origin`, see orva_inference::SharedBytes::file_origin), that file is
// copied inside the kernel while it is unchanged, and the bytes are written only when it is not.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        const orva_core::FileIdentity* origin = nullptr);

// Removes the folder and everything in it; the failure, if any, is returned, never thrown.
std::error_code remove_private_folder(const std::filesystem::path& folder) noexcept;

}  // namespace orva_multimodal::utils::detail
