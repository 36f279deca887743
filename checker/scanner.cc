// The scan runs in two halves that take turns. The reading half assembles
// header lines into fields, reads each Received field's relay, applies the
// filters, asks the rules file and starts DNS lookups; everything the
// checks in their order will meet goes into a queue of events, and that is
// all it does: it writes no log entry and never ends the run, so that input
// it reads ahead (a stalled descriptor, a huge line, memory running out)
// can change nothing the order of checks has already decided. The deciding
// half takes the events in order, writes their activity-log entries, and
// decides each check as soon as the answers it needs are in; when it must
// wait, the reading half goes on (with -m) while there is room, and then
// the lookups and the input are waited for together.
#include "scanner.h"

#include <errno.h>
#include <sys/resource.h>

#include "reading.h"
#include "reason.h"
#include "score.h"

enum {
  // Reading steps between two looks at the answers that have come, while
  // lookups are out.
  STEPS_BETWEEN_TAKES = 64,
  // Descriptors kept free for the files a run opens besides its sockets.
  DESCRIPTORS_KEPT = 10,
};

// The deciding half.

static_assert(FIELD_READINGS_MAX == 16, "the overfull field's texts say 16");
static_assert(SCAN_CHECKED_PAST == 32, "the overfull own hops' texts say 32");

// What an overfull event's block says, in the log and as its reason, by
// its count: a field that names more relays than are kept, or (1) the
// readings of fields that may be the site's own hop that used up the room
// past the bound.
struct overfull_text {
  const char *entry;   // the log's, before it stops
  const char *reason;  // the block's
};
static constexpr overfull_text overfull_texts[] = {
    {"a field names more than 16 relays: blocked", "a Received field names more than 16 relays"},
    {"fields that may be the site's own hops name more than 32 relays: blocked",
     "Received fields that may be the site's own hops name more than 32 relays"},
};

static void log_header(scan_state &s, const scan_event &ev) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, "header: ");
  log_put_safe(e, byte_range(s.texts + ev.text_start, ev.text_length), LOG_TEXT_CUT);
  log_end(*s.log, e, true);
}

static void log_skip(scan_state &s, const char *text, const ip_address *addr) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, text);
  if (addr) log_put_address(e, *addr);
  log_end(*s.log, e, false);
}

static void log_authenticated(scan_state &s, const scan_event &ev) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, "authenticated hop: ");
  log_put_address(e, ev.addr);
  log_put_text(e, " with ");
  log_put_text(e, ev.protocol);
  log_put_text(e, ", scan stopped");
  log_end(*s.log, e, true);
}

static void log_readings(scan_state &s, const scan_event &ev) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, "readings disagree: ");
  log_put(e, byte_range(s.texts + ev.text_start, ev.text_length));
  log_end(*s.log, e, true);
}

static void log_count(scan_state &s, const char *before, uint64_t n, const char *after) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, before);
  log_put_number(e, n);
  log_put_text(e, after);
  log_end(*s.log, e, true);
}

static void log_stop(scan_state &s, const char *text) {
  log_entry e;
  log_begin(*s.log, e);
  log_put_text(e, text);
  log_end(*s.log, e, true);
}

static void scan_fails(scan_state &s, scan_failure failure, int error) {
  s.outcome->by = decided_by::failure;
  s.outcome->failure = failure;
  s.outcome->error = error;
}

// The errno of a subject's lookup that found no descriptor for its socket
// with none of the batch's open to wait for, or 0. No list failed then:
// the process cannot ask, and its checks would pass everything.
static int lookups_without_socket(const scan_state &s, const zone_lookups &lookups) {
  for (int q = 0; q < s.run->question_count; ++q) {
    if (lookups.slot[q] == NO_SLOT) continue;
    const dns_lookup &l = s.batch.lookup[lookups.slot[q]];
    if (l.state == lookup_state::failed && l.failure == lookup_failure::no_socket) return l.error;
  }
  return 0;
}

