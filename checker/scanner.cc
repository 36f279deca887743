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
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/text.h"

enum {
  // Events one reading step may add: a header line, or a relay's skip
  // entries (one per matching ignore-list entry, one more for -p), or its
  // check or end.
  STEP_EVENTS_MAX = IGNORE_MAX + 2,
  // A line outside a Received field is kept as far as its log entry shows
  // it, one byte more telling that it was cut.
  LINE_KEPT = LOG_TEXT_CUT + 1,
  RECEIVED_LENGTH = sizeof RECEIVED_FROM - 1,
  // Reading steps between two looks at the answers that have come, while
  // lookups are out.
  STEPS_BETWEEN_TAKES = 64,
  // Descriptors kept free for the files a run opens besides its sockets.
  DESCRIPTORS_KEPT = 10,
  // How much further the header is read for its Message-ID once decided.
  SEEK_MAX = 65536,
};

static_assert(sizeof(scan_state::line) >= LINE_KEPT, "a line outside a field fits line");
static_assert(RECEIVED_LENGTH <= LINE_KEPT, "a line's kept bytes tell whether it opens a field");
// A reading step starts only while texts_length is at most SCAN_TEXTS_MAX,
// and adds one header line's text.
static_assert(sizeof(scan_state::texts) >= uint32_t{SCAN_TEXTS_MAX} + LINE_KEPT,
              "a step's text fits texts");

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

// Twice the room for elements of size bytes in *array, which holds *room
// of them (all in use), up to most; the state's own first room is not
// freed. False when memory runs out (nothing changes then).
static bool room_double(void **array, uint32_t *room, uint32_t size, uint32_t most,
                        const void *first) {
  if (*room >= most) return false;
  uint32_t grown = *room * 2 < most ? *room * 2 : most;
  void *block = block_alloc(grown * size);
  if (!block) return false;
  bytes_copy(block, *room * size, *array);
  if (*array != first) block_free(*array);
  *array = block;
  *room = grown;
  return true;
}

// Events.
static scan_event &event_push(scan_state &s, event_kind kind) {
  scan_event &e = s.events[s.tail++];
  e.kind = kind;
  e.count = 0;
  e.text_length = 0;
  e.protocol = nullptr;
  return e;
}

// Entries past the log's bound are only counted: one event counts a run of
// them.
static void event_count(scan_state &s, event_kind kind) {
  if (s.tail > s.head && s.events[s.tail - 1].kind == kind) {
    ++s.events[s.tail - 1].count;
    return;
  }
  event_push(s, kind).count = 1;
}

// Room for the events of one more reading step: the queue grows while it
// can, and else the reading waits for the deciding half to take events.
static bool queue_make_room(scan_state &s) {
  if (s.texts_length > SCAN_TEXTS_MAX) return false;
  while (s.tail + STEP_EVENTS_MAX > s.events_room) {
    void *events = s.events;
    if (!room_double(&events, &s.events_room, sizeof(scan_event), SCAN_EVENTS_MAX,
                     s.events_first))
      return false;
    s.events = static_cast<scan_event *>(events);
  }
  return true;
}

// A header line's entry text: its bytes without the newline, as far as the
// log will show them, tabs written as spaces.
static void header_event(scan_state &s, byte_range line) {
  if (!log_on(*s.log) || s.seeking) return;
  if (s.header_queued == SCAN_LOG_LINES_MAX) {
    event_count(s, event_kind::header_more);
    return;
  }
  ++s.header_queued;
  uint32_t n = line.length;
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > LINE_KEPT) n = LINE_KEPT;
  scan_event &e = event_push(s, event_kind::header);
  e.text_start = s.texts_length;
  e.text_length = n;
  char *to = s.texts + s.texts_length;
  for (uint32_t i = 0; i < n; ++i) to[i] = line[i] == '\t' ? ' ' : line[i];
  s.texts_length += n;
}

static void skip_event(scan_state &s, event_kind kind, const ip_address &addr) {
  if (!log_on(*s.log)) return;
  if (s.skip_queued == SCAN_LOG_LINES_MAX) {
    event_count(s, event_kind::skip_more);
    return;
  }
  ++s.skip_queued;
  event_push(s, kind).addr = addr;
}

