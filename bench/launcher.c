/* Times runs of a program started the way qmail starts a delivery program:
 * a file on descriptor 0, nothing else inherited but the environment.
 *
 *   launcher runs input program [arg ...]
 *
 * Each run forks; the child opens input as descriptor 0 and /dev/null as
 * descriptors 1 and 2, then execs program; the parent waits for it. Prints
 * "median_ns status median_cpu_ns" on standard output: the median wall time
 * of one run in nanoseconds, the exit status of the last run (-1 if it did
 * not exit), and the median CPU time of one run, user and system, as the
 * kernel counts it for the child (to the microsecond): what the run itself
 * cost, without the time it waited for a server or for a CPU.
 * Built static against musl by the benchmarks, so its own start-up is small. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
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

/* One run; its wall time, with its exit status in *status and its CPU
 * time in *cpu. */
static long long run_once(const char *input, char **argv, int *status, long long *cpu) {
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
  struct rusage usage = {0};
  while (wait4(child, &raw, 0, &usage) == -1)
    if (errno != EINTR) break;
  long long took = now_ns() - start;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  *cpu = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
         ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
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
  long long *cpus = malloc(sizeof *cpus * (size_t)runs);
  if (!times || !cpus) return 111;
  int status = -1;
  for (int i = 0; i < runs; ++i) times[i] = run_once(argv[2], argv + 3, &status, &cpus[i]);
  qsort(times, (size_t)runs, sizeof *times, by_value);
  qsort(cpus, (size_t)runs, sizeof *cpus, by_value);
  printf("%lld %d %lld\n", times[runs / 2], status, cpus[runs / 2]);
  return 0;
}
