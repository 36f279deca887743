// ipsift: decides from the relay addresses in a message header whether the
// message comes from a blocked source, and answers qmail by its exit code.
#include "../resolver/random.h"
#include "../support/fatal.h"
#include "../support/process.h"
#include "config.h"
#include "scanner.h"
#include "verdict.h"

int main(int argc, char **argv) {
  static run_config run{};
  static run_files files{};
  static scan_outcome outcome{};
  static scan_state scan{};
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
