/*
 * Makes a randomly named folder under the system's temporary path, writes files into it on request
 * and deletes the whole tree with the owning object; a separate count of entries by name prefix
 * helps tests spot leftovers.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

namespace orva_test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("orva_test_" + std::to_string(rd()));
    // False means the name is already taken, so another number is drawn; other failures throw at
    // once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view bytes) const {
  auto p = path_ / std::string(name);
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::size_t count_temp_entries(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace orva_test
