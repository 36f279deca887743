// The scan's reading half. It assembles header lines into fields, reads
// each Received field's relay, applies the filters, asks the rules file and
// starts DNS lookups; everything the checks in their order will meet goes
// into the queue of events, and that is all it does: it writes no log entry
// and never ends the run, so that input it reads ahead (a stalled
// descriptor, a huge line, memory running out) can change nothing the order
// of checks has already decided.
#include "reading.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>

#include "../support/file.h"
#include "../received/header.h"
#include "../support/text.h"
#include "message_id.h"

enum {
  // Events one reading step may add: a header line, or a relay's skip
  // entries (one per matching ignore-list entry, one more for -p), or its
  // check or end.
  STEP_EVENTS_MAX = IGNORE_MAX + 2,
  // A line outside a Received field is kept as far as its log entry shows
  // it, one byte more telling that it was cut.
  LINE_KEPT = LOG_TEXT_CUT + 1,
  // How much further the header is read for its Message-ID once decided.
  SEEK_MAX = 65536,
};

static_assert(sizeof(scan_state::line) >= LINE_KEPT, "a line outside a field fits line");
static_assert(uint32_t{RECEIVED_FROM_LENGTH} <= LINE_KEPT, "a line's kept bytes tell whether it opens a field");
// A reading step starts only while texts_length is at most SCAN_TEXTS_MAX,
// and adds one header line's text.
static_assert(sizeof(scan_state::texts) >= uint32_t{SCAN_TEXTS_MAX} + LINE_KEPT,
              "a step's text fits texts");
static_assert(uint32_t{HOP_READINGS_TEXT_MAX} <= LINE_KEPT, "a field's readings are one step's text");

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
scan_event &reading_event_push(scan_state &s, event_kind kind) {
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
  reading_event_push(s, kind).count = 1;
}

// Room for the events of one more reading step: the queue grows while it
// can, and else the reading waits for the deciding half to take events.
bool reading_room(scan_state &s) {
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
static void header_event_queue(scan_state &s, byte_range line) {
  if (!log_on(*s.log) || s.seeking) return;
  if (s.header_queued == SCAN_LOG_LINES_MAX) {
    event_count(s, event_kind::header_more);
    return;
  }
  ++s.header_queued;
  uint32_t n = line.length;
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > LINE_KEPT) n = LINE_KEPT;
  scan_event &e = reading_event_push(s, event_kind::header);
  e.text_start = s.texts_length;
  e.text_length = n;
  char *to = s.texts + s.texts_length;
  for (uint32_t i = 0; i < n; ++i) to[i] = line[i] == '\t' ? ' ' : line[i];
  s.texts_length += n;
}

// The readings of a field in doubt, for the log: "a, b, c".
static void readings_event(scan_state &s, const received_hop &hop) {
  if (!log_on(*s.log)) return;
  scan_event &e = reading_event_push(s, event_kind::readings);
  e.text_start = s.texts_length;
  e.text_length = hop_readings_format(s.texts + s.texts_length, hop);
  s.texts_length += e.text_length;
}

static void skip_event(scan_state &s, event_kind kind, const ip_address &addr) {
  if (!log_on(*s.log)) return;
  if (s.skip_queued == SCAN_LOG_LINES_MAX) {
    event_count(s, event_kind::skip_more);
    return;
  }
  ++s.skip_queued;
  reading_event_push(s, kind).addr = addr;
}

// Distinct addresses, a reading in doubt apart from a certain relay.
static uint32_t address_hash(const ip_address &addr, bool doubtful) {
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(addr.family) ^ (doubtful ? 2u : 0u);
  for (unsigned char b : addr.octet) h = (h ^ b) * 16777619u;
  return h;
}

// The checked index of addr, or -1 with *at on the empty index entry.
int reading_distinct_find(const scan_state &s, const ip_address &addr, bool doubtful,
                          uint32_t *at) {
  for (uint32_t i = address_hash(addr, doubtful) & s.index_mask;; i = (i + 1) & s.index_mask) {
    if (s.index[i] == NO_ENTRY) {
      *at = i;
      return -1;
    }
    uint32_t k = s.index[i];
    if (s.checked[k].doubtful == doubtful && ip_address_equal(s.checked[k].addr, addr))
      return static_cast<int>(k);
  }
}

