// orva_core/handles/gst.hpp: owners for GStreamer handles.
//   auto pipeline = orva_core::GstPipelineGuard::launch("videotestsrc num-buffers=1 ! fakesink");  // NULL state on
//   exit auto bus = orva_core::GstObjectRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
//   orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(bus.get(), timeout, types));
//   auto src = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
// Objects (elements, bins, buses, pads) are GstObjectRef: adopt() takes over the caller's reference
// ("transfer full"; a new element's floating reference is sunk with gst_object_ref_sink), retain()
// adds one ("transfer none"). gst_bin_add takes a reference of its own (it sinks a floating one, else
// adds one), so an adopted element stays this owner's after it joins a bin. Mini objects (caps, messages, buffers,
// samples, events, queries) are held the same way with adopt/retain. The pipeline wait, its stall rule and the
// pipeline stop are compiled into orva_core_gst (platform/orva_core/gst/), which links GStreamer while orva_core
// does not: link orva_core_gst and GStreamer where you include this header.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "orva_core/cancellation.hpp"
#include "orva_core/handles/glib.hpp"

namespace orva_core {

namespace detail {
struct GstObjectTraits {
  static void ref(gpointer p) noexcept { gst_object_ref(p); }
  static void unref(gpointer p) noexcept { gst_object_unref(p); }
  static void sink(gpointer p) noexcept {
    if (g_object_is_floating(p)) gst_object_ref_sink(p);
  }
};
struct GstMiniObjectTraits {
  static void ref(void* p) noexcept { gst_mini_object_ref(GST_MINI_OBJECT_CAST(p)); }
  static void unref(void* p) noexcept { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }
};
}  // namespace detail

template <class T = GstObject>
using GstObjectRef = RefHandle<T, detail::GstObjectTraits>;
using GstElementRef = GstObjectRef<GstElement>;
using GstBusRef = GstObjectRef<GstBus>;
using GstPadRef = GstObjectRef<GstPad>;

template <class T>
using GstMiniRef = RefHandle<T, detail::GstMiniObjectTraits>;
using GstCapsRef = GstMiniRef<GstCaps>;
using GstMessageRef = GstMiniRef<GstMessage>;
using GstBufferRef = GstMiniRef<GstBuffer>;
using GstSampleRef = GstMiniRef<GstSample>;

// Single owners for the common case of a mini object that is only ever held once.
using GstCapsPtr = CHandle<GstCaps, gst_caps_unref>;
using GstMessagePtr = CHandle<GstMessage, gst_message_unref>;
using GstBufferPtr = CHandle<GstBuffer, gst_buffer_unref>;
using GstSamplePtr = CHandle<GstSample, gst_sample_unref>;

// How long a pipeline may go without any progress (no byte read, no buffer on any pad, no change of state)
// before it counts as stalled. Slowness is never a stall: a pipeline that moves at all, however slowly, is left
// to its caller's time limit.
inline constexpr GstClockTime kStallLimit = 10 * GST_SECOND;
// How long after a look that found no progress over the stall limit the pipeline is looked at once more before
// it is called stalled: a look that wakes after the process was stopped (a loaded host, a hypervisor's steal, a
// laptop's sleep) sees no progress for the whole stop, though the pipeline goes on as soon as it runs again.
inline constexpr GstClockTime kStallSecondLook = GST_SECOND;

namespace detail {
// A test's stall limit in nanoseconds, or 0 (orva_core/gst/stall_limit.cpp).
[[nodiscard]] std::int64_t stall_limit_override() noexcept;
void set_stall_limit_override(std::int64_t nanoseconds) noexcept;
// Counts the pipelines whose stop goes on in the background (stop_pipeline).
void count_background_stop(int change) noexcept;
}  // namespace detail

// How many pipelines are still being stopped in the background (stop_pipeline).
[[nodiscard]] int background_stops() noexcept;

// The stall limit every pipeline wait uses: kStallLimit, or what a test's ScopedStallLimit sets.
[[nodiscard]] GstClockTime stall_limit() noexcept;

// Test hooks, for this library's own tests and not for hosts: they may change or go in any release.
namespace testing {
// While alive, every pipeline wait judges a stall by `limit` instead of kStallLimit.
class ScopedStallLimit {
 public:
  explicit ScopedStallLimit(GstClockTime limit) noexcept : previous_(detail::stall_limit_override()) {
    detail::set_stall_limit_override(static_cast<std::int64_t>(limit));
  }
  ~ScopedStallLimit() { detail::set_stall_limit_override(previous_); }
  ScopedStallLimit(const ScopedStallLimit&) = delete;
  ScopedStallLimit& operator=(const ScopedStallLimit&) = delete;

