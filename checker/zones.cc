#include "zones.h"

#include <errno.h>

#include "../support/fatal.h"
#include "../support/ipv6.h"
#include "../support/range.h"
#include "answer.h"
#include "reason.h"

// Each zone's A question stands for the zone's test entry too.
uint32_t zone_lookups_needed(const run_config &run, bool of_domain) {
  uint32_t n = 0;
  for (int q = 0; q < run.question_count; ++q) {
    const zone_question &question = run.questions[q];
    if (question.of_domain == of_domain) n += question.kind == dns_kind::a ? 2 : 1;
  }
  return n;
}

void zone_tests_reset(zone_tests &tests, const run_config &run) {
  for (zone_test_slots &kind : tests.of) {
    for (int q = 0; q < run.question_count; ++q) kind.slot[q] = TEST_UNASKED;
    kind.logged = 0;
  }
}

// The reversed address and its dot, whose room the zones were checked with.
static_assert(REVERSED_V4_MAX == IPV4_TEXT_MAX + 1, "a reversed IPv4 address and its dot");
static_assert(REVERSED_V6_MAX == IPV6_NIBBLES_SIZE + 1, "an IPv6 address's nibbles and their dot");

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

// The sender's domain, ".", the zone; 0 when the name would be longer than
// a DNS name.
[[nodiscard]] static uint32_t domain_query_name(char *to, byte_range domain, byte_range zone) {
  if (domain.length + 1 + zone.length > DNS_NAME_MAX + (zone[zone.length - 1] == '.' ? 1u : 0u))
    return 0;
  bytes_copy(to, domain.length, domain.data);
  to[domain.length] = '.';
  bytes_copy(to + domain.length + 1, zone.length, zone.data);
  return domain.length + 1 + zone.length;
}

// The query name in wire form: the reversed address's labels, then the
// zone's, which were checked at start (no empty label but after a final
// dot, none over 63 bytes, the whole within 255 bytes).
static_assert(DNS_NAME_MAX + 2 <= WIRE_NAME_MAX,
              "a checked name in wire form: a length byte before its first label, and the root");
static uint32_t query_wire_name(unsigned char *to, const ip_address &addr, byte_range zone) {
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
      to[n++] = static_cast<unsigned char>(hex_digit(o));
      to[n++] = 1;
      to[n++] = static_cast<unsigned char>(hex_digit(o >> 4u));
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
// the A lookup answers as literal addresses: they go as text, which the
// lookup tests for one. Every other relay's name goes in wire form, built
// here from the address and the zone checked at start, so the lookup has
// no text to parse; an IPv6 address's nibbles are never taken for a
// literal, or the relays whose nibbles happen to be digits alone would be
// answered without a question while the others are asked. A domain's name
// goes as text.
static uint16_t question_start(lookup_batch &batch, const zone_subject &subject,
                               const zone_question &question) {
  int added;
  if (!subject.relay) {
    char text[DNS_NAME_MAX + 2];
    uint32_t n = domain_query_name(text, subject.domain, question.zone);
    if (n == 0) return NO_SLOT;
    added = lookup_batch_add(&batch, question.kind, text, n);
  } else if (question.names_literal && subject.relay->family == ip_family::v4) {
    char text[QUERY_NAME_SIZE];
    added = lookup_batch_add(&batch, question.kind, text,
                             zone_query_name(text, *subject.relay, question.zone));
  } else {
    unsigned char wire[WIRE_NAME_MAX + 1];
    query_wire_name(wire, *subject.relay, question.zone);
    added = lookup_batch_add_wire(&batch, question.kind, wire);
  }
  return added < 0 ? NO_SLOT : static_cast<uint16_t>(added);
}

// The test entries of RFC 5782 section 5, by test_kind: what a list must
// never list, and how the log shows it.
struct test_entry {
  ip_address addr;  // of a relay's kind
  const char *shown;
};
static constexpr test_entry test_entries[TEST_KINDS] = {
    {{ip_family::v4, {127, 0, 0, 1}}, "127.0.0.1"},
    {{ip_family::v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x7f, 0, 0, 1}}, "::ffff:7f00:1"},
    {{}, "invalid"},  // asked as shown
};