// With -w the budget is the wait for answers: it starts with the first
// question that goes out, not with the run (a header that comes slowly
// must not use it up before anything is asked).
void reading_budget_begin(scan_state &s) {
  if (s.run->budget_seconds == 0 || s.budget_running) return;
  if (s.batch.running == 0 && s.batch.queued == 0) return;  // answered or failed at once
  tai_stamp now, budget;
  tai_stamp_monotonic(&now);
  tai_stamp_from_seconds(&budget, s.run->budget_seconds);
  tai_stamp_add(&s.deadline, &now, &budget);
  s.budget_running = true;
}

// With -w: once the budget is used up, the answers that have come are
// taken, and every lookup still out fails, as does every later one. True
// when this call found it used up.
bool reading_budget_enforce(scan_state &s) {
  if (!s.budget_running || s.batch.expired) return false;
  tai_stamp now;
  tai_stamp_monotonic(&now);
  if (tai_stamp_less(&now, &s.deadline)) return false;
  lookup_batch_take(&s.batch);
  lookup_batch_expire(&s.batch);
  return true;
}


// A relay left by the filters to its check: the first of a distinct
// address is planned, a repeat needs none. first: it is the first relay
// left, which /first rules ask. An address in doubt is checked apart from
// the same address as a certain relay, as what it may decide differs: the
// rules file's allow and the lists' allows do not count for it, so its
// lookups start whatever the rules file says. A reading of a field in
// doubt that may be the site's own hop, or the relay a skip of -i such a
// field took may have been owed, takes none of the bound: were the field
// the site's own, none would be asked. False while its lookups find no
// free slots.
bool reading_check_plan(scan_state &s, const ip_address &addr, bool first, check_as as) {
  const run_config &run = *s.run;
  const bool doubtful = as != check_as::relay;
  const bool own_hop = as == check_as::own_hop_reading;
  const uint32_t past = as == check_as::reading ? uint32_t{FIELD_READINGS_MAX} : 0;
  uint32_t at = 0;
  if (reading_distinct_find(s, addr, doubtful, &at) >= 0) {
    if (!doubtful) {
      s.last = addr;
      s.have_last = true;
    }
    return true;
  }
  // A field in doubt that began within the bound is checked whole, and
  // takes the bound past it; past SCAN_CHECKED_PAST more nothing is kept.
  // Room used up before the bound is reached was filled by readings of
  // fields that may be the site's own hop, which the client's envelope
  // text can give each of them (a filter's reinjection "for <recipient>"):
  // the relay may be among those left unread, and the message is blocked,
  // as for a field that names more relays than are kept.
  const uint32_t counted = s.distinct - s.own_hop_checks;
  if (!own_hop && counted >= run.candidate_limit + past) {
    reading_event_push(s, event_kind::limit);
    s.reading_done = true;
    return true;
  }
  if (s.distinct >= run.candidate_limit + uint32_t{SCAN_CHECKED_PAST}) {
    reading_event_push(s, event_kind::overfull).count = 1;
    s.reading_done = true;
    return true;
  }
  if (s.lookups_per_candidate > 0 && lookup_batch_free(&s.batch) < s.lookups_per_candidate)
    return false;
  if (s.distinct == s.checked_room) {
    void *checked = s.checked;
    if (!room_double(&checked, &s.checked_room, sizeof(checked_address),
                     run.candidate_limit + SCAN_CHECKED_PAST, s.checked_first)) {
      reading_event_push(s, event_kind::out_of_memory);
      s.reading_done = true;
      return true;
    }
    s.checked = static_cast<checked_address *>(checked);
  }
  checked_address &c = s.checked[s.distinct];
  c = {};
  c.addr = addr;
  c.doubtful = doubtful;
  c.later = !first;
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
  // -t shows every list's answer, also where the rules file decides; a
  // reading in doubt is asked whatever it says.
  const bool asks = c.rules.result == rules_result::not_listed || run.trying ||
                    (doubtful && c.rules.result == rules_result::allowed);
  if (asks && run.zone_count > 0) {
    reading_budget_enforce(s);  // no question goes out once the budget is used up
    zone_lookups_start(s.batch, run, {&addr, {}, c.later, doubtful}, c.lookups, s.tests);  // slots counted above
    reading_budget_begin(s);
  }
  s.index[at] = static_cast<uint16_t>(s.distinct);
  reading_event_push(s, event_kind::check).checked_index = s.distinct++;
  if (own_hop) ++s.own_hop_checks;
  if (!doubtful) {
    s.last = addr;
    s.have_last = true;
  }
  // Without -m the first address that reaches the checks is the only one.
  if (!run.check_all && !doubtful) s.reading_done = true;
  return true;
}