// Distinct addresses.
static uint32_t address_hash(const ip_address &addr) {
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(addr.family);
  for (unsigned char b : addr.octet) h = (h ^ b) * 16777619u;
  return h;
}

// The checked index of addr, or -1 with *at on the empty index entry.
static int distinct_find(const scan_state &s, const ip_address &addr, uint32_t *at) {
  for (uint32_t i = address_hash(addr) & s.index_mask;; i = (i + 1) & s.index_mask) {
    if (s.index[i] == NO_ENTRY) {
      *at = i;
      return -1;
    }
    uint32_t k = s.index[i];
    if (ip_address_equal(s.checked[k].addr, addr)) return static_cast<int>(k);
  }
}

// With -w: once the budget is used up, the answers that have come are
// taken, and every lookup still out fails, as does every later one. True
// when this call found it used up.
static bool budget_enforce(scan_state &s) {
  if (s.run->budget_seconds == 0 || s.batch.expired) return false;
  tai_stamp now;
  tai_stamp_monotonic(&now);
  if (tai_stamp_less(&now, &s.deadline)) return false;
  lookup_batch_take(&s.batch);
  lookup_batch_expire(&s.batch);
  return true;
}

// The reading half.

// A relay left by the filters to its check: the first of a distinct
// address is planned, a repeat needs none. False while its lookups find no
// free slots.
static bool check_plan(scan_state &s, const ip_address &addr) {
  const run_config &run = *s.run;
  uint32_t at = 0;
  if (distinct_find(s, addr, &at) >= 0) {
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
  if (s.distinct == s.checked_room) {
    void *checked = s.checked;
    if (!room_double(&checked, &s.checked_room, sizeof(checked_address), run.candidate_limit,
                     s.checked_first)) {
      event_push(s, event_kind::out_of_memory);
      s.reading_done = true;
      return true;
    }
    s.checked = static_cast<checked_address *>(checked);
  }
  checked_address &c = s.checked[s.distinct];
  c = {};
  c.addr = addr;
  for (uint16_t &slot : c.lookups.slot) slot = NO_SLOT;
  c.rules = {rules_result::not_listed, 0};
  // The rules file is asked first; an address it decides needs no lookup.
  if (run.rules_path) {
    c.rules = rules_check(run.rules_path, addr);
    // The sockets of lookups still out may hold the last descriptors: ask
    // again once one of them has closed.
    if ((c.rules.error == EMFILE || c.rules.error == ENFILE) && s.batch.running > 0)
      return false;
  }
  if (c.rules.result == rules_result::not_listed && run.zone_count > 0) {
    budget_enforce(s);  // no question goes out once the budget is used up
    zone_lookups_start(s.batch, run, {&addr, {}}, c.lookups);  // its slots are counted above
  }
  s.index[at] = static_cast<uint16_t>(s.distinct);
  event_push(s, event_kind::check).checked_index = s.distinct++;
  s.last = addr;
  // Without -m the first address that reaches the checks is the only one.
  if (!run.check_all) s.reading_done = true;
  return true;
}


// A relay through the filters to its check. False when its lookups find no
// free slots: it is then tried again once slots are released.
//
// A repeat needs no event: it gives the answer of its first check, which
// comes earlier in the queue and either ends the scan (blocked) or lets it
// go on (not blocked), as the repeat then does.
static bool hop_plan(scan_state &s, const received_hop &hop) {
  const run_config &run = *s.run;
  if (hop.finding == hop_finding::none) {
    // No relay, which the client's text may have made so: nor does an
    // authenticated hop below this one count.
    s.auth_open = false;
    return true;
  }
  if (hop.finding != hop_finding::relay) {
    // Text the sender wrote could have chosen or hidden the address: the
    // fields below this one may all be the sender's.
    event_push(s, event_kind::unclear).finding = hop.finding;
    s.reading_done = true;
    return true;
  }
  const ip_address &addr = hop.relay;
  if (s.distinct > 0 && ip_address_equal(addr, s.last)) return true;
  bool passed = false;
  for (int i = 0; i < run.ignore_count; ++i) {
    if (!ip_network_contains(run.ignore_list[i], addr)) continue;
    passed = true;
    skip_event(s, event_kind::skip_ignored, addr);
  }
  if (run.skip_private && is_private_address(addr)) {
    passed = true;
    skip_event(s, event_kind::skip_private, addr);
  }
  if (passed) return true;
  if (s.skip_count > 0) {
    --s.skip_count;
    return true;
  }
  // The first relay that is not passed over tells whether the message was
  // submitted by one of the site's own users.
  if (s.auth_open && hop.auth_protocol) {
    scan_event &e = event_push(s, event_kind::authenticated);
    e.addr = addr;
    e.protocol = hop.auth_protocol;
    s.reading_done = true;
    return true;
  }
  s.auth_open = false;
  if (addr.family == ip_family::v6 && !run.ipv6) {
    // Without -m the first relay is the only one: the scan ends there.
    bool logged = log_on(*s.log) && s.skip_queued < SCAN_LOG_LINES_MAX;
    if (logged) ++s.skip_queued;
    if (!logged && log_on(*s.log)) event_count(s, event_kind::skip_more);
    if (logged || !run.check_all) {
      scan_event &e = event_push(s, event_kind::ipv6_unchecked);
      e.addr = addr;
      e.logged = logged;
    }
    if (!run.check_all) s.reading_done = true;
    return true;
  }
  return check_plan(s, addr);
}

// The field before the line now beginning is whole: its relay goes on to
// the filters. False while it waits for lookup slots.
static bool field_done(scan_state &s) {
  s.field_open = false;
  if (s.seeking) return true;
  received_hop hop = received_field_relay(dynstr_range(s.field));
  if (hop_plan(s, hop)) return true;
  s.pending = hop;
  s.have_pending = true;
  return false;
}

static void reading_fails(scan_state &s, event_kind kind, uint32_t error) {
  if (!s.seeking) event_push(s, kind).error = error;
  s.reading_done = true;
  s.header_over = true;
}

static void line_begin(scan_state &s) {
  s.in_line = true;
  s.line_kept = 0;
  // A continuation of a Received field belongs to it; any other line
  // opens one when it begins with "Received: from ".
  s.line_in_field = s.field_open;
  s.line_decided = s.field_open;
  s.line_start = s.field_open ? s.field.length : 0;
}

// The line's next bytes: into the field when the line belongs to one,
// else as far as its log entry shows them. False when the field cannot
// grow.
static bool line_append(scan_state &s, byte_range bytes) {
  if (!s.line_in_field) {
    const byte_range kept = bytes.first(LINE_KEPT - s.line_kept);
    bytes_copy(s.line + s.line_kept, kept.length, kept.data);
    s.line_kept += kept.length;
    if (s.line_decided || s.line_kept < RECEIVED_LENGTH) return true;
    s.line_decided = true;
    if (bytes_compare(s.line, RECEIVED_LENGTH, RECEIVED_FROM) != 0) return true;
    // A Received field is searched whole.
    s.line_in_field = true;
    s.field.length = 0;
    if (!dynstr_append_bytes(&s.field, s.line, s.line_kept)) return false;
    bytes = bytes.from(kept.length);
  }
  return dynstr_append_bytes(&s.field, bytes.data, bytes.length) != 0;
}

// The Message-ID field's value, for the verdict: the first such field's,
// from its first line, or its next when the first holds only the name.
static void message_id_note(scan_state &s, byte_range line, bool continues) {
  static constexpr char NAME[] = "message-id:";
  const uint32_t name_length = sizeof NAME - 1;
  if (s.message_id_seen) return;
  if (continues) {
    if (!s.message_id_next) return;
  } else {
    s.message_id_next = false;
    if (line.length < name_length || bytes_compare_nocase(line.data, name_length, NAME) != 0)
      return;
    line = byte_range(line.data + name_length, line.length - name_length);
  }
  uint32_t at = 0;
  while (at < line.length && (line[at] == ' ' || line[at] == '\t')) ++at;
  uint32_t end = line.length;
  while (end > at && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' '))
    --end;
  if (end == at) {
    s.message_id_next = !continues;
    return;
  }
  uint32_t n = end - at < MESSAGE_ID_MAX ? end - at : uint32_t{MESSAGE_ID_MAX};
  bytes_copy(s.outcome->message_id, n, line.data + at);
  s.outcome->message_id_length = n;
  s.message_id_seen = true;
}

