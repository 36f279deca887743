// Reads that take several pieces or end early, reads and waits that a
// signal interrupts, the room a file has under the file-size limit, and the
// descriptor holder's close.
#include "../../support/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../support/process.h"
#include "size_limit.h"

namespace {

// A pipe whose write end a child feeds with pieces, pause_ms apart, then
// closes; the read end, and the child's pid in *child.
int pipe_fed(const std::vector<std::string> &pieces, int pause_ms, pid_t *child) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  *child = fork();
  if (*child == 0) {
    close(ends[0]);
    for (const std::string &p : pieces) {
      usleep(static_cast<useconds_t>(pause_ms) * 1000);
      if (write(ends[1], p.data(), p.size()) != static_cast<ssize_t>(p.size())) _exit(1);
    }
    _exit(0);
  }
  close(ends[1]);
  return ends[0];
}

TEST(FileReadFull, PiecesEarlyEndAndFailure) {
  struct Case {
    std::vector<std::string> pieces;
    uint32_t n;
    int result;
    std::string got;
  } cases[] = {
      {{"abc", "de", "fgh"}, 8, 0, "abcdefgh"},
      {{"abc", "de", "fghij"}, 8, 0, "abcdefgh"},  // no more than n is read
      {{"abc", "de"}, 8, 1, "abcde"},              // the input ends first
      {{}, 4, 1, ""},
      {{}, 0, 0, ""},
  };
  for (const Case &c : cases) {
    pid_t child;
    int fd = pipe_fed(c.pieces, 5, &child);
    ASSERT_NE(fd, -1);
    std::string buffer(c.n, '.');
    EXPECT_EQ(file_read_full(fd, buffer.data(), c.n), c.result) << c.got;
    EXPECT_EQ(buffer.substr(0, c.got.size()), c.got);
    close(fd);
    int status;
    EXPECT_EQ(waitpid(child, &status, 0), child);
  }
  char byte;
  errno = 0;
  EXPECT_EQ(file_read_full(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileReadFullAt, FromPositionLeavingTheOffset) {
  char path[] = "/tmp/file-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  unlink(path);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  char got[8] = {};
  EXPECT_EQ(file_read_full_at(fd, got, 4, 5), 0);
  EXPECT_EQ(std::string(got, 4), "5678");
  EXPECT_EQ(file_read_full_at(fd, got, 4, 8), 1) << "the file ends after two";
  EXPECT_EQ(std::string(got, 2), "89");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2) << "pread leaves the offset";
  EXPECT_EQ(file_read(fd, got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "234");
  close(fd);
}

// A file of size bytes, unlinked; its descriptor, opened for appending.
int file_of_size(uint32_t size) {
  char path[] = "/tmp/file-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd == -1) return -1;
  unlink(path);
  std::string bytes(size, 'x');
  if (write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) return -1;
  if (fcntl(fd, F_SETFL, O_APPEND) == -1) return -1;
  return fd;
}

// The kernel writes what fits below the limit and cuts the rest: a line
// fits only when all of it does.
TEST(FileRoomCheck, WholeLengthAgainstTheLimit) {
  enum : uint32_t { LIMIT = 4096 };
  const bool unlimited = file_size_unlimited();
  struct Case {
    uint32_t size, length;
    int result;
  } cases[] = {
      {0, 16, 0},
      {LIMIT - 16, 16, 0},   // up to the limit exactly
      {LIMIT - 15, 16, -1},  // one byte past it
      {LIMIT - 6, 11, -1},
      {LIMIT - 1, 1, 0},
      {LIMIT, 1, -1},
      {LIMIT, 0, 0},
      {LIMIT + 100, 1, -1},  // grown past the limit before it was set
  };
  for (const Case &c : cases) {
    int fd = file_of_size(c.size);
    ASSERT_NE(fd, -1);
    {
      size_limit limit(LIMIT);
      errno = 0;
      EXPECT_EQ(file_room_check(fd, c.length), c.result) << c.size << " + " << c.length;
      if (c.result == -1) {
        EXPECT_EQ(errno, EFBIG) << c.size << " + " << c.length;
      }
      EXPECT_FALSE(file_size_unlimited());
    }
    if (unlimited) {
      EXPECT_EQ(file_room_check(fd, c.length), 0) << "no limit: " << c.size;
    }
    close(fd);
  }
}

// A write of lines cut short (a full disk writes up to the end of its last
// block) is mended: its whole lines stay, and the part of a line after
// them goes. The file is cut back when it still ends with that part; when
// another writer has appended since, the part becomes blanks and a newline
// before their bytes, which stay as they are.
TEST(FileAppendMend, ThePartOfALineGoesAndOnlyIt) {
  struct Case {
    std::string lines;
    uint32_t written;   // what the write took
    std::string other;  // appended by another writer after it
    uint32_t whole;
    std::string after;  // the file's bytes after its old ones
  } cases[] = {
      {"192.0.2.7\n", 6, "", 0, ""},
      {"192.0.2.7\n10.0.0.1\n", 13, "", 10, "192.0.2.7\n"},
      {"1.2.3.4\n5.6.7.8\n", 8, "", 8, "1.2.3.4\n"},  // nothing to take back
      {"192.0.2.7\n", 6, "198.51.100.2\n", 0, "     \n198.51.100.2\n"},
      {"192.0.2.7\n", 1, "198.51.100.2\n", 0, "\n198.51.100.2\n"},
      {"a\n192.0.2.7\n", 5, "b\n", 2, "a\n  \nb\n"},
      {std::string(600, 'y') + "\n", 300, "z\n", 0, std::string(299, ' ') + "\nz\n"},
  };
  const std::string old = "x\n";
  for (const Case &c : cases) {
    char path[] = "/tmp/file-test-XXXXXX";
    int made = mkstemp(path);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    close(made);
    int fd = open(path, O_WRONLY | O_APPEND);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, c.lines.data(), c.written), static_cast<ssize_t>(c.written));
    if (!c.other.empty()) {
      int another = open(path, O_WRONLY | O_APPEND);
      ASSERT_EQ(write(another, c.other.data(), c.other.size()),
                static_cast<ssize_t>(c.other.size()));
      close(another);
    }
    EXPECT_EQ(file_append_mend(fd, c.lines.data(), c.written), c.whole) << c.after;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0) << "appending again: " << c.after;
    ASSERT_EQ(write(fd, "next\n", 5), 5);
    close(fd);
    std::string got(4096, '\0');
    int in = open(path, O_RDONLY);
    got.resize(static_cast<size_t>(read(in, got.data(), got.size())));
    close(in);
    unlink(path);
    EXPECT_EQ(got, old + c.after + "next\n");
  }
}

