#include "zones.h"

#include <errno.h>

#include "../support/fatal.h"
#include "../support/ipv6.h"
#include "../support/range.h"
#include "answer.h"

static void need(bool ok) {
  if (!ok) out_of_memory();
}

uint32_t zone_lookups_needed(const run_config &run) {
  return static_cast<uint32_t>(run.question_count);
}

uint32_t zone_query_name(char *to, const ip_address &addr, byte_range zone) {
  uint32_t n;
  if (addr.family == ip_family::v4) {
    ipv4_addr reversed = {{addr.octet[3], addr.octet[2], addr.octet[1], addr.octet[0]}};
    n = ipv4_format(to, &reversed);
  } else {
    ipv6_addr v6;
    bytes_copy(v6.octet, 16, addr.octet);
    n = ipv6_format_nibbles(to, &v6);
  }
  to[n++] = '.';
  bytes_copy(to + n, zone.length, zone.data);
  return n + zone.length;
}

// The query name in wire form: the reversed address's labels, then the
// zone's, which were checked at start (no empty label but after a final
// dot, none over 63 bytes, the whole within 255 bytes).
static uint32_t query_wire_name(unsigned char *to, const ip_address &addr, byte_range zone) {
  static constexpr char hex[] = "0123456789abcdef";
  uint32_t n = 0;
  if (addr.family == ip_family::v4) {
    for (int i = 3; i >= 0; --i) {
      char digits[3];
      uint32_t d = ulong_format(digits, addr.octet[i]);
      to[n++] = static_cast<unsigned char>(d);
      for (uint32_t j = 0; j < d; ++j) to[n++] = static_cast<unsigned char>(digits[j]);
    }
  } else {
    for (int i = 15; i >= 0; --i) {
      unsigned char o = addr.octet[i];
      to[n++] = 1;
      to[n++] = static_cast<unsigned char>(hex[o & 15]);
      to[n++] = 1;
      to[n++] = static_cast<unsigned char>(hex[o >> 4]);
    }
  }
  uint32_t length_at = n++;
  for (uint32_t i = 0; i < zone.length; ++i) {
    char c = zone[i];
    if (c != '.') {
      to[n++] = static_cast<unsigned char>(c);
      continue;
    }
    to[length_at] = static_cast<unsigned char>(n - length_at - 1);
    length_at = n++;
  }
  to[length_at] = static_cast<unsigned char>(n - length_at - 1);
  if (to[length_at] != 0) to[n++] = 0;  // else the final dot's place is the root
  return n;
}

// A zone of digits and dots makes the dotted names of IPv4 addresses that
// the A lookup answers as literal addresses; every other name goes out in
// wire form (an IPv6 address's nibbles are no literal, even where they
// happen to be digits). A question that cannot be asked (no slot, which
// the caller rules out) stays without one and counts as failed.
static uint16_t question_start(lookup_batch &batch, const ip_address &addr,
                               const zone_question &question) {
  const dns_kind kind = question.kind == zone_kind::a ? dns_kind::a : dns_kind::txt;
  int added;
  if (question.digits_only && addr.family == ip_family::v4) {
    char text[QUERY_NAME_SIZE];
    added = lookup_batch_add(&batch, kind, text, zone_query_name(text, addr, question.zone));
  } else {
    unsigned char wire[WIRE_NAME_MAX + 1];
    query_wire_name(wire, addr, question.zone);
    added = lookup_batch_add_wire(&batch, kind, wire);
  }
  return added < 0 ? NO_SLOT : static_cast<uint16_t>(added);
}

void zone_lookups_start(lookup_batch &batch, const run_config &run, const ip_address &addr,
                        zone_lookups &lookups) {
  for (int q = 0; q < run.question_count; ++q)
    lookups.slot[q] = question_start(batch, addr, run.questions[q]);
}

void zone_lookups_drop(lookup_batch &batch, const run_config &run, zone_lookups &lookups) {
  for (int q = 0; q < run.question_count; ++q) {
    if (lookups.slot[q] != NO_SLOT) lookup_batch_release(&batch, lookups.slot[q]);
    lookups.slot[q] = NO_SLOT;
  }
}

// reason := the address, text, the zone.
static void reason_address(dynstr &reason, const ip_address &addr, const char *text,
                           const zone_rule &rule) {
  char a[IP_TEXT_MAX];
  need(dynstr_copy_bytes(&reason, a, ip_address_format(a, addr)));
  need(dynstr_append_text(&reason, text));
  need(dynstr_append_bytes(&reason, rule.zone.data, rule.zone.length));
}

static void log_checking(activity_log &log, const ip_address &addr, const zone_rule &rule) {
  char name[QUERY_NAME_SIZE];
  log_entry e;
  log_begin(log, e);
  if (rule.one_time) log_put_text(e, "one time ");
  log_put_text(e, "checking: ");
  log_put(e, byte_range(name, zone_query_name(name, addr, rule.zone)));
  log_end(log, e, true);
}

