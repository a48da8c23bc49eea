// The one reader of key and credential files: a regular file within its bound, or a problem that says what
// the path is, found without waiting on the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/handles/fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::KeyFileProblem;
using orva_core::MAX_KEY_FILE_BYTES;

// A file of `size` bytes whose pages are never written (a hole): a large size costs no disk.
std::filesystem::path sparse_file(const orva_test::TempDir& dir, const char* name, std::uintmax_t size) {
  const auto path = dir.path() / name;
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
  return path;
}

// A Unix socket bound at `path`, open while the returned descriptor is.
int bound_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(KeyFiles, WhatIsNotARegularFileWithinItsBoundIsNamed) {
  const orva_test::TempDir dir;
  const auto fifo = dir.path() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: reading it would wait for ever
  const auto socket_path = dir.path() / "key.sock";
  const int socket_fd = bound_socket(socket_path);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::errc code;
    const char* sentence;
  };
  const Case cases[] = {
      {"missing", dir.path() / "absent.json", std::errc::no_such_file_or_directory,
       "The service-account key file does not exist."},
      {"under a file", dir.write("plain", "x") / "key.json", std::errc::no_such_file_or_directory,
       "The service-account key file does not exist."},
      {"empty path", "", std::errc::no_such_file_or_directory, "The service-account key file does not exist."},
      {"directory", dir.path(), std::errc::is_a_directory,
       "The service-account key file is a directory, not a regular file."},
      {"FIFO", fifo, std::errc::invalid_argument, "The service-account key file is a FIFO, not a regular file."},
      {"socket", socket_path, std::errc::invalid_argument,
       "The service-account key file is a socket, not a regular file."},
      {"device", "/dev/zero", std::errc::invalid_argument,
       "The service-account key file is a character device, not a regular file."},
      {"one byte past the bound", dir.write("big.json", std::string(MAX_KEY_FILE_BYTES + 1, ' ')),
       std::errc::file_too_large, "The service-account key file is larger than 64 KiB."},
      {"200 MB", sparse_file(dir, "huge.json", 200'000'000), std::errc::file_too_large,
       "The service-account key file is larger than 64 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = orva_core::read_key_file(c.path);
    ASSERT_TRUE(read.problem.has_value());
    EXPECT_EQ(read.problem->code, c.code);
    EXPECT_EQ(read.problem->sentence("service-account key file"), c.sentence);
    EXPECT_TRUE(read.text.empty());
  }
  ::close(socket_fd);

  const std::string key(MAX_KEY_FILE_BYTES, '{');
  const auto at_bound = orva_core::read_key_file(dir.write("at_bound.json", key));
  EXPECT_FALSE(at_bound.problem.has_value());
  EXPECT_EQ(at_bound.text, key);
  const auto small = orva_core::read_key_file(dir.write("token", "abc\n"), 4);
  EXPECT_EQ(small.text, "abc\n");
  EXPECT_EQ(orva_core::read_key_file(dir.write("token2", "abcde"), 4).problem->text, "is larger than 4 bytes");
}

// A bounded read takes at most one byte past its limit, so a caller tells a file past the bound by its size;
// the largest limit, and the default, take the file whole.
TEST(FileReads, ALimitTakesAtMostOneBytePastIt) {
  const orva_test::TempDir dir;
  const std::string content = "0123456789";
  const auto path = dir.write("ten", content);
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;  // none: the default
    std::size_t read;
  };
  const Case cases[] = {
      {"the default", std::nullopt, 10},
      {"the largest limit", std::numeric_limits<std::size_t>::max(), 10},
      {"the file's size", 10, 10},
      {"one below the size", 9, 10},
      {"none", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orva_core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const auto bytes =
        c.limit ? orva_core::read_open_file(file.get(), 0, *c.limit) : orva_core::read_open_file(file.get());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content.substr(0, c.read));
  }
  const auto whole = orva_core::read_key_file(path, std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(whole.problem.has_value());
  EXPECT_EQ(whole.text, content);
}

TEST(KeyFiles, AProblemRaisesTheKindOfItsCode) {
  const auto raised = [](std::errc code) -> std::string {
    try {
      KeyFileProblem{std::make_error_code(code), "is odd"}.raise("token file");
    } catch (const orva_core::OSError& e) {
      // The sentence alone: the code's own text ("Invalid argument") is not repeated after it.
      if (std::string(e.what()) != "The token file is odd.") return std::string("a text of ") + e.what();
      if (dynamic_cast<const orva_core::FileNotFoundError*>(&e) != nullptr) return "FileNotFoundError";
      if (dynamic_cast<const orva_core::PermissionError*>(&e) != nullptr) return "PermissionError";
      return e.code() == code ? "OSError" : "OSError with another code";
    }
    return "nothing";
  };
  EXPECT_EQ(raised(std::errc::no_such_file_or_directory), "FileNotFoundError");
  EXPECT_EQ(raised(std::errc::permission_denied), "PermissionError");
  EXPECT_EQ(raised(std::errc::invalid_argument), "OSError");
  EXPECT_EQ(raised(std::errc::file_too_large), "OSError");
}

// An OS error's text is the sentence it was given, whatever its code: a sentence that already says what
// happened is not followed by the code's own words (std::system_error would write "...: Invalid argument").
TEST(OSErrors, TheirTextIsTheSentenceGiven) {
  const std::string sentence = "The key file is a FIFO, not a regular file.";
  EXPECT_STREQ(orva_core::OSError(sentence).what(), sentence.c_str());
  EXPECT_STREQ(orva_core::OSError(std::make_error_code(std::errc::no_space_on_device), sentence).what(),
               sentence.c_str());
  EXPECT_STREQ(orva_core::FileNotFoundError(sentence).what(), sentence.c_str());
  EXPECT_STREQ(orva_core::PermissionError(sentence).what(), sentence.c_str());
  EXPECT_STREQ(orva_core::TimeoutError(sentence).what(), sentence.c_str());
  // The code stays what it was, and a copy keeps the text.
  const orva_core::OSError full(std::make_error_code(std::errc::no_space_on_device), sentence);
  const orva_core::OSError copy = full;
  EXPECT_EQ(static_cast<const std::system_error&>(copy).code(), std::errc::no_space_on_device);
  EXPECT_STREQ(copy.what(), sentence.c_str());
}

}  // namespace
