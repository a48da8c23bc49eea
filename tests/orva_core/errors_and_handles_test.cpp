// The error root and its kind template, type names, and the C-handle owners on real libraries.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/handles/pcre2.hpp"
#include "orva_core/handles/sndfile.hpp"
#include "support/stopped_process.hpp"

namespace {

class InvokerError : public orva_core::BaseError {
 protected:
  using BaseError::BaseError;
};
class InvokerTimeout final : public orva_core::ConcreteError<InvokerTimeout, InvokerError, orva_core::TimeoutError> {
 public:
  explicit InvokerTimeout(std::string message) : ConcreteError(std::move(message)) {}
  std::string_view class_name() const noexcept override { return "InvokerTimeout"; }
  std::string_view code() const noexcept override { return "INV-1"; }
};

TEST(ConcreteError, EveryHandlerSeesTheErrorAndRaiseFromKeepsTheCause) {
  std::exception_ptr cause = std::make_exception_ptr(std::out_of_range("slot"));
  try {
    orva_core::raise_from(InvokerTimeout("took too long"), cause);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "took too long");
    const auto* timeout = dynamic_cast<const orva_core::TimeoutError*>(&e);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(static_cast<const std::system_error&>(*timeout).code(), std::make_error_code(std::errc::timed_out));
    const auto* base = dynamic_cast<const orva_core::BaseError*>(&e);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->cause(), cause);
    EXPECT_EQ(base->code(), "INV-1");
    EXPECT_EQ(orva_core::type_name(e), "InvokerTimeout");
  }
  // raise() through the abstract root throws the concrete class.
  const InvokerTimeout made("late");
  const orva_core::BaseError& root = made;
  EXPECT_THROW(root.raise(), InvokerTimeout);
}

// The same template declares the families outside BaseError: a named family (kind, mixin root, further
// mixins) and a family whose root is itself a std::exception that lists its class names.
class TransferFailure {
 public:
  virtual ~TransferFailure() = default;
};
class StoreFailure : public orva_core::NamedError {};
ORVA_CONCRETE_ERROR(StoreTimeout, StoreFailure, orva_core::TimeoutError, TransferFailure)
ORVA_CONCRETE_ERROR(StoreSlowTimeout, StoreTimeout)

class ListingRoot : public std::runtime_error {
 public:
  explicit ListingRoot(const std::string& message) : std::runtime_error(message) {}
  virtual std::string_view class_name() const noexcept { return "ListingRoot"; }
  virtual std::vector<std::string_view> class_names() const { return {"ListingRoot"}; }
  [[noreturn]] virtual void raise() const { throw *this; }
};
class ListingChild : public orva_core::ConcreteError<ListingChild, ListingRoot> {
 public:
  static constexpr std::string_view kClassName = "ListingChild";
  ListingChild() : ConcreteError("child failed") {}
};
class ListingGrandchild : public orva_core::ConcreteError<ListingGrandchild, ListingChild> {
 public:
  static constexpr std::string_view kClassName = "ListingGrandchild";
};

TEST(ConcreteError, DeclaresNamedAndSelfListingFamiliesOutsideTheTaxonomy) {
  static_assert(!std::is_base_of_v<orva_core::BaseError, StoreSlowTimeout>);
  static_assert(!std::is_base_of_v<orva_core::BaseError, ListingGrandchild>);
  try {
    throw StoreSlowTimeout("no answer");
  } catch (const TransferFailure& e) {
    const auto& error = dynamic_cast<const std::exception&>(e);
    EXPECT_STREQ(error.what(), orva_core::TimeoutError("no answer").what());  // the kind keeps its own text
    EXPECT_EQ(orva_core::type_name(error), "StoreSlowTimeout");
    EXPECT_NE(dynamic_cast<const StoreFailure*>(&error), nullptr);
    EXPECT_EQ(static_cast<const std::system_error&>(dynamic_cast<const orva_core::TimeoutError&>(error)).code(),
              std::make_error_code(std::errc::timed_out));
  }
  const ListingGrandchild made;
  EXPECT_EQ(made.class_name(), "ListingGrandchild");
  EXPECT_EQ(made.class_names(), (std::vector<std::string_view>{"ListingGrandchild", "ListingChild", "ListingRoot"}));
  const ListingRoot& root = made;
  EXPECT_THROW(root.raise(), ListingGrandchild);
}

