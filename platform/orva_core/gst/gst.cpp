// The pipeline wait, its stall rule and the pipeline stop declared in orva_core/handles/gst.hpp.
#include "orva_core/handles/gst.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "../src/test_hook_slot.hpp"

namespace orva_core {

// Watches the pads and elements of one pipeline for its PipelineProgress.
struct PipelineProgress::Watch {
  using Share = std::shared_ptr<PipelineProgress>;
  // Every registration with GLib gets a heap copy of the shared pointer, freed by release(), so
  // the counts stay alive as long as a callback can still reach them.
  static gpointer share(const Share& progress) { return new Share(progress); }
  static void release(gpointer data) { delete static_cast<Share*>(data); }
  static void release_closure(gpointer data, GClosure* /*closure*/) { release(data); }

  // Takes ownership of `items` and frees it at the end. The object given to `visit` is borrowed:
  // the reference in `item` is dropped right after the call, so a visitor that keeps the object
  // must take its own. An iterator error ends the walk just as its end does.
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
    // The plus one keeps a buffer at time 0 (place 1) apart from a buffer without a place (0).
    if (buffer == nullptr) return 0;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) return GST_BUFFER_PTS(buffer) + 1;
    if (GST_BUFFER_DTS_IS_VALID(buffer)) return GST_BUFFER_DTS(buffer) + 1;
    if (GST_BUFFER_OFFSET_IS_VALID(buffer)) return GST_BUFFER_OFFSET(buffer) + 1;
    return 0;
  }
  static GstPadProbeReturn on_data(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto& watch = *static_cast<PadWatch*>(data);
    PipelineProgress& progress = *watch.progress;
    // Runs on the pipeline's streaming threads. The count moves for all data that passes, the
    // headway only for data that gets further on this pad. With `furthest` at 101, a buffer at
    // place 51 moves only the count, while one at 201 moves both. Relaxed order is enough, as no
    // other data is published through these numbers.
    progress.count_.fetch_add(1, std::memory_order_relaxed);
    GstBuffer* buffer = nullptr;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list != nullptr) {
      const guint length = gst_buffer_list_length(list);
      // The last buffer speaks for the whole list, so a list moves each counter by at most one.
      if (length > 0) buffer = gst_buffer_list_get(list, length - 1);
    }
    const std::uint64_t place = place_of(buffer);
    std::uint64_t furthest = watch.furthest.load(std::memory_order_relaxed);
    // Data without a place cannot be compared with what came before, so it is taken as headway.
    bool further = place == 0;
    while (place > furthest) {
      // A failed exchange reloads `furthest`, so the loop tries again only while this place is
      // still ahead of what another thread stored.
      if (watch.furthest.compare_exchange_weak(furthest, place, std::memory_order_relaxed)) {
        further = true;
        break;
      }
    }
    if (further) progress.headway_.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }
  static void watch_pad(GstPad* pad, const Share& progress) {
    // The probe owns its PadWatch, and GStreamer calls the deleter when the probe goes. A pad
    // probed twice has two of them, each with its own furthest place.
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_data, new PadWatch{progress}, [](gpointer data) { delete static_cast<PadWatch*>(data); });
  }
  static void on_pad_added(GstElement* /*element*/, GstPad* pad, gpointer data) {
    watch_pad(pad, *static_cast<Share*>(data));
  }
  static void watch_element(GstElement* element, const Share& progress) {
    // Connected before the present pads are walked: a pad that appears in between is then met at
    // least once, where the other order could miss it.
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_pad_added), share(progress), release_closure,
                          static_cast<GConnectFlags>(0));
    for_each_item(gst_element_iterate_pads(element), [&](gpointer pad) { watch_pad(GST_PAD(pad), progress); });
  }
  static void on_element_added(GstBin* /*bin*/, GstBin* /*sub_bin*/, GstElement* element, gpointer data) {
    watch_element(element, *static_cast<Share*>(data));
  }
};