static test_kind test_kind_of(const zone_subject &subject) {
  if (!subject.relay) return test_kind::domain;
  return subject.relay->family == ip_family::v4 ? test_kind::v4 : test_kind::v6;
}

// The test entry's question under the zone of question: in wire form for
// a relay's kind, as text for the domain's. TEST_UNASKED when it has none:
// a zone of digits and dots answers IPv4 names itself, and invalid.ZONE
// may pass 253 bytes.
static uint16_t test_start(lookup_batch &batch, test_kind kind, const zone_question &question) {
  int added;
  if (kind == test_kind::domain) {
    char text[DNS_NAME_MAX + 2];
    const char *name = test_entries[static_cast<int>(kind)].shown;
    uint32_t n = domain_query_name(text, text_range(name), question.zone);
    if (n == 0) return TEST_UNASKED;
    added = lookup_batch_add(&batch, dns_kind::a, text, n);
  } else {
    if (question.names_literal && kind == test_kind::v4) return TEST_UNASKED;
    unsigned char wire[WIRE_NAME_MAX + 1];
    query_wire_name(wire, test_entries[static_cast<int>(kind)].addr, question.zone);
    added = lookup_batch_add_wire(&batch, dns_kind::a, wire);
  }
  return added < 0 ? TEST_LOST : static_cast<uint16_t>(added);
}

void zone_lookups_start(lookup_batch &batch, const run_config &run, const zone_subject &subject,
                        zone_lookups &lookups, zone_tests &tests) {
  const bool of_domain = subject.relay == nullptr;
  const test_kind kind = test_kind_of(subject);
  zone_test_slots &tested = tests.of[static_cast<int>(kind)];
  lookups.tests = &tested;
  for (int q = 0; q < run.question_count; ++q) {
    const zone_question &question = run.questions[q];
    if (question.of_domain != of_domain || (subject.later && !question.of_later)) {
      lookups.slot[q] = NO_SLOT;
      continue;
    }
    lookups.slot[q] = question_start(batch, subject, question);
    // The zone's first lookup of this kind in the message takes its test along.
    if (question.kind == dns_kind::a && tested.slot[q] == TEST_UNASKED)
      tested.slot[q] = test_start(batch, kind, question);
  }
}

