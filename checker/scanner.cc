// The scan runs in two halves that take turns. The reading half assembles
// header lines, finds candidates, applies the filters, asks the rules file
// and starts DNS lookups; everything that the checks in their order will
// meet goes into a queue of events. The deciding half takes the events in
// order, writes their activity-log entries, and decides each check as soon
// as the answers it needs are in; when it must wait, the reading half goes
// on (with -m) while there is room, and then the lookups are waited for.
#include "scanner.h"

#include <errno.h>
#include <sys/resource.h>

#include "../resolver/batch.h"
#include "../support/fatal.h"
#include "../support/received.h"
#include "../support/tai.h"
#include "rules.h"
#include "zones.h"

enum {
  EVENTS_MAX = 4096,
  // Events one reading step may add: a header line, or a candidate's skip
  // entries (one per equal ignore-list entry, one more for -p) or check.
  STEP_EVENTS_MAX = IGNORE_MAX + 2,
  EVENT_TEXTS_MAX = 65536,
  INDEX_SLOTS = 2048,  // a power of two, at least twice CANDIDATE_LIMIT_MAX
  // Descriptors kept free for the files a run opens besides its sockets.
  DESCRIPTORS_KEPT = 10,
};

enum class event_kind : unsigned char {
  header,        // a header line to log
  skip_ignored,  // a candidate on the ignore list (one per equal entry)
  skip_private,  // a private candidate under -p
  check,         // the first check of a distinct address
  limit,         // the bound on distinct addresses stops the scan
  end,           // the end of the header or of the input
  read_error,    // descriptor 0 could not be read
};

struct scan_event {
  event_kind kind;
  uint32_t value;   // check: the checked index; header: text offset; read_error: errno
  uint32_t length;  // header: text length
  ip_address addr;  // skip entries
};

// A distinct address, what the rules file said, and how far its DNS
// checks have come.
struct checked_address {
  ip_address addr;
  rules_answer rules;
  zone_lookups lookups;
  zone_progress progress;
  bool begun;  // the deciding half has reached it
};

struct scan_state {
  const run_config &run;
  activity_log &log;
  scan_outcome &outcome;
  lookup_batch &batch;
  uint32_t lookups_per_candidate;
  // Reading.
  header_reader reader = {};
  dynstr line = {};
  relay_search search = {};
  bool in_line = false;
  bool have_pending = false;  // a candidate found that waits for lookup slots
  ip_address pending = {};
  bool reading_done = false;
  uint64_t skip_count = 0;
  // The events between the halves.
  uint32_t head = 0, tail = 0;
  dynstr texts = {};
  // Distinct addresses checked so far, and the last candidate that came to
  // the checks (a line of one address written over and over is common).
  uint32_t distinct = 0;
  bool have_last = false;
  ip_address last = {};
  tai_stamp deadline = {};  // of the -w budget
};

static scan_event events[EVENTS_MAX];
static checked_address checked[CANDIDATE_LIMIT_MAX];
// The index of distinct addresses: a slot holds the scan's generation and
// a checked index; a slot of another generation is empty, so that no scan
// has to clear what an earlier one left.
struct index_slot {
  uint32_t generation;
  uint32_t checked;
};
static index_slot index_slots[INDEX_SLOTS];
static uint32_t generation;
static lookup_batch batch;

bool is_private_address(const ip_address &addr) {
  const unsigned char *o = addr.octet;
  if (addr.family == ip_family::v4) {
    if (o[0] == 127 || o[0] == 10) return true;
    if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return true;
    return o[0] == 192 && o[1] == 168;
  }
  bool high_zero = true;  // the first 15 bytes
  for (int i = 0; i < 15; ++i) high_zero = high_zero && o[i] == 0;
  if (high_zero && o[15] <= 1) return true;  // :: and ::1
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (o[0] & 0xfe) == 0xfc;                           // fc00::/7
}

// Events.
static scan_event &event_push(scan_state &s, event_kind kind) {
  scan_event &e = events[s.tail++];
  e.kind = kind;
  e.value = 0;
  e.length = 0;
  return e;
}

static bool queue_has_room(const scan_state &s) {
  return s.tail + STEP_EVENTS_MAX <= EVENTS_MAX && s.texts.length < EVENT_TEXTS_MAX;
}

// A header line's entry text: its bytes without the newline, as far as the
// log will show them (one byte more tells the log that the line was cut).
static void header_event(scan_state &s, const dynstr &line) {
  uint32_t n = line.length;
  if (n > 0 && line.data[n - 1] == '\n') --n;
  if (n > LOG_TEXT_CUT + 1) n = LOG_TEXT_CUT + 1;
  scan_event &e = event_push(s, event_kind::header);
  e.value = s.texts.length;
  e.length = n;
  if (!dynstr_append_bytes(&s.texts, line.data, n)) out_of_memory();
}

// Distinct addresses.
static uint32_t address_hash(const ip_address &addr) {
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(addr.family);
  for (unsigned char b : addr.octet) h = (h ^ b) * 16777619u;
  return h;
}

