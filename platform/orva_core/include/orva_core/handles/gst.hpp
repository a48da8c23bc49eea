// orva_core/handles/gst.hpp: owners for GStreamer handles.
//   auto pipeline = orva_core::GstPipelineGuard::launch("videotestsrc num-buffers=1 ! fakesink");  // NULL state on
//   exit auto bus = orva_core::GstObjectRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
//   orva_core::GstMessagePtr msg(gst_bus_timed_pop_filtered(bus.get(), timeout, types));
//   auto src = orva_core::GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
// Objects (elements, bins, buses, pads) are GstObjectRef: adopt() takes over the caller's reference
// ("transfer full"; a new element's floating reference is sunk with gst_object_ref_sink), retain()
// adds one ("transfer none"). gst_bin_add takes a reference of its own (it sinks a floating one, else
// adds one), so an adopted element stays this owner's after it joins a bin. Mini objects (caps, messages, buffers,
// samples, events, queries) are held the same way with adopt/retain. Link GStreamer where you include this header.
#pragma once

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
// A test's stall limit in nanoseconds, or 0 (orva_core/src/stall_limit.cpp).
[[nodiscard]] std::int64_t stall_limit_override() noexcept;
void set_stall_limit_override(std::int64_t nanoseconds) noexcept;
// Counts the pipelines whose stop goes on in the background (stop_pipeline).
void count_background_stop(int change) noexcept;
}  // namespace detail

// How many pipelines are still being stopped in the background (stop_pipeline).
[[nodiscard]] int background_stops() noexcept;

