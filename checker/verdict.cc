#include "verdict.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/environment.h"
#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/iobuf.h"
#include "../support/process.h"
#include "log.h"
#include "maildir.h"
#include "reason.h"

enum {
  // Each text of the verdict line that comes from outside (the envelope,
  // the Message-ID) is cut there.
  VERDICT_FIELD_MAX = 200,
  // The quarantine file's name as the delivery child reports it.
  DELIVERED_NAME_MAX = MAILDIR_NAME_SIZE,
};

static_assert(int{MESSAGE_ID_MAX} >= int{VERDICT_FIELD_MAX},
              "the scan keeps as much of the Message-ID as the verdict line shows");

// The exit codes qmail reads of a delivery program, and condredirect of the
// program it runs.
enum class exit_code : unsigned char {
  go_on = 0,        // qmail: delivered, on with the next delivery line
  done = 99,        // qmail: delivered, the delivery lines after this one are skipped
  bounce = 100,     // qmail: a permanent failure, the message bounces
  defer = 111,      // qmail: a temporary failure, the delivery is tried again later
  redirect = 0,     // condredirect: forward the message
  no_redirect = 1,  // condredirect: deliver it as usual
};

constexpr int exit_value(exit_code code) { return static_cast<int>(code); }

// Flushes the log and syncs and closes the files, then exits with code;
// results are not looked at.
[[noreturn]] static void finish_exit(run_files &files, exit_code code) {
  if (log_on(files.log)) iobuf_flush(files.log.writer);
  if (files.log_fd != -1) {
    fsync(files.log_fd);
    close(files.log_fd);
  }
  if (files.data_fd != -1) {
    fsync(files.data_fd);
    close(files.data_fd);
  }
  _exit(exit_value(code));
}

static void log_text(activity_log &log, const char *text, const char *more, bool flush) {
  log_entry e;
  log_begin(log, e);
  log_put_text(e, text);
  if (more) log_put_text(e, more);
  log_end(log, e, flush);
}

// Whether rule i's zone is named by an earlier rule among the failed ones:
// each zone is named once, though several rules may ask it.
static bool zone_named_before(const run_config &run, uint32_t failed_rules, int i) {
  const byte_range &zone = run.zone_rules[i].zone;
  for (int j = 0; j < i; ++j) {
    const byte_range &other = run.zone_rules[j].zone;
    if ((failed_rules & (1u << j)) && other.length == zone.length &&
        bytes_compare(other.data, zone.length, zone.data) == 0)
      return true;
  }
  return false;
}

// Unless -q: one line on descriptor 2 that names the zones whose lookups
// failed (none failed: nothing).
static void failure_warning(const run_config &run, uint32_t failed_rules) {
  if (run.quiet || failed_rules == 0) return;
  iobuf_put_text(&error_stream, "ipsift: warning: DNS list lookups failed: ");
  bool first = true;
  for (int i = 0; i < run.zone_count; ++i) {
    if (!(failed_rules & (1u << i)) || zone_named_before(run, failed_rules, i)) continue;
    if (!first) iobuf_put_text(&error_stream, ", ");
    const byte_range &zone = run.zone_rules[i].zone;
    iobuf_put(&error_stream, zone.data, zone.length);
    first = false;
  }
  iobuf_put_text(&error_stream, "\n");
  iobuf_flush(&error_stream);
}

// What the reports say.

