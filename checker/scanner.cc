// The header scanner: reads the header line by line, takes the candidate
// relay addresses out of the "Received: from " lines and asks the checks
// about each one that the filters let through.
#include "scanner.h"

#include "../support/fatal.h"
#include "../support/iobuf.h"
#include "../support/received.h"
#include "../support/text.h"
#include "log.h"
#include "rules.h"
#include "zones.h"

ipv4_addr scan_candidate;

int is_private_address(const ipv4_addr *addr) {
  const unsigned char *o = addr->octet;
  if (o[0] == 127 || o[0] == 10) return 1;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 1;
  return o[0] == 192 && o[1] == 168;
}

// One "skip" entry: text, the dotted address, newline; not flushed.
static void skip_log(const char *text, const ipv4_addr *addr) {
  log_prefix();
  iobuf_put_text(run.activity_log, text);
  log_put_address(addr);
  iobuf_put(run.activity_log, "\n", 1);
}

// 1 when the ignore list or the private ranges pass the address over.
static int candidate_passed_over(const ipv4_addr *addr) {
  int passed = 0;
  for (int i = 0; i < run.ignore_count; ++i) {
    if (bytes_compare(addr->octet, 4, run.ignore_list[i].octet) != 0) continue;
    passed = 1;
    if (run.verbose) skip_log("skip IP: ", addr);
  }
  if (run.skip_private && is_private_address(addr)) {
    passed = 1;
    if (run.verbose) skip_log("skip private IP: ", addr);
  }
  return passed;
}

// Filters and looks up one candidate; 1 when the scan ends with it.
static int candidate_handle(const ipv4_addr *addr, check_result *result) {
  if (candidate_passed_over(addr)) return 0;
  if (run.skip_count > 0) {
    --run.skip_count;
    return 0;
  }
  check_result answer = run.rules_path ? rules_check(addr) : -1;
  if (answer == -1) answer = zone_checks(addr);
  *result = answer;
  return !(run.check_all && answer == 0);
}

static void header_log(const dynstr *line) {
  log_prefix();
  iobuf_put_text(run.activity_log, "header: ");
  iobuf_put(run.activity_log, line->data, line->length);
  // A last line without newline still makes a whole entry.
  if (line->data[line->length - 1] != '\n') iobuf_put(run.activity_log, "\n", 1);
  iobuf_flush(run.activity_log);
}

int scan_line(const dynstr *line, check_result *result) {
  if (line->length == 0) return 0;
  if (header_line_is_end(line)) return 1;
  if (run.verbose) header_log(line);
  if (!header_line_is_received(line)) return 0;

  // Candidates from right to left, starting at the relay group.
  relay_search search;
  relay_search_start(&search, line->data, line->length, false);
  ip_address found;
  while (relay_search_next(&search, &found)) {
    ipv4_addr addr;  // an IPv4 candidate, as IPv6 groups are not asked for
    bytes_copy(addr.octet, 4, found.octet);
    scan_candidate = addr;
    if (candidate_handle(&addr, result)) return 1;
  }
  return 0;
}

check_result header_scan(void) {
  header_reader reader;
  dynstr line = {};
  check_result result = 0;
  if (!dynstr_copy_text(&line, "")) out_of_memory();
  header_reader_init(&reader, 0);
  for (;;) {
    switch (header_line_read(&reader, &line)) {
      case header_read::line: break;
      case header_read::end: return result;
      case header_read::out_of_memory: out_of_memory();
      case header_read::read_error:
        fatal_exit(111, IPSIFT_FATAL, "unable to read message: ", nullptr, nullptr, nullptr,
                   nullptr, &errno_record);
    }
    if (scan_line(&line, &result)) return result;
  }
}