struct NamedFailure : std::runtime_error, orva_core::NamedError {
  NamedFailure() : std::runtime_error("x") {}
  std::string_view type_name() const noexcept override { return "NamedFailure"; }
};
struct NotAStdException {};

TEST(TypeName, OneNameForEveryKindOfException) {
  EXPECT_EQ(orva_core::type_name(std::invalid_argument("x")), "invalid_argument");
  // An option check's refusal reads as the value error it is.
  EXPECT_EQ(orva_core::type_name(orva_core::OptionValueError("x")), "invalid_argument");
  EXPECT_EQ(orva_core::type_name(std::make_exception_ptr(orva_core::OptionValueError("x"))), "invalid_argument");
  EXPECT_EQ(orva_core::type_name(NamedFailure()), "NamedFailure");
  try {
    boost::throw_exception(std::length_error("x"));
  } catch (const std::exception& e) {
    EXPECT_EQ(orva_core::type_name(e), "length_error");
    EXPECT_EQ(orva_core::type_name(std::current_exception()), "length_error");
  }
  // An error thrown with a nested cause reads as the error itself.
  try {
    try {
      throw std::runtime_error("cause");
    } catch (...) {
      std::throw_with_nested(orva_core::TypeError("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(orva_core::type_name(e), "TypeError");
    EXPECT_EQ(orva_core::type_name(std::current_exception()), "TypeError");
  }
  EXPECT_EQ(orva_core::type_name(std::make_exception_ptr(InvokerTimeout("t"))), "InvokerTimeout");
  EXPECT_EQ(orva_core::type_name(std::make_exception_ptr(NotAStdException{})), "NotAStdException");
  EXPECT_EQ(orva_core::type_name(std::exception_ptr()), "UnknownError");
}

// ---- C handles --------------------------------------------------------------------------------------

void ensure_gst() {
  static const bool started = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)started;
}

TEST(GstOwners, AdoptSinksAFloatingReferenceAndRetainAddsOne) {
  ensure_gst();
  GstElement* raw = gst_element_factory_make("fakesink", nullptr);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(g_object_is_floating(raw));
  auto element = orva_core::GstElementRef::adopt(raw);
  EXPECT_FALSE(g_object_is_floating(raw));
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(raw), 1);
  {
    auto second = orva_core::GstElementRef::retain(raw);
    auto copy = second;
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(raw), 3);
  }
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(raw), 1);

  // An element handed to a bin: the bin sinks the floating reference, our retained one stays ours.
  auto bin = orva_core::GstElementRef::adopt(gst_bin_new(nullptr));
  GstElement* child = gst_element_factory_make("identity", nullptr);
  auto kept = orva_core::GstElementRef::retain(child);
  ASSERT_TRUE(gst_bin_add(GST_BIN(bin.get()), child));
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(child), 2);
}

TEST(GstOwners, PipelineGuardRunsAndStopsOnEveryExit) {
  ensure_gst();
  GstElement* seen = nullptr;
  {
    auto pipeline = orva_core::GstPipelineGuard::launch("audiotestsrc num-buffers=2 ! fakesink name=out");
    seen = pipeline.get();
    g_object_add_weak_pointer(G_OBJECT(seen), reinterpret_cast<gpointer*>(&seen));
    ASSERT_NE(pipeline.by_name("out"), nullptr);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto bus = pipeline.bus();
    orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(
        bus.get(), 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    ASSERT_TRUE(msg);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_EOS);
  }
  EXPECT_EQ(seen, nullptr);  // the pipeline is gone once the guard is
  EXPECT_THROW((void)orva_core::GstPipelineGuard::launch("no_such_element_anywhere ! fakesink"), std::runtime_error);
}

