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
[[noreturn]] static void finish(run_files &files, int code) {
  if (log_on(files.log)) iobuf_flush(files.log.writer);
  if (files.log_fd != -1) {
    fsync(files.log_fd);
    close(files.log_fd);
  }
  if (files.data_fd != -1) {
    fsync(files.data_fd);
    close(files.data_fd);
  }
  _exit(code);
}

static void log_text(activity_log &log, const char *text, const char *more, bool flush) {
  log_entry e;
  log_begin(log, e);
  log_put_text(e, text);
  if (more) log_put_text(e, more);
  log_end(log, e, flush);
}

void failure_warning(const run_config &run, uint32_t failed_rules) {
  if (run.quiet || failed_rules == 0) return;
  iobuf_put_text(&error_stream, "ipsift: warning: DNS list lookups failed: ");
  bool first = true;
  for (int i = 0; i < run.zone_count; ++i) {
    if (!(failed_rules & (1u << i))) continue;
    // Each zone once, though several rules may ask it.
    const byte_range &zone = run.zone_rules[i].zone;
    bool named = false;
    for (int j = 0; j < i && !named; ++j) {
      const byte_range &other = run.zone_rules[j].zone;
      named = (failed_rules & (1u << j)) && other.length == zone.length &&
              bytes_compare(other.data, zone.length, zone.data) == 0;
    }
    if (named) continue;
    if (!first) iobuf_put_text(&error_stream, ", ");
    iobuf_put(&error_stream, zone.data, zone.length);
    first = false;
  }
  iobuf_put_text(&error_stream, "\n");
  iobuf_flush(&error_stream);
}

// The blocked address, one line in the -L file.
static void blocked_address_record(run_files &files, const scan_outcome &outcome) {
  if (files.data_fd == -1) return;
  char line[IP_TEXT_MAX + 1];
  uint32_t n = ip_address_format(line, outcome.candidate);
  line[n++] = '\n';
  iobuf_put(&files.data_writer, line, n);
  iobuf_flush(&files.data_writer);
}

static void report_line(const run_config &run, const scan_outcome &outcome) {
  if (run.quiet) return;
  iobuf_put_text(&error_stream, "ipsift[spam]: ");
  if (run.delivery_dir) {
    iobuf_put_text(&error_stream, "writing to ");
    iobuf_put_text(&error_stream, run.delivery_dir);
  } else {
    iobuf_put(&error_stream, outcome.reason.data, outcome.reason.length);
  }
  iobuf_put(&error_stream, "\n", 1);
  iobuf_flush(&error_stream);
}

// The child's outcome as qmail should hear it; returns only when delivered.
static void child_outcome(int status) {
  if (WIFSIGNALED(status)) delivery_failed("Aack, child crashed. (#4.3.0)");
  switch (static_cast<maildir_exit>(WEXITSTATUS(status))) {
    case maildir_exit::delivered: return;
    case maildir_exit::no_maildir: delivery_failed("Unable to chdir to maildir. (#4.2.1)");
    case maildir_exit::timeout: delivery_failed("Timeout on maildir delivery. (#4.3.0)");
    case maildir_exit::unreadable: delivery_failed("Unable to read message. (#4.3.0)");
    default: delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  }
}

static void deliver(const run_config &run, run_files &files, const scan_outcome &outcome) {
  if (log_on(files.log)) log_text(files.log, "spam, writing to ", run.delivery_dir, true);
  if (seek_to(0, 0) == -1) delivery_failed("Unable to rewind message. (#4.3.0)");
  // The child must start with no output of ours still waiting.
  if (log_on(files.log)) iobuf_flush(files.log.writer);
  iobuf_flush(&error_stream);
  pid_t child = fork();
  if (child == -1) delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  if (child == 0) {
    byte_range reason = dynstr_range(outcome.reason);
    maildir_deliver(run.delivery_dir, run.spam_headers ? &reason : nullptr);
  }
  int status;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) delivery_failed("Temporary error on maildir delivery. (#4.3.0)");
  child_outcome(status);
}

void report_verdict(const run_config &run, run_files &files, const scan_outcome &outcome) {
  failure_warning(run, outcome.failed_rules);
  if (outcome.result != 1) {
    if (log_on(files.log)) log_text(files.log, "ok, default delivery", nullptr, false);
    finish(files, run.condredirect_mode ? 1 : 0);
  }
  if (!run.delivery_dir) {
    blocked_address_record(files, outcome);
    report_line(run, outcome);
    int code = run.condredirect_mode ? 0 : 100;
    if (log_on(files.log)) {
      char n[ULONG_TEXT_MAX + 1];
      n[ulong_format(n, static_cast<uint64_t>(code))] = 0;
      log_text(files.log, "spam, exit code: ", n, true);
    }
    finish(files, code);
  }
  // A delivery that fails is tried again by qmail: the address counts
  // once, when the message is in new/.
  report_line(run, outcome);
  deliver(run, files, outcome);
  blocked_address_record(files, outcome);
  finish(files, 99);
}
