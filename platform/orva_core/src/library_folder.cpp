/*
 * Finds the directory of the loaded library or executable that contains a given code address, or
 * an empty path when none does.
 */
#include "orva_core/library_folder.hpp"

#include <dlfcn.h>

#include <system_error>

namespace orva_core {

std::filesystem::path library_folder_of(const void* code) {
  Dl_info info{};
  if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto file = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) file = std::filesystem::absolute(info.dli_fname, ec);
  return file.parent_path();
}

}  // namespace orva_core
