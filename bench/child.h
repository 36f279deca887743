/* The descriptors of a benchmark's child, as qmail gives them to a delivery
 * program: input on descriptor 0, /dev/null on 1 and 2, nothing else open
 * of the parent's. Exits 126 when either cannot be opened. */
#ifndef BENCH_CHILD_H
#define BENCH_CHILD_H

#include <fcntl.h>
#include <unistd.h>

static void child_descriptors(const char *input) {
  int in = open(input, O_RDONLY);
  int null = open("/dev/null", O_WRONLY);
  if (in == -1 || null == -1) _exit(126);
  dup2(in, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (in > 2) close(in);
  if (null > 2) close(null);
}

#endif