static void log_list(log_entry &e, activity_log &log, int number, const char *kind) {
  log_begin(log, e);
  log_put_text(e, "list #");
  log_put_number(e, static_cast<uint64_t>(number));
  log_put_text(e, ", ");
  log_put_text(e, kind);
}

static void log_ipv4(log_entry &e, const ipv4_addr &a) {
  log_put_address(e, ip_address_from_v4(a));
}

static void log_none(activity_log &log, const ip_address &addr, const char *kind) {
  log_entry e;
  log_begin(log, e);
  log_put_address(e, addr);
  log_put_text(e, " no ");
  log_put_text(e, kind);
  log_put_text(e, " record");
  log_end(log, e, true);
}

static const char *failure_text(const dns_lookup &lookup) {
  switch (lookup.failure) {
    case lookup_failure::timed_out: return "timed out";
    case lookup_failure::server_failure: return "server failure";
    case lookup_failure::refused: return "connection refused";
    case lookup_failure::bad_answer: return "bad answer";
    case lookup_failure::bad_name: return "bad query name";
    case lookup_failure::no_server: return "no server";
    case lookup_failure::budget: return "time budget used up";
    default: return errno_text(static_cast<uint32_t>(lookup.error));
  }
}

// "list #n, A lookup in zone failed: why, server s".
static void log_failure(activity_log &log, int number, const char *kind, const zone_rule &rule,
                        const dns_lookup &lookup, const ipv4_addr *code) {
  log_entry e;
  log_list(e, log, number, kind);
  log_put_text(e, " lookup in ");
  log_put(e, rule.zone);
  log_put_text(e, " failed: ");
  if (code) {
    log_put_text(e, "list error code ");
    log_ipv4(e, *code);
  } else {
    log_put_text(e, failure_text(lookup));
    if (lookup.failure == lookup_failure::server_failure) {
      log_put_text(e, " (RCODE ");
      log_put_number(e, lookup.rcode);
      log_put_text(e, ")");
    }
  }
  const ipv4_addr &s = lookup.server;
  if (s.octet[0] | s.octet[1] | s.octet[2] | s.octet[3]) {
    log_put_text(e, ", server ");
    log_ipv4(e, s);
  }
  log_end(log, e, true);
}

// True when the lookup failed: the step decides nothing, and the failure
// is logged and marked.
static bool step_failed(const dns_lookup &lookup, int number, const char *kind,
                        const zone_rule &rule, activity_log &log, bool &failed) {
  if (lookup.state != lookup_state::failed) return false;
  failed = true;
  if (log_on(log)) log_failure(log, number, kind, rule, lookup, nullptr);
  return true;
}

// One step's outcome: 1 blocked, 0 not blocked, -1 undecided (go on).
static int a_step(const zone_rule &rule, int number, const ip_address &addr,
                  const dns_lookup &lookup, activity_log &log, dynstr &reason, bool &failed,
                  a_meaning &meaning) {
  meaning = {a_answer::none, {}};
  if (step_failed(lookup, number, "A", rule, log, failed)) return -1;
  meaning = a_answer_classify(dynstr_range(lookup.result), rule.filter);
  if (meaning.kind == a_answer::list_error) {
    failed = true;
    if (log_on(log)) log_failure(log, number, "A", rule, lookup, &meaning.code);
    return -1;
  }
  bool found = meaning.kind == a_answer::listed;
  if (log_on(log)) {
    if (meaning.kind == a_answer::none) {
      log_none(log, addr, "A");
    } else {
      log_entry e;
      log_list(e, log, number, "A");
      log_put_text(e, " record: ");
      log_ipv4(e, meaning.code);
      // The filter judges list codes only.
      if (meaning.kind == a_answer::not_list)
        log_put_text(e, ", not a list answer");
      else if (rule.filter) {
        log_put_text(e, found ? ", in " : ", not in ");
        log_put_text(e, rule.filter);
      }
      log_end(log, e, true);
    }
  }
  if (found && !rule.reverted) {
    reason_address(reason, addr, " is listed in ", rule);
    if (rule.filter) {
      char code[IPV4_TEXT_MAX];
      need(dynstr_append_text(&reason, " ("));
      need(dynstr_append_bytes(&reason, code, ipv4_format(code, &meaning.code)));
      need(dynstr_append_text(&reason, ")"));
    }
    return rule.one_time ? 0 : 1;
  }
  if (!found && rule.reverted) {
    reason_address(reason, addr, " is NOT listed in ", rule);
    return 1;
  }
  return -1;
}