std::shared_ptr<PipelineProgress> PipelineProgress::of(GstElement* pipeline) {
  constexpr const char* kKey = "orva-progress";
  // The progress is kept on the pipeline itself, so later waits on the same pipeline go on with
  // the same counters and add no second set of probes.
  if (auto* kept = static_cast<Watch::Share*>(g_object_get_data(G_OBJECT(pipeline), kKey))) return *kept;
  auto progress = std::make_shared<PipelineProgress>();
  g_object_set_data_full(G_OBJECT(pipeline), kKey, Watch::share(progress), Watch::release);
  // Elements added from now on (decodebin's, at any depth) are watched as they come; those already there
  // after. An element or pad met twice is counted twice, which only moves the count faster.
  if (GST_IS_BIN(pipeline)) {
    g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(Watch::on_element_added), Watch::share(progress),
                          Watch::release_closure, static_cast<GConnectFlags>(0));
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    Watch::for_each_item(elements, [&](gpointer element) { Watch::watch_element(GST_ELEMENT(element), progress); });
  }
  // The recursive walk gives only what lies inside the bin, so the pipeline's own pads are watched
  // here. This also covers a `pipeline` that is a single element and no bin.
  Watch::watch_element(pipeline, progress);
  return progress;
}

std::uint64_t PipelineProgress::count() const noexcept {
  return count_.load(std::memory_order_relaxed);
}

std::uint64_t PipelineProgress::headway() const noexcept {
  return headway_.load(std::memory_order_relaxed);
}

// For signs of life that are not buffers, such as a state change. Both counters move, so a
// StallWatch sees it whichever measure it uses.
void PipelineProgress::note() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  headway_.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The hook of testing::ScopedStallLookHook.
detail::TestHookSlot<testing::StallLook> stall_look_hook;

void after_stall_look(testing::StallLook look) { stall_look_hook.run(look); }
}  // namespace

testing::ScopedStallLookHook::ScopedStallLookHook(std::function<void(StallLook)> hook)
    : previous_(stall_look_hook.exchange(std::move(hook))) {}

testing::ScopedStallLookHook::~ScopedStallLookHook() { (void)stall_look_hook.exchange(std::move(previous_)); }

// measured() reads progress_ and measure_, so the class must declare both before seen_. What
// flowed before this point is only the baseline: the limit runs from construction.
StallWatch::StallWatch(GstElement* pipeline, GstClockTime limit, StallMeasure measure)
    : progress_(PipelineProgress::of(pipeline)),
      measure_(measure),
      limit_(limit),
      seen_(measured()),
      since_(Clock::now()) {}

void StallWatch::note() noexcept {
  progress_->note();
}

GstClockTime StallWatch::limit() const noexcept {
  return limit_;
}

// Zero when the look is already due, which makes a bus wait return at once. A planned second look
// takes the place of the limit.
GstClockTime StallWatch::until_next_look() const {
  const Clock::time_point due = second_look_ ? *second_look_ : since_ + std::chrono::nanoseconds(limit_);
  const auto left = due - Clock::now();
  return left.count() > 0
             ? static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())
             : GstClockTime{0};
}

// Tells a stall only after two looks without a change. With a limit of 10 s, the look at 10 s
// merely plans a second one a moment later, and only that one can return true. Each call may move
// this state, so call it only when a look is really meant.
bool StallWatch::stalled() {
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
    // The second look counts only when it comes nearly on time. If the moment were 400 ms, waking
    // 100 ms late would still give a stall, while 150 ms late plans another look. since_ stays as
    // it is, so the full limit is not waited again.
    if (now - *second_look_ <= moment / 4) return true;
    second_look_ = now + moment;  // woke late: the threads of the pipeline may not have run either
    after_stall_look(testing::StallLook::woke_late);
    return false;
  }
  if (now - since_ >= std::chrono::nanoseconds(limit_)) {
    second_look_ = now + moment;
    after_stall_look(testing::StallLook::no_progress_over_the_limit);
  }
  return false;
}

