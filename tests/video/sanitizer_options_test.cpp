// Sanitizer defaults for the video tests, compiled in so that they hold however the tests are run.
// GLib is built without frame pointers, so leak stacks need the slow unwinder to reach _dl_init; the
// one-time allocations that shared-library constructors make while dlopen loads the OpenCV frame
// reader's dependencies live for the process and are not leaks of ours.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}