 private:
  std::int64_t previous_;
};

// A look of a StallWatch that found no progress and put off calling the pipeline stalled.
enum class StallLook {
  // The first to find none over the limit: the second look is due kStallSecondLook later.
  no_progress_over_the_limit,
  // A second look that woke late: it looks again kStallSecondLook later.
  woke_late,
};
// While alive, every such look runs `hook` on the waiting thread before it returns, so a hook that blocks holds
// the wait there: a test stops the process, or lets its pipeline move, at the look it means rather than at a
// moment it guesses by the clock.
class ScopedStallLookHook {
 public:
  explicit ScopedStallLookHook(std::function<void(StallLook)> hook);
  ~ScopedStallLookHook();
  ScopedStallLookHook(const ScopedStallLookHook&) = delete;
  ScopedStallLookHook& operator=(const ScopedStallLookHook&) = delete;

 private:
  std::function<void(StallLook)> previous_;
};
}  // namespace testing

// The progress of a pipeline: a count that every buffer (or buffer list) on any pad of any element in it moves,
// the bytes a source reads included, in push and in pull mode; a waiter adds the changes of state it sees.
// Beside it, its headway: a count that moves only when a buffer reaches further on its pad than any before it
// there (a later time, or for bytes without one a later offset; a buffer with neither counts). A pipeline that
// keeps reading the same stretch of its input again (a demuxer that seeks back to the start over and over) moves
// the first count but not the second.
// Kept on the pipeline and attached on first use, so that every wait on one pipeline reads the same counts; they
// go with the last of the pipeline and its pads.
class PipelineProgress {
 public:
  [[nodiscard]] static std::shared_ptr<PipelineProgress> of(GstElement* pipeline);

  [[nodiscard]] std::uint64_t count() const noexcept;
  [[nodiscard]] std::uint64_t headway() const noexcept;
  // A change of state: progress and headway both.
  void note() noexcept;

 private:
  // Its probes on the pads of the pipeline's elements and its handlers of elements and pads added later.
  struct Watch;

  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> headway_{0};
};

// What a StallWatch counts as progress: any buffer or change of state, or only headway (PipelineProgress).
enum class StallMeasure { progress, headway };

// Judges whether a pipeline is stalled by its progress, for one wait: stalled once a look finds no progress over
// `limit` and a second look, kStallSecondLook later, still none. A second look that wakes more than a quarter of
// that moment after it was due (the waiting thread, or the whole process, did not run meanwhile) does not count:
// it looks again.
//   StallWatch watch(pipeline, orva_core::stall_limit());
//   wait for at most watch.until_next_look(); a change of state: watch.note(); nothing: if (watch.stalled()) ...
class StallWatch {
 public:
  StallWatch(GstElement* pipeline, GstClockTime limit, StallMeasure measure = StallMeasure::progress);

  // A change of state the waiter saw.
  void note() noexcept;
  [[nodiscard]] GstClockTime limit() const noexcept;

  // How long the waiter may block before its next look.
  [[nodiscard]] GstClockTime until_next_look() const;

  // Looks at the progress now: true when the pipeline is stalled.
  [[nodiscard]] bool stalled();

 private:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] std::uint64_t measured() const noexcept;
  std::shared_ptr<PipelineProgress> progress_;
  StallMeasure measure_;
  GstClockTime limit_;
  std::uint64_t seen_;
  Clock::time_point since_;
  std::optional<Clock::time_point> second_look_;
};

// How a stall is worded in logs and errors: "made no progress for 10 seconds" (tenths below a minute when the
// limit is not whole seconds).
std::string no_progress_for(GstClockTime limit);

// The end of a pipeline's run: its ERROR or EOS message, or none when the time limit passed first;
// `stalled` when the wait's StallRule found it stalled (StallWatch).
struct PipelineEnd {
  GstMessagePtr message;
  bool stalled = false;
};

// When a pipeline wait calls a pipeline stalled.
enum class StallRule {
  // No progress for the stall limit before it prerolled; once prerolled, it is left to the time limit.
  before_preroll,
  // No headway for the stall limit, before or after it prerolled: a pipeline that goes on moving buffers but
  // reaches no further in any stream (a demuxer that reads the same stretch again and again) is stalled too.
  headway,
};

// The name of the application message that wakes a wait on a bus when the job waiting there is asked to stop.
inline constexpr const char* kStopMessage = "orva-stop";

// While alive, a stop request of the job running on this thread (orva_core/cancellation.hpp) posts an
// application message named kStopMessage on `bus`, so that a wait on the bus wakes at once; a wait that pops it
// ends with throw_cancelled() (the pipeline's owner then sets it to NULL).
class StopOnBus {
 public:
  explicit StopOnBus(GstBus* bus);
  ~StopOnBus();