// How far a field's relay has come to its checks: done; waiting for lookup
// slots (the step is tried again once slots are released); or with more of
// its readings to plan in the next step.
enum class plan : unsigned char { done, wait, more };

// Whether the ignore list or -p passes the address over; with log, its
// skip entries are queued (one per matching ignore-list entry, one for -p).
static bool address_passed(scan_state &s, const ip_address &addr, bool log) {
  const run_config &run = *s.run;
  bool passed = false;
  for (int i = 0; i < run.ignore_count; ++i) {
    if (!ip_network_contains(run.ignore_list[i], addr)) continue;
    passed = true;
    if (log) skip_event(s, event_kind::skip_ignored, addr);
  }
  if (run.skip_private && is_private_address(addr)) {
    passed = true;
    if (log) skip_event(s, event_kind::skip_private, addr);
  }
  return passed;
}

// An IPv6 relay without -6: not checked, its skip entry queued. ends: the
// scan ends with it (a certain relay without -m). The first relay left
// always has its event: the verdict may name it.
static void ipv6_unchecked(scan_state &s, const ip_address &addr, bool ends, bool first) {
  bool logged = log_on(*s.log) && s.skip_queued < SCAN_LOG_LINES_MAX;
  if (logged) ++s.skip_queued;
  if (!logged && log_on(*s.log)) event_count(s, event_kind::skip_more);
  if (logged || ends || first) {
    scan_event &e = reading_event_push(s, event_kind::ipv6_unchecked);
    e.addr = addr;
    e.logged = logged;
    e.ends = ends;
  }
  if (ends) s.reading_done = true;
}

// A relay past the filters: the first left (first) takes one of the
// relays that may be it.
static void relay_left(scan_state &s, bool first) {
  if (first) --s.first_open;
}

// A certain relay through the filters to its check.
//
// A repeat needs no event: it gives the answer of its first check, which
// comes earlier in the queue and either ends the scan (blocked) or lets it
// go on (not blocked), as the repeat then does. A repeat that came in
// authenticated still ends the scan.
static plan relay_plan(scan_state &s, const received_hop &hop) {
  const run_config &run = *s.run;
  s.relay_named = true;
  const ip_address &addr = hop.reading[0];
  if (s.have_last && ip_address_equal(addr, s.last) && !hop.auth_protocol) return plan::done;
  if (address_passed(s, addr, true)) return plan::done;
  if (s.skip_count > 0) {
    --s.skip_count;
    return plan::done;
  }
  // A skip of -i that a field in doubt that may be the site's own hop took
  // may be this relay's (were the field the site's own, -x or -p would
  // have passed it over and left the skip to this one): it takes none of
  // the bound, nothing allows it, and its authentication ends nothing (a
  // skipped relay's would not).
  const bool owed = s.skips_owed > 0;
  if (owed) --s.skips_owed;
  // The first relay left is the one /first rules ask.
  const bool first = s.first_open > 0;
  // An authenticated hop and everything below it is the sender's own
  // submission path (a customer's dynamic address behind its provider's
  // smarthost): the scan ends there, and its relay is not checked. As the
  // first relay left, with no field without a relay before it, it is the
  // site's own user's.
  if (hop.auth_protocol && !owed) {
    scan_event &e = reading_event_push(s, event_kind::authenticated);
    e.addr = addr;
    e.protocol = hop.auth_protocol;
    e.own = s.auth_open && first;
    relay_left(s, first);
    s.reading_done = true;
    return plan::done;
  }
  if (addr.family == ip_family::v6 && !run.ipv6) {
    // Without -m the first relay is the only one: the scan ends there.
    ipv6_unchecked(s, addr, !run.check_all, first);
    relay_left(s, first);
    return plan::done;
  }
  // After a field in doubt that may be the site's own hop, the relay that
  // may be the first left may be the sender's: it is checked as a reading
  // in doubt, which nothing allows (without -m the scan ends after it).
  const bool in_doubt = first && s.first_in_doubt;
  const check_as as = owed       ? check_as::own_hop_reading
                      : in_doubt ? check_as::relay_in_doubt
                                 : check_as::relay;
  if (!reading_check_plan(s, addr, first, as)) {
    if (owed) ++s.skips_owed;  // tried again
    return plan::wait;
  }
  if ((in_doubt || owed) && !run.check_all && !s.reading_done) {
    reading_event_push(s, event_kind::end);
    s.reading_done = true;
  }
  relay_left(s, first);
  return plan::done;
}