// The check of one distinct address, as far as the answers allow.
static zone_decision check_decide(scan_state &s, checked_address &c) {
  const run_config &run = *s.run;
  scan_outcome &o = *s.outcome;
  if (!c.begun) {
    c.begun = true;
    if (!o.have_candidate) {
      o.candidate = c.addr;
      o.have_candidate = true;
    }
    if (run.rules_path) {
      // As when checking one address after another: open, "checking:",
      // look up, and a read error is fatal after that entry.
      if (c.rules.result == rules_result::unopened) {
        scan_fails(s, scan_failure::rules_unreadable, c.rules.error);
        return zone_decision::blocked;
      }
      if (log_on(*s.log)) rules_log_checking(*s.log, run.rules_path, c.addr);
      if (c.rules.result == rules_result::unreadable) {
        scan_fails(s, scan_failure::rules_unreadable, c.rules.error);
        return zone_decision::blocked;
      }
      if (log_on(*s.log)) rules_log_result(*s.log, c.addr, c.rules.result);
      // A reading in doubt may be the sender's choice: the file's allow
      // stands for nothing, and the lists are asked.
      const bool counts = c.rules.result == rules_result::denied || !c.doubtful;
      if (c.rules.result != rules_result::not_listed && counts) {
        o.by = decided_by::rules_file;
        if (c.rules.result == rules_result::denied) {
          rules_reason(o.reason, c.addr, run.rules_path);
          return zone_decision::blocked;
        }
        return zone_decision::allowed;
      }
    }
    if (int error = lookups_without_socket(s, c.lookups)) {
      scan_fails(s, scan_failure::no_socket, error);
      return zone_decision::blocked;
    }
  }
  zone_verdict why = {-1, false, {}};
  zone_decision d = zone_checks(run, *s.log, s.batch, {&c.addr, {}, c.later, c.doubtful},
                                c.lookups, c.progress, o.reason, o.failed_rules,
                                run.score_mode ? &o.score : nullptr, why);
  if (d == zone_decision::blocked || d == zone_decision::allowed) {
    o.by = decided_by::list;
    o.why = why;
    if (run.trying) {
      // -t goes on with the next rule.
      ++c.progress.rule;
      c.progress.announced = false;
    }
  }
  return d;
}

// -t, once decided: the subject's rules left are asked and logged one after
// another, and none of them changes the outcome (a failed lookup still
// names its zone in the warning). Waiting, or not blocked once every rule
// is written.
static zone_decision trail_checks(scan_state &s, const zone_subject &subject,
                                  zone_lookups &lookups, zone_progress &progress) {
  const run_config &run = *s.run;
  scan_outcome &o = *s.outcome;
  dynstr_owner reason;
  zone_score score = o.score;
  zone_verdict why = {-1, false, {}};
  while (progress.rule < run.zone_count) {
    zone_decision d = zone_checks(run, *s.log, s.batch, subject, lookups, progress, reason,
                                  o.failed_rules, run.score_mode ? &score : nullptr, why);
    if (d == zone_decision::waiting || d == zone_decision::not_blocked) return d;
    ++progress.rule;
    progress.announced = false;
  }
  return zone_decision::not_blocked;
}

// While nothing is checked, the first cause met is why (with the relay it
// names, where it names one).
static void unchecked_note(scan_outcome &o, unchecked_cause cause, const ip_address &relay) {
  if (o.have_candidate || o.unchecked != unchecked_cause::none) return;
  o.unchecked = cause;
  o.unchecked_relay = relay;
}