// "192.0.2.7 scored 4 of 3: zen.example (127.0.0.4) *3, bl.example *1",
// "2+ of 2" when decided before every answer came.
// It names the first relay a counted rule listed; else the sender's domain
// when only its rules counted; else the relay the message came by, or (no
// relay, a threshold of 0 or below) the message.
static void score_text(dynstr &to, const run_config &run, const scan_outcome &o) {
  if (o.address_blocked) {
    reason_put_address(to, o.candidate);
  } else if (run.sender_domain.data && o.score.hit_count > 0) {
    reason_put_text(to, "sender domain ");
    reason_put(to, run.sender_domain);
  } else if (o.have_candidate) {
    reason_put_address(to, o.candidate);
  } else {
    reason_put_text(to, "the message");
  }
  reason_put_text(to, " scored ");
  if (o.score_open) {
    // Decided before every answer came: at least that much.
    reason_put_number(to, o.score_least);
    reason_put_text(to, "+");
  } else {
    reason_put_number(to, o.score.total);
  }
  reason_put_text(to, " of ");
  reason_put_number(to, run.threshold);
  for (uint32_t k = 0; k < o.score.hit_count; ++k) {
    const score_hit &h = o.score.hits[k];
    const zone_rule &rule = run.zone_rules[h.rule];
    reason_put_text(to, k == 0 ? ": " : ", ");
    reason_put(to, rule.zone);
    if (h.has_code && rule.filter.data) reason_put_code(to, h.code);
    reason_put_text(to, " *");
    reason_put_number(to, rule.weight);
  }
}

// Why the message is blocked, as the report line and X-Spam-Status give it.
static void block_text(dynstr &to, const run_config &run, const scan_outcome &o) {
  if (o.by == decided_by::score)
    score_text(to, run, o);
  else
    reason_put(to, dynstr_range(o.reason));
}

// In delivery mode the report line names the relay and what listed it:
// "192.0.2.7 listed in zen.example", "192.0.2.7 denied in rules.cdb".
static void delivered_why(dynstr &to, const run_config &run, const scan_outcome &o) {
  if (o.by == decided_by::overfull) {
    reason_put(to, dynstr_range(o.reason));
    return;
  }
  if (o.by == decided_by::score) {
    score_text(to, run, o);
    return;
  }
  if (o.by == decided_by::rules_file) {
    reason_put_address(to, o.candidate);
    reason_put_text(to, " denied in ");
    reason_put_text(to, run.rules_path);
    return;
  }
  const zone_rule &rule = run.zone_rules[o.why.rule];
  if (rule_asks_domain(rule.kind)) {
    reason_put_text(to, "sender domain ");
    reason_put(to, run.sender_domain);
  } else {
    reason_put_address(to, o.candidate);
  }
  reason_put_text(to, rule_wants_absence(rule.kind) ? " not listed in " : " listed in ");
  reason_put(to, rule.zone);
  if (o.why.has_code && rule.filter.data) reason_put_code(to, o.why.code);
}

// Score mode: the log names the score and the rules that made it, as the
// report line does.
static void score_entry(run_files &files, const run_config &run, const scan_outcome &o) {
  if (!log_on(files.log) || o.by != decided_by::score) return;
  dynstr_owner text;
  score_text(text, run, o);
  log_entry e;
  log_begin(files.log, e);
  log_put_safe(e, dynstr_range(text), LOG_TEXT_CUT);
  log_end(files.log, e, false);
}

// The blocked address, one line in the -L file.
static void blocked_address_record(run_files &files, const scan_outcome &outcome) {
  // A block by the sender's domain alone names no relay; a reading of a
  // field in doubt may be an address the sender chose, which a file built
  // for tcprules must never hold.
  if (files.data_fd == -1 || !outcome.address_blocked || outcome.candidate_doubtful) return;
  char line[IP_TEXT_MAX + 1];
  uint32_t n = ip_address_format(line, outcome.candidate);
  line[n++] = '\n';
  iobuf_put(&files.data_writer, line, n);
  iobuf_flush(&files.data_writer);
}

static void report_line(const run_config &run, const scan_outcome &outcome) {
  if (run.quiet) return;
  dynstr_owner text;
  iobuf_put_text(&error_stream, "ipsift[spam]: ");
  if (run.delivery_dir) {
    iobuf_put_text(&error_stream, "writing to ");
    iobuf_put_text(&error_stream, run.delivery_dir);
    delivered_why(text, run, outcome);
    iobuf_put_text(&error_stream, " (");
    iobuf_put(&error_stream, text.data, text.length);
    iobuf_put_text(&error_stream, ")");
  } else {
    block_text(text, run, outcome);
    iobuf_put(&error_stream, text.data, text.length);
  }
  iobuf_put(&error_stream, "\n", 1);
  iobuf_flush(&error_stream);
}

