// A preloaded library that makes reads block, as a stalled network mount does: a read of a regular file under the
// folder ORVA_BLOCKED_READ_DIR, starting at or past the byte ORVA_BLOCKED_READ_FROM of that file (and before the
// byte ORVA_BLOCKED_READ_TO, when set), waits for as long as the file ORVA_BLOCKED_READ_HOLD exists, then reads as
// usual. ORVA_BLOCKED_READ_CALLS picks the calls that block: "read" (the default: read(), which stream readers
// and GStreamer's file source use), "pread" (pread(), which the box and header readers use) or "stat" (stat() of a
// path under the folder, as a look at whether a file exists makes it, before any byte is read; the hold file and
// its marker are never held). The first held call creates the file "<hold>.reached". Every other call is left alone.
// ORVA_BLOCKED_READ_CALLS "pread-short" holds nothing (no hold file is needed): every other pread() of such a file
// fails with EINTR, as one a signal interrupts, and the others read at most 1000 bytes, as a network file system's
// reads may come short.
//   LD_PRELOAD=liborva_test_blocked_read.so ORVA_BLOCKED_READ_DIR=/tmp/x ORVA_BLOCKED_READ_FROM=0 \
//   ORVA_BLOCKED_READ_HOLD=/tmp/hold program
// Built for media_toolkit_tests (blocked_read_test.cpp) and video_tests (frame_read_limit_test.cpp), which run the job
// under test in a child started with it (tests/support/blocked_reads.hpp).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

// Whether reads made by `call` ("read", "pread", "pread-short") of `fd` at `at` are the ones the settings name.
static int named(int fd, const char* call, off_t at) {
  const char* dir = getenv("ORVA_BLOCKED_READ_DIR");
  const char* calls = getenv("ORVA_BLOCKED_READ_CALLS");
  if (dir == NULL || dir[0] == '\0') return 0;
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

// Whether reads made by `call` of `fd` at `at` block.
static int blocked(int fd, const char* call, off_t at) {
  return getenv("ORVA_BLOCKED_READ_HOLD") != NULL && named(fd, call, at);
}

// The reads of "pread-short" so far, to interrupt every other one.
static unsigned long short_reads = 0;

// For a pread() that "pread-short" names: 1 when it is to fail with EINTR, else 0 with `count` cut to 1000 bytes.
static int cut_short(int fd, off_t at, size_t* count) {
  if (!named(fd, "pread-short", at)) return 0;
  if (__atomic_fetch_add(&short_reads, 1, __ATOMIC_RELAXED) % 2 == 0) return 1;
  if (*count > 1000) *count = 1000;
  return 0;
}

// Whether stat() of `path` blocks.
static int stat_blocked(const char* path) {
  const char* dir = getenv("ORVA_BLOCKED_READ_DIR");
  const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
  const char* calls = getenv("ORVA_BLOCKED_READ_CALLS");
  if (dir == NULL || hold == NULL || dir[0] == '\0' || path == NULL) return 0;
  if (calls == NULL || strcmp(calls, "stat") != 0 || strncmp(path, hold, strlen(hold)) == 0) return 0;
  const size_t length = strlen(dir);
  return strncmp(path, dir, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

// Holds the call while the hold file exists; the first time, the file "<hold>.reached" tells the test a call is held.
static void hold_while_blocked(void) {
  const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
  char reached[PATH_MAX];
  snprintf(reached, sizeof reached, "%s.reached", hold);
  if (access(hold, F_OK) != 0) return;
  const int marker = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) close(marker);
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
  if (cut_short(fd, offset, &count)) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static pread_fn real = NULL;
  if (real == NULL) real = (pread_fn)dlsym(RTLD_NEXT, "pread64");
  if (blocked(fd, "pread", offset)) hold_while_blocked();
  if (cut_short(fd, offset, &count)) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

typedef int (*stat_fn)(const char*, struct stat*);

int stat(const char* path, struct stat* status) {
  static stat_fn real = NULL;
  if (real == NULL) real = (stat_fn)dlsym(RTLD_NEXT, "stat");
  if (stat_blocked(path)) hold_while_blocked();
  return real(path, status);
}

typedef int (*stat64_fn)(const char*, struct stat64*);

int stat64(const char* path, struct stat64* status) {
  static stat64_fn real = NULL;
  if (real == NULL) real = (stat64_fn)dlsym(RTLD_NEXT, "stat64");
  if (stat_blocked(path)) hold_while_blocked();
  return real(path, status);
}
