// ipsift: decides from the relay addresses in a message header whether the
// message comes from a blocked source, and answers qmail by its exit code.
#include "../resolver/random.h"
#include "../support/fatal.h"
#include "../support/process.h"
#include "config.h"
#include "scanner.h"
#include "verdict.h"

// The run's state in one block, zero at the start as config_read wants it,
// in the order a run first touches it: the configuration, the files, the
// outcome, then the scan, whose header-line texts come last. The parts
// every run uses then share as few pages as they can, beginning in the one
// the data section's end has touched already.
struct run_state {
  run_config run;
  run_files files;
  scan_outcome outcome;
  scan_state scan;
};

int main(int argc, char **argv) {
  static run_state state{};
  run_config &run = state.run;
  run_files &files = state.files;
  scan_outcome &outcome = state.outcome;
  scan_state &scan = state.scan;
  if (process_prepare() == -1)
    fatal_exit(111, IPSIFT_FATAL, "unable to open /dev/null: ", fatal_errno);
  config_read(argc, argv, run, files);
  // Only the DNS lookups draw random numbers: without a list, seed nothing.
  if (run.zone_count > 0) {
    unsigned char seed[QUERY_SEED_SIZE];
    query_seed_fill(seed);
    tai_stamp start;
    tai_stamp_now(&start);
    query_random_init(seed, &start);
  }
  if (run.trying) {
    // -t: each rule's answer on descriptor 2 (or in the -l file), and no
    // message to read.
    if (!log_on(files.log)) files.log.writer = &error_stream;
    scan_start_address(scan, run, files.log, run.tried, outcome);
    while (!scan_turn(scan)) scan_wait(scan);
    scan_finish(scan);
  } else {
    header_scan(run, files.log, 0, scan, outcome);
  }
  report_verdict(run, files, outcome);
}
