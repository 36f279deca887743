// The start of both programs: closed standard descriptors and file-size
// limits. Each case runs in a child, as it changes the process.
#include "../../support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// The exit code of body run in a child (0: every check held).
int in_child(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool is_dev_null(int fd) {
  struct stat st, null;
  return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

TEST(ProcessPrepare, ClosedStandardDescriptorsGetDevNullWriteOnly) {
  // Each set of closed descriptors; the open ones are left as they are.
  for (int closed : {1, 2, 4, 5, 6, 7}) {
    int code = in_child([closed] {
      int kept = open("/dev/zero", O_RDONLY);
      for (int fd = 0; fd <= 2; ++fd) {
        if (closed & (1 << fd)) {
          close(fd);
        } else if (dup2(kept, fd) == -1) {
          return 10;
        }
      }
      close(kept);
      if (process_prepare() != 0) return 11;
      for (int fd = 0; fd <= 2; ++fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1) return 20 + fd;
        if (closed & (1 << fd)) {
          if (!is_dev_null(fd) || (flags & O_ACCMODE) != O_WRONLY) return 30 + fd;
        } else if (is_dev_null(fd) || (flags & O_ACCMODE) != O_RDONLY) {
          return 40 + fd;
        }
      }
      // The next file opened lands above them.
      if (open("/dev/null", O_RDONLY) <= 2) return 50;
      // A message on a stand-in descriptor 0 cannot be read.
      char c;
      if ((closed & 1) && (read(0, &c, 1) != -1 || errno != EBADF)) return 51;
      return 0;
    });
    EXPECT_EQ(code, 0) << "closed set " << closed << ": see the codes in the child";
  }
}

TEST(ProcessPrepare, WritePastTheFileSizeLimitFailsWithEfbig) {
  char path[] = "/tmp/process_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  int code = in_child([fd] {
    if (process_prepare() != 0) return 10;
    rlimit limit = {4, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    if (write(fd, "abcdef", 6) != 4) return 12;  // up to the limit
    if (write(fd, "gh", 2) != -1 || errno != EFBIG) return 13;
    // A forked child keeps the signal ignored.
    pid_t child = fork();
    if (child == 0) _exit(write(fd, "ij", 2) == -1 && errno == EFBIG ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 14;
    return 0;
  });
  EXPECT_EQ(code, 0) << "see the codes in the child";
  close(fd);
  unlink(path);
}

}  // namespace