// A pipe takes the rest of a line after its part: nothing is taken back.
TEST(FileAppendMend, APipeKeepsWhatItTook) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "a\n192.", 6), 6);
  EXPECT_EQ(file_append_mend(ends[1], "a\n192.0.2.7\n", 6), 6u);
  char got[16];
  EXPECT_EQ(read(ends[0], got, sizeof got), 6);
  close(ends[0]);
  close(ends[1]);
}

TEST(FileRoomCheck, OnlyRegularFilesAreHeldToTheLimit) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    size_limit limit(1);
    EXPECT_EQ(file_room_check(ends[1], 100), 0);
    EXPECT_EQ(file_room_check(-1, 100), 0) << "no size to be had: the write decides";
  }
  close(ends[0]);
  close(ends[1]);
}

int alarms;
void count_alarm(int) { ++alarms; }

// SIGALRM every 2 ms, with a handler that does not restart system calls,
// for as long as the object lives.
struct interrupting_timer {
  struct sigaction before;
  interrupting_timer() {
    alarms = 0;
    struct sigaction sa = {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &before);
    itimerval every = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~interrupting_timer() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
  }
};

TEST(Interrupted, ReadsAndWaitsAreMadeAgain) {
  pid_t child;
  int fd = pipe_fed({"first", "second"}, 40, &child);
  ASSERT_NE(fd, -1);
  interrupting_timer timer;
  char got[16] = {};
  EXPECT_EQ(file_read(fd, got, sizeof got), 5);
  EXPECT_EQ(std::string(got, 5), "first");
  EXPECT_EQ(file_read_full(fd, got, 6), 0);
  EXPECT_EQ(std::string(got, 6), "second");
  EXPECT_EQ(file_read(fd, got, sizeof got), 0);
  close(fd);

  pid_t sleeper = fork();
  if (sleeper == 0) {
    usleep(40000);
    _exit(7);
  }
  int status = 0;
  EXPECT_EQ(process_wait(sleeper, &status), sleeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_GT(alarms, 5) << "the signal came while the calls were waiting";
  EXPECT_EQ(process_wait(child, &status), child);
  EXPECT_EQ(process_wait(child, &status), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(DescriptorHolder, ClosesOnceAtCloseOrAtTheEndOfScope) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_NE(fd, -1);
  {
    descriptor_holder held(fd);
    EXPECT_TRUE(held.open());
    EXPECT_EQ(held.close(), 0);
    EXPECT_FALSE(held.open());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(held.close(), 0) << "nothing left to close";
  }
  int other = open("/dev/null", O_RDONLY);
  ASSERT_NE(other, -1);
  { descriptor_holder held(other); }
  EXPECT_EQ(fcntl(other, F_GETFD), -1) << "closed when the holder went";
  descriptor_holder none(-1);
  EXPECT_FALSE(none.open());
  EXPECT_EQ(none.close(), 0);
}

}  // namespace
