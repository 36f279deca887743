// ipsift: decides from the relay addresses in a message header whether the
// message comes from a blocked source, and answers qmail by its exit code.
#include "../resolver/random.h"
#include "config.h"
#include "scanner.h"
#include "verdict.h"

int main(int argc, char **argv) {
  config_read(argc, argv);
  // Only the DNS lookups draw random numbers: without a list, seed nothing.
  if (run.zone_count > 0) {
    query_seed_fill(run.query_seed);
    query_random_init(run.query_seed);
  }
  check_result result = header_scan();
  report_verdict(result, &scan_candidate);
}
