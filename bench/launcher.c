/* Times runs of a program started the way qmail starts a delivery program:
 * a file on descriptor 0, nothing else inherited but the environment.
 *
 *   launcher runs input program [arg ...]
 *
 * Each run forks; the child opens input as descriptor 0 and /dev/null as
 * descriptors 1 and 2, then execs program; the parent waits for it. Prints
 * "median_ns status" on standard output: the median wall time of one run in
 * nanoseconds and the exit status of the last run (-1 if it did not exit).
 * Built static against musl by bench/ipsift, so its own start-up is small. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int by_value(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return x < y ? -1 : x > y;
}

/* One run; its wall time, with its exit status in *status. */
static long long run_once(const char *input, char **argv, int *status) {
  long long start = now_ns();
  pid_t child = fork();
  if (child == -1) {
    perror("launcher: fork");
    exit(111);
  }
  if (child == 0) {
    int in = open(input, O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in == -1 || null == -1) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (in > 2) close(in);
    if (null > 2) close(null);
    execv(argv[0], argv);
    _exit(127);
  }
  int raw = -1;
  while (waitpid(child, &raw, 0) == -1)
    if (errno != EINTR) break;
  long long took = now_ns() - start;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return took;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: launcher runs input program [arg ...]\n");
    return 111;
  }
  int runs = atoi(argv[1]);
  if (runs < 1) runs = 1;
  long long *times = malloc(sizeof *times * (size_t)runs);
  if (!times) return 111;
  int status = -1;
  for (int i = 0; i < runs; ++i) times[i] = run_once(argv[2], argv + 3, &status);
  qsort(times, (size_t)runs, sizeof *times, by_value);
  printf("%lld %d\n", times[runs / 2], status);
  return 0;
}
