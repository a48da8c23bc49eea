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
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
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

// How long a playing pipeline may take to preroll before it counts as stalled.
inline constexpr GstClockTime kPrerollLimit = 10 * GST_SECOND;

// The end of a pipeline's run: its ERROR or EOS message, or none when the time limit passed first;
// `stalled` when it never prerolled within the preroll limit.
struct PipelineEnd {
  GstMessagePtr message;
  bool stalled = false;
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
// reaches the bus. So a pipeline still in its asynchronous change to PAUSED `preroll_limit` after the wait
// began is reported as stalled instead of waiting out its whole time limit. When the job running the
// pipeline is asked to stop (its caller was cancelled), the wait ends at once with the cancellation.
inline PipelineEnd wait_for_end(GstElement* pipeline, GstClockTime timeout,
                                GstClockTime preroll_limit = kPrerollLimit) {
  const GstBusRef bus = GstBusRef::adopt(gst_element_get_bus(pipeline));
  const StopOnBus wake(bus.get());
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  };
  bool prerolled = false;
  for (;;) {
    throw_if_stop_requested();
    const GstClockTime spent = elapsed();
    if (spent >= timeout) return {};
    GstClockTime wait = timeout - spent;
    if (!prerolled) wait = std::min(wait, preroll_limit > spent ? preroll_limit - spent : GstClockTime{0});
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION |
                                                   (prerolled ? 0 : GST_MESSAGE_ASYNC_DONE));
    GstMessagePtr message(gst_bus_timed_pop_filtered(bus.get(), wait, types));
    if (message) {
      if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION) continue;  // a stop is seen above
      if (GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ASYNC_DONE) return {std::move(message), false};
      if (GST_MESSAGE_SRC(message.get()) == GST_OBJECT_CAST(pipeline)) prerolled = true;
      continue;
    }
    if (!prerolled && elapsed() >= preroll_limit) {
      if (gst_element_get_state(pipeline, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC) return {nullptr, true};
      prerolled = true;  // it reached its state without a message for us
    }
  }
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
    if (end.stalled) throw std::runtime_error("the pipeline stalled before it prerolled");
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
  // before calling this.
  void stop() noexcept {
    if (element_) {
      gst_element_set_state(element_.get(), GST_STATE_NULL);
      release_and_wait(std::move(element_));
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
