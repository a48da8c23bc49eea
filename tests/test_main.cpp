// The test entry point shared by every test executable (compiled into each, not into support).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#endif

#include "orva_core/logger_manager.hpp"
#include "support/http_servers.hpp"

#ifdef ORVA_FATAL_GLIB_CRITICALS
#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>
#include <unwind.h>

#include <cstdint>
#include <string_view>
#endif

// Sanitizer settings compiled in, so that a test run by hand behaves as under CTest.
// Allocation stacks are walked by frame pointers, AddressSanitizer's own default: unwinding every allocation and
// every free from the unwind tables instead took most of a media test's CPU time (GStreamer, GLib and libav
// allocate and free at every buffer). Our code and its templates keep frame pointers, so a block allocated by
// our code names the function that allocated it, through the standard library's allocator layers
// (LeakReportsDeathTest keeps that true). A block allocated inside a library without frame pointers (GLib,
// libav) shows the library's allocating function and then stops: such a leak is still reported, and
// tests/lsan.supp names only the third-party functions whose own blocks no caller can free.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1";
}
#ifdef ORVA_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_options() {
  return "suppressions=" ORVA_LSAN_SUPPRESSIONS;
}
#endif
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
namespace {

// Libraries' constructors (GLib's among them) allocate tables for the life of the process as the program loads.
// A frame-pointer stack of such a block does not reach the loader's frames, so no suppression could tell it from
// a leak of ours: blocks that other libraries allocate while the program loads, up to the program's own first
// constructor (start_the_leak_check below), are left out of the leak check. Those of our own libraries'
// initialisers (liborva_*) are checked as every other block: an allocation of the loading thread is unwound from
// the unwind tables, and left out only when no frame lies in our code. The preinit array runs before any
// library's constructor.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
// Where the code of our own shared libraries lies, found as the program starts (filled before any constructor,
// so it is a plain array: nothing to construct or destroy).
struct OurCode {
  std::array<CodeRange, 32> ranges{};
  std::size_t count = 0;
};
OurCode our_code;
std::atomic<bool> loading{false};  // read by every thread that allocates
pthread_t loading_thread{};
int find_our_code(dl_phdr_info* info, std::size_t, void*) {
  const std::string_view path(info->dlpi_name != nullptr ? info->dlpi_name : "");
  const std::size_t slash = path.rfind('/');
  if (!path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("liborva_")) return 0;
  for (int i = 0; i < info->dlpi_phnum && our_code.count < our_code.ranges.size(); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // The loaded code: <resolv.h>, which the loopback servers' HTTP library includes, renames the segment's
    // type field by a macro, so the segment is told by its flags (only loaded code is executable and not empty).
    if ((segment.p_flags & PF_X) == 0 || segment.p_memsz == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    our_code.ranges[our_code.count++] = {begin, begin + segment.p_memsz};
  }
  return 0;
}
// A walk up the stack that looks for a return address in one of `ranges`.
struct FrameSearch {
  const CodeRange* ranges;
  std::size_t count;
  int frames_left;
  bool found = false;
};
_Unwind_Reason_Code look_for_a_frame_in_the_ranges(_Unwind_Context* context, void* arg) {
  auto* search = static_cast<FrameSearch*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  for (std::size_t i = 0; i < search->count; ++i) {
    if (pc > search->ranges[i].begin && pc <= search->ranges[i].end) {  // a return address lies past its call
      search->found = true;
      return _URC_END_OF_STACK;
    }
  }
  return --search->frames_left > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}
// Two kinds of GLib block are kept on purpose with no pointer left to them. GLib's quark table grows 2048
// entries (16 KiB) at a time and drops the table it outgrew, so that lookups need no lock (GStreamer's registry
// and libvips' types fill two tables or more). GSlice's cache of each thread (2032 bytes on GLib 2.74) is held
// only by the thread, so a thread that is ending as the program exits (a libvips worker) leaves it behind.
// Their stacks show only g_malloc or g_malloc0, as every GLib block's does, so they are told apart here
// instead: an allocation of a whole number of 16 KiB up to 1 MiB, or of that cache's size, and only those (one
// in many thousands), is unwound from the unwind tables, and left out of the leak check when GLib's quark or
// interned-string functions made the first, or its slice allocator the second. The slice allocator makes the
// cache through a function GLib does not export (g_private_set_alloc0), so the exported slice functions are
// what is matched: the one block of ours that could hide is a slice of exactly that size taken while GSlice
// hands out plain allocations (G_SLICE=always-malloc).
// Where those GLib functions lie, once GLib is loaded (none in a program without GLib). Kept in arrays, which
// have nothing to destroy: threads still allocate while the program's statics are destroyed at its exit.
struct KeptBlockMakers {
  std::array<CodeRange, 4> ranges{};
  std::size_t count = 0;
};
KeptBlockMakers glib_functions(std::initializer_list<const char*> names) {
  KeptBlockMakers found;
  for (const char* name : names) {
    void* const address = ::dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    void* entry = nullptr;  // the function's ElfW(Sym)
    if (address == nullptr || ::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) continue;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    found.ranges[found.count++] = {begin, begin + symbol->st_size};
  }
  return found;
}
const KeptBlockMakers& quark_table_makers() {
  static const KeptBlockMakers makers = glib_functions(
      {"g_quark_from_string", "g_quark_from_static_string", "g_intern_string", "g_intern_static_string"});
  return makers;
}
const KeptBlockMakers& slice_cache_makers() {
  static const KeptBlockMakers makers =
      glib_functions({"g_slice_alloc", "g_slice_alloc0", "g_slice_free1", "g_slice_free_chain_with_offset"});
  return makers;
}
thread_local bool in_kept_block_check = false;
void leave_kept_blocks_out_of_the_leak_check(const volatile void* block, std::size_t size) {
  if (in_kept_block_check) return;
  if (loading && ::pthread_equal(::pthread_self(), loading_thread) != 0) {
    in_kept_block_check = true;
    FrameSearch ours{our_code.ranges.data(), our_code.count, 64};
    _Unwind_Backtrace(&look_for_a_frame_in_the_ranges, &ours);
    in_kept_block_check = false;
    if (!ours.found) {
      __lsan_ignore_object(const_cast<const void*>(block));
      return;
    }
  }
  constexpr std::size_t kSliceThreadCache = 2032;
  const bool table = size != 0 && size % 16384 == 0 && size <= (std::size_t{1} << 20);
  if (!table && size != kSliceThreadCache) return;
  in_kept_block_check = true;
  const KeptBlockMakers& makers = table ? quark_table_makers() : slice_cache_makers();
  if (makers.count != 0) {
    FrameSearch glib{makers.ranges.data(), makers.count, 16};
    _Unwind_Backtrace(&look_for_a_frame_in_the_ranges, &glib);
    if (glib.found) __lsan_ignore_object(const_cast<const void*>(block));
  }
  in_kept_block_check = false;
}
void no_free_hook(const volatile void*) {}  // the runtime takes the two hooks together
// The hooks are installed as the program starts, before any library's constructor; the program's own first
// constructor ends the loading.
void leave_library_loading_out_of_the_leak_check(int, char**, char**) {
  ::dl_iterate_phdr(&find_our_code, nullptr);
  loading_thread = ::pthread_self();
  loading = true;
  __sanitizer_install_malloc_and_free_hooks(&leave_kept_blocks_out_of_the_leak_check, &no_free_hook);
}
__attribute__((section(".preinit_array"),
               used)) void (*orva_preinit_leak_check)(int, char**,
                                                      char**) = &leave_library_loading_out_of_the_leak_check;
__attribute__((constructor(101))) void start_the_leak_check() {
  loading = false;
}

}  // namespace
#endif

// ThreadSanitizer: the reports it cannot judge in uninstrumented libraries are suppressed (each with its reason
// in the file), and a lock-order report shows where both locks were taken.
#ifdef ORVA_TSAN_SUPPRESSIONS
extern "C" const char* __tsan_default_options() {
  return "suppressions=" ORVA_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}
#endif

namespace {

// A temporary folder of this test process's own, made the process's TMPDIR, so that the checks that
// count entries of the temporary folder never see the files of tests running beside it.
std::filesystem::path private_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orva_tests_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

}  // namespace

#ifdef ORVA_FATAL_GLIB_CRITICALS
// GStreamer 1.22's MP4 muxer, finishing its file at the end of its streams while the pipeline is being stopped
// (the stop after an element's error), sets its header on a copy of the caps its source pad has already let go
// of: criticals of the muxer's own, on its own streaming thread, that no caller can prevent. Those four, called
// by the muxer itself, are written and let pass; every other critical ends the program, also one that our own
// code on the muxer's thread (the probes on its output) causes with the same call.
// The file name of the shared object `address` lies in, without its folder, or "" when none is known.
std::string_view object_of(std::uintptr_t address) {
  Dl_info info{};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string_view path(info.dli_fname);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
struct CriticalsCaller {
  int frames_left = 32;
  bool in_glib = false;  // past the writer, in GLib's logging and GStreamer's precondition checks
  bool muxer = false;
};
// Walks up from the writer through GLib and GStreamer's core to the first frame outside them: the code that
// made the failing call.
_Unwind_Reason_Code find_the_criticals_caller(_Unwind_Context* context, void* arg) {
  auto* caller = static_cast<CriticalsCaller*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  const std::string_view object = object_of(pc == 0 ? 0 : pc - 1);  // a return address lies just past its call
  const bool core = object.starts_with("libglib-2.0.so") || object.starts_with("libgobject-2.0.so") ||
                    object.starts_with("libgstreamer-1.0.so");
  if (core) {
    caller->in_glib = true;
  } else if (caller->in_glib) {
    caller->muxer = object.starts_with("libgstisomp4.so");
    return _URC_END_OF_STACK;
  }
  return --caller->frames_left > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}
bool muxers_stop_critical(const GLogField* fields, gsize count) {
  char thread[16] = {};
  if (::pthread_getname_np(::pthread_self(), thread, sizeof thread) != 0 || std::string_view(thread) != "mux:src") {
    return false;
  }
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].length >= 0) continue;
    const std::string_view message(static_cast<const char*>(fields[i].value));
    for (const std::string_view known : {"gst_mini_object_copy: assertion 'mini_object != NULL' failed",
                                         "gst_caps_get_structure: assertion 'GST_IS_CAPS (caps)' failed",
                                         "gst_structure_set_value: assertion 'structure != NULL' failed",
                                         "gst_mini_object_unref: assertion 'mini_object != NULL' failed"}) {
      if (message == known) {
        CriticalsCaller caller;
        _Unwind_Backtrace(&find_the_criticals_caller, &caller);
        return caller.muxer;
      }
    }
    return false;
  }
  return false;
}

GLogWriterOutput write_and_end_on_criticals(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const GLogWriterOutput written = g_log_writer_default(level, fields, count, nullptr);
  if ((level & G_LOG_LEVEL_CRITICAL) != 0 && !muxers_stop_critical(fields, count)) G_BREAKPOINT();
  return written;
}
#endif

int main(int argc, char** argv) {
  // Tests never contact the cloud instance-metadata address.
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // The library's loggers start at warning; the tests read its info lines (unless the caller chose a level).
  setenv("ORVA_LOG_LEVEL", "info", 0);
  const std::filesystem::path temp = private_temp_folder();
#ifdef ORVA_FATAL_GLIB_CRITICALS
  // A GLib critical (a GStreamer call whose precondition failed) ends the program, as G_DEBUG=fatal-criticals
  // would (GLib reads that variable as it loads, before main), so it is done here for a run by hand too.
  g_log_set_writer_func(&write_and_end_on_criticals, nullptr, nullptr);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  orva_core::LoggerManager::set_console_enabled(false);
  orva_test::keep_tests_on_loopback();
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  if (!temp.empty()) std::filesystem::remove_all(temp, ec);
  return result;
}
