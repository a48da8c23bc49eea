// What ThreadSanitizer still reports under tests/tsan.supp: an exception whose last reference goes on one
// thread while another still reads it through a pointer of its own is a use after free, and a report ends the
// process with ThreadSanitizer's status. Other builds skip these tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// An error of this project's kind: a std::runtime_error with a member of its own.
struct HandedOnError : std::runtime_error {
  explicit HandedOnError(int code) : std::runtime_error("handed on"), code(code) {}
  int code;
};

// Reads the error's member through a pointer after another thread dropped the last exception_ptr to it.
[[noreturn]] void read_after_the_last_reference_went() {
  std::exception_ptr error = std::make_exception_ptr(HandedOnError(7));
  const HandedOnError* seen = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const HandedOnError& e) {
    seen = &e;  // the pointer outlives the catch, which held a reference
  }
  std::thread([held = std::move(error)]() mutable { held = nullptr; }).join();
  const volatile int code = seen->code;
  std::exit(code == 7 ? 0 : 1);  // at exit, ThreadSanitizer turns a report into its own status (66)
}

TEST(RaceReportsDeathTest, AnExceptionReadAfterAnotherThreadDroppedItIsReported) {
  if (!kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer builds only";
  EXPECT_EXIT(read_after_the_last_reference_went(), ::testing::ExitedWithCode(66),
              "ThreadSanitizer: heap-use-after-free");
}

}  // namespace
