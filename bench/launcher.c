/* Times runs of a program started the way qmail starts a delivery program:
 * a file on descriptor 0, nothing else inherited but the environment.
 *
 *   launcher runs input program [arg ...]
 *   launcher -p plan runs
 *
 * Each run forks; the child opens input as descriptor 0 and /dev/null as
 * descriptors 1 and 2, then execs program; the parent waits for it. Prints
 * "median_ns status median_cpu_ns" on standard output: the median wall time
 * of one run in nanoseconds, the exit status of the last run (-1 if it did
 * not exit), and the median CPU time of one run, user and system, as the
 * kernel counts it for the child (to the microsecond): what the run itself
 * cost, without the time it waited for a server or for a CPU.
 *
 * With -p, plan holds one command a line: input, program and arguments
 * separated by tabs. The commands take turns run by run (a run of each,
 * then the next run of each, each turn in an order of its own, shuffled),
 * so that a machine whose load changes meanwhile weighs on all of them
 * alike, and no command always follows the same one; one output line per
 * command, in the plan's order.
 *
 * Built static against musl by the benchmarks, so its own start-up is small. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child.h"

enum { COMMANDS_MAX = 64, ARGS_MAX = 80, PLAN_MAX = 1 << 16 };

struct command {
  const char *input;
  char *argv[ARGS_MAX + 1];
  long long *times, *cpus;
  int status;
};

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
    child_descriptors(input);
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

/* The commands of a plan file, split in place; their count, 0 if none. */
static int plan_read(const char *path, struct command *commands) {
  static char text[PLAN_MAX + 1];
  int fd = open(path, O_RDONLY);
  if (fd == -1) return 0;
  ssize_t got = read(fd, text, PLAN_MAX);
  close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  int n = 0;
  for (char *line = text; *line && n < COMMANDS_MAX;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    if (*line) {
      struct command *c = &commands[n];
      int args = 0;
      char *field = strtok(line, "\t");
      c->input = field;
      while ((field = strtok(NULL, "\t")) && args < ARGS_MAX) c->argv[args++] = field;
      c->argv[args] = NULL;
      if (c->input && args > 0) ++n;
    }
    if (!end) break;
    line = end + 1;
  }
  return n;
}

int main(int argc, char **argv) {
  static struct command commands[COMMANDS_MAX];
  int n, runs;
  if (argc == 4 && strcmp(argv[1], "-p") == 0) {
    n = plan_read(argv[2], commands);
    runs = atoi(argv[3]);
  } else if (argc >= 4) {
    n = 1;
    runs = atoi(argv[1]);
    commands[0].input = argv[2];
    for (int i = 3; i < argc && i - 3 < ARGS_MAX; ++i) commands[0].argv[i - 3] = argv[i];
  } else {
    n = 0;
    runs = 0;
  }
  if (n == 0) {
    fprintf(stderr, "usage: launcher runs input program [arg ...] | launcher -p plan runs\n");
    return 111;
  }
  if (runs < 1) runs = 1;
  for (int c = 0; c < n; ++c) {
    commands[c].times = malloc(sizeof(long long) * (size_t)runs);
    commands[c].cpus = malloc(sizeof(long long) * (size_t)runs);
    if (!commands[c].times || !commands[c].cpus) return 111;
    commands[c].status = -1;
  }
  int order[COMMANDS_MAX];
  for (int k = 0; k < n; ++k) order[k] = k;
  unsigned long long state = 0x9e3779b97f4a7c15ULL;  // xorshift64: the same orders every time
  for (int i = 0; i < runs; ++i) {
    for (int k = n - 1; k > 0; --k) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      int j = (int)(state % (unsigned long long)(k + 1)), t = order[k];
      order[k] = order[j], order[j] = t;
    }
    for (int k = 0; k < n; ++k) {
      struct command *c = &commands[order[k]];
      c->times[i] = run_once(c->input, c->argv, &c->status, &c->cpus[i]);
    }
  }
  for (int c = 0; c < n; ++c) {
    qsort(commands[c].times, (size_t)runs, sizeof(long long), by_value);
    qsort(commands[c].cpus, (size_t)runs, sizeof(long long), by_value);
    printf("%lld %d %lld\n", commands[c].times[runs / 2], commands[c].status,
           commands[c].cpus[runs / 2]);
  }
  return 0;
}
