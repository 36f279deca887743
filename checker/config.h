// The checker's run configuration: everything its command line sets, read
// by every other module of the checker. Filled once by config_read before
// any input is read; only skip_count changes later (the scanner counts it
// down). Texts point into the argument vector.
//
//   config_read   reads the options and the operand into run, opens the -l
//                 and -L files, and ends the process (exit 111) on -h, -V,
//                 a bad option or a command line that names nothing to check
//   usage_exit    writes the usage text to error_stream and exits 111
//   out_of_memory the fatal "out of memory" line, exit 111
//
// block_reason is the one explanation of a block: each deciding check
// replaces its whole content; the report line and the X-Spam-Status line
// read it.
#ifndef CHECKER_CONFIG_H
#define CHECKER_CONFIG_H

#include <stdint.h>

#include "../support/dynstr.h"
#include "../support/iobuf.h"
#include "../support/number.h"

#define IPSIFT_VERSION "ipsift 2.4.1"
#define IPSIFT_FATAL "ipsift: fatal: "

enum { ZONE_RULES_MAX = 32, IGNORE_MAX = 16, SKIP_COUNT_MAX = 10 };

enum zone_kind { ZONE_A, ZONE_TXT };

struct zone_rule {
  const char *zone;
  zone_kind kind;
  int reverted;
  int one_time;
};

// -1 undecided (rules file only), 0 not blocked, 1 blocked.
typedef int check_result;

struct run_config {
  zone_rule zone_rules[ZONE_RULES_MAX];
  int zone_count;
  ipv4_addr ignore_list[IGNORE_MAX];
  int ignore_count;
  uint64_t skip_count;
  int check_all;
  int skip_private;
  int condredirect_mode;
  int spam_headers;
  int verbose;
  int quiet;
  const char *rules_path;    // null: none
  const char *delivery_dir;  // null: none
  iobuf *activity_log;       // error_stream, or &log_writer with -l
  int log_fd;                // -1: no -l file
  iobuf log_writer;
  int data_fd;               // -1: no -L file
  iobuf data_writer;
  unsigned char query_seed[128];
};

extern run_config run;
extern dynstr block_reason;

void config_read(int argc, char **argv);
[[noreturn]] void usage_exit(void);
[[noreturn]] void out_of_memory(void);

#endif
