// The DNS list checks: each rule asks for the A and/or TXT records of the
// reversed address under its zone, in option order, until one decides.
#include "zones.h"

#include "../resolver/lookup.h"
#include "../support/iobuf.h"
#include "../support/text.h"
#include "log.h"

// Reused by every call: the query name and the answer of one lookup.
static dynstr query_name;
static dynstr answer;

static void need(int ok) {
  if (!ok) out_of_memory();
}

// d.c.b.a "." zone for the address a.b.c.d.
static void query_name_build(const ipv4_addr *addr, const char *zone) {
  ipv4_addr reversed = {{addr->octet[3], addr->octet[2], addr->octet[1], addr->octet[0]}};
  char text[IPV4_TEXT_MAX];
  need(dynstr_copy_bytes(&query_name, text, ipv4_format(text, &reversed)));
  need(dynstr_append_bytes(&query_name, ".", 1));
  need(dynstr_append_text(&query_name, zone));
}

// block_reason := the dotted address followed by text.
static void reason_address(const ipv4_addr *addr, const char *text, const char *zone) {
  char a[IPV4_TEXT_MAX];
  need(dynstr_copy_bytes(&block_reason, a, ipv4_format(a, addr)));
  need(dynstr_append_text(&block_reason, text));
  if (zone) need(dynstr_append_text(&block_reason, zone));
}

static void log_checking(const zone_rule *rule) {
  log_prefix();
  if (rule->one_time) iobuf_put_text(run.activity_log, "one time ");
  iobuf_put_text(run.activity_log, "checking: ");
  iobuf_put(run.activity_log, query_name.data, query_name.length);
  iobuf_put(run.activity_log, "\n", 1);
  iobuf_flush(run.activity_log);
}

// "list #n, <kind> record: " and the answer, or "<address> no <kind> record".
static void log_answer(int number, const char *kind, const ipv4_addr *addr, const char *found,
                       uint32_t found_length) {
  char n[ULONG_TEXT_MAX];
  log_prefix();
  if (found_length > 0) {
    iobuf_put_text(run.activity_log, "list #");
    iobuf_put(run.activity_log, n, ulong_format(n, static_cast<uint64_t>(number)));
    iobuf_put_text(run.activity_log, ", ");
    iobuf_put_text(run.activity_log, kind);
    iobuf_put_text(run.activity_log, " record: ");
    iobuf_put(run.activity_log, found, found_length);
  } else {
    log_put_address(addr);
    iobuf_put_text(run.activity_log, " no ");
    iobuf_put_text(run.activity_log, kind);
    iobuf_put_text(run.activity_log, " record");
  }
  iobuf_put(run.activity_log, "\n", 1);
  iobuf_flush(run.activity_log);
}

// The A step: 1 blocked, 0 not blocked, -1 undecided (go on).
static int a_step(const zone_rule *rule, int number, const ipv4_addr *addr) {
  if (dns_lookup_a(&answer, &query_name) == -1) return -1;
  int found = answer.length > 0;
  if (run.verbose) {
    char first[IPV4_TEXT_MAX];
    uint32_t n = 0;
    if (found) {
      ipv4_addr listed = {{0, 0, 0, 0}};
      bytes_copy(listed.octet, answer.length < 4 ? answer.length : 4, answer.data);
      n = ipv4_format(first, &listed);
    }
    log_answer(number, "A", addr, first, n);
  }
  if (found && !rule->reverted) {
    reason_address(addr, " is listed in ", rule->zone);
    return rule->one_time ? 0 : 1;
  }
  if (!found && rule->reverted) {
    reason_address(addr, " is NOT listed in ", rule->zone);
    return 1;
  }
  return -1;
}

// The TXT step: 1 blocked, 0 not blocked, -1 undecided (go on).
static int txt_step(const zone_rule *rule, int number, const ipv4_addr *addr) {
  if (dns_lookup_txt(&answer, &query_name) == -1) return -1;
  int found = answer.length > 0;
  if (run.verbose) log_answer(number, "TXT", addr, answer.data, answer.length);
  if (found && !rule->reverted) {
    need(dynstr_copy(&block_reason, &answer));
    return rule->one_time ? 0 : 1;
  }
  if (!found && rule->reverted) {
    need(dynstr_copy_text(&block_reason, "No TXTs for "));
    char a[IPV4_TEXT_MAX];
    need(dynstr_append_bytes(&block_reason, a, ipv4_format(a, addr)));
    return 1;
  }
  return -1;
}

check_result zone_checks(const ipv4_addr *addr) {
  for (int i = 0; i < run.zone_count; ++i) {
    const zone_rule *rule = &run.zone_rules[i];
    query_name_build(addr, rule->zone);
    if (run.verbose) log_checking(rule);
    int decided = -1;
    if (rule->kind == ZONE_A || rule->one_time) decided = a_step(rule, i + 1, addr);
    if (decided == -1 && (rule->kind == ZONE_TXT || rule->one_time))
      decided = txt_step(rule, i + 1, addr);
    if (decided != -1) return decided;
  }
  return 0;
}