static int txt_step(const zone_rule &rule, int number, const ip_address &addr,
                    const dns_lookup &lookup, activity_log &log, dynstr &reason, bool &failed) {
  if (step_failed(lookup, number, "TXT", rule, log, failed)) return -1;
  const dynstr &text = lookup.result;
  bool found = text.length > 0;
  if (log_on(log)) {
    if (found) {
      log_entry e;
      log_list(e, log, number, "TXT");
      log_put_text(e, " record: ");
      log_put_safe(e, dynstr_range(text), LOG_TEXT_CUT);
      log_end(log, e, true);
    } else {
      log_none(log, addr, "TXT");
    }
  }
  if (found && !rule.reverted) {
    need(dynstr_copy(&reason, &text));
    return rule.one_time ? 0 : 1;
  }
  if (!found && rule.reverted) {
    char a[IP_TEXT_MAX];
    need(dynstr_copy_text(&reason, "No TXTs for "));
    need(dynstr_append_bytes(&reason, a, ip_address_format(a, addr)));
    return 1;
  }
  return -1;
}

// The lookup of a question, or null while it is still out. A question
// that never got a slot reads as a failed lookup.
static constexpr dns_lookup unasked_lookup(void) {
  dns_lookup l{};
  l.state = lookup_state::failed;
  l.failure = lookup_failure::resources;
  l.error = ENOMEM;
  return l;
}
static constexpr dns_lookup unasked = unasked_lookup();

static const dns_lookup *answer_of(const lookup_batch &batch, uint16_t slot) {
  if (slot == NO_SLOT) return &unasked;
  const dns_lookup &l = batch.lookup[slot];
  return l.state == lookup_state::answered || l.state == lookup_state::failed ? &l : nullptr;
}

// A TXT rule's A answer: true when it is the list's error code, which voids
// the text (a list asked through a public resolver answers both questions
// with its complaint). A failed A lookup leaves the text to decide.
static bool a_voids_text(const zone_rule &rule, int number, const dns_lookup &a,
                         activity_log &log, bool &failed) {
  if (a.state != lookup_state::answered) return false;
  a_meaning meaning = a_answer_classify(dynstr_range(a.result), nullptr);
  if (meaning.kind != a_answer::list_error) return false;
  failed = true;
  if (log_on(log)) log_failure(log, number, "A", rule, a, &meaning.code);
  return true;
}

// Releases the questions no rule after this one reads.
static void questions_done(lookup_batch &batch, const run_config &run, int rule,
                           zone_lookups &lookups) {
  for (int q = 0; q < run.question_count; ++q) {
    if (run.questions[q].last_rule != rule || lookups.slot[q] == NO_SLOT) continue;
    lookup_batch_release(&batch, lookups.slot[q]);
    lookups.slot[q] = NO_SLOT;
  }
}

zone_decision zone_checks(const run_config &run, activity_log &log, lookup_batch &batch,
                          const ip_address &addr, zone_lookups &lookups,
                          zone_progress &progress, dynstr &reason, uint32_t &failed) {
  for (; progress.rule < run.zone_count; ++progress.rule, progress.announced = false,
                                         progress.a_done = false) {
    const zone_rule &rule = run.zone_rules[progress.rule];
    int number = progress.rule + 1;
    if (!progress.announced) {
      if (log_on(log)) log_checking(log, addr, rule);
      progress.announced = true;
    }
    const dns_lookup *a = answer_of(batch, lookups.slot[rule.question[0]]);
    if (!a) return zone_decision::waiting;
    int decided = -1;
    bool rule_failed = false;
    bool voided = false;
    if (rule.kind == zone_kind::a && !progress.a_done) {
      // -A, -a, and -C's first step.
      a_meaning meaning;
      decided = a_step(rule, number, addr, *a, log, reason, rule_failed, meaning);
      if (rule_failed) failed |= 1u << progress.rule;
      // A list's error code leaves a one-time rule undecided as a whole.
      voided = rule.one_time && meaning.kind == a_answer::list_error;
    }
    progress.a_done = true;
    rule_failed = false;
    if (decided == -1 && !voided && rule.question[1] != NO_QUESTION) {
      const dns_lookup *txt = answer_of(batch, lookups.slot[rule.question[1]]);
      if (!txt) return zone_decision::waiting;
      if (rule.kind == zone_kind::a || !a_voids_text(rule, number, *a, log, rule_failed))
        decided = txt_step(rule, number, addr, *txt, log, reason, rule_failed);
    }
    if (rule_failed) failed |= 1u << progress.rule;
    if (decided != -1) {
      zone_lookups_drop(batch, run, lookups);
      return decided == 1 ? zone_decision::blocked : zone_decision::not_blocked;
    }
    questions_done(batch, run, progress.rule, lookups);
  }
  return zone_decision::not_blocked;
}
