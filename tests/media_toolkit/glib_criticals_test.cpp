// The test programs of the GStreamer flows end on a GLib critical. The only ones let pass are those the MP4
// muxer itself raises on its streaming thread (`mux:src`) when a failed pipeline is stopped as it finishes its
// file; the same failing call made by our own code on that thread (the probes on the muxer's output run there)
// still ends the program.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs `call` on a thread named as the muxer's streaming thread.
void on_the_muxers_thread(const std::function<void()>& call) {
  std::thread thread([&] {
    ::pthread_setname_np(::pthread_self(), "mux:src");
    call();
  });
  thread.join();
}

struct CriticalOfOurs {
  const char* name;
  std::function<void()> call;
  const char* message;
};

TEST(GLibCriticalsDeathTest, OneOfOursOnTheMuxersThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gst_init(nullptr, nullptr);
  const CriticalOfOurs cases[] = {
      {"copy of no caps", [] { (void)gst_mini_object_copy(nullptr); },
       "gst_mini_object_copy: assertion 'mini_object != NULL' failed"},
      {"structure of no caps", [] { (void)gst_caps_get_structure(nullptr, 0); },
       "gst_caps_get_structure: assertion 'GST_IS_CAPS \\(caps\\)' failed"},
      {"value set on no structure",
       [] {
         GValue value = G_VALUE_INIT;
         g_value_init(&value, G_TYPE_INT);
         gst_structure_set_value(nullptr, "width", &value);
       },
       "gst_structure_set_value: assertion 'structure != NULL' failed"},
      {"unref of no caps", [] { gst_mini_object_unref(nullptr); },
       "gst_mini_object_unref: assertion 'mini_object != NULL' failed"},
  };
  for (const CriticalOfOurs& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(on_the_muxers_thread(c.call), ::testing::KilledBySignal(SIGTRAP), c.message);
  }
}

}  // namespace
