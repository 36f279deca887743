#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

int process_prepare(void) {
  signal(SIGXFSZ, SIG_IGN);
  // Each open takes the lowest free descriptor: the closed one, as those
  // below it are open by then.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_WRONLY) == -1) return -1;
  }
  return 0;
}