// Takes the relays' events in order; true when their checks have ended.
static bool decide_relays(scan_state &s) {
  const bool logging = log_on(*s.log);
  const run_config &run = *s.run;
  scan_outcome &o = *s.outcome;
  for (; s.head < s.tail; ++s.head) {
    const scan_event &ev = s.events[s.head];
    switch (ev.kind) {
      case event_kind::header: log_header(s, ev); continue;
      case event_kind::header_more: s.header_dropped += ev.count; continue;
      case event_kind::skip_ignored: log_skip(s, "skip IP: ", &ev.addr); continue;
      case event_kind::skip_private: log_skip(s, "skip private IP: ", &ev.addr); continue;
      case event_kind::skip_more: s.skip_dropped += ev.count; continue;
      case event_kind::ipv6_unchecked:
        if (ev.logged) log_skip(s, "skip IPv6 relay without -6: ", &ev.addr);
        unchecked_note(o, unchecked_cause::ipv6, ev.addr);
        if (!ev.ends) continue;
        return true;
      case event_kind::readings:
        log_readings(s, ev);
        continue;
      case event_kind::authenticated:
        // The relays checked before it count as usual; the site's own
        // user's message is not blocked.
        if (logging) log_authenticated(s, ev);
        if (ev.own) {
          o.by = decided_by::authenticated;
          o.candidate = ev.addr;
          o.have_candidate = true;
        } else {
          unchecked_note(o, unchecked_cause::authenticated, ev.addr);
        }
        o.auth_protocol = ev.protocol;
        return true;
      case event_kind::limit:
        if (logging) log_count(s, "limit of ", run.candidate_limit, " IPs reached, scan stopped");
        return true;
      case event_kind::overfull: {
        const overfull_text &texts = overfull_texts[ev.count != 0];
        if (logging) log_stop(s, texts.entry);
        o.result = verdict::blocked;
        o.by = decided_by::overfull;
        o.address_blocked = false;
        o.reason.length = 0;
        reason_put_text(o.reason, texts.reason);
        return true;
      }
      case event_kind::end: return true;
      case event_kind::read_error:
        scan_fails(s, scan_failure::message_unreadable, static_cast<int>(ev.error));
        return true;
      case event_kind::out_of_memory:
        scan_fails(s, scan_failure::out_of_memory, ENOMEM);
        return true;
      case event_kind::check: break;
    }
    checked_address &c = s.checked[ev.checked_index];
    if (s.trailing) {
      // -t: the one address; its verdict is in.
      return trail_checks(s, {&c.addr, {}, c.later, c.doubtful}, c.lookups, c.progress) !=
             zone_decision::waiting;
    }
    zone_decision d = check_decide(s, c);
    if (o.by == decided_by::failure) return true;
    if (d == zone_decision::waiting) {
      return run.score_mode && !run.trying && score_settled(s);
    }
    if (d == zone_decision::blocked) {
      o.result = verdict::blocked;
      o.candidate = c.addr;
      o.address_blocked = true;
      o.candidate_doubtful = c.doubtful;
    }
    if (d == zone_decision::allowed) {
      o.allowed = true;
      o.result = verdict::not_blocked;
    }
    if (d != zone_decision::not_blocked && run.trying) {
      s.trailing = true;
      return trail_checks(s, {&c.addr, {}, c.later, c.doubtful}, c.lookups, c.progress) !=
             zone_decision::waiting;
    }
    if (d == zone_decision::blocked) return true;
    // In score mode an allow ends the message; else the address's checks.
    if (d == zone_decision::allowed && run.score_mode) return true;
    o.result = verdict::not_blocked;
    // Without -m a field in doubt is checked whole: its end event follows.
    if (!run.check_all && !c.doubtful) return true;
  }
  // Everything read is decided: the queue starts again from its front.
  s.head = s.tail = 0;
  s.texts_length = 0;
  return false;
}

