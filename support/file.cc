#include "file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int file_open_read(const char *path) { return open(path, O_RDONLY | O_NONBLOCK); }

int file_open_append(const char *path) {
  return open(path, O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT, 0600);
}

int file_open_exclusive(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

int seek_to(int fd, uint32_t position) {
  return lseek(fd, static_cast<off_t>(position), SEEK_SET) == -1 ? -1 : 0;
}

int file_read(int fd, void *bytes, uint32_t n) {
  for (;;) {
    ssize_t got = read(fd, bytes, n);
    if (got != -1 || errno != EINTR) return static_cast<int>(got);
  }
}

// From the offset when at is false, else from position.
static int read_full(int fd, char *bytes, uint32_t n, bool at, uint32_t position) {
  for (uint32_t got = 0; got < n;) {
    ssize_t r = at ? pread(fd, bytes + got, n - got, static_cast<off_t>(position) + got)
                   : read(fd, bytes + got, n - got);
    if (r == -1 && errno == EINTR) continue;
    if (r == -1) return -1;
    if (r == 0) return 1;
    got += static_cast<uint32_t>(r);
  }
  return 0;
}

int file_read_full(int fd, void *bytes, uint32_t n) {
  return read_full(fd, static_cast<char *>(bytes), n, false, 0);
}

int file_read_full_at(int fd, void *bytes, uint32_t n, uint32_t position) {
  return read_full(fd, static_cast<char *>(bytes), n, true, position);
}

bool file_size_unlimited(void) {
  rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY;
}

int file_room_check(int fd, uint32_t length) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) return 0;
  // The kernel holds only regular files to the limit.
  struct stat st;
  if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size), most = limit.rlim_cur;
  if (size <= most && length <= most - size) return 0;
  errno = EFBIG;
  return -1;
}

// Writes the part of a line at [start, start + length) over with spaces and
// a newline, through the descriptor with O_APPEND off for the while (a
// write through it would land at the end); overwriting takes no new room.
// False when it could not.
static bool line_blank(int fd, off_t start, uint32_t length) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_APPEND) == -1) return false;
  char blanks[256];
  for (char &c : blanks) c = ' ';
  while (length > 0) {
    uint32_t n = length < sizeof blanks ? length : static_cast<uint32_t>(sizeof blanks);
    if (n == length) blanks[n - 1] = '\n';
    ssize_t w = pwrite(fd, blanks, n, start);
    if (w <= 0) break;
    start += w;
    length -= static_cast<uint32_t>(w);
  }
  (void)fcntl(fd, F_SETFL, flags);
  return length == 0;
}

uint32_t file_append_mend(int fd, const char *bytes, uint32_t written) {
  uint32_t whole = written;
  while (whole > 0 && bytes[whole - 1] != '\n') --whole;
  const uint32_t part = written - whole;
  if (part == 0) return written;
  // Only a regular file keeps what a write left where it was written: a
  // pipe or a terminal takes the rest after it.
  struct stat st;
  if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) return written;
  // The write left the offset where its bytes end, wherever the file's end
  // has gone since.
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(part)) return written;
  const off_t start = end - static_cast<off_t>(part);
  if (st.st_size == end && ftruncate(fd, start) == 0) return whole;
  // A part that can be neither cut nor overwritten is best followed by the
  // rest of its line.
  return line_blank(fd, start, part) ? whole : written;
}

int descriptor_holder::close() {
  int fd = fd_;
  fd_ = -1;
  return fd >= 0 ? ::close(fd) : 0;
}