// The line has its newline, or the input ended after it.
static void line_complete(scan_state &s) {
  s.in_line = false;
  if (s.line_in_field) {
    header_event(s, byte_range(s.field.data + s.line_start, s.field.length - s.line_start));
    s.field_open = true;
    return;
  }
  if (s.line_kept == 1 && s.line[0] == '\n') {
    // The blank line ends the header.
    if (!s.seeking) event_push(s, event_kind::end);
    s.reading_done = true;
    s.header_over = true;
    return;
  }
  byte_range line(s.line, s.line_kept);
  message_id_note(s, line, s.line[0] == ' ' || s.line[0] == '\t');
  header_event(s, line);
}

static void input_read(scan_state &s) {
  s.input_ready = false;
  int got = file_read(s.input, s.block, sizeof s.block);
  if (got < 0)
    s.input_error = errno;
  else if (got == 0)
    s.input_ended = true;
  else {
    s.start = 0;
    s.count = static_cast<uint32_t>(got);
    s.bytes_read += s.count;
  }
}

// True when the next step would read the input.
static bool step_reads(const scan_state &s) {
  return !s.have_pending && s.count == 0 && !s.input_ended && s.input_error == 0;
}

// One step of the reading half: a read of the input, a line's bytes taken
// from the block, or a field's relay through the filters. False when a
// relay must wait for lookup slots.
static bool read_step(scan_state &s) {
  if (s.have_pending) {
    if (!hop_plan(s, s.pending)) return false;
    s.have_pending = false;
    return true;
  }
  if (s.count == 0) {
    if (s.input_error) {
      // Whatever was being read is lost with it.
      reading_fails(s, event_kind::read_error, static_cast<uint32_t>(s.input_error));
    } else if (s.input_ended) {
      // A last line without a newline is a line still.
      if (s.in_line) {
        line_complete(s);
      } else if (s.field_open) {
        return field_done(s);
      } else {
        if (!s.seeking) event_push(s, event_kind::end);
        s.reading_done = true;
        s.header_over = true;
      }
    } else {
      input_read(s);
    }
    return true;
  }
  const byte_range bytes(s.block + s.start, s.count);
  if (!s.in_line) {
    // A line's first byte tells whether the open field goes on.
    if (s.field_open && bytes[0] != ' ' && bytes[0] != '\t') return field_done(s);
    line_begin(s);
  }
  uint32_t e = byte_find(bytes.data, bytes.length, '\n');
  uint32_t take = e < s.count ? e + 1 : s.count;
  if (!line_append(s, bytes.first(take))) {
    reading_fails(s, event_kind::out_of_memory, 0);
    return true;
  }
  s.start += take;
  s.count -= take;
  if (e < take) line_complete(s);
  return true;
}