// The verdict line, the last entry of a message's log.

enum class verdict_kind : unsigned char { blocked, not_blocked, temporary };

struct verdict_facts {
  verdict_kind kind;
  exit_code code;
  const char *failure;    // temporary: what failed
  const char *delivered;  // the quarantine file, or null
};

// An outside text as one field: bytes that are no visible ASCII (spaces
// and control bytes among them) as '?', at most VERDICT_FIELD_MAX of them.
static void put_field(log_entry &e, const char *key, byte_range value) {
  log_put_text(e, " ");
  log_put_text(e, key);
  log_put_text(e, "=");
  if (!value.data) {
    log_put_text(e, "-");
    return;
  }
  char shown[VERDICT_FIELD_MAX];
  uint32_t n = value.length < VERDICT_FIELD_MAX ? value.length : uint32_t{VERDICT_FIELD_MAX};
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    shown[i] = c <= 32 || c > 126 ? '?' : static_cast<char>(c);
  }
  log_put(e, byte_range(shown, n));
}

static byte_range text_or_none(const char *text) {
  return text ? text_range(text) : byte_range();
}

static void put_signed(log_entry &e, int n) {
  if (n < 0) log_put_text(e, "-");
  log_put_number(e, static_cast<uint64_t>(n < 0 ? -n : n));
}

// What decided nothing: "failed:ZONE,ZONE" when lookups failed, else why
// no relay was checked when none was, else "none".
static void put_undecided(log_entry &e, const run_config &run, const scan_outcome &o) {
  if (o.failed_rules) {
    log_put_text(e, "failed:");
    bool first = true;
    for (int i = 0; i < run.zone_count; ++i) {
      if (!(o.failed_rules & (1u << i)) || zone_named_before(run, o.failed_rules, i)) continue;
      if (!first) log_put_text(e, ",");
      log_put(e, run.zone_rules[i].zone);
      first = false;
    }
    return;
  }
  const char *why = "none";
  if (!o.have_candidate) {
    switch (o.unchecked) {
      case unchecked_cause::no_relay: why = "no-relay"; break;
      case unchecked_cause::passed_over: why = "passed-over"; break;
      case unchecked_cause::ipv6: why = "ipv6-unchecked"; break;
      case unchecked_cause::authenticated:
        log_put_text(e, "authenticated:");
        why = o.auth_protocol;
        break;
      case unchecked_cause::none: break;
    }
  }
  log_put_text(e, why);
}

// "score:zen.example=127.0.0.4*2,bl.example*1": the rules that counted,
// each with the list's code when its A answer listed and its weight;
// when none counted, what decided nothing.
static void put_score_decider(log_entry &e, const run_config &run, const scan_outcome &o) {
  log_put_text(e, "score:");
  if (o.score.hit_count == 0) {
    put_undecided(e, run, o);
    return;
  }
  for (uint32_t k = 0; k < o.score.hit_count; ++k) {
    const score_hit &h = o.score.hits[k];
    const zone_rule &rule = run.zone_rules[h.rule];
    if (k > 0) log_put_text(e, ",");
    log_put(e, rule.zone);
    if (h.has_code) {
      log_put_text(e, "=");
      log_put_address(e, ip_address_from_v4(h.code));
    }
    log_put_text(e, "*");
    put_signed(e, rule.weight);
  }
}

static void put_decider(log_entry &e, const run_config &run, const scan_outcome &o,
                        const verdict_facts &f) {
  log_put_text(e, " by=");
  if (f.kind == verdict_kind::temporary) {
    log_put_text(e, "failure:");
    log_put_text(e, f.failure);
    return;
  }
  switch (o.by) {
    case decided_by::list: {
      const zone_rule &rule = run.zone_rules[o.why.rule];
      log_put_text(e, o.allowed ? "allow:" : rule_asks_domain(rule.kind) ? "domain:" : "list:");
      log_put(e, rule.zone);
      return;
    }
    case decided_by::score: put_score_decider(e, run, o); return;
    case decided_by::overfull: log_put_text(e, "overfull"); return;
    case decided_by::authenticated:
      log_put_text(e, "authenticated:");
      log_put_text(e, o.auth_protocol);
      return;
    default: put_undecided(e, run, o); return;
  }
}

