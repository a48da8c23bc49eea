// orva_core/library_folder.hpp: the folder a shared library of this project is loaded from, so that what it
// installs beside itself is found in the build tree, in an installed prefix and in a prefix moved elsewhere,
// with no folder fixed at build time.
//   auto folder = orva_core::library_folder_of(reinterpret_cast<const void*>(&some_function_of_the_library));
#pragma once

#include <filesystem>

namespace orva_core {

// The folder of the shared object that holds `code` (an address inside it, such as one of its functions),
// resolved through links; empty when the loader cannot name that object.
std::filesystem::path library_folder_of(const void* code);

}  // namespace orva_core
