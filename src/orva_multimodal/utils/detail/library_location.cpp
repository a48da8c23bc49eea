#include "library_location.hpp"

#include "orva_core/library_folder.hpp"

#ifndef ORVA_INSTALL_LIBDIR
#define ORVA_INSTALL_LIBDIR "lib"
#endif

namespace orva_multimodal::utils::detail {

std::filesystem::path library_folder() {
  // The shared object that holds this very function.
  return orva_core::library_folder_of(reinterpret_cast<const void*>(&library_folder));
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