static void verdict_line(run_files &files, const run_config &run, const scan_outcome &o,
                         const verdict_facts &f) {
  if (!log_on(files.log)) return;
  log_entry e;
  log_begin(files.log, e);
  log_put_text(e, "verdict ");
  log_put_text(e, f.kind == verdict_kind::blocked       ? "blocked"
                  : f.kind == verdict_kind::not_blocked ? "not-blocked"
                                                        : "temporary-failure");
  log_put_text(e, " exit=");
  log_put_number(e, static_cast<uint64_t>(exit_value(f.code)));
  log_put_text(e, " relay=");
  if (o.have_candidate)
    log_put_address(e, o.candidate);
  else if (o.unchecked == unchecked_cause::ipv6 || o.unchecked == unchecked_cause::authenticated)
    log_put_address(e, o.unchecked_relay);
  else
    log_put_text(e, "-");
  if (f.kind != verdict_kind::temporary && o.by == decided_by::rules_file) {
    log_put_text(e, o.allowed ? " by=rules-allow:" : " by=rules:");
    log_put_safe(e, text_range(run.rules_path), VERDICT_FIELD_MAX);
  } else {
    put_decider(e, run, o, f);
  }
  log_put_text(e, " code=");
  if (f.kind != verdict_kind::temporary && o.by == decided_by::list && o.why.has_code) {
    log_put_address(e, ip_address_from_v4(o.why.code));
  } else {
    log_put_text(e, "-");
  }
  log_put_text(e, " score=");
  if (run.score_mode) {
    // Decided before every answer came: "S+", at least S.
    put_signed(e, o.score_open ? o.score_least : o.score.total);
    if (o.score_open) log_put_text(e, "+");
    log_put_text(e, "/");
    put_signed(e, run.threshold);
  } else {
    log_put_text(e, "-");
  }
  // The envelope qmail gives, unset: "-".
  put_field(e, "sender", text_or_none(environment_value("SENDER")));
  put_field(e, "recipient", text_or_none(environment_value("RECIPIENT")));
  put_field(e, "message-id",
            o.id.length ? byte_range(o.id.text, o.id.length) : byte_range());
  put_field(e, "file", text_or_none(f.delivered));
  log_put_text(e, " dns-ms=");
  log_put_number(e, o.dns_wait_ms);
  log_end(files.log, e, true);
}

// A temporary failure: the verdict line, before the fatal line qmail sees.
static void failure_verdict(run_files &files, const run_config &run, const scan_outcome &o,
                            const char *what) {
  verdict_line(files, run, o, {verdict_kind::temporary, exit_code::defer, what, nullptr});
}

// The failure the scan met: the verdict line, then the fatal line.
[[noreturn]] static void scan_failure_exit(run_files &files, const run_config &run,
                                           const scan_outcome &o) {
  // The error text is the scan's, whatever the log's writes leave in errno.
  const char *why = errno_text(static_cast<uint32_t>(o.error));
  switch (o.failure) {
    case scan_failure::message_unreadable:
      failure_verdict(files, run, o, "message-unreadable");
      fatal_exit(exit_value(exit_code::defer), IPSIFT_FATAL, "unable to read message: ", why);
    case scan_failure::rules_unreadable:
      failure_verdict(files, run, o, "rules-unreadable");
      fatal_exit(exit_value(exit_code::defer), IPSIFT_FATAL, "unable to read ", run.rules_path,
                 ": ", why);
    case scan_failure::no_socket:
      failure_verdict(files, run, o, "no-socket");
      fatal_exit(exit_value(exit_code::defer), IPSIFT_FATAL, "unable to make a socket: ", why);
    default:
      failure_verdict(files, run, o, "out-of-memory");
      fatal_exit(exit_value(exit_code::defer), IPSIFT_FATAL, "out of memory");
  }
}

