// The verdict: the warning about failed lookups, the blocked-address file,
// the report line, the activity log's verdict, the quarantine delivery in a
// child, syncing and closing, and the exit code qmail reads. In delivery
// mode the blocked address goes to the -L file only once the message is in
// new/, so a delivery that qmail tries again counts once.
//
//   report_verdict   never returns
#ifndef CHECKER_VERDICT_H
#define CHECKER_VERDICT_H

#include "config.h"
#include "scanner.h"

[[noreturn]] void report_verdict(const run_config &run, run_files &files,
                                 const scan_outcome &outcome);

#endif
