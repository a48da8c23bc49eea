#include "library_location.hpp"

#include <dlfcn.h>

#include <string>

#ifndef ORVA_INSTALL_LIBDIR
#define ORVA_INSTALL_LIBDIR "lib"
#endif

namespace orva_multimodal::utils::detail {

std::filesystem::path library_folder() {
  // dladdr names the shared object that holds this very function (resolved through links).
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&library_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) file = std::filesystem::absolute(info.dli_fname, ec);
  return file.parent_path();
}

std::filesystem::path library_install_prefix() {
  const auto folder = library_folder();
  if (folder.empty()) return {};
  // Drop one folder per component of the libdir ("lib", "lib/x86_64-linux-gnu").
  auto prefix = folder;
  for (const auto& part : std::filesystem::path(ORVA_INSTALL_LIBDIR)) {
    (void)part;
    prefix = prefix.parent_path();
  }
  return prefix;
}

}  // namespace orva_multimodal::utils::detail