// The stall limit every pipeline wait uses: kStallLimit, or what a test's ScopedStallLimit sets.
[[nodiscard]] inline GstClockTime stall_limit() noexcept {
  const std::int64_t set = detail::stall_limit_override();
  return set > 0 ? static_cast<GstClockTime>(set) : kStallLimit;
}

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
  [[nodiscard]] static std::shared_ptr<PipelineProgress> of(GstElement* pipeline) {
    constexpr const char* kKey = "orva-progress";
    if (auto* kept = static_cast<Share*>(g_object_get_data(G_OBJECT(pipeline), kKey))) return *kept;
    auto progress = std::make_shared<PipelineProgress>();
    g_object_set_data_full(G_OBJECT(pipeline), kKey, share(progress), release);
    // Elements added from now on (decodebin's, at any depth) are watched as they come; those already there
    // after. An element or pad met twice is counted twice, which only moves the count faster.
    if (GST_IS_BIN(pipeline)) {
      g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added), share(progress),
                            release_closure, static_cast<GConnectFlags>(0));
      GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
      for_each_item(elements, [&](gpointer element) { watch_element(GST_ELEMENT(element), progress); });
    }
    watch_element(pipeline, progress);
    return progress;
  }

  [[nodiscard]] std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t headway() const noexcept { return headway_.load(std::memory_order_relaxed); }
  // A change of state: progress and headway both.
  void note() noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
    headway_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  using Share = std::shared_ptr<PipelineProgress>;
  static gpointer share(const Share& progress) { return new Share(progress); }
  static void release(gpointer data) { delete static_cast<Share*>(data); }
  static void release_closure(gpointer data, GClosure* /*closure*/) { release(data); }
  static PipelineProgress& progress_of(gpointer data) { return **static_cast<Share*>(data); }

  template <class Visit>
  static void for_each_item(GstIterator* items, const Visit& visit) {
    GValue item = G_VALUE_INIT;
    for (;;) {
      const GstIteratorResult result = gst_iterator_next(items, &item);
      if (result == GST_ITERATOR_RESYNC) {
        gst_iterator_resync(items);  // a pad or an element met again is counted twice, harmlessly
        continue;
      }
      if (result != GST_ITERATOR_OK) break;
      visit(g_value_get_object(&item));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(items);
  }

  // One pad's probe: the furthest place a buffer reached on it, plus one (0: none yet).
  struct PadWatch {
    Share progress;
    std::atomic<std::uint64_t> furthest{0};
  };
  // Where `buffer` lies on its pad, plus one: its time, else its offset; 0 when it has neither.
  static std::uint64_t place_of(GstBuffer* buffer) noexcept {
    if (buffer == nullptr) return 0;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) return GST_BUFFER_PTS(buffer) + 1;
    if (GST_BUFFER_DTS_IS_VALID(buffer)) return GST_BUFFER_DTS(buffer) + 1;
    if (GST_BUFFER_OFFSET_IS_VALID(buffer)) return GST_BUFFER_OFFSET(buffer) + 1;
    return 0;
  }
  static GstPadProbeReturn on_data(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& watch = *static_cast<PadWatch*>(data);
    PipelineProgress& progress = *watch.progress;
    progress.count_.fetch_add(1, std::memory_order_relaxed);
    GstBuffer* buffer = nullptr;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
      const guint length = gst_buffer_list_length(list);
      if (length > 0) buffer = gst_buffer_list_get(list, length - 1);
    }
    const std::uint64_t place = place_of(buffer);
    std::uint64_t furthest = watch.furthest.load(std::memory_order_relaxed);
    bool further = place == 0;
    while (place > furthest) {
      if (watch.furthest.compare_exchange_weak(furthest, place, std::memory_order_relaxed)) {
        further = true;
        break;
      }
    }
    if (further) progress.headway_.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }
  static void watch_pad(GstPad* pad, const Share& progress) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_data, new PadWatch{progress}, [](gpointer data) { delete static_cast<PadWatch*>(data); });
  }
  static void on_pad_added(GstElement* /*element*/, GstPad* pad, gpointer data) {
    watch_pad(pad, *static_cast<Share*>(data));
  }
  static void watch_element(GstElement* element, const Share& progress) {
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_pad_added), share(progress), release_closure,
                          static_cast<GConnectFlags>(0));
    for_each_item(gst_element_iterate_pads(element), [&](gpointer pad) { watch_pad(GST_PAD(pad), progress); });
  }
  static void on_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
    watch_element(element, *static_cast<Share*>(data));
  }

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
  StallWatch(GstElement* pipeline, GstClockTime limit, StallMeasure measure = StallMeasure::progress)
      : progress_(PipelineProgress::of(pipeline)),
        measure_(measure),
        limit_(limit),
        seen_(measured()),
        since_(Clock::now()) {}

  // A change of state the waiter saw.
  void note() noexcept { progress_->note(); }
  [[nodiscard]] GstClockTime limit() const noexcept { return limit_; }

  // How long the waiter may block before its next look.
  [[nodiscard]] GstClockTime until_next_look() const {
    const Clock::time_point due = second_look_ ? *second_look_ : since_ + std::chrono::nanoseconds(limit_);
    const auto left = due - Clock::now();
    return left.count() > 0
               ? static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())
               : GstClockTime{0};
  }

  // Looks at the progress now: true when the pipeline is stalled.
  [[nodiscard]] bool stalled() {
    const Clock::time_point now = Clock::now();
    const std::uint64_t count = measured();
    if (count != seen_) {
      seen_ = count;
      since_ = now;
      second_look_.reset();
      return false;
    }
    const auto moment = std::chrono::nanoseconds(kStallSecondLook);
    if (second_look_) {
      if (now < *second_look_) return false;
      if (now - *second_look_ <= moment / 4) return true;
      second_look_ = now + moment;  // woke late: the threads of the pipeline may not have run either
      return false;
    }
    if (now - since_ >= std::chrono::nanoseconds(limit_)) second_look_ = now + moment;
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] std::uint64_t measured() const noexcept {
    return measure_ == StallMeasure::headway ? progress_->headway() : progress_->count();
  }
  std::shared_ptr<PipelineProgress> progress_;
  StallMeasure measure_;
  GstClockTime limit_;
  std::uint64_t seen_;
  Clock::time_point since_;
  std::optional<Clock::time_point> second_look_;
};

