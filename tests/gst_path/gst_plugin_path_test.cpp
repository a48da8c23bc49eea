/*
 * Checks which GStreamer plugin folder configure_gst_plugin_path writes to GST_PLUGIN_PATH, given
 * CONDA_PREFIX and an installation prefix passed as its argument. The fixture saves and clears
 * both variables, offers temporary folders for the two prefixes, and puts the variables back
 * afterwards. Each test first creates the candidate folders and sets the variables, then calls the
 * function and reads the environment back. Where the log matters, a capture is opened just before
 * the call, so that it counts that call's records alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/gst_utils.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orva_multimodal::utils::detail::configure_gst_plugin_path;

// Copies the value, since the pointer from getenv may stop being valid once the variable is
// changed. An unset variable gives nullopt and an empty one gives "", a difference these tests
// depend on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each test runs in its own process (one CTest entry per test), so environment changes stay local;
// the fixture still restores them for runs of the whole binary.
class GstPluginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both values must be read before the variables are cleared below, or TearDown would have
    // nothing to restore.
    saved_plugin_path_ = env("GST_PLUGIN_PATH");
    saved_conda_ = env("CONDA_PREFIX");
    ::unsetenv("GST_PLUGIN_PATH");
    ::unsetenv("CONDA_PREFIX");
  }
  void TearDown() override {
    restore("GST_PLUGIN_PATH", saved_plugin_path_);
    restore("CONDA_PREFIX", saved_conda_);
  }
  // A variable that was unset is removed again and not set to "", so the environment ends up
  // exactly as it was.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fs::path make_dir(const fs::path& root, const char* lib) const {
    auto p = root / lib / "gstreamer-1.0";
    fs::create_directories(p);
    return p;
  }

  orva_test::TempDir conda_;
  orva_test::TempDir runtime_;
  std::optional<std::string> saved_plugin_path_;
  std::optional<std::string> saved_conda_;
};

// A plugin path that is set is never changed; one set but empty counts as unset, as every variable does.
TEST_F(GstPluginPath, ASetVariableIsNeverChangedAndAnEmptyOneCountsAsUnset) {
  // The folder exists in both rounds, so "/opt/plugins" staying in place shows that a usable
  // candidate does not override a set value.
  const auto conda_dir = make_dir(conda_.path(), "lib");
  ::setenv("CONDA_PREFIX", conda_.path().c_str(), 1);
  for (const auto& [given, kept] :
       std::vector<std::pair<std::string, std::string>>{{"/opt/plugins", "/opt/plugins"}, {"", conda_dir.string()}}) {
    SCOPED_TRACE(given);
    ::setenv("GST_PLUGIN_PATH", given.c_str(), 1);
    // A new capture in each round keeps the counts apart: no record when the variable was set, one
    // when it was empty.
    orva_core::testing::LogCapture logs;
    configure_gst_plugin_path(runtime_.path().string());
    EXPECT_EQ(env("GST_PLUGIN_PATH"), kept);
    EXPECT_EQ(logs.records().size(), given.empty() ? 1U : 0U);
  }
}

TEST_F(GstPluginPath, PicksTheFirstExistingCandidateInOrder) {
  // The four flags say which folders are created for a case, and expected names the one that must
  // win.
  struct Case {
    const char* name;
    bool conda_lib, conda_lib64, runtime_lib, runtime_lib64;
    const char* expected;  // "conda/lib", ... or "" for unset
  };
  const Case cases[] = {
      {"conda lib", true, false, true, false, "conda/lib"},
      {"conda lib64 only", false, true, true, false, "conda/lib64"},
      {"lib before lib64", true, true, false, false, "conda/lib"},
      {"runtime when conda has none", false, false, false, true, "runtime/lib64"},
      {"none", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets new folders; with shared ones, a lib folder made for an earlier case would
    // still be there and win.
    orva_test::TempDir conda;
    orva_test::TempDir runtime;
    if (c.conda_lib) make_dir(conda.path(), "lib");
    if (c.conda_lib64) make_dir(conda.path(), "lib64");
    if (c.runtime_lib) make_dir(runtime.path(), "lib");
    if (c.runtime_lib64) make_dir(runtime.path(), "lib64");
    ::unsetenv("GST_PLUGIN_PATH");
    ::setenv("CONDA_PREFIX", conda.path().c_str(), 1);
    orva_core::testing::LogCapture logs;
    configure_gst_plugin_path(runtime.path().string());
    const std::string expected = c.expected;
    // With no candidate the variable must stay unset and nothing is logged. There is no path to
    // split, so the rest of the loop is skipped.
    if (expected.empty()) {
      EXPECT_FALSE(env("GST_PLUGIN_PATH"));
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    // "conda/lib64" is cut at its slash into the root "conda" and the folder "lib64", which gives
    // <conda>/lib64/gstreamer-1.0.
    const auto slash = expected.find('/');
    const fs::path root = expected.substr(0, slash) == "conda" ? conda.path() : runtime.path();
    const std::string want = (root / expected.substr(slash + 1) / "gstreamer-1.0").string();
    EXPECT_EQ(env("GST_PLUGIN_PATH"), want);
    // This has to be an ASSERT, because the lines below read element 0.
    ASSERT_EQ(logs.records().size(), 1U);
    EXPECT_EQ(logs.records()[0].level, orva_core::LogLevel::info);
    // The variable holds the folder; the log masks it.
    EXPECT_EQ(logs.records()[0].message, "Auto-configured GST_PLUGIN_PATH to: [PATH]");
  }
}

TEST_F(GstPluginPath, WithoutCondaPrefixUsesTheInstallPrefixAndASecondCallDoesNothing) {
  const auto dir = make_dir(runtime_.path(), "lib");
  configure_gst_plugin_path(runtime_.path().string());
  EXPECT_EQ(env("GST_PLUGIN_PATH"), dir.string());
  // This folder would win over the installation prefix in a first call. The variable keeping its
  // old value therefore shows that the first call's result blocks the second.
  make_dir(conda_.path(), "lib");
  ::setenv("CONDA_PREFIX", conda_.path().c_str(), 1);
  orva_core::testing::LogCapture logs;
  configure_gst_plugin_path(runtime_.path().string());
  EXPECT_EQ(env("GST_PLUGIN_PATH"), dir.string());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(GstPluginPath, TrailingSlashEmptyPrefixFilesAndBrokenLinks) {
  // A trailing slash gives no doubled separator.
  make_dir(conda_.path(), "lib");
  ::setenv("CONDA_PREFIX", (conda_.path().string() + "/").c_str(), 1);
  configure_gst_plugin_path(runtime_.path().string());
  EXPECT_EQ(env("GST_PLUGIN_PATH"), conda_.path().string() + "/lib/gstreamer-1.0");

  // A regular file counts as existing; a broken link does not.
  orva_test::TempDir other;
  fs::create_directories(other.path() / "lib");
  // The link's target is never created, so the search has to pass over lib and go on to lib64.
  fs::create_symlink(other.path() / "missing", other.path() / "lib" / "gstreamer-1.0");
  fs::create_directories(other.path() / "lib64");
  // The stream is a temporary and is closed at the end of the statement, so the file exists before
  // the call.
  std::ofstream(other.path() / "lib64" / "gstreamer-1.0") << "x";
  ::unsetenv("GST_PLUGIN_PATH");
  ::setenv("CONDA_PREFIX", other.path().c_str(), 1);
  configure_gst_plugin_path(runtime_.path().string());
  EXPECT_EQ(env("GST_PLUGIN_PATH"), (other.path() / "lib64" / "gstreamer-1.0").string());

  // An empty CONDA_PREFIX counts as unset: the working directory's lib/gstreamer-1.0 is not looked at, the
  // installation prefix is.
  const auto runtime_dir = make_dir(runtime_.path(), "lib");
  const auto cwd = fs::current_path();
  // conda_ already holds lib/gstreamer-1.0 from the first step, so an empty prefix treated as a
  // relative path would find it here and fail the check.
  fs::current_path(conda_.path());
  ::unsetenv("GST_PLUGIN_PATH");
  ::setenv("CONDA_PREFIX", "", 1);
  configure_gst_plugin_path(runtime_.path().string());
  // The old directory is restored before the check, so that the process is no longer inside conda_
  // when that folder is removed.
  fs::current_path(cwd);
  EXPECT_EQ(env("GST_PLUGIN_PATH"), runtime_dir.string());
}

}  // namespace
