#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

int process_prepare(void) {
  signal(SIGXFSZ, SIG_IGN);
  // One poll finds the closed ones (POLLNVAL), at the cost of one system
  // call for a run that has all three.
  pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(standard, 3, 0) == -1)
    for (pollfd &p : standard)
      p.revents = fcntl(p.fd, F_GETFD) == -1 && errno == EBADF ? POLLNVAL : 0;
  // Each open takes the lowest free descriptor: the closed one, as those
  // below it are open by then.
  for (const pollfd &p : standard)
    if ((p.revents & POLLNVAL) && open("/dev/null", O_WRONLY) == -1) return -1;
  return 0;
}

pid_t process_wait(pid_t child, int *status) {
  for (;;) {
    pid_t got = waitpid(child, status, 0);
    if (got != -1 || errno != EINTR) return got;
  }
}