std::uint64_t StallWatch::measured() const noexcept {
  return measure_ == StallMeasure::headway ? progress_->headway() : progress_->count();
}

std::string no_progress_for(GstClockTime limit) {
  // Rounds to the nearest tenth: 1.26 s plus 0.05 s is 1.31 s, which gives 13 tenths and "1.3
  // seconds". Whole seconds lose the decimal, and exactly 10 tenths reads "1 second".
  const GstClockTime tenths = (limit + GST_SECOND / 20) / (GST_SECOND / 10);
  const std::string seconds =
      tenths % 10 == 0 ? std::to_string(tenths / 10) : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  return "made no progress for " + seconds + (tenths == 10 ? " second" : " seconds");
}

StopOnBus::StopOnBus(GstBus* bus) : wake_(current_stop_token(), Post{bus}) {}

StopOnBus::~StopOnBus() = default;

void StopOnBus::Post::operator()() const noexcept {
  // A thread blocked in a bus pop does not see a stop token, so a message wakes it. The bus takes
  // over the message, and the message its structure, so nothing is freed here.
  gst_bus_post(bus, gst_message_new_application(nullptr, gst_structure_new_empty(kStopMessage)));
}

// Ends with the error or end-of-stream message, with `stalled` set, or with an empty result at the
// timeout; a cancelled job makes it throw. Other messages popped on the way are dropped, so no one
// else can read them from this bus afterwards.
PipelineEnd wait_for_end(GstElement* pipeline, GstClockTime timeout, GstClockTime limit, StallRule rule) {
  const GstBusRef bus = GstBusRef::adopt(gst_element_get_bus(pipeline));
  // Declared after `bus` so that it is destroyed first: its Post holds only the raw pointer.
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
    // Under the headway rule the looks go on to the end. Otherwise they stop at preroll, and the
    // wait is then bounded by the timeout alone.
    if (throughout || !prerolled) wait = std::min(wait, watch.until_next_look());
    GstMessagePtr message(gst_bus_timed_pop(bus.get(), wait));
    if (message) {
      const GstMessageType type = GST_MESSAGE_TYPE(message.get());
      if (type == GST_MESSAGE_STATE_CHANGED || type == GST_MESSAGE_ASYNC_DONE) watch.note();
      if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) return {std::move(message), false};
      // An inner bin may report this too; only the pipeline's own message means that the whole of
      // it has prerolled.
      if (type == GST_MESSAGE_ASYNC_DONE && GST_MESSAGE_SRC(message.get()) == GST_OBJECT_CAST(pipeline)) {
        prerolled = true;
      }
      continue;  // a stop is seen above
    }
    if (throughout && watch.stalled()) return {nullptr, true};
    if (!throughout && !prerolled && watch.stalled()) {
      // A zero timeout asks for the state without waiting. Only a state change still under way is
      // a stall.
      if (gst_element_get_state(pipeline, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC) return {nullptr, true};
      prerolled = true;  // it reached its state without a message for us
    }
  }
}

