// A preloaded library that makes read() block, as a stalled network mount does: a read of a regular file under
// the folder ORVA_BLOCKED_READ_DIR, at or past the byte ORVA_BLOCKED_READ_FROM of that file, waits for as long
// as the file ORVA_BLOCKED_READ_HOLD exists, then reads as usual. Every other read is left alone.
//   LD_PRELOAD=liborva_test_blocked_read.so ORVA_BLOCKED_READ_DIR=/tmp/x ORVA_BLOCKED_READ_FROM=0 \
//   ORVA_BLOCKED_READ_HOLD=/tmp/hold program
// Built for media_toolkit_tests (blocked_read_test.cpp), which runs the job under test in a child started with it.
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

static int blocked(int fd) {
  const char* dir = getenv("ORVA_BLOCKED_READ_DIR");
  const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
  if (dir == NULL || hold == NULL || dir[0] == '\0') return 0;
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
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= (from != NULL ? atoll(from) : 0);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static read_fn real = NULL;
  if (real == NULL) real = (read_fn)dlsym(RTLD_NEXT, "read");
  if (blocked(fd)) {
    const char* hold = getenv("ORVA_BLOCKED_READ_HOLD");
    const struct timespec pause = {0, 20 * 1000 * 1000};
    while (access(hold, F_OK) == 0) nanosleep(&pause, NULL);
  }
  return real(fd, buffer, count);
}