// The child's outcome as qmail should hear it: null when delivered, else
// the line for qmail.
static const char *child_outcome(int status) {
  if (WIFSIGNALED(status)) return "Aack, child crashed. (#4.3.0)";
  switch (static_cast<maildir_exit>(WEXITSTATUS(status))) {
    case maildir_exit::delivered: return nullptr;
    case maildir_exit::no_maildir: return "Unable to chdir to maildir. (#4.2.1)";
    case maildir_exit::timeout: return "Timeout on maildir delivery. (#4.3.0)";
    case maildir_exit::unreadable: return "Unable to read message. (#4.3.0)";
    default: return "Temporary error on maildir delivery. (#4.3.0)";
  }
}

// The quarantine delivery in a child, which names the file it made through
// a pipe. Null when delivered (name holds the file), else qmail's line.
static const char *deliver(const run_config &run, run_files &files, const scan_outcome &outcome,
                           char (&name)[DELIVERED_NAME_MAX]) {
  name[0] = 0;
  // The child's X-Spam-Status line.
  dynstr_owner reason;
  block_text(reason, run, outcome);
  if (log_on(files.log)) log_text(files.log, "spam, writing to ", run.delivery_dir, true);
  if (seek_to(0, 0) == -1) return "Unable to rewind message. (#4.3.0)";
  int ends[2];
  if (pipe(ends) == -1) ends[0] = ends[1] = -1;
  descriptor_holder report_in(ends[0]), report_out(ends[1]);
  // The child must start with no output of ours still waiting.
  if (log_on(files.log)) iobuf_flush(files.log.writer);
  iobuf_flush(&error_stream);
  pid_t child = fork();
  if (child == -1) return "Temporary error on maildir delivery. (#4.3.0)";
  if (child == 0) {
    byte_range why = dynstr_range(reason);
    maildir_deliver(run.delivery_dir, run.spam_headers ? &why : nullptr, report_out.get());
  }
  // Only the child holds the write end now: the read below cannot wait for ever.
  report_out.close();
  int status;
  if (process_wait(child, &status) == -1) return "Temporary error on maildir delivery. (#4.3.0)";
  const char *failed = child_outcome(status);
  if (!failed && report_in.open()) {
    int got = file_read(report_in.get(), name, sizeof name - 1);
    name[got > 0 ? got : 0] = 0;
  }
  return failed;
}

void report_verdict(const run_config &run, run_files &files, const scan_outcome &outcome) {
  if (outcome.by == decided_by::failure) scan_failure_exit(files, run, outcome);
  failure_warning(run, outcome.failed_rules);
  if (outcome.result != verdict::blocked) {
    const exit_code code = run.condredirect_mode ? exit_code::no_redirect : exit_code::go_on;
    if (log_on(files.log)) log_text(files.log, "ok, default delivery", nullptr, false);
    verdict_line(files, run, outcome, {verdict_kind::not_blocked, code, nullptr, nullptr});
    finish_exit(files, code);
  }
  if (!run.delivery_dir) {
    blocked_address_record(files, outcome);
    report_line(run, outcome);
    const exit_code code = run.condredirect_mode ? exit_code::redirect : exit_code::bounce;
    score_entry(files, run, outcome);
    if (log_on(files.log)) {
      char n[ULONG_TEXT_MAX + 1];
      n[ulong_format(n, static_cast<uint64_t>(exit_value(code)))] = 0;
      log_text(files.log, "spam, exit code: ", n, true);
    }
    verdict_line(files, run, outcome, {verdict_kind::blocked, code, nullptr, nullptr});
    finish_exit(files, code);
  }
  // A delivery that fails is tried again by qmail: the address counts
  // once, when the message is in new/.
  report_line(run, outcome);
  score_entry(files, run, outcome);
  char name[DELIVERED_NAME_MAX];
  const char *failed = deliver(run, files, outcome, name);
  if (failed) {
    failure_verdict(files, run, outcome, "delivery");
    fatal_exit(exit_value(exit_code::defer), failed);
  }
  blocked_address_record(files, outcome);
  verdict_line(files, run, outcome,
               {verdict_kind::blocked, exit_code::done, nullptr, name[0] ? name : nullptr});
  finish_exit(files, exit_code::done);
}
