// The activity log: one line per entry, "@" and 24 hex digits of the TAI64N
// label, a space, the process id, a space, the text.
//
//   log_prefix     puts the label, " ", the cached pid and " " to
//                  run.activity_log, without flushing; callers test
//                  run.verbose first
//   tai64n_label   fills 25 bytes with the label of the current time
//   log_put_address  puts an address in dotted form to run.activity_log
#ifndef CHECKER_LOG_H
#define CHECKER_LOG_H

#include "../support/number.h"

enum { TAI64N_LABEL_SIZE = 25 };

void log_prefix(void);
void tai64n_label(char *out);
void log_put_address(const ipv4_addr *addr);

#endif
