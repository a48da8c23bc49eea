// Where this library is loaded from, so that what it installs beside itself is found in the build tree,
// in an installed prefix and in a prefix that was moved elsewhere, with no folder fixed at build time.
//   detail::library_folder()        "/opt/orva/lib"        (folder of liborva_multimodal.so)
//   detail::library_install_prefix() "/opt/orva"            (that folder without the install libdir)
#pragma once

#include <filesystem>

namespace orva_multimodal::utils::detail {

std::filesystem::path library_folder();
std::filesystem::path library_install_prefix();

}  // namespace orva_multimodal::utils::detail