// The deciding half.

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
  log_put_text(e, ", not checked");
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
      if (c.rules.result != rules_result::not_listed) {
        o.by = decided_by::rules_file;
        if (c.rules.result == rules_result::denied) {
          rules_reason(o.reason, c.addr, run.rules_path);
          return zone_decision::blocked;
        }
        return zone_decision::allowed;
      }
    }
  }
  zone_verdict why = {-1, false, {}};
  zone_decision d = zone_checks(run, *s.log, s.batch, {&c.addr, {}}, c.lookups, c.progress,
                                o.reason, o.failed_rules, run.score_mode ? &o.score : nullptr, why);
  if (d == zone_decision::blocked || d == zone_decision::allowed) {
    o.by = decided_by::list;
    o.why = why;
  }
  return d;
}

// -T: whether the answers still out, and the relays not yet read, can no
// longer change the verdict. Each rule not counted yet may still add its
// weight (a hit that is already in, ahead in the order, surely does); a -C
// hit or an allow of the rules file still possible could end the message
// not blocked, a deny of the rules file could block it.
static bool score_settled(scan_state &s) {
  const run_config &run = *s.run;
  zone_score &score = s.outcome->score;
  const bool more_relays = !s.reading_done;
  bool allow_possible = more_relays && run.rules_path;
  bool deny_possible = more_relays && run.rules_path;
  int low = score.total, high = score.total;
  score_hit sure_hits[ZONE_RULES_MAX];
  uint32_t sure_count = 0;
  for (uint32_t e = s.head; e < s.tail; ++e) {
    if (s.events[e].kind != event_kind::check) continue;
    const checked_address &c = s.checked[s.events[e].checked_index];
    if (c.rules.result == rules_result::allowed) allow_possible = true;
    if (c.rules.result == rules_result::denied) deny_possible = true;
  }
  for (int i = 0; i < run.zone_count; ++i) {
    const zone_rule &rule = run.zone_rules[i];
    const bool allows = rule.kind == rule_kind::record_allows;
    if (score.counted & (1u << i)) continue;
    bool may = (more_relays || (!s.relays_done && rule_asks_domain(rule.kind))) && !allows;
    bool will = false;
    if (allows && more_relays) allow_possible = true;
    // The relays ahead, from the rule the current one has reached.
    for (uint32_t e = s.head; e < s.tail && !s.relays_done; ++e) {
      if (s.events[e].kind != event_kind::check || rule_asks_domain(rule.kind)) continue;
      const checked_address &c = s.checked[s.events[e].checked_index];
      if (rules_decided(c.rules.result)) continue;
      if (c.begun && c.progress.rule > i) continue;
      rule_outcome out = zone_rule_outcome(run, s.batch, i, c.lookups);
      if (allows) {
        if (out == rule_outcome::waiting || out == rule_outcome::allows) allow_possible = true;
      } else if (out == rule_outcome::hit && !will) {
        will = true;
        sure_hits[sure_count++] = {static_cast<uint8_t>(i), false, c.addr, false, {}};
      } else if (out == rule_outcome::waiting) {
        may = true;
      }
    }
    if (rule_asks_domain(rule.kind) && s.domain_asked &&
        !(s.relays_done && s.domain_progress.rule > i)) {
      rule_outcome out = zone_rule_outcome(run, s.batch, i, s.domain_lookups);
      if (out == rule_outcome::hit && !will) {
        will = true;
        sure_hits[sure_count++] = {static_cast<uint8_t>(i), true, {}, false, {}};
      }
      may = may || out == rule_outcome::waiting;
    }
    if (will) {
      low += rule.weight;
      high += rule.weight;
    } else if (may) {
      if (rule.weight > 0) high += rule.weight;
      else low += rule.weight;
    }
  }
  scan_outcome &o = *s.outcome;
  if (high < run.threshold && !deny_possible) {
    o.result = verdict::not_blocked;
  } else if (low >= run.threshold && !allow_possible) {
    // The hits already in count as the walk will count them.
    for (uint32_t k = 0; k < sure_count; ++k) {
      score.hits[score.hit_count++] = sure_hits[k];
      score.total += run.zone_rules[sure_hits[k].rule].weight;
      score.counted |= 1u << sure_hits[k].rule;
    }
    o.result = verdict::blocked;
  } else {
    return false;
  }
  o.by = decided_by::score;
  return true;
}

