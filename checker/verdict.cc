// The verdict: records of a blocked address, the report line, the
// quarantine delivery in a child, and the exit code qmail reads.
#include "verdict.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/iobuf.h"
#include "log.h"
#include "maildir.h"

[[noreturn]] static void delivery_failed(const char *line) {
  fatal_exit(111, line, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Flushes the log and syncs and closes the files; results are not looked at.
[[noreturn]] static void finish(int code) {
  iobuf_flush(run.activity_log);
  if (run.log_fd != -1) {
    fsync(run.log_fd);
    close(run.log_fd);
  }
  if (run.data_fd != -1) {
    fsync(run.data_fd);
    close(run.data_fd);
  }
  _exit(code);
}

static void log_text(const char *text, const char *more) {
  log_prefix();
  iobuf_put_text(run.activity_log, text);
  if (more) iobuf_put_text(run.activity_log, more);
  iobuf_put(run.activity_log, "\n", 1);
  iobuf_flush(run.activity_log);
}

static void blocked_record(const ipv4_addr *candidate) {
  if (run.data_fd != -1) {
    char line[IPV4_TEXT_MAX + 1];
    uint32_t n = ipv4_format(line, candidate);
    line[n++] = '\n';
    iobuf_put(&run.data_writer, line, n);
    iobuf_flush(&run.data_writer);
  }
  if (run.quiet) return;
  iobuf_put_text(&error_stream, "ipsift[spam]: ");
  if (run.delivery_dir) {
    iobuf_put_text(&error_stream, "writing to ");
    iobuf_put_text(&error_stream, run.delivery_dir);
  } else {
    iobuf_put(&error_stream, block_reason.data, block_reason.length);
  }
  iobuf_put(&error_stream, "\n", 1);
  iobuf_flush(&error_stream);
}

// The child's outcome as qmail should hear it; returns only when delivered.
static void child_outcome(int status) {
  if (WIFSIGNALED(status)) delivery_failed("Aack, child crashed. (#4.3.0)");
  switch (WEXITSTATUS(status)) {
    case 0: return;
    case 2: delivery_failed("Unable to chdir to maildir. (#4.2.1)");
    case 3: delivery_failed("Timeout on maildir delivery. (#4.3.0)");
    case 4: delivery_failed("Unable to read message. (#4.3.0)");
    default: delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  }
}

static void deliver(void) {
  if (run.verbose) log_text("spam, writing to ", run.delivery_dir);
  if (seek_to(0, 0) == -1) delivery_failed("Unable to rewind message. (#4.3.0)");
  // The child must start with no output of ours still waiting.
  iobuf_flush(run.activity_log);
  iobuf_flush(&error_stream);
  pid_t child = fork();
  if (child == -1) delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  if (child == 0) maildir_deliver(run.delivery_dir);
  int status;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  child_outcome(status);
}

void report_verdict(check_result result, const ipv4_addr *candidate) {
  if (result != 1) {
    if (run.verbose) {
      log_prefix();
      iobuf_put_text(run.activity_log, "ok, default delivery\n");
    }
    finish(run.condredirect_mode ? 1 : 0);
  }
  blocked_record(candidate);
  if (!run.delivery_dir) {
    int code = run.condredirect_mode ? 0 : 100;
    if (run.verbose) {
      char n[ULONG_TEXT_MAX + 1];
      n[ulong_format(n, static_cast<uint64_t>(code))] = 0;
      log_text("spam, exit code: ", n);
    }
    finish(code);
  }
  deliver();
  finish(99);
}