// A pipeline that never prerolls (its source never produces) is reported as stalled after the preroll
// limit instead of waiting out the whole time limit; one that prerolled and then waits is not.
TEST(COwners, PipelineWaitTellsAStallFromAnEndAndATimeOut) {
#if defined(__SANITIZE_THREAD__) || (defined(__has_feature) && __has_feature(thread_sanitizer))
  // It tells a stall by 200 ms without a buffer, which ThreadSanitizer's slowdown on a busy machine can exceed,
  // and the GStreamer threads it runs are beyond that build's judgement.
  GTEST_SKIP() << "timed by buffers a pipeline moves; not judged under ThreadSanitizer";
#endif
  ensure_gst();
  struct Case {
    const char* description;
    bool push_one_buffer;
    bool stalled;
    std::optional<GstMessageType> message;
  };
  for (const Case& c : {Case{"audiotestsrc num-buffers=2 ! fakesink", false, false, GST_MESSAGE_EOS},
                        Case{"appsrc name=src ! fakesink", false, true, std::nullopt},
                        Case{"appsrc name=src ! fakesink", true, false, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.description) + (c.push_one_buffer ? " with one buffer" : ""));
    auto pipeline = orva_core::GstPipelineGuard::launch(c.description);
    if (c.push_one_buffer) {
      auto src = pipeline.by_name("src");
      gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_new_allocate(nullptr, 16, nullptr));
    }
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const orva_core::PipelineEnd end = orva_core::wait_for_end(pipeline.get(), 3 * GST_SECOND, GST_SECOND / 5);
    EXPECT_EQ(end.stalled, c.stalled);
    EXPECT_EQ(end.message ? std::optional(GST_MESSAGE_TYPE(end.message.get())) : std::nullopt, c.message);
  }
}

// Slowness is not a stall: a pipeline that keeps moving without prerolling for several times the stall limit is
// waited for, and so is one whose whole process was stopped, for longer than the limit, between the wait's first
// look (which found no progress over the limit) and its second, and whose threads go on only after the process
// runs again: the second look wakes late and sees no progress over the whole stop, which does not count, and the
// look after it sees the pipeline moving. The looks themselves set the stop and the move off (a stall look hook),
// so that each falls where it is meant to however loaded the machine is.
TEST(COwners, PipelineWaitTellsSlownessAndAStoppedProcessFromAStall) {
#if defined(__SANITIZE_THREAD__) || (defined(__has_feature) && __has_feature(thread_sanitizer))
  // Its pipelines move buffers at a pace a second apart from a stall, which ThreadSanitizer's slowdown on a
  // busy machine (a load of 20 or more on eight cores) does not keep: judged in the other builds.
  GTEST_SKIP() << "timed by buffers a pipeline moves; not judged under ThreadSanitizer";
#endif
  ensure_gst();
  using namespace std::chrono_literals;
  using orva_core::testing::StallLook;
  constexpr std::chrono::milliseconds kLimit = 1s;
  struct Case {
    const char* name;
    bool stop_process;
  };
  for (const Case& c : {Case{"moving for three times the limit before it prerolls", false},
                        Case{"stopped for 2.5 times the limit before it moves", true}}) {
    SCOPED_TRACE(c.name);
    auto pipeline =
        orva_core::GstPipelineGuard::launch("appsrc name=src ! identity name=gate drop-probability=1 ! fakesink");
    const auto src = pipeline.by_name("src");
    const auto gate = pipeline.by_name("gate");
    const auto push = [&] {
      gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_new_allocate(nullptr, 16, nullptr));
    };
    // The gate lets the next buffer through to the sink, which prerolls on it, and the stream ends after it.
    const auto let_through_and_end = [&] {
      g_object_set(gate.get(), "drop-probability", 0.0, nullptr);
      push();
      gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    };
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The changes of state of the start are taken off the bus before the wait: seen by it, they would be
    // progress, and its first look would find some.
    const orva_core::GstBusRef bus = pipeline.bus();
    while (const orva_core::GstMessagePtr startup{gst_bus_pop(bus.get())}) {
    }
    std::optional<orva_test::StoppedProcess> stop;
    std::optional<orva_core::testing::ScopedStallLookHook> looks;
    std::optional<std::thread> feeder;
    if (c.stop_process) {
      // Forked before the wait starts (a fork under load takes a while).
      stop.emplace(orva_test::StoppedProcess::Armed{}, 5 * kLimit / 2);
      ASSERT_TRUE(stop->started());
      looks.emplace([&](StallLook look) {
        if (look == StallLook::no_progress_over_the_limit) {
          // The second look is due a moment from now: the whole process stops over that moment, this thread
          // with it, and the look returns once the process runs again.
          stop->go();
          stop->wait();
          return;
        }
        // The late second look put its call off: the pipeline moves now, before the look after it is made.
        const auto progress = orva_core::PipelineProgress::of(pipeline.get());
        const std::uint64_t before = progress->count();
        let_through_and_end();
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             progress->count() == before && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
      });
    } else {
      feeder.emplace([&] {
        for (const auto start = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - start < 3 * kLimit;) {
          push();  // dropped by the gate: the source reads, nothing reaches the sink
          std::this_thread::sleep_for(20ms);
        }
        let_through_and_end();
      });
    }
    const orva_core::PipelineEnd end = orva_core::wait_for_end(
        pipeline.get(), 60 * GST_SECOND, std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit).count());
    if (feeder) feeder->join();
    EXPECT_FALSE(end.stalled);
    EXPECT_EQ(end.message ? std::optional(GST_MESSAGE_TYPE(end.message.get())) : std::nullopt, GST_MESSAGE_EOS);
  }
}