// After the relays: the -d rules, when the relays' checks ended neither
// blocked nor allowed (in score mode they count toward the score; with -t
// they are logged in any case). True when the scan has ended.
static bool decide(scan_state &s) {
  scan_outcome &o = *s.outcome;
  const run_config &run = *s.run;
  if (!s.relays_done) {
    if (!decide_relays(s)) return false;
    s.relays_done = true;
    if (o.by == decided_by::failure || o.by == decided_by::authenticated) return true;
    unchecked_note(o, s.relay_named ? unchecked_cause::passed_over : unchecked_cause::no_relay,
                   ip_address());
    const bool blocked = o.result == verdict::blocked;
    if (blocked || o.allowed || (run.score_mode && o.by == decided_by::score)) {
      if (blocked && o.by == decided_by::score) score_candidate(s);
      if (!run.trying) return true;
      s.trailing = true;
    }
    if (s.domain_rules && !s.domain_asked && log_on(*s.log)) {
      log_entry e;
      log_begin(*s.log, e);
      log_put_text(e, "sender domain not checked: ");
      log_put_text(e, run.domain_problem);
      log_end(*s.log, e, true);
    }
  }
  const zone_subject domain = {nullptr, run.sender_domain, false, false};
  if (s.domain_asked && s.trailing) {
    return trail_checks(s, domain, s.domain_lookups, s.domain_progress) !=
           zone_decision::waiting;
  }
  if (s.domain_asked) {
    if (int error = lookups_without_socket(s, s.domain_lookups)) {
      scan_fails(s, scan_failure::no_socket, error);
      return true;
    }
    zone_verdict why = {-1, false, {}};
    zone_decision d = zone_checks(run, *s.log, s.batch, domain, s.domain_lookups,
                                  s.domain_progress, o.reason, o.failed_rules,
                                  run.score_mode ? &o.score : nullptr, why);
    if (d == zone_decision::waiting) {
      if (!run.score_mode || run.trying || !score_settled(s)) return false;
      if (o.result == verdict::blocked) score_candidate(s);
      return true;
    }
    if (d == zone_decision::blocked) {
      o.result = verdict::blocked;
      o.by = decided_by::list;
      o.why = why;
      if (run.trying) {
        s.trailing = true;
        ++s.domain_progress.rule;
        s.domain_progress.announced = false;
        return trail_checks(s, domain, s.domain_lookups, s.domain_progress) !=
               zone_decision::waiting;
      }
    }
  }
  if (s.trailing) return true;
  if (run.score_mode) {
    score_final(s);
    if (o.result == verdict::blocked) score_candidate(s);
  }
  return true;
}

// Exchanges at once: as many as the run can use, as far as the batch holds
// and the descriptor limit allows, keeping DESCRIPTORS_KEPT free. A run
// that can use only one needs no limit asked.
static uint32_t exchanges_allowed(const run_config &run, uint32_t per_candidate) {
  uint64_t usable = static_cast<uint64_t>(per_candidate) * (run.check_all ? run.candidate_limit : 1);
  usable += zone_lookups_needed(run, true);  // the sender's domain
  uint32_t allowed = LOOKUP_BATCH_MAX;
  if (usable < allowed) allowed = static_cast<uint32_t>(usable);
  if (allowed <= 1) return 1;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rlim_t spare = limit.rlim_cur > DESCRIPTORS_KEPT ? limit.rlim_cur - DESCRIPTORS_KEPT : 1;
    if (spare < allowed) allowed = static_cast<uint32_t>(spare);
  }
  return allowed;
}

void scan_start(scan_state &s, const run_config &run, activity_log &log, int input,
                scan_outcome &outcome) {
  outcome = {};
  s.run = &run;
  s.log = &log;
  s.outcome = &outcome;
  s.lookups_per_candidate = zone_lookups_needed(run, false);
  s.input = input;
  s.input_kind = scan_state::input_type::unknown;
  s.input_ready = s.input_ended = false;
  s.input_error = 0;
  s.start = s.count = 0;
  header_reader_start(s.reader, &s.field, s.line, sizeof s.line);
  s.field.length = 0;
  s.have_pending = s.reading_done = false;
  s.header_over = s.seeking = false;
  s.bytes_read = s.wait_ns = 0;
  s.skip_count = run.skip_count;
  s.relay_named = false;
  s.first_open = 1;
  s.first_in_doubt = false;
  s.skips_owed = 0;
  s.auth_open = true;
  s.header_queued = s.skip_queued = s.blocks_read = 0;
  s.head = s.tail = s.texts_length = 0;
  s.header_dropped = s.skip_dropped = 0;
  s.relays_done = s.trailing = s.done = false;

  s.distinct = s.own_hop_checks = 0;
  s.have_last = false;
  s.events = s.events_first;
  s.events_room = SCAN_EVENTS_FIRST;
  s.checked = s.checked_first;
  s.checked_room = SCAN_CHECKED_FIRST;
  uint32_t index_size = 4;
  while (index_size < 2 * (run.candidate_limit + uint32_t{SCAN_CHECKED_PAST})) index_size *= 2;
  s.index = index_size <= SCAN_INDEX_FIRST
                ? s.index_first
                : static_cast<uint16_t *>(block_alloc(index_size * sizeof(uint16_t)));
  if (!s.index) {
    // No room to tell addresses apart: the scan fails as it begins.
    s.index = s.index_first;
    index_size = 4;
    reading_event_push(s, event_kind::out_of_memory);
    s.reading_done = true;
  }
  for (uint32_t i = 0; i < index_size; ++i) s.index[i] = NO_ENTRY;
  s.index_mask = index_size - 1;
  lookup_batch_init(&s.batch, exchanges_allowed(run, s.lookups_per_candidate));
  s.budget_running = false;
  // The sender's domain is asked at once, beside the first relay's lookups.
  s.domain_rules = false;
  for (int i = 0; i < run.zone_count; ++i)
    s.domain_rules = s.domain_rules || rule_asks_domain(run.zone_rules[i].kind);
  s.domain_asked = s.domain_rules && run.sender_domain.data;
  s.domain_progress = {};
  for (uint16_t &slot : s.domain_lookups.slot) slot = NO_SLOT;
  s.domain_lookups.tests = nullptr;
  zone_tests_reset(s.tests, run);
  if (s.domain_asked) {
    zone_lookups_start(s.batch, run, {nullptr, run.sender_domain, false, false}, s.domain_lookups,
                       s.tests);
    reading_budget_begin(s);
  }
}

