// The header scanner on arbitrary messages on descriptor 0. The one rule
// asks a zone of digits and dots, whose names are literal addresses that
// are answered without DNS, so every path of the scan is taken without a
// network: filters, skip count, repeats, the bound on distinct addresses,
// IPv6 relays (by the first byte), and the activity log.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../checker/config.h"
#include "../checker/scanner.h"
#include "../checker/reading.h"
#include "../support/iobuf.h"

static int discard(int, char *, uint32_t length) { return static_cast<int>(length); }

static char log_memory[IOBUF_SIZE];
static const char LITERAL[] = "127.0.0.2";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  static run_config run;
  run = {};
  run.check_all = mode & 1;
  run.skip_private = mode & 2;
  run.ipv6 = mode & 4;
  run.skip_count = (mode >> 3) & 3;
  run.candidate_limit = 1 + (mode >> 5);
  run.ignore_list[0] = {ip_address_from_v4({{192, 0, 2, 7}}), 32};
  run.ignore_list[1] = {ip_address_from_v4({{10, 0, 0, 0}}), 8};
  run.ignore_count = 2;
  run.zone_rules[0] = {byte_range(LITERAL, sizeof LITERAL - 1), rule_kind::no_a_blocks,
                       byte_range(), 1, true, {NO_QUESTION, NO_QUESTION}, false};
  run.zone_count = 1;
  run_questions_plan(run);

  static iobuf sink;
  iobuf_init(&sink, discard, -1, log_memory, sizeof log_memory);
  activity_log log;
  log.writer = &sink;

  // The message as a file, as qmail gives it.
  int fd = memfd_create("message", 0);
  if (fd == -1) abort();
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  lseek(fd, 0, SEEK_SET);
  static scan_state state;
  static scan_outcome outcome;
  block_free(outcome.reason.data);
  header_scan(run, log, fd, state, outcome);
  close(fd);
  if (outcome.result != verdict::not_blocked && outcome.result != verdict::blocked) abort();
  return 0;
}