// The score decides once every check has ended.
static void score_final(scan_state &s) {
  scan_outcome &o = *s.outcome;
  if (o.by != decided_by::nothing && o.by != decided_by::score) return;
  o.by = decided_by::score;
  o.result = o.score.total >= s.run->threshold ? verdict::blocked : verdict::not_blocked;
}

// A blocked message in score mode names the first relay that a counted
// rule listed.
static void score_candidate(scan_state &s) {
  scan_outcome &o = *s.outcome;
  o.address_blocked = false;
  uint32_t first = CANDIDATE_LIMIT_MAX;
  for (uint32_t k = 0; k < o.score.hit_count; ++k) {
    if (o.score.hits[k].of_domain) continue;
    uint32_t at = 0;
    int index = distinct_find(s, o.score.hits[k].relay, &at);
    if (index >= 0 && static_cast<uint32_t>(index) < first) first = static_cast<uint32_t>(index);
  }
  if (first == CANDIDATE_LIMIT_MAX) return;
  o.candidate = s.checked[first].addr;
  o.have_candidate = true;
  o.address_blocked = true;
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
        if (run.check_all) continue;
        return true;
      case event_kind::authenticated:
        if (logging) log_authenticated(s, ev);
        o.by = decided_by::authenticated;
        o.auth_protocol = ev.protocol;
        o.candidate = ev.addr;
        o.have_candidate = true;
        return true;
      case event_kind::limit:
        if (logging) log_count(s, "limit of ", run.candidate_limit, " IPs reached, scan stopped");
        return true;
      case event_kind::unclear:
        if (logging)
          log_stop(s, ev.finding == hop_finding::ambiguous
                          ? "a field's relay is ambiguous, scan stopped"
                          : "a field's relay cannot be read, scan stopped");
        return true;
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
    zone_decision d = check_decide(s, c);
    if (o.by == decided_by::failure) return true;
    if (d == zone_decision::waiting) {
      return run.score_mode && score_settled(s);
    }
    if (d == zone_decision::blocked) {
      o.result = verdict::blocked;
      o.candidate = c.addr;
      o.address_blocked = true;
      return true;
    }
    if (d == zone_decision::allowed) {
      o.allowed = true;
      // In score mode an allow ends the message; else the address's checks.
      if (run.score_mode) {
        o.result = verdict::not_blocked;
        return true;
      }
    }
    o.result = verdict::not_blocked;
    if (!run.check_all) return true;
  }
  // Everything read is decided: the queue starts again from its front.
  s.head = s.tail = 0;
  s.texts_length = 0;
  return false;
}

