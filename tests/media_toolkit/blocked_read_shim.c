// A preloaded library that makes reads block, as a stalled network mount does: a read of a regular file under the
// folder ORVA_BLOCKED_READ_DIR, starting at or past the byte ORVA_BLOCKED_READ_FROM of that file (and before the
// byte ORVA_BLOCKED_READ_TO, when set), waits for as long as the file ORVA_BLOCKED_READ_HOLD exists, then reads as
// usual. ORVA_BLOCKED_READ_CALLS picks the calls that block: "read" (the default: read(), which stream readers
// and GStreamer's file source use) or "pread" (pread(), which the box and header readers use). Every other read is
// left alone.
//   LD_PRELOAD=liborva_test_blocked_read.so ORVA_BLOCKED_READ_DIR=/tmp/x ORVA_BLOCKED_READ_FROM=0 \
//   ORVA_BLOCKED_READ_HOLD=/tmp/hold program
// Built for media_toolkit_tests (blocked_read_test.cpp) and video_tests (frame_read_limit_test.cpp), which run the job
// under test in a child started with it (tests/support/blocked_reads.hpp).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

// Whether reads made by `call` ("read", "pread") of `fd` at `at` block.
static int blocked(int fd, const char* call, off_t at) {
  const char* dir = getenv("ORVA_BLOCKED_READ_DIR");
  const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
  const char* calls = getenv("ORVA_BLOCKED_READ_CALLS");
  if (dir == NULL || hold == NULL || dir[0] == '\0') return 0;
  if (strcmp(calls != NULL && calls[0] != '\0' ? calls : "read", call) != 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(dir);
  if (strncmp(path, dir, length) != 0 || (path[length] != '/' && path[length] != '\0')) return 0;
  const char* from = getenv("ORVA_BLOCKED_READ_FROM");
  const char* to = getenv("ORVA_BLOCKED_READ_TO");
  return at >= (from != NULL ? atoll(from) : 0) && (to == NULL || to[0] == '\0' || at < atoll(to));
}

static void hold_while_blocked(void) {
  const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
  const struct timespec pause = {0, 20 * 1000 * 1000};
  while (access(hold, F_OK) == 0) nanosleep(&pause, NULL);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static read_fn real = NULL;
  if (real == NULL) real = (read_fn)dlsym(RTLD_NEXT, "read");
  if (blocked(fd, "read", lseek(fd, 0, SEEK_CUR))) hold_while_blocked();
  return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static pread_fn real = NULL;
  if (real == NULL) real = (pread_fn)dlsym(RTLD_NEXT, "pread");
  if (blocked(fd, "pread", offset)) hold_while_blocked();
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static pread_fn real = NULL;
  if (real == NULL) real = (pread_fn)dlsym(RTLD_NEXT, "pread64");
  if (blocked(fd, "pread", offset)) hold_while_blocked();
  return real(fd, buffer, count, offset);
}
