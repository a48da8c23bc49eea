// orva_multimodal/utils/gdrive_utils.hpp: reads one Google Drive file named by a Drive link or a bare file id.
//   auto bytes = get_file_from_gdrive("https://drive.google.com/file/d/<id>/view");  // std::nullopt: no id
// First an anonymous direct download (with the download-warning confirmation), then the Drive API with
// the service account that GCP_CREDENTIALS or GOOGLE_APPLICATION_CREDENTIALS names. Blocking; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "orva_multimodal/utils/source_utils.hpp"

namespace orva_multimodal::utils {

// The Drive web host of links and of the direct download endpoint.
inline constexpr std::string_view GDRIVE_WEB_HOST = "drive.google.com";
// Seconds to connect and to wait for each read of a direct download.
inline constexpr std::pair<int, int> GDRIVE_REQUEST_TIMEOUT = {10, 30};
// Lower-case texts that mark an HTML answer as Drive's sign-in page.
inline constexpr std::array<std::string_view, 3> GDRIVE_SIGN_IN_MARKERS = {
    "to access this item, you need to sign in", "accounts.google.com/servicelogin", "gaia_loginform"};

// The lengths of a Drive file id. Drive issues ids of 28 ("0B..."), 33 and 44 characters of letters,
// digits, "_" and "-"; nothing shorter or much longer is an id.
inline constexpr std::size_t GDRIVE_FILE_ID_MIN_LENGTH = 25;
inline constexpr std::size_t GDRIVE_FILE_ID_MAX_LENGTH = 128;

// True when `text` has the form of a Drive file id: its lengths, its alphabet, and no credential's shape
// (a text that redaction masks is a secret pasted by mistake, never sent to Drive).
bool is_gdrive_file_id(std::string_view text);

// The file's bytes (possibly empty), or std::nullopt when the text holds no Drive file id.
// Throws the typed source errors; a taxonomy error of the API route passes unchanged.
std::optional<MediaBytes> get_file_from_gdrive(std::string_view gdrive_source);

// The file id of a Drive link ("/file/d/<id>" or "?id=<id>" on the Drive host) or of a bare id (a final
// line feed allowed); std::nullopt when there is none or it has not the form of an id (is_gdrive_file_id).
std::optional<std::string> _extract_gdrive_file_id(std::string_view gdrive_source);

// The direct download's body. With `raise_errors` every failure is thrown, otherwise it yields nullopt.
// Drive's sign-in page is a permission error; any other HTML page is a failure too, never the file.
std::optional<MediaBytes> _download_gdrive_direct(const std::string& file_id, bool raise_errors = false);

// The file's content through the Drive API, with the same two modes.
std::optional<MediaBytes> _download_gdrive_api(const std::string& file_id, bool raise_errors = false);

// The HTTP status a caught Google or HTTP failure carries, if any.
std::optional<int> _google_status_code(const std::exception_ptr& error);

}  // namespace orva_multimodal::utils
