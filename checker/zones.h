// The DNS list checks: a candidate judged by the -r, -R, -A, -a and -C
// rules in option order, stopping at the first rule that decides.
//
//   zone_checks   1 blocked (block_reason set), 0 not blocked; never -1
#ifndef CHECKER_ZONES_H
#define CHECKER_ZONES_H

#include "../support/number.h"
#include "config.h"

check_result zone_checks(const ipv4_addr *addr);

#endif