// The checked index of addr, or -1 with *at on the empty index slot.
static int distinct_find(const ip_address &addr, uint32_t *at) {
  for (uint32_t i = address_hash(addr) & (INDEX_SLOTS - 1);; i = (i + 1) & (INDEX_SLOTS - 1)) {
    if (index_slots[i].generation != generation) {
      *at = i;
      return -1;
    }
    uint32_t k = index_slots[i].checked;
    if (ip_address_equal(checked[k].addr, addr)) return static_cast<int>(k);
  }
}

// With -w: once the budget is used up, every lookup still out fails, and
// so does every later one. True when this call found it used up.
static bool budget_enforce(scan_state &s) {
  if (s.run.budget_seconds == 0 || s.batch.expired) return false;
  tai_stamp now;
  tai_stamp_monotonic(&now);
  if (tai_stamp_less(&now, &s.deadline)) return false;
  lookup_batch_expire(&s.batch);
  return true;
}

// The reading half.

// One candidate through the filters to its check. False when its lookups
// find no free slots: it is then tried again once slots are released.
//
// A repeat needs no event: it gives the answer of its first check, which
// comes earlier in the queue and either ends the scan (blocked) or lets it
// go on (not blocked), as the repeat then does.
static bool candidate_plan(scan_state &s, const ip_address &addr) {
  const run_config &run = s.run;
  if (s.have_last && ip_address_equal(addr, s.last)) return true;
  bool passed = false;
  for (int i = 0; i < run.ignore_count; ++i) {
    if (!ip_address_equal(addr, run.ignore_list[i])) continue;
    passed = true;
    if (log_on(s.log)) event_push(s, event_kind::skip_ignored).addr = addr;
  }
  if (run.skip_private && is_private_address(addr)) {
    passed = true;
    if (log_on(s.log)) event_push(s, event_kind::skip_private).addr = addr;
  }
  if (passed) return true;
  if (s.skip_count > 0) {
    --s.skip_count;
    return true;
  }
  uint32_t at = 0;
  if (distinct_find(addr, &at) >= 0) {
    s.last = addr;
    return true;
  }
  if (s.distinct == run.candidate_limit) {
    event_push(s, event_kind::limit);
    s.reading_done = true;
    return true;
  }
  if (s.lookups_per_candidate > 0 && lookup_batch_free(&s.batch) < s.lookups_per_candidate)
    return false;
  checked_address &c = checked[s.distinct];
  c = {};
  c.addr = addr;
  // No slots until lookups start: dropping them looks at every rule's.
  for (auto &pair : c.lookups.slot) pair[0] = pair[1] = NO_SLOT;
  c.rules = {-1, 0, false};
  // The rules file is asked first; an address it decides needs no lookup.
  if (run.rules_path) {
    c.rules = rules_check(run.rules_path, addr);
    // The sockets of lookups still out may hold the last descriptors: ask
    // again once one of them has closed.
    if ((c.rules.error == EMFILE || c.rules.error == ENFILE) && s.batch.running > 0)
      return false;
  }
  if (c.rules.result == -1 && c.rules.error == 0 && run.zone_count > 0) {
    budget_enforce(s);  // no question goes out once the budget is used up
    zone_lookups_start(s.batch, run, addr, c.lookups);  // its slots are counted above
  }
  index_slots[at] = {generation, s.distinct};
  event_push(s, event_kind::check).value = s.distinct++;
  s.have_last = true;
  s.last = addr;
  // Without -m the first address that reaches the checks is the only one.
  if (!run.check_all) s.reading_done = true;
  return true;
}

// One step: the next candidate of the line, or the next line. False when
// the step must wait for lookup slots.
static bool read_step(scan_state &s) {
  if (s.have_pending) {
    if (!candidate_plan(s, s.pending)) return false;
    s.have_pending = false;
    return true;
  }
  if (s.in_line) {
    // Candidates that add no event (repeats, skips without a log) go by
    // without a turn of the deciding half.
    ip_address addr;
    for (uint32_t tail = s.tail; tail == s.tail && !s.reading_done;) {
      if (!relay_search_next(&s.search, &addr)) {
        s.in_line = false;
        break;
      }
      if (!candidate_plan(s, addr)) {
        s.pending = addr;
        s.have_pending = true;
        return false;
      }
    }
    return true;
  }
  switch (header_line_read(&s.reader, &s.line)) {
    case header_read::line: break;
    case header_read::out_of_memory: out_of_memory();
    case header_read::read_error:
      event_push(s, event_kind::read_error).value = static_cast<uint32_t>(errno);
      s.reading_done = true;
      return true;
    case header_read::end:
      event_push(s, event_kind::end);
      s.reading_done = true;
      return true;
  }
  if (header_line_is_end(&s.line)) {
    event_push(s, event_kind::end);
    s.reading_done = true;
    return true;
  }
  if (log_on(s.log)) header_event(s, s.line);
  if (header_line_is_received(&s.line)) {
    relay_search_start(&s.search, s.line.data, s.line.length, s.run.ipv6);
    s.in_line = true;
  }
  return true;
}

