/* The peak resident memory of one run, page by page.
 *
 *   peak input program [arg ...]
 *
 * Runs program with input on descriptor 0 and /dev/null on 1 and 2, traced
 * (ptrace): at the start and before each system call that can give memory
 * back (munmap, mremap, madvise, brk) and before its exit it reads the
 * pages the program has mapped (Rss of /proc/PID/smaps_rollup, which walks
 * its page tables). Resident memory only grows between those calls, so the
 * highest reading is the run's peak. Prints "peak_kib status" on standard
 * output (status -1 if the program did not exit).
 *
 * The kernel's own peak (getrusage, /usr/bin/time's %M) is no use for a
 * program this small: it counts the parent's copy before the exec, and its
 * counters run behind by up to a batch of pages per CPU. Built static
 * against musl by the benchmarks. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"

/* The pages mapped by pid now, in KiB; -1 if they cannot be read. */
static long resident_kib(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "Rss:", 4) == 0) {
      kib = strtol(line + 4, NULL, 10);
      break;
    }
  fclose(f);
  return kib;
}

static int gives_memory_back(long call) {
  return call == SYS_munmap || call == SYS_mremap || call == SYS_madvise || call == SYS_brk ||
         call == SYS_exit_group || call == SYS_exit;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak input program [arg ...]\n");
    return 111;
  }
  pid_t child = fork();
  if (child == -1) {
    perror("peak: fork");
    return 111;
  }
  if (child == 0) {
    child_descriptors(argv[1]);
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) == -1) _exit(126);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  /* The first stop: the program has replaced the child, nothing has run. */
  if (waitpid(child, &status, 0) == -1 || !WIFSTOPPED(status)) {
    fprintf(stderr, "peak: the program did not start\n");
    return 111;
  }
  ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  long peak = resident_kib(child);
  int entering = 1, signal_to_pass = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, NULL, (void *)(long)signal_to_pass) == -1) break;
    signal_to_pass = 0;
    if (waitpid(child, &status, 0) == -1 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal_to_pass = WSTOPSIG(status);
      continue;
    }
    if (entering) {
      struct user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, child, NULL, &regs) == 0 &&
          gives_memory_back((long)regs.orig_rax)) {
        long now = resident_kib(child);
        if (now > peak) peak = now;
      }
    }
    entering = !entering;
  }
  printf("%ld %d\n", peak, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
