// The header scanner: the candidate relay addresses of the message on
// descriptor 0, and the checks that decide about them.
//
// Candidates come from the "Received: from " lines, line by line from the
// top, each line from its relay group backwards. The ignore list, the
// private ranges and the skip count pass candidates over; each distinct
// address left is checked once (a repeat gives the answer of its first
// check), and at most run.candidate_limit of them. The rules file is asked
// as soon as a candidate is known; the DNS lookups its rules need start at
// once, and with -m the scan reads on and starts the next candidates'
// lookups while answers are still out. The decision follows the order of
// checking one candidate after another, rule after rule: the first answer
// that decides stands, and the activity log shows exactly the steps of that
// order. Once the decision is known, the lookups still out are abandoned.
//
//   header_scan         fills outcome: the result (0 or 1), the candidate
//                       it is about, the reason of a block, and the rules
//                       whose lookups failed on the way. Ends the run (111)
//                       when the message cannot be read, when the rules
//                       file cannot be read where the checks need it, or
//                       when memory runs out
//   is_private_address  127/8, 10/8, 172.16/12, 192.168/16; ::1, ::,
//                       fe80::/10 and fc00::/7
#ifndef CHECKER_SCANNER_H
#define CHECKER_SCANNER_H

#include <stdint.h>

#include "../support/address.h"
#include "../support/dynstr.h"
#include "config.h"
#include "log.h"

struct scan_outcome {
  check_result result;     // 0 not blocked, 1 blocked
  ip_address candidate;    // the blocked address when result is 1
  dynstr reason;           // why it is blocked
  uint32_t failed_rules;   // bit i: a lookup of rule i failed
};

void header_scan(const run_config &run, activity_log &log, scan_outcome &outcome);
bool is_private_address(const ip_address &addr);

#endif