// Under StallRule::headway a pipeline that goes on moving buffers but reaches no further (its source gives the
// same stretch again and again, as a demuxer that keeps seeking back does) is stalled, after it prerolled; one
// that reaches further, however slowly, runs to its end.
TEST(COwners, PipelineWaitCallsMovingWithoutHeadwayAStall) {
  ensure_gst();
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kLimit = 1s;
  struct Case {
    const char* name;
    bool same_time;
    bool stalled;
  };
  for (const Case& c : {Case{"the same time again and again", true, true},
                        Case{"a later time each 20 ms for three times the limit", false, false}}) {
    SCOPED_TRACE(c.name);
    auto pipeline = orva_core::GstPipelineGuard::launch("appsrc name=src format=time ! fakesink sync=false");
    const auto src = pipeline.by_name("src");
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::atomic<bool> waited{false};
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      for (GstClockTime at = 0; !waited.load(); at += 20 * GST_MSECOND) {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (c.same_time ? spent > 60s : spent > 3 * kLimit) break;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
        GST_BUFFER_PTS(buffer) = c.same_time ? 0 : at;
        GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);
        std::this_thread::sleep_for(20ms);
      }
      gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    });
    const orva_core::PipelineEnd end = orva_core::wait_for_end(
        pipeline.get(), 120 * GST_SECOND, std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit).count(),
        orva_core::StallRule::headway);
    waited.store(true);
    feeder.join();
    EXPECT_EQ(end.stalled, c.stalled);
    if (!c.stalled) {
      EXPECT_EQ(end.message ? std::optional(GST_MESSAGE_TYPE(end.message.get())) : std::nullopt, GST_MESSAGE_EOS);
    }
  }
}

TEST(COwners, OutputParametersAndPlainHandles) {
  orva_core::GErrorPtr error;
  g_set_error_literal(orva_core::out_ptr(error), G_FILE_ERROR, G_FILE_ERROR_NOENT, "gone");
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, "gone");

  int code = 0;
  PCRE2_SIZE offset = 0;
  orva_core::Pcre2Code re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>("a+"), PCRE2_ZERO_TERMINATED, 0, &code, &offset, nullptr));
  ASSERT_TRUE(re);
  orva_core::Pcre2MatchData md(pcre2_match_data_create_from_pattern(re.get(), nullptr));
  EXPECT_EQ(pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>("baa"), 3, 0, 0, md.get(), nullptr), 1);

  SF_INFO info{};
  orva_core::SndfilePtr missing(sf_open("/nonexistent/file.wav", SFM_READ, &info));
  EXPECT_FALSE(missing);
}

}  // namespace
