// wrap_non_orva_errors: what passes unchanged, what is converted, and cancellation.
#include "orva_multimodal/utils/error_utils.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "orva_multimodal/exceptions.hpp"
#include "support/async_test.hpp"

namespace {

using orva_core::Task;
using namespace orva_multimodal::exceptions;
using orva_multimodal::utils::wrap_non_orva_errors;

// A factory that counts its calls and records the text of what it was given.
struct CountingFactory {
  // Pointers let the const call operator update the test's own variables, and a copy of the
  // factory still reports to the same place. Both targets must outlive the guarded call.
  int* calls;
  std::string* seen;
  MediaOperationFailedError operator()(const std::exception& e) const {
    ++*calls;
    *seen = e.what();
    return MediaOperationFailedError({.task = "frame sampling", .reason = "the pipeline stopped"});
  }
};

// An error of a sibling library: a BaseError but no MultimodalError.
class SiblingRoot : public orva_core::BaseError {
 protected:
  using BaseError::BaseError;
};
// Tells a guard that lets every BaseError through from one that lets only MultimodalError through:
// with the narrower check, this error would reach the factory.
class SiblingError final : public orva_core::ConcreteError<SiblingError, SiblingRoot, std::runtime_error> {
 public:
  SiblingError() : ConcreteError(std::string("sibling failed")) {}
  std::string_view class_name() const noexcept override { return "SiblingError"; }
};

// Reads the cause by rethrowing it, since an exception_ptr gives no direct access to its object.
// The cause must be set, because rethrowing a null exception_ptr is undefined.
std::string cause_text(const orva_core::BaseError& e) {
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::exception& cause) {
    return cause.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

TEST(WrapNonOrvaErrors, CompletedBlockReturnsItsValueWithoutCallingTheFactory) {
  int calls = 0;
  std::string seen;
  EXPECT_EQ(wrap_non_orva_errors(CountingFactory{&calls, &seen}, [] { return 7; }), 7);
  int x = 0;
  // The second call covers a block that returns nothing; x shows that it really ran.
  wrap_non_orva_errors(CountingFactory{&calls, &seen}, [&] { x = 1; });
  EXPECT_EQ(x, 1);
  EXPECT_EQ(calls, 0);
}

TEST(WrapNonOrvaErrors, TaxonomyAndSiblingErrorsPassAsTheSameObject) {
  int calls = 0;
  std::string seen;
  const auto original = std::make_exception_ptr(MediaSourceNotFoundError({.source_path = "clip.mp4"}));
  const void* address = nullptr;
  try {
    std::rethrow_exception(original);
  } catch (const MediaSourceNotFoundError& e) {
    // Remembers where the exception object lives, to compare after the guard. This leans on a
    // runtime whose rethrow_exception throws the stored object itself; the standard also permits a
    // copy.
    address = &e;
  }
  try {
    wrap_non_orva_errors(CountingFactory{&calls, &seen}, [&] { std::rethrow_exception(original); });
    FAIL();
  } catch (const MediaSourceNotFoundError& e) {
    EXPECT_EQ(static_cast<const void*>(&e), address);
    // An error that passes through must not gain a cause on the way.
    EXPECT_FALSE(e.cause());
  }
  EXPECT_THROW(wrap_non_orva_errors(CountingFactory{&calls, &seen}, [] { throw SiblingError(); }), SiblingError);
  EXPECT_EQ(calls, 0);
}

TEST(WrapNonOrvaErrors, ForeignErrorIsConvertedOnceWithTheCaughtErrorAsCause) {
  int calls = 0;
  std::string seen;
  try {
    wrap_non_orva_errors(CountingFactory{&calls, &seen}, [] { throw std::invalid_argument("bad caps"); });
    FAIL();
  } catch (const MediaOperationFailedError& e) {
    // The message is built from the factory's task and reason alone. The foreign text "bad caps"
    // does not appear in it and stays reachable only through the cause.
    EXPECT_EQ(e.message(),
              "The frame sampling operation failed: the pipeline stopped. Check the media input and processing "
              "options, then try again.");
    // The factory sets no cause, so the guard must have attached the caught error to the result.
    EXPECT_EQ(cause_text(e), "bad caps");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "bad caps");

  // A factory that takes the exception_ptr, and a thrown value that is no std::exception.
  try {
    // The factory may also return a unique_ptr. The guard then throws the error it points to, not
    // the pointer, or the handler below would not match.
    wrap_non_orva_errors(
        [](const std::exception_ptr&) {
          return std::make_unique<MediaUnexpectedOperationError>(
              UnexpectedErrorOptions{.error_type = "int", .detail = "a plugin threw"});
        },
        [] { throw 42; });
    FAIL();
  } catch (const MediaUnexpectedOperationError& e) {
    // ASSERT stops the test on a missing cause, before the next line would rethrow a null pointer.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), int);
  }
}

TEST(WrapNonOrvaErrors, NestedGuardsConvertOnlyOnce) {
  int inner_calls = 0;
  int outer_calls = 0;
  std::string seen;
  EXPECT_THROW(
      wrap_non_orva_errors(
          CountingFactory{&outer_calls, &seen},
          [&] {
            // The inner guard turns "deep" into a MediaOperationFailedError, which the outer guard
            // sees as already converted. Hence one inner call and no outer one.
            wrap_non_orva_errors(CountingFactory{&inner_calls, &seen}, [] { throw std::runtime_error("deep"); });
          }),
      MediaOperationFailedError);
  EXPECT_EQ(inner_calls, 1);
  EXPECT_EQ(outer_calls, 0);
}

TEST(WrapNonOrvaErrors, FactoryFailureAndCancellationPassUnconverted) {
  // An exception from the factory replaces the one being converted, so logic_error comes out and
  // not the runtime_error "x". The lambda needs its explicit return type, as a body that only
  // throws would deduce void.
  EXPECT_THROW(wrap_non_orva_errors(
                   [](const std::exception&) -> MediaOperationFailedError { throw std::logic_error("factory broke"); },
                   [] { throw std::runtime_error("x"); }),
               std::logic_error);
  int calls = 0;
  std::string seen;
  EXPECT_THROW(wrap_non_orva_errors(CountingFactory{&calls, &seen}, [] { throw orva_core::CancelledError(); }),
               orva_core::CancelledError);
  EXPECT_EQ(calls, 0);
}

Task<int> failing_pipeline() {
  // Suspends once before throwing, so the error arises in a resumed coroutine and not in its first
  // synchronous stretch.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw std::runtime_error("pipeline error");
}

Task<int> passing_pipeline() {
  co_return 5;
}

// The timer belongs to the caller and must live until the wait ends. A cancelled wait surfaces as
// a thrown system_error, because use_awaitable turns error codes into exceptions.
Task<void> wait_on(boost::asio::steady_timer* timer) {
  co_await timer->async_wait(boost::asio::use_awaitable);
}

// A translation table: the first row whose type the error has translates it (cause kept unless the row
// drops it); an error no row takes, a taxonomy error and a cancellation pass unchanged.
TEST(ErrorGuardTable, FirstMatchingRowTranslatesAndEverythingElsePasses) {
  // Row order matters: out_of_range derives from logic_error, so the narrower type comes first.
  // With the rows swapped, the error "k" would be translated as "check" and lose its cause.
  const orva_core::Translation rows[] = {
      orva_core::on<std::out_of_range>(
          [](const std::out_of_range&) { return MediaOperationFailedError({.task = "lookup", .reason = "no key"}); }),
      orva_core::on<std::logic_error>(
          [](const std::logic_error&, const std::exception_ptr&) {
            return MediaOperationFailedError({.task = "check", .reason = "bad value"});
          },
          orva_core::CauseMode::drop_cause),
  };
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string expected_task;  // empty: passes unchanged
    // Read only for translated errors; the loop moves on before using it when expected_task is
    // empty.
    bool keeps_cause;
  };
  // invalid_argument is a logic_error but no out_of_range, so it skips the first row and takes the
  // second. runtime_error is neither and finds no row.
  const Case cases[] = {
      {"first row", std::make_exception_ptr(std::out_of_range("k")), "lookup", true},
      {"second row, cause dropped", std::make_exception_ptr(std::invalid_argument("v")), "check", false},
      {"no row", std::make_exception_ptr(std::runtime_error("r")), "", false},
      {"taxonomy", std::make_exception_ptr(SiblingError()), "", false},
      {"cancellation", std::make_exception_ptr(orva_core::CancelledError()), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr out;
    try {
      orva_core::guard(rows, [&] { std::rethrow_exception(c.thrown); });
    } catch (...) {
      out = std::current_exception();
    }
    // out stays null if the guard swallows the error, and rethrowing it below would then be
    // undefined.
    ASSERT_TRUE(out);
    if (c.expected_task.empty()) {
      // Equal exception_ptrs refer to the same exception object, so an equal-looking copy would
      // fail here.
      EXPECT_EQ(out, c.thrown);
      continue;
    }
    try {
      std::rethrow_exception(out);
    } catch (const MediaOperationFailedError& e) {
      EXPECT_NE(e.message().find(c.expected_task), std::string::npos) << e.message();
      // With a dropped cause the left side is null and differs from c.thrown, matching false. The
      // next check is still needed, since some other non-null cause would pass this one.
      EXPECT_EQ(e.cause() == c.thrown, c.keeps_cause);
      EXPECT_EQ(static_cast<bool>(e.cause()), c.keeps_cause);
    }
  }
}

class WrapNonOrvaErrorsAsync : public orva_test::AsyncTest {};

TEST_F(WrapNonOrvaErrorsAsync, AwaitedWorkIsGuardedLikeABlock) {
  int calls = 0;
  std::string seen;
  // The guard takes a Task in place of a callable and gives back something to await, so the value
  // 5 travels through it to run().
  EXPECT_EQ(run(wrap_non_orva_errors(CountingFactory{&calls, &seen}, passing_pipeline())), 5);
  EXPECT_THROW(run(wrap_non_orva_errors(CountingFactory{&calls, &seen}, failing_pipeline())),
               MediaOperationFailedError);
  // Two runs, one conversion: the passing pipeline must not call the factory.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "pipeline error");
}

TEST_F(WrapNonOrvaErrorsAsync, CancellationAtAnAwaitPassesUnchanged) {
  int calls = 0;
  std::string seen;
  // The coroutine uses the lambda's captures by reference, so the closure and the locals it names
  // must outlive the run; both stay in scope until run() returns.
  auto scenario = [&]() -> Task<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::seconds(30));
    // Posted so that the coroutine can go on to its wait. cancel() affects only pending waits:
    // called directly here it would find none, and the wait would last the full 30 seconds.
    boost::asio::post(executor, [&timer] { timer.cancel(); });
    std::string outcome = "completed";
    try {
      co_await wrap_non_orva_errors(CountingFactory{&calls, &seen}, wait_on(&timer));
    } catch (const boost::system::system_error& e) {
      // By type, system_error is an ordinary foreign exception that would be converted; the code
      // operation_aborted is what marks it as a cancellation.
      outcome = e.code() == boost::asio::error::operation_aborted ? "aborted" : "other";
    } catch (const MultimodalError&) {
      outcome = "converted";
    }
    co_return outcome;
  };
  EXPECT_EQ(run(scenario()), "aborted");
  EXPECT_EQ(calls, 0);
}

}  // namespace
