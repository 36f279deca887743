// A soft RLIMIT_FSIZE for as long as the object lives, with SIGXFSZ ignored
// so that a write past it fails (EFBIG) instead of ending the test; both
// are put back at the end.
#ifndef TESTS_SUPPORT_SIZE_LIMIT_H
#define TESTS_SUPPORT_SIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

struct size_limit {
  rlimit before;
  struct sigaction handler;
  explicit size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit now = {bytes, before.rlim_max};
    setrlimit(RLIMIT_FSIZE, &now);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &handler);
  }
  ~size_limit() {
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &handler, nullptr);
  }
  size_limit(const size_limit &) = delete;
  size_limit &operator=(const size_limit &) = delete;
};

#endif
