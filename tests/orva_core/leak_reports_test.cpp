// What a leak report shows under the allocation-stack settings the test programs compile in: every leaked block
// names the function of ours that allocated it, also where the allocation happened deep inside the standard
// library (a shared object's control block, a map's node). AddressSanitizer builds only.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Payload {
  int values[10];
};

// Each leaks what it made: the owner is dropped without being freed, the blocks below it become unreachable.
std::shared_ptr<Payload>* volatile shared_owner = nullptr;
std::map<std::string, int>* volatile map_owner = nullptr;
__attribute__((noinline)) void leak_through_make_shared() {
  shared_owner = new std::shared_ptr<Payload>(std::make_shared<Payload>());
  shared_owner = nullptr;
}
__attribute__((noinline)) void leak_through_map_node() {
  map_owner = new std::map<std::string, int>();
  (*map_owner)["a key long enough to be allocated apart"] = 1;
  map_owner = nullptr;
}

[[noreturn]] void leak_and_exit() {
  leak_through_make_shared();
  leak_through_map_node();
  std::exit(0);  // the leak check runs at exit and turns a report into status 1
}

// Every block of the report ("Direct leak of ..." or "Indirect leak of ...", up to the next) names one of the
// two functions above.
bool every_leak_names_its_function(const std::string& report) {
  std::size_t blocks = 0;
  for (std::size_t at = report.find("leak of "); at != std::string::npos;) {
    const std::size_t next = report.find("leak of ", at + 1);
    const std::string block = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("leak_through_make_shared") == std::string::npos &&
        block.find("leak_through_map_node") == std::string::npos) {
      return false;
    }
    ++blocks;
    at = next;
  }
  return blocks >= 4;  // the shared owner and its control block, the map and its node (and the key's text)
}

TEST(LeakReportsDeathTest, EveryLeakedBlockNamesTheFunctionOfOursThatAllocatedIt) {
  if (!kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer builds only";
  EXPECT_EXIT(leak_and_exit(), ::testing::ExitedWithCode(1), ::testing::Truly(every_leak_names_its_function));
}

// Blocks that GLib allocates for our code and our code drops are reported, though their stacks stop in GLib:
// what the test programs leave out of the leak check (GLib's own quark tables and thread caches, what libraries
// allocate as the program loads) is told by where it comes from, not by GLib's allocator or by a block's size.
[[noreturn]] void drop_glib_blocks_and_exit() {
  static char* volatile text = nullptr;
  static void* volatile table = nullptr;
  static void* volatile cache = nullptr;
  text = g_strdup("a text GLib copied for us and we never freed");
  table = g_malloc0(32768);  // the size of a GLib quark table
  cache = g_malloc0(2032);   // the size of GSlice's cache of a thread
  text = nullptr;
  table = nullptr;
  cache = nullptr;
  std::exit(0);
}

TEST(LeakReportsDeathTest, BlocksGLibAllocatedForUsAndWeDroppedAreReported) {
  if (!kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer builds only";
  EXPECT_EXIT(drop_glib_blocks_and_exit(), ::testing::ExitedWithCode(1),
              // The two g_malloc0 blocks share one stack, so one line reports both.
              ::testing::AllOf(::testing::HasSubstr("leak of 45 byte(s)"),
                               ::testing::HasSubstr("leak of 34800 byte(s) in 2 object(s)")));
}

// A block that a library of ours allocated while the program loaded (its static initialiser ran before the
// program's first constructor) and that is then dropped is reported: only what other libraries allocate as the
// program loads is left out of the leak check.
struct LoadTimeBlock;
extern "C" LoadTimeBlock* volatile orva_test_load_time_block;

[[noreturn]] void drop_the_load_time_block_and_exit() {
  orva_test_load_time_block = nullptr;
  std::exit(0);
}

TEST(LeakReportsDeathTest, ABlockOurLibraryAllocatedAsTheProgramLoadedIsReported) {
  if (!kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer builds only";
  ASSERT_NE(orva_test_load_time_block, nullptr);
  EXPECT_EXIT(drop_the_load_time_block_and_exit(), ::testing::ExitedWithCode(1),
              ::testing::AllOf(::testing::HasSubstr("Direct leak of 48 byte(s) in 1 object(s)"),
                               ::testing::HasSubstr("load_time_block.cpp")));
}

}  // namespace