// The deciding half.

static void log_header(scan_state &s, const scan_event &ev) {
  log_entry e;
  log_begin(s.log, e);
  log_put_text(e, "header: ");
  log_put_safe(e, byte_range(s.texts.data + ev.value, ev.length), LOG_TEXT_CUT);
  log_end(s.log, e, true);
}

static void log_skip(scan_state &s, const char *text, const ip_address &addr) {
  log_entry e;
  log_begin(s.log, e);
  log_put_text(e, text);
  log_put_address(e, addr);
  log_end(s.log, e, false);
}

static void log_limit(scan_state &s) {
  log_entry e;
  log_begin(s.log, e);
  log_put_text(e, "limit of ");
  log_put_number(e, s.run.candidate_limit);
  log_put_text(e, " IPs reached, scan stopped");
  log_end(s.log, e, true);
}

[[noreturn]] static void message_unreadable(uint32_t error) {
  errno = static_cast<int>(error);
  fatal_exit(111, IPSIFT_FATAL, "unable to read message: ", nullptr, nullptr, nullptr, nullptr,
             &errno_record);
}

// The check of one distinct address, as far as the answers allow: 1
// blocked, 0 not blocked, -1 waiting for a lookup.
static int check_decide(scan_state &s, checked_address &c) {
  const run_config &run = s.run;
  if (!c.begun) {
    c.begun = true;
    if (run.rules_path) {
      // As when checking one address after another: open, "checking:",
      // look up, and a read error is fatal after that entry.
      if (c.rules.error && !c.rules.opened) rules_unreadable(run.rules_path, c.rules.error);
      if (log_on(s.log)) rules_log_checking(s.log, run.rules_path, c.addr);
      if (c.rules.error) rules_unreadable(run.rules_path, c.rules.error);
      if (log_on(s.log)) rules_log_result(s.log, c.addr, c.rules.result);
      if (c.rules.result == 1) rules_reason(s.outcome.reason, c.addr, run.rules_path);
      if (c.rules.result != -1) return c.rules.result;
    }
  }
  switch (zone_checks(run, s.log, s.batch, c.addr, c.lookups, c.progress, s.outcome.reason,
                      s.outcome.failed_rules)) {
    case zone_decision::waiting: return -1;
    case zone_decision::blocked: return 1;
    default: return 0;
  }
}

// Takes the events in order; true when the scan has ended.
static bool decide(scan_state &s) {
  for (; s.head < s.tail; ++s.head) {
    const scan_event &ev = events[s.head];
    check_result answer = 0;
    switch (ev.kind) {
      case event_kind::header: log_header(s, ev); continue;
      case event_kind::skip_ignored: log_skip(s, "skip IP: ", ev.addr); continue;
      case event_kind::skip_private: log_skip(s, "skip private IP: ", ev.addr); continue;
      case event_kind::limit:
        if (log_on(s.log)) log_limit(s);
        return true;
      case event_kind::end: return true;
      case event_kind::read_error: message_unreadable(ev.value);
      case event_kind::check:
        answer = check_decide(s, checked[ev.value]);
        if (answer == -1) return false;
        break;
    }
    s.outcome.result = answer;
    s.outcome.candidate = checked[ev.value].addr;
    if (answer == 1 || !s.run.check_all) return true;
  }
  // Everything read is decided: the queue starts again from its front.
  s.head = s.tail = 0;
  s.texts.length = 0;
  return false;
}

// At most 64 exchanges at once, and fewer when the descriptor limit is low.
static uint32_t exchanges_allowed(void) {
  uint32_t allowed = LOOKUP_BATCH_MAX;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rlim_t spare = limit.rlim_cur > DESCRIPTORS_KEPT ? limit.rlim_cur - DESCRIPTORS_KEPT : 1;
    if (spare < allowed) allowed = static_cast<uint32_t>(spare);
  }
  return allowed;
}


void header_scan(const run_config &run, activity_log &log, scan_outcome &outcome) {
  outcome = {};
  ++generation;
  scan_state s = {run, log, outcome, batch, zone_lookups_needed(run)};
  s.skip_count = run.skip_count;
  if (!dynstr_copy_text(&s.line, "")) out_of_memory();
  header_reader_init(&s.reader, 0);
  if (run.zone_count > 0) lookup_batch_init(&batch, exchanges_allowed());
  if (run.budget_seconds > 0) {
    tai_stamp now, budget;
    tai_stamp_monotonic(&now);
    tai_stamp_from_seconds(&budget, run.budget_seconds);
    tai_stamp_add(&s.deadline, &now, &budget);
  }
  for (;;) {
    if (decide(s)) break;
    if (!s.reading_done && queue_has_room(s) && read_step(s)) continue;
    // The next check waits for an answer, if the budget leaves time for it.
    if (budget_enforce(s)) continue;
    lookup_batch_wait(&batch, run.budget_seconds > 0 ? &s.deadline : nullptr);
  }
  if (run.zone_count > 0) lookup_batch_abandon(&batch);
  block_free(s.line.data);
  block_free(s.texts.data);
}