// Gives the result of the state change, or nothing when the pipeline is still stopping as the wait
// ends or another stop is already running. The change itself is never abandoned: it goes on in the
// background with its own reference.
std::optional<GstStateChangeReturn> stop_pipeline(GstElement* pipeline, std::chrono::nanoseconds limit) noexcept {
  constexpr const char* kKey = "orva-stopping";
  if (g_object_get_data(G_OBJECT(pipeline), kKey) != nullptr) return std::nullopt;
  // The lock makes the current and the pending state one consistent pair.
  GST_OBJECT_LOCK(pipeline);
  const bool stopped = GST_STATE(pipeline) == GST_STATE_NULL && GST_STATE_PENDING(pipeline) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(pipeline);
  if (stopped) return GST_STATE_CHANGE_SUCCESS;
  struct Stop {
    std::mutex mutex;
    // The plain condition variable has no wait that takes a stop token.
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
    // The mark goes before the result is published, so a caller that has the result can call again
    // without being told that a stop is running.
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
  // False before the limit has passed means that the stop token ended the wait, not the clock.
  if (!stop->changed.wait_until(lock, current_stop_token(), now + limit, done) &&
      std::chrono::steady_clock::now() < now + limit) {
    // Asked to stop: a moment more for a pipeline that stops as usual.
    const auto grace = std::min(now + limit, std::chrono::steady_clock::now() + kStopGrace);
    (void)stop->changed.wait_until(lock, grace, done);
  }
  return stop->result;
}

GstPipelineGuard GstPipelineGuard::launch(const std::string& description) {
  GErrorPtr error;
  GstElement* element =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, out_ptr(error));
  // Owned before the checks, so an element that was returned is released when they throw.
  GstPipelineGuard pipeline(element);
  if (error) throw std::runtime_error(error->message != nullptr ? error->message : "pipeline description");
  if (!pipeline) throw std::runtime_error("the pipeline could not be built");
  return pipeline;
}

GstBusRef GstPipelineGuard::bus() const {
  return GstBusRef::adopt(gst_element_get_bus(element_.get()));
}

GstElementRef GstPipelineGuard::by_name(const char* name) const {
  return GstElementRef::adopt(gst_bin_get_by_name(GST_BIN(element_.get()), name));
}

void GstPipelineGuard::play_to_end(GstClockTime timeout) {
  struct Stop {
    GstElement* e;
    // Runs on every way out, including the cancellation thrown by the wait.
    ~Stop() { gst_element_set_state(e, GST_STATE_NULL); }
  } stop_on_exit{element_.get()};
  if (gst_element_set_state(element_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("the pipeline cannot start");
  }
  const PipelineEnd end = wait_for_end(element_.get(), timeout);
  // Tested before the message: a stall has no message either and would be reported as a timeout.
  if (end.stalled) throw std::runtime_error("the pipeline did not preroll: it " + no_progress_for(stall_limit()));
  const GstMessagePtr& msg = end.message;
  if (!msg) throw std::runtime_error("the pipeline did not finish in time");
  if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
    GErrorPtr error;
    gst_message_parse_error(msg.get(), out_ptr(error), nullptr);
    throw std::runtime_error(error && error->message != nullptr ? error->message : "the pipeline failed");
  }
}

// The pipeline goes, and with it what its elements hold. What they freed stays with the process's allocator,
// whose settings and whose heap are the host's: a trim here would walk the whole heap under the allocator's
// locks, stalling the host's own threads for as long as it takes.
void GstPipelineGuard::stop() noexcept {
  if (element_) {
    // Any result, even a failed change, means that the state change has returned. Without one the
    // background thread still holds the pipeline, so only our reference is dropped, without
    // waiting for the release.
    if (stop_pipeline(element_.get())) {
      release_and_wait(std::move(element_));
    } else {
      element_.reset();
    }
  }
}

void GstPipelineGuard::release_and_wait(GstElementRef element) noexcept {
  GstElement* raw = element.get();
  // The thread in stop_pipeline reports its result before it drops its reference, so the count can
  // still be higher here for a moment.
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
        // Takes the heap copy back and frees it at the end of the callback, after the lock on `r`
        // is released.
        const std::unique_ptr<std::shared_ptr<Released>> share(static_cast<std::shared_ptr<Released>*>(data));
        Released& r = **share;
        {
          const std::lock_guard lock(r.mutex);
          r.gone = true;
        }
        r.done.notify_all();
      },
      shared);
  // Must come after the weak reference is set and before the wait: while we hold our own
  // reference, the pipeline cannot go.
  element.reset();
  std::unique_lock lock(released->mutex);
  released->done.wait_for(lock, kReleaseLimit, [&] { return released->gone; });
}

}  // namespace orva_core