// After the relays: the -d rules, when the relays' checks ended neither
// blocked nor allowed (in score mode they count toward the score). True
// when the scan has ended.
static bool decide(scan_state &s) {
  scan_outcome &o = *s.outcome;
  const run_config &run = *s.run;
  if (!s.relays_done) {
    if (!decide_relays(s)) return false;
    s.relays_done = true;
    if (o.by == decided_by::failure || o.by == decided_by::authenticated) return true;
    const bool blocked = o.result == verdict::blocked;
    if (blocked || o.allowed || (run.score_mode && o.by == decided_by::score)) {
      if (blocked && o.by == decided_by::score) score_candidate(s);
      return true;
    }
    if (s.domain_rules && !s.domain_asked && log_on(*s.log)) {
      log_entry e;
      log_begin(*s.log, e);
      log_put_text(e, "sender domain not checked: ");
      log_put_text(e, run.domain_problem);
      log_end(*s.log, e, true);
    }
  }
  if (s.domain_asked) {
    zone_verdict why = {-1, false, {}};
    zone_decision d = zone_checks(run, *s.log, s.batch, {nullptr, run.sender_domain},
                                  s.domain_lookups, s.domain_progress, o.reason, o.failed_rules,
                                  run.score_mode ? &o.score : nullptr, why);
    if (d == zone_decision::waiting) {
      if (!run.score_mode || !score_settled(s)) return false;
      if (o.result == verdict::blocked) score_candidate(s);
      return true;
    }
    if (d == zone_decision::blocked) {
      o.result = verdict::blocked;
      o.by = decided_by::list;
      o.why = why;
    }
  }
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
  usable += static_cast<uint32_t>(run.question_count) - per_candidate;  // the sender's domain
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
  s.lookups_per_candidate = zone_lookups_needed(run);
  s.input = input;
  s.input_kind = scan_state::input_type::unknown;
  s.input_ready = s.input_ended = false;
  s.input_error = 0;
  s.start = s.count = 0;
  s.in_line = s.line_decided = s.line_in_field = false;
  s.line_start = s.line_kept = 0;
  s.field.length = 0;
  s.field_open = s.have_pending = s.reading_done = false;
  s.header_over = s.seeking = false;
  s.bytes_read = s.wait_ns = 0;
  s.skip_count = run.skip_count;
  s.auth_open = true;
  s.header_queued = s.skip_queued = s.blocks_read = 0;
  s.head = s.tail = s.texts_length = 0;
  s.header_dropped = s.skip_dropped = 0;
  s.relays_done = s.done = false;
  s.message_id_seen = s.message_id_next = false;
  s.distinct = 0;
  s.events = s.events_first;
  s.events_room = SCAN_EVENTS_FIRST;
  s.checked = s.checked_first;
  s.checked_room = SCAN_CHECKED_FIRST;
  uint32_t index_size = 4;
  while (index_size < 2 * run.candidate_limit) index_size *= 2;
  s.index = index_size <= SCAN_INDEX_FIRST
                ? s.index_first
                : static_cast<uint16_t *>(block_alloc(index_size * sizeof(uint16_t)));
  if (!s.index) {
    // No room to tell addresses apart: the scan fails as it begins.
    s.index = s.index_first;
    index_size = 4;
    event_push(s, event_kind::out_of_memory);
    s.reading_done = true;
  }
  for (uint32_t i = 0; i < index_size; ++i) s.index[i] = NO_ENTRY;
  s.index_mask = index_size - 1;
  lookup_batch_init(&s.batch, exchanges_allowed(run, s.lookups_per_candidate));
  if (run.budget_seconds > 0) {
    tai_stamp now, budget;
    tai_stamp_monotonic(&now);
    tai_stamp_from_seconds(&budget, run.budget_seconds);
    tai_stamp_add(&s.deadline, &now, &budget);
  }
  // The sender's domain is asked at once, beside the first relay's lookups.
  s.domain_rules = false;
  for (int i = 0; i < run.zone_count; ++i)
    s.domain_rules = s.domain_rules || rule_asks_domain(run.zone_rules[i].kind);
  s.domain_asked = s.domain_rules && run.sender_domain.data;
  s.domain_progress = {};
  for (uint16_t &slot : s.domain_lookups.slot) slot = NO_SLOT;
  if (s.domain_asked) zone_lookups_start(s.batch, run, {nullptr, run.sender_domain}, s.domain_lookups);
}