void scan_start_address(scan_state &s, const run_config &run, activity_log &log,
                        const ip_address &addr, scan_outcome &outcome) {
  scan_start(s, run, log, -1, outcome);
  s.reading_done = s.header_over = true;
  if (!reading_check_plan(s, addr, true, check_as::relay)) {
    // Its lookups found no free slot: none is asked.
    scan_fails(s, scan_failure::out_of_memory, 0);
    s.done = true;
    return;
  }
  reading_event_push(s, event_kind::end);
}


bool scan_turn(scan_state &s) {
  while (!s.done) {
    if (decide(s)) {
      s.done = true;
      if (log_on(*s.log) && s.header_dropped)
        log_count(s, "", s.header_dropped, " more header lines not logged");
      if (log_on(*s.log) && s.skip_dropped)
        log_count(s, "", s.skip_dropped, " more skip entries not logged");
      if (s.outcome->by != decided_by::failure) reading_message_id_seek(s);
      break;
    }
    if (s.reading_done || !reading_room(s) || !reading_input_ready(s)) return false;
    if (!reading_step(s)) return false;
    // Reading ahead lets the lookups make progress between steps.
    if (s.batch.running > 0 && ++s.blocks_read == STEPS_BETWEEN_TAKES) {
      s.blocks_read = 0;
      lookup_batch_take(&s.batch);
    }
  }
  return true;
}

void scan_wait(scan_state &s) {
  // The next check waits for an answer, if the budget leaves time for it.
  if (reading_budget_enforce(s)) return;
  bool reading = !s.reading_done && reading_room(s) && reading_waits_input(s);
  bool ready = false;
  const bool answers_out = s.batch.running > 0;
  tai_stamp before, after, took;
  if (answers_out) tai_stamp_monotonic(&before);
  lookup_batch_wait_input(&s.batch, s.budget_running ? &s.deadline : nullptr,
                          reading ? s.input : -1, &ready);
  if (answers_out) {
    tai_stamp_monotonic(&after);
    tai_stamp_sub(&took, &after, &before);
    s.wait_ns += took.seconds * 1000000000ull + took.nanoseconds;
  }
  if (ready) s.input_ready = true;
}

void scan_finish(scan_state &s) {
  s.outcome->dns_wait_ms = s.wait_ns / 1000000;
  lookup_batch_abandon(&s.batch);
  if (s.events != s.events_first) block_free(s.events);
  if (s.checked != s.checked_first) block_free(s.checked);
  if (s.index != s.index_first) block_free(s.index);
  s.events = s.events_first;
  s.checked = s.checked_first;
  s.index = s.index_first;
}

void header_scan(const run_config &run, activity_log &log, int input, scan_state &state,
                 scan_outcome &outcome) {
  scan_start(state, run, log, input, outcome);
  while (!scan_turn(state)) scan_wait(state);
  scan_finish(state);
}