// A field in doubt: it is passed over only when every reading is the site's
// own, counts as one relay for -i, is never an authenticated submission
// (and no authenticated hop below it is the site's own user's), and each
// reading is checked in the field's order (but one of the site's own, or
// an IPv6 one without -6), past the bound on distinct addresses if the
// field began within it; as the first relay left, /first rules ask each.
// Without -m the scan ends after the field. One reading is planned a step
// (its skip entries or its check fit a step's events): s.pending_next is
// the next one.
//
// A field in doubt with a reading of the site's own may be the site's own
// hop, whose envelope the client wrote (a filter's reinjection "for
// <recipient>"), and then the relay it hides is the next one: the scan
// goes on past it, without -m too, the next relay left may still be the
// first one (also when the field took a skip of -i, which would otherwise
// have gone to the next relay), and its readings take none of the bound.
// Were the field not the site's own, that next relay would be the sender's
// text: it is checked as a reading in doubt. So too for a field that may
// name no relay at all.
static plan readings_plan(scan_state &s, const received_hop &hop) {
  const run_config &run = *s.run;
  if (!s.pending_begun) {
    s.pending_begun = true;
    s.relay_named = true;
    bool own = true, some_own = false;
    for (uint32_t i = 0; i < hop.count; ++i) {
      const bool passed = address_passed(s, hop.reading[i], false);
      own = own && passed;
      some_own = some_own || passed;
    }
    if (own) {
      for (uint32_t i = 0; i < hop.count; ++i) (void)address_passed(s, hop.reading[i], true);
      return plan::done;
    }
    // A field that may name no relay (its server's "by" may be one that no
    // group reaches: a reinjection of the site's own, whose envelope the
    // client wrote) may be passed by as well, and so hides no relay below.
    some_own = some_own || hop.maybe_none;
    s.pending_own = some_own;
    if (some_own) {
      s.auth_open = false;
      s.first_in_doubt = true;
    }
    if (s.skip_count > 0) {
      --s.skip_count;
      if (some_own) {
        ++s.first_open;
        ++s.skips_owed;
      }
      return plan::done;
    }
    // A skip a field that may be the site's own hop took may be this one's:
    // its readings take none of the bound, and the scan goes on past it.
    if (!some_own && s.skips_owed > 0) {
      --s.skips_owed;
      s.pending_own = true;
    }
    if (s.distinct - s.own_hop_checks >= run.candidate_limit) {
      reading_event_push(s, event_kind::limit);
      s.reading_done = true;
      return plan::done;
    }
    readings_event(s, hop);
    s.pending_first = s.first_open > 0;
    if (!some_own) relay_left(s, s.pending_first);
  }
  if (s.pending_next < hop.count) {
    const ip_address &addr = hop.reading[s.pending_next];
    if (address_passed(s, addr, true)) {
      // The site's own is not asked.
    } else if (addr.family == ip_family::v6 && !run.ipv6) {
      ipv6_unchecked(s, addr, false, s.pending_first);
    } else if (!reading_check_plan(s, addr, s.pending_first,
                                   s.pending_own ? check_as::own_hop_reading : check_as::reading)) {
      return plan::wait;
    }
    ++s.pending_next;
    if (s.reading_done) return plan::done;  // the bound, the room past it or memory ran out
    return plan::more;
  }
  if (!run.check_all && !s.pending_own) {
    reading_event_push(s, event_kind::end);
    s.reading_done = true;
  }
  return plan::done;
}