void scan_start_address(scan_state &s, const run_config &run, activity_log &log,
                        const ip_address &addr, scan_outcome &outcome) {
  scan_start(s, run, log, -1, outcome);
  s.reading_done = s.header_over = true;
  if (!check_plan(s, addr)) {
    // Its lookups found no free slot: none is asked.
    scan_fails(s, scan_failure::out_of_memory, 0);
    s.done = true;
    return;
  }
  event_push(s, event_kind::end);
}

// Whether the input is a regular file, asked once.
static bool input_is_file(scan_state &s) {
  if (s.input_kind == scan_state::input_type::unknown) {
    struct stat st;
    bool file = fstat(s.input, &st) == 0 && S_ISREG(st.st_mode);
    s.input_kind = file ? scan_state::input_type::file : scan_state::input_type::other;
  }
  return s.input_kind == scan_state::input_type::file;
}

// Whether the input can be read now without waiting for it while answers
// are out.
static bool input_ready_now(scan_state &s) {
  if (!step_reads(s) || s.batch.running == 0 || s.input_ready || input_is_file(s)) return true;
  pollfd entry = {s.input, POLLIN, 0};
  if (poll(&entry, 1, 0) == 1) s.input_ready = true;
  return s.input_ready;
}

// After the decision, with the log on, the verdict wants the header's
// Message-ID: the reading goes on quietly (no entry, no check) until the
// field, the header's end or SEEK_MAX more bytes, in a file only (a pipe
// could keep the run waiting).
static void message_id_seek(scan_state &s) {
  if (!log_on(*s.log) || s.message_id_seen || s.header_over || !input_is_file(s)) return;
  s.seeking = true;
  s.reading_done = false;
  s.head = s.tail = s.texts_length = 0;
  const uint64_t until = s.bytes_read + SEEK_MAX;
  while (!s.reading_done && !s.message_id_seen && s.bytes_read < until) (void)read_step(s);
}

bool scan_turn(scan_state &s) {
  while (!s.done) {
    if (decide(s)) {
      s.done = true;
      if (log_on(*s.log) && s.header_dropped)
        log_count(s, "", s.header_dropped, " more header lines not logged");
      if (log_on(*s.log) && s.skip_dropped)
        log_count(s, "", s.skip_dropped, " more skip entries not logged");
      if (s.outcome->by != decided_by::failure) message_id_seek(s);
      break;
    }
    if (s.reading_done || !queue_make_room(s) || !input_ready_now(s)) return false;
    if (!read_step(s)) return false;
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
  if (budget_enforce(s)) return;
  bool reading = !s.reading_done && queue_make_room(s) && step_reads(s);
  bool ready = false;
  const bool answers_out = s.batch.running > 0;
  tai_stamp before, after, took;
  if (answers_out) tai_stamp_monotonic(&before);
  lookup_batch_wait_input(&s.batch, s.run->budget_seconds > 0 ? &s.deadline : nullptr,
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