// How a stall is worded in logs and errors: "made no progress for 10 seconds" (tenths below a minute when the
// limit is not whole seconds).
inline std::string no_progress_for(GstClockTime limit) {
  const GstClockTime tenths = (limit + GST_SECOND / 20) / (GST_SECOND / 10);
  const std::string seconds =
      tenths % 10 == 0 ? std::to_string(tenths / 10) : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  return "made no progress for " + seconds + (tenths == 10 ? " second" : " seconds");
}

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
  explicit StopOnBus(GstBus* bus) : wake_(current_stop_token(), Post{bus}) {}

 private:
  struct Post {
    GstBus* bus;
    void operator()() const noexcept {
      gst_bus_post(bus, gst_message_new_application(nullptr, gst_structure_new_empty(kStopMessage)));
    }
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
inline PipelineEnd wait_for_end(GstElement* pipeline, GstClockTime timeout, GstClockTime limit = stall_limit(),
                                StallRule rule = StallRule::before_preroll) {
  const GstBusRef bus = GstBusRef::adopt(gst_element_get_bus(pipeline));
  const StopOnBus wake(bus.get());
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const bool throughout = rule == StallRule::headway;
  StallWatch watch(pipeline, limit, throughout ? StallMeasure::headway : StallMeasure::progress);
  bool prerolled = false;
  for (;;) {
    throw_if_stop_requested();
    const GstClockTime spent = elapsed();
    if (spent >= timeout) return {};
    GstClockTime wait = timeout - spent;
    if (throughout || !prerolled) wait = std::min(wait, watch.until_next_look());
    GstMessagePtr message(gst_bus_timed_pop(bus.get(), wait));
    if (message) {
      const GstMessageType type = GST_MESSAGE_TYPE(message.get());
      if (type == GST_MESSAGE_STATE_CHANGED || type == GST_MESSAGE_ASYNC_DONE) watch.note();
      if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) return {std::move(message), false};
      if (type == GST_MESSAGE_ASYNC_DONE && GST_MESSAGE_SRC(message.get()) == GST_OBJECT_CAST(pipeline)) {
        prerolled = true;
      }
      continue;  // a stop is seen above
    }
    if (throughout && watch.stalled()) return {nullptr, true};
    if (!throughout && !prerolled && watch.stalled()) {
      if (gst_element_get_state(pipeline, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC) return {nullptr, true};
      prerolled = true;  // it reached its state without a message for us
    }
  }
}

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
inline std::optional<GstStateChangeReturn> stop_pipeline(GstElement* pipeline,
                                                         std::chrono::nanoseconds limit = kStopLimit) noexcept {
  constexpr const char* kKey = "orva-stopping";
  if (g_object_get_data(G_OBJECT(pipeline), kKey) != nullptr) return std::nullopt;
  GST_OBJECT_LOCK(pipeline);
  const bool stopped = GST_STATE(pipeline) == GST_STATE_NULL && GST_STATE_PENDING(pipeline) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(pipeline);
  if (stopped) return GST_STATE_CHANGE_SUCCESS;
  struct Stop {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<GstStateChangeReturn> result;
  };
  std::shared_ptr<Stop> stop;
  try {
    stop = std::make_shared<Stop>();
  } catch (...) {
    return gst_element_set_state(pipeline, GST_STATE_NULL);
  }
  g_object_set_data(G_OBJECT(pipeline), kKey, stop.get());
  gst_object_ref(pipeline);
  detail::count_background_stop(1);
  const auto run = [pipeline, stop] {
    const GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_NULL);
    g_object_set_data(G_OBJECT(pipeline), kKey, nullptr);
    {
      const std::lock_guard lock(stop->mutex);
      stop->result = result;
    }
    stop->changed.notify_all();
    gst_object_unref(pipeline);
    detail::count_background_stop(-1);
  };
  try {
    std::thread(run).detach();
  } catch (...) {
    run();  // no thread to be had: stopped here
  }
  std::unique_lock lock(stop->mutex);
  const auto done = [&] { return stop->result.has_value(); };
  const auto now = std::chrono::steady_clock::now();
  if (!stop->changed.wait_until(lock, current_stop_token(), now + limit, done) &&
      std::chrono::steady_clock::now() < now + limit) {
    // Asked to stop: a moment more for a pipeline that stops as usual.
    const auto grace = std::min(now + limit, std::chrono::steady_clock::now() + kStopGrace);
    (void)stop->changed.wait_until(lock, grace, done);
  }
  return stop->result;
}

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
  static GstPipelineGuard launch(const std::string& description) {
    GErrorPtr error;
    GstElement* element =
        gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, out_ptr(error));
    GstPipelineGuard pipeline(element);
    if (error) throw std::runtime_error(error->message != nullptr ? error->message : "pipeline description");
    if (!pipeline) throw std::runtime_error("the pipeline could not be built");
    return pipeline;
  }

  [[nodiscard]] GstElement* get() const noexcept { return element_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(element_); }
  // The pipeline's bus (a new reference).
  [[nodiscard]] GstBusRef bus() const { return GstBusRef::adopt(gst_element_get_bus(element_.get())); }
  // A named element of the pipeline (a new reference), or empty.
  [[nodiscard]] GstElementRef by_name(const char* name) const {
    return GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(element_.get()), name));
  }
  // Plays the pipeline until end of stream; throws std::runtime_error with GStreamer's message on an
  // error, or when `timeout` passes or the pipeline stalls (wait_for_end) first. The pipeline is left in the NULL state
  // either way.
  void play_to_end(GstClockTime timeout) {
    struct Stop {
      GstElement* e;
      ~Stop() { gst_element_set_state(e, GST_STATE_NULL); }
    } stop_on_exit{element_.get()};
    if (gst_element_set_state(element_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw std::runtime_error("the pipeline cannot start");
    }
    const PipelineEnd end = wait_for_end(element_.get(), timeout);
    if (end.stalled) throw std::runtime_error("the pipeline did not preroll: it " + no_progress_for(stall_limit()));
    const GstMessagePtr& msg = end.message;
    if (!msg) throw std::runtime_error("the pipeline did not finish in time");
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
      GErrorPtr error;
      gst_message_parse_error(msg.get(), out_ptr(error), nullptr);
      throw std::runtime_error(error && error->message != nullptr ? error->message : "the pipeline failed");
    }
  }
  // Sets the NULL state and drops the reference, and returns once the pipeline is gone; safe to call twice.
  // A bin that reached PAUSED on its own goes on to PLAYING on a GStreamer helper thread, which keeps a
  // reference to the pipeline until a moment after that state change has returned (its end of stream may
  // already be on the bus); on a busy machine the pipeline would outlive the guard. So the guard waits for
  // such references to go, up to kReleaseLimit. Drop what keeps the pipeline itself (a message it posted)
  // before calling this. A pipeline that does not reach the NULL state in time (stop_pipeline) is left to stop
  // in the background.
  void stop() noexcept {
    if (element_) {
      if (stop_pipeline(element_.get())) {
        release_and_wait(std::move(element_));
      } else {
        element_.reset();
      }
    }
  }

  // The longest stop() waits for other references to the pipeline to go.
  static constexpr std::chrono::seconds kReleaseLimit{10};

 private:
  static void release_and_wait(GstElementRef element) noexcept {
    GstElement* raw = element.get();
    if (GST_OBJECT_REFCOUNT_VALUE(raw) == 1) return;  // ours is the last one: the pipeline goes with `element`
    struct Released {
      std::mutex mutex;
      std::condition_variable done;
      bool gone = false;
    };
    // The weak reference's own share keeps the state alive should the wait end first.
    auto* shared = new (std::nothrow) std::shared_ptr<Released>();
    if (shared == nullptr) return;
    try {
      *shared = std::make_shared<Released>();
    } catch (...) {
      delete shared;
      return;
    }
    const std::shared_ptr<Released> released = *shared;
    g_object_weak_ref(
        G_OBJECT(raw),
        [](gpointer data, GObject* /*gone*/) {
          const std::unique_ptr<std::shared_ptr<Released>> share(static_cast<std::shared_ptr<Released>*>(data));
          Released& r = **share;
          {
            const std::lock_guard lock(r.mutex);
            r.gone = true;
          }
          r.done.notify_all();
        },
        shared);
    element.reset();
    std::unique_lock lock(released->mutex);
    released->done.wait_for(lock, kReleaseLimit, [&] { return released->gone; });
  }

  GstElementRef element_;
};

}  // namespace orva_core
