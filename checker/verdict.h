// The verdict: blocked-address file, report line, activity-log verdict,
// quarantine delivery in a child, syncing and closing, and the exit code.
//
//   report_verdict   never returns
#ifndef CHECKER_VERDICT_H
#define CHECKER_VERDICT_H

#include "../support/number.h"
#include "config.h"

[[noreturn]] void report_verdict(check_result result, const ipv4_addr *candidate);

#endif
