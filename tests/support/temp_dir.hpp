// tests/support/temp_dir.hpp: a private temporary folder removed with its contents when destroyed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orva_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `bytes` to a file of that name inside the folder and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The names of entries in the system temporary folder that start with `prefix` (leak checks).
std::size_t count_temp_entries(std::string_view prefix);

}  // namespace orva_test