static plan hop_plan(scan_state &s, const received_hop &hop) {
  switch (hop.finding) {
    case hop_finding::none:
      // No relay, which the client's text may have made so: an authenticated
      // hop below this one is no proof of the site's own user.
      s.auth_open = false;
      return plan::done;
    case hop_finding::relay: return relay_plan(s, hop);
    case hop_finding::readings: return readings_plan(s, hop);
    case hop_finding::overfull:
      // No server writes such a field: the sender did, to hide its relay
      // among more readings than are checked.
      reading_event_push(s, event_kind::overfull);
      s.reading_done = true;
      return plan::done;
    case hop_finding::out_of_memory:
      reading_event_push(s, event_kind::out_of_memory);
      s.reading_done = true;
      return plan::done;
  }
  return plan::done;
}

// The field before the line now beginning is whole: its relay goes on to
// the filters. False while it waits for lookup slots.
static bool field_done(scan_state &s) {
  if (s.seeking) return true;
  s.pending = received_field_relay(dynstr_range(s.field), s.scratch);
  s.pending_next = 0;
  s.pending_begun = false;
  plan p = hop_plan(s, s.pending);
  s.have_pending = p != plan::done;
  return p != plan::wait;
}

static void reading_fails(scan_state &s, event_kind kind, uint32_t error) {
  if (!s.seeking) reading_event_push(s, kind).error = error;
  s.reading_done = true;
  s.header_over = true;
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
bool reading_waits_input(const scan_state &s) {
  return !s.have_pending && s.count == 0 && !s.input_ended && s.input_error == 0;
}

// One step of the reading half: a read of the input, a line's bytes taken
// from the block, or a field's relay through the filters. False when a
// relay must wait for lookup slots.
bool reading_step(scan_state &s) {
  if (s.have_pending) {
    plan p = hop_plan(s, s.pending);
    s.have_pending = p != plan::done;
    return p != plan::wait;
  }
  header_event event;
  if (s.count > 0) {
    header_took took = header_feed(s.reader, byte_range(s.block + s.start, s.count));
    s.start += took.used;
    s.count -= took.used;
    event = took.event;
  } else if (s.input_error) {
    // Whatever was being read is lost with it.
    reading_fails(s, event_kind::read_error, static_cast<uint32_t>(s.input_error));
    return true;
  } else if (!s.input_ended) {
    input_read(s);
    return true;
  } else {
    event = header_input_end(s.reader);
  }
  switch (event) {
    case header_event::none: return true;
    case header_event::line: {
      byte_range line(s.line, s.reader.kept_length);
      message_id_note(s.outcome->id, line, header_line_continues(s.line[0]));
      header_event_queue(s, line);
      return true;
    }
    case header_event::field_line:
      header_event_queue(s, dynstr_range(s.field).from(s.reader.line_start));
      return true;
    case header_event::field: return field_done(s);
    case header_event::end:
      if (!s.seeking) reading_event_push(s, event_kind::end);
      s.reading_done = true;
      s.header_over = true;
      return true;
    case header_event::out_of_memory: reading_fails(s, event_kind::out_of_memory, 0); return true;
  }
  return true;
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
bool reading_input_ready(scan_state &s) {
  if (!reading_waits_input(s) || s.batch.running == 0 || s.input_ready || input_is_file(s)) return true;
  pollfd entry = {s.input, POLLIN, 0};
  if (poll(&entry, 1, 0) == 1) s.input_ready = true;
  return s.input_ready;
}

// After the decision, with the log on, the verdict wants the header's
// Message-ID: the reading goes on quietly (no entry, no check) until the
// field, the header's end or SEEK_MAX more bytes, in a file only (a pipe
// could keep the run waiting).
void reading_message_id_seek(scan_state &s) {
  if (!log_on(*s.log) || s.outcome->id.seen || s.header_over || !input_is_file(s)) return;
  s.seeking = true;
  s.reading_done = false;
  s.head = s.tail = s.texts_length = 0;
  const uint64_t until = s.bytes_read + SEEK_MAX;
  while (!s.reading_done && !s.outcome->id.seen && s.bytes_read < until) (void)reading_step(s);
}