 private:
  struct Post {
    GstBus* bus;
    void operator()() const noexcept;
  };
  std::stop_callback<Post> wake_;
};

// Waits on the bus of a pipeline that was set to PLAYING for its ERROR or EOS, for at most `timeout`.
// decodebin drops an error that a pull-mode demuxer posts while it is still being plugged in (a truncated
// MP4 without its index does this under load); the pipeline then never prerolls and nothing else ever
// reaches the bus. So a pipeline still in its asynchronous change to PAUSED that made no progress for
// `limit` (StallWatch) is reported as stalled instead of waiting out its whole time limit; one that
// prerolled is left to the time limit. A change of state taken off the bus is progress; other messages (a
// loaded pipeline's latency, QoS or stream-status notes) are not. With StallRule::headway the pipeline is
// watched for headway instead, for the whole run. When the job
// running the pipeline is asked to stop (its caller was cancelled), the wait ends at once with the
// cancellation.
PipelineEnd wait_for_end(GstElement* pipeline, GstClockTime timeout, GstClockTime limit = stall_limit(),
                         StallRule rule = StallRule::before_preroll);

// How long stop_pipeline waits for a pipeline to reach the NULL state, at most, and how long once the job it runs
// in is asked to stop.
inline constexpr std::chrono::seconds kStopLimit{10};
inline constexpr std::chrono::seconds kStopGrace{1};

// Sets `pipeline` to the NULL state and returns what the change gave, waiting `limit` at most, and kStopGrace at
// most from the moment the job it runs in is asked to stop (its caller's cancel or time limit). The change joins
// the pipeline's streaming threads, and one that is blocked where nothing wakes it (a read from a file system
// that does not answer) keeps it from ever returning. So it runs on a thread of its own, which holds a reference
// to the pipeline until it has returned: when the wait ends first, none is returned and the pipeline goes on
// stopping in the background, its elements and what their handlers own kept alive meanwhile
// (background_stops() counts such pipelines). A second call while such a stop goes on returns none at once.
std::optional<GstStateChangeReturn> stop_pipeline(GstElement* pipeline,
                                                  std::chrono::nanoseconds limit = kStopLimit) noexcept;

// A pipeline that is set to the NULL state before its reference is dropped, on every exit (a
// pipeline released while PLAYING keeps its threads and leaks its elements).
class GstPipelineGuard {
 public:
  GstPipelineGuard() noexcept = default;
  // Takes over `element` (its floating reference is sunk).
  explicit GstPipelineGuard(GstElement* element) noexcept : element_(GstElementRef::adopt(element)) {}
  ~GstPipelineGuard() { stop(); }
  GstPipelineGuard(GstPipelineGuard&& other) noexcept = default;
  GstPipelineGuard& operator=(GstPipelineGuard&& other) noexcept {
    if (this != &other) {
      stop();
      element_ = std::move(other.element_);
    }
    return *this;
  }
  GstPipelineGuard(const GstPipelineGuard&) = delete;
  GstPipelineGuard& operator=(const GstPipelineGuard&) = delete;

  // gst_parse_launch with fatal errors; throws std::runtime_error with GStreamer's message.
  static GstPipelineGuard launch(const std::string& description);

  [[nodiscard]] GstElement* get() const noexcept { return element_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(element_); }
  // The pipeline's bus (a new reference).
  [[nodiscard]] GstBusRef bus() const;
  // A named element of the pipeline (a new reference), or empty.
  [[nodiscard]] GstElementRef by_name(const char* name) const;
  // Plays the pipeline until end of stream; throws std::runtime_error with GStreamer's message on an
  // error, or when `timeout` passes or the pipeline stalls (wait_for_end) first. The pipeline is left in the NULL state
  // either way.
  void play_to_end(GstClockTime timeout);
  // Sets the NULL state and drops the reference, and returns once the pipeline is gone; safe to call twice.
  // A bin that reached PAUSED on its own goes on to PLAYING on a GStreamer helper thread, which keeps a
  // reference to the pipeline until a moment after that state change has returned (its end of stream may
  // already be on the bus); on a busy machine the pipeline would outlive the guard. So the guard waits for
  // such references to go, up to kReleaseLimit. Drop what keeps the pipeline itself (a message it posted)
  // before calling this. A pipeline that does not reach the NULL state in time (stop_pipeline) is left to stop
  // in the background.
  void stop() noexcept;

  // The longest stop() waits for other references to the pipeline to go.
  static constexpr std::chrono::seconds kReleaseLimit{10};

 private:
  static void release_and_wait(GstElementRef element) noexcept;

  GstElementRef element_;
};

}  // namespace orva_core