// Releases the subject's lookups not yet used (-t waits for them all).
static void zone_lookups_drop(lookup_batch &batch, const run_config &run, zone_lookups &lookups) {
  if (run.trying) return;
  for (int q = 0; q < run.question_count; ++q) {
    if (lookups.slot[q] != NO_SLOT) lookup_batch_release(&batch, lookups.slot[q]);
    lookups.slot[q] = NO_SLOT;
  }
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

static const dns_lookup *answer_of(const lookup_batch &batch, const zone_lookups &lookups,
                                   uint8_t question) {
  if (question == NO_QUESTION) return nullptr;
  uint16_t slot = lookups.slot[question];
  if (slot == NO_SLOT) return &unasked;
  const dns_lookup &l = batch.lookup[slot];
  return l.state == lookup_state::answered || l.state == lookup_state::failed ? &l : nullptr;
}

// What the test entry of a rule's zone says: not asked, still out, failed
// (its A answer the list's error code, or the lookup), not listed, or
// listed: the list is broken.
enum class test_answer : unsigned char { none, waiting, failed, clear, listed };

struct test_reading {
  test_answer answer;
  const dns_lookup *lookup;  // once in (a test that found no slot: unasked)
  a_meaning meaning;         // of an answer
};

// What a rule's answers say, and what its log entries show of them.
struct rule_reading {
  rule_outcome outcome;
  const dns_lookup *a;    // the A step's answer, when the rule took it
  a_meaning meaning;      // its meaning
  bool a_voids;           // a TXT rule's A answer is the list's error code
  const dns_lookup *a_lost;  // a TXT rule's A lookup that failed: logged, no more
  const dns_lookup *txt;  // the TXT step's answer, when the rule took it
  test_reading test;      // its zone's test entry
};

// The A step of -A, -a, -C and -d: their listing; the TXT step of -r, -R
// and of -C when it finds no listing. A list's error code in the A answer
// leaves the rule undecided as a whole, and voids a TXT rule's text.
static rule_reading rule_read(const zone_rule &rule, const dns_lookup *a, const dns_lookup *txt) {
  rule_reading r = {rule_outcome::waiting, nullptr, {a_answer::none, {}}, false, nullptr, nullptr,
                    {test_answer::none, nullptr, {a_answer::none, {}}}};
  if (!a) return r;
  if (rule_reads_a(rule.kind)) {
    r.a = a;
    r.outcome = rule_outcome::undecided;
    if (a->state == lookup_state::answered) {
      r.meaning = a_answer_classify(dynstr_range(a->result), rule.filter);
      if (r.meaning.kind == a_answer::list_error) return r;
      bool listed = r.meaning.kind == a_answer::listed;
      if (rule.kind == rule_kind::record_allows) {
        if (listed) {
          r.outcome = rule_outcome::allows;
          return r;
        }
      } else {
        if (listed != rule_wants_absence(rule.kind)) r.outcome = rule_outcome::hit;
        return r;
      }
    } else if (rule.kind != rule_kind::record_allows) {
      return r;  // a failed lookup decides nothing
    }
  } else if (a->state == lookup_state::answered) {
    // Its code, when it lists, goes with the text's hit.
    r.meaning = a_answer_classify(dynstr_range(a->result), byte_range());
    if (r.meaning.kind == a_answer::list_error) {
      r.a = a;
      r.a_voids = true;
      r.outcome = rule_outcome::undecided;
      return r;
    }
  } else if (a->state == lookup_state::failed) {
    // Without the A answer the text stands; the failure is still logged.
    r.a_lost = a;
  }
  if (!txt) {
    r.outcome = rule_outcome::waiting;
    return r;
  }
  r.txt = txt;
  r.outcome = rule_outcome::undecided;
  if (txt->state != lookup_state::answered) return r;
  bool found = txt->result.length > 0;
  if (rule.kind == rule_kind::record_allows) {
    if (found) r.outcome = rule_outcome::allows;
  } else if (found != rule_wants_absence(rule.kind)) {
    r.outcome = rule_outcome::hit;
  }
  return r;
}

// The test entry of the zone of A question q, as the subject's kind asked
// it. Any code that lists counts, whatever a rule's filter says; an
// error code is a failed lookup, as in a rule's answer.
static test_reading test_read(const lookup_batch &batch, const zone_lookups &lookups,
                              uint8_t question) {
  test_reading t = {test_answer::none, nullptr, {a_answer::none, {}}};
  if (!lookups.tests || question == NO_QUESTION) return t;
  const uint16_t slot = lookups.tests->slot[question];
  if (slot == TEST_UNASKED) return t;
  t.lookup = slot == TEST_LOST ? &unasked : &batch.lookup[slot];
  if (t.lookup->state == lookup_state::failed) {
    t.answer = test_answer::failed;
  } else if (t.lookup->state != lookup_state::answered) {
    t.answer = test_answer::waiting;
  } else {
    t.meaning = a_answer_classify(dynstr_range(t.lookup->result), byte_range());
    t.answer = t.meaning.kind == a_answer::listed       ? test_answer::listed
               : t.meaning.kind == a_answer::list_error ? test_answer::failed
                                                        : test_answer::clear;
  }
  return t;
}

// A rule waits for its zone's test; under a broken list it is undecided
// at once, whatever its own answers say.
static rule_reading rule_read_at(const run_config &run, const lookup_batch &batch, int rule,
                                 const zone_lookups &lookups) {
  const zone_rule &r = run.zone_rules[rule];
  const test_reading test = test_read(batch, lookups, r.question[0]);
  rule_reading reading = {rule_outcome::waiting, nullptr, {a_answer::none, {}}, false, nullptr,
                          nullptr, test};
  if (test.answer == test_answer::waiting) return reading;
  if (test.answer == test_answer::listed) {
    reading.outcome = rule_outcome::undecided;
    return reading;
  }
  reading = rule_read(r, answer_of(batch, lookups, r.question[0]),
                      answer_of(batch, lookups, r.question[1]));
  reading.test = test;
  return reading;
}

rule_outcome zone_rule_outcome(const run_config &run, const lookup_batch &batch, int rule,
                               const zone_lookups &lookups) {
  return rule_read_at(run, batch, rule, lookups).outcome;
}

// The log entries.

static void log_subject(log_entry &e, const zone_subject &subject) {
  if (subject.relay)
    log_put_address(e, *subject.relay);
  else
    log_put(e, subject.domain);
}

static uint32_t subject_query_name(char *to, const zone_subject &subject, byte_range zone) {
  return subject.relay ? zone_query_name(to, *subject.relay, zone)
                       : domain_query_name(to, subject.domain, zone);
}

static void log_checking(activity_log &log, const zone_subject &subject, const zone_rule &rule) {
  char name[QUERY_NAME_SIZE];
  uint32_t n = subject_query_name(name, subject, rule.zone);
  log_entry e;
  log_begin(log, e);
  if (n == 0) {
    log_put_text(e, "sender domain ");
    log_put(e, subject.domain);
    log_put_text(e, " not checked under ");
    log_put(e, rule.zone);
    log_put_text(e, ": name over 253 bytes");
  } else {
    if (rule.kind == rule_kind::record_allows) log_put_text(e, "one time ");
    log_put_text(e, "checking: ");
    log_put(e, byte_range(name, n));
  }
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

static void log_none(activity_log &log, const zone_subject &subject, const char *kind) {
  log_entry e;
  log_begin(log, e);
  log_subject(e, subject);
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

// Why a lookup failed, and the server: "why, server s".
static void log_put_failure(log_entry &e, const dns_lookup &lookup, const ipv4_addr *code) {
  if (code) {
    log_put_text(e, "list error code ");
    log_ipv4(e, *code);
  } else {
    log_put_text(e, failure_text(lookup));
    if (lookup.failure == lookup_failure::server_failure) {
      log_put_text(e, " (RCODE ");
      log_put_number(e, lookup.exchange.rcode);
      log_put_text(e, ")");
    }
  }
  const ipv4_addr &s = lookup.exchange.asked;
  if (!ipv4_is_zero(s)) {
    log_put_text(e, ", server ");
    log_ipv4(e, s);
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
  log_put_failure(e, lookup, code);
  log_end(log, e, true);
}

// What the zone's test entry said, under the number of the zone's first
// rule: "list #n, zone: test entry 127.0.0.1 not listed", "... lookup
// failed: why", "list #n, zone: lists its test entry 127.0.0.1, answers
// ignored".
static void log_test(activity_log &log, const run_config &run, uint8_t question, test_kind kind,
                     const test_reading &t) {
  int first = 0;
  while (run.zone_rules[first].question[0] != question) ++first;
  log_entry e;
  log_begin(log, e);
  log_put_text(e, "list #");
  log_put_number(e, static_cast<uint64_t>(first + 1));
  log_put_text(e, ", ");
  log_put(e, run.questions[question].zone);
  const char *entry = test_entries[static_cast<int>(kind)].shown;
  if (t.answer == test_answer::listed) {
    log_put_text(e, ": lists its test entry ");
    log_put_text(e, entry);
    log_put_text(e, ", answers ignored");
  } else {
    log_put_text(e, ": test entry ");
    log_put_text(e, entry);
    if (t.answer == test_answer::failed) {
      log_put_text(e, " lookup failed: ");
      log_put_failure(e, *t.lookup,
                      t.meaning.kind == a_answer::list_error ? &t.meaning.code : nullptr);
    } else {
      log_put_text(e, " not listed");
      if (t.meaning.kind == a_answer::not_list) {
        log_put_text(e, " (A record: ");
        log_ipv4(e, t.meaning.code);
        log_put_text(e, ", not a list answer)");
      }
    }
  }
  log_end(log, e, true);
}

static void log_a_answer(activity_log &log, const zone_subject &subject, const zone_rule &rule,
                         int number, const a_meaning &meaning) {
  if (meaning.kind == a_answer::none) {
    log_none(log, subject, "A");
    return;
  }
  log_entry e;
  log_list(e, log, number, "A");
  log_put_text(e, " record: ");
  log_ipv4(e, meaning.code);
  // The filter judges list codes only.
  if (meaning.kind == a_answer::not_list) {
    log_put_text(e, ", not a list answer");
  } else if (rule.filter.data) {
    log_put_text(e, meaning.kind == a_answer::listed ? ", in " : ", not in ");
    log_put(e, rule.filter);
  }
  log_end(log, e, true);
}

static void log_txt_answer(activity_log &log, const zone_subject &subject, int number,
                           const dynstr &text) {
  if (text.length == 0) {
    log_none(log, subject, "TXT");
    return;
  }
  log_entry e;
  log_list(e, log, number, "TXT");
  log_put_text(e, " record: ");
  log_put_safe(e, dynstr_range(text), LOG_TEXT_CUT);
  log_end(log, e, true);
}

// The entries of a rule's answers, in the order they were read; true when
// a lookup failed on the way.
static bool log_reading(activity_log &log, const zone_subject &subject, const zone_rule &rule,
                        int number, const rule_reading &r) {
  bool failed = false;
  const bool logging = log_on(log);
  if (r.a && (r.a_voids || r.meaning.kind == a_answer::list_error)) {
    failed = true;
    if (logging) log_failure(log, number, "A", rule, *r.a, &r.meaning.code);
    return failed;
  }
  if (r.a_lost && logging) log_failure(log, number, "A", rule, *r.a_lost, nullptr);
  if (r.a && !r.a_voids) {
    if (r.a->state == lookup_state::failed) {
      failed = true;
      if (logging) log_failure(log, number, "A", rule, *r.a, nullptr);
    } else if (logging) {
      log_a_answer(log, subject, rule, number, r.meaning);
    }
  }
  if (r.txt) {
    if (r.txt->state == lookup_state::failed) {
      failed = true;
      if (logging) log_failure(log, number, "TXT", rule, *r.txt, nullptr);
    } else if (logging) {
      log_txt_answer(log, subject, number, r.txt->result);
    }
  }
  return failed;
}

// Why the rule blocks.
static void reason_set(dynstr &reason, const zone_subject &subject, const zone_rule &rule,
                       const rule_reading &r) {
  reason.length = 0;
  if (r.txt && rule.kind == rule_kind::txt_blocks) {
    reason_put(reason, dynstr_range(r.txt->result));
    return;
  }
  if (rule.kind == rule_kind::no_txt_blocks) {
    reason_put_text(reason, "No TXTs for ");
    reason_put_address(reason, *subject.relay);
    return;
  }
  if (subject.relay) {
    reason_put_address(reason, *subject.relay);
  } else {
    reason_put_text(reason, "sender domain ");
    reason_put(reason, subject.domain);
  }
  reason_put_text(reason, rule_wants_absence(rule.kind) ? " is NOT listed in " : " is listed in ");
  reason_put(reason, rule.zone);
  if (rule.filter.data && !rule_wants_absence(rule.kind)) reason_put_code(reason, r.meaning.code);
}

// The list's code of a listing that decided: the A answer's (of the same
// name, for a TXT rule), when it lists.
static void code_of(const zone_rule &rule, const rule_reading &r, bool *has, ipv4_addr *code) {
  *has = !rule_wants_absence(rule.kind) && r.meaning.kind == a_answer::listed;
  if (*has) *code = r.meaning.code;
}

bool zone_rule_code(const run_config &run, const lookup_batch &batch, int rule,
                    const zone_lookups &lookups, ipv4_addr &code) {
  bool has = false;
  code_of(run.zone_rules[rule], rule_read_at(run, batch, rule, lookups), &has, &code);
  return has;
}

// Releases the questions no rule after this one reads.
static void questions_release(lookup_batch &batch, const run_config &run, int rule,
                              zone_lookups &lookups) {
  for (int q = 0; q < run.question_count; ++q) {
    if (run.questions[q].last_rule != rule || lookups.slot[q] == NO_SLOT) continue;
    lookup_batch_release(&batch, lookups.slot[q]);
    lookups.slot[q] = NO_SLOT;
  }
}

zone_decision zone_checks(const run_config &run, activity_log &log, lookup_batch &batch,
                          const zone_subject &subject, zone_lookups &lookups,
                          zone_progress &progress, dynstr &reason, uint32_t &failed,
                          zone_score *score, zone_verdict &why) {
  const bool of_domain = subject.relay == nullptr;
  for (; progress.rule < run.zone_count; ++progress.rule, progress.announced = false) {
    const int i = progress.rule;
    const zone_rule &rule = run.zone_rules[i];
    // A relay's checks and the domain's each take their own rules; a rule
    // counts toward the score once per message.
    if (rule_asks_domain(rule.kind) != of_domain) continue;
    if (score && (score->counted & (1u << i))) continue;
    if (rule.first_only && subject.later) continue;
    if (!progress.announced) {
      if (log_on(log)) log_checking(log, subject, rule);
      progress.announced = true;
    }
    rule_reading r = rule_read_at(run, batch, i, lookups);
    if (r.outcome == rule_outcome::waiting) return zone_decision::waiting;
    // The zone's test entry is logged once per message and kind of subject.
    const uint64_t tested = uint64_t{1} << rule.question[0];
    if (r.test.lookup && !(lookups.tests->logged & tested)) {
      lookups.tests->logged |= tested;
      if (log_on(log)) log_test(log, run, rule.question[0], test_kind_of(subject), r.test);
    }
    if (r.test.answer == test_answer::listed) {
      // A broken list: the rule's lookups count as failed.
      failed |= 1u << i;
      questions_release(batch, run, i, lookups);
      continue;
    }
    if (log_reading(log, subject, rule, i + 1, r)) failed |= 1u << i;
    // The sender may have chosen a reading in doubt: what allows passes it by.
    if (subject.doubtful &&
        (r.outcome == rule_outcome::allows || (r.outcome == rule_outcome::hit && rule.weight < 0 && score)))
      r.outcome = rule_outcome::undecided;
    if (r.outcome == rule_outcome::allows) {
      why = {i, false, {}};
      code_of(rule, r, &why.has_code, &why.code);
      zone_lookups_drop(batch, run, lookups);
      return zone_decision::allowed;
    }
    if (r.outcome == rule_outcome::hit) {
      bool has_code;
      ipv4_addr code = {};
      code_of(rule, r, &has_code, &code);
      if (!score) {
        reason_set(reason, subject, rule, r);
        why = {i, has_code, code};
        zone_lookups_drop(batch, run, lookups);
        return zone_decision::blocked;
      }
      score_hit &h = score->hits[score->hit_count++];
      h = {static_cast<uint8_t>(i), of_domain, {}, has_code, code};
      if (subject.relay) h.relay = *subject.relay;
      score->total += rule.weight;
      score->counted |= 1u << i;
    }
    questions_release(batch, run, i, lookups);
  }
  return zone_decision::not_blocked;
}
