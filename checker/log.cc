// The activity log's entry prefix: TAI64N label, process id.
#include "log.h"

#include <unistd.h>

#include "../support/iobuf.h"
#include "../support/number.h"
#include "../support/tai.h"
#include "config.h"

// Asked once, at the first entry; a run that logs nothing never asks.
static uint64_t log_pid;

void tai64n_label(char *out) {
  static const char digits[] = "0123456789abcdef";
  tai_stamp now;
  unsigned char packed[16];
  tai_stamp_now(&now);
  tai_stamp_pack(packed, &now);
  out[0] = '@';
  for (int i = 0; i < 12; ++i) {
    out[1 + 2 * i] = digits[packed[i] >> 4];
    out[2 + 2 * i] = digits[packed[i] & 15];
  }
}

void log_put_address(const ipv4_addr *addr) {
  char dotted[IPV4_TEXT_MAX];
  iobuf_put(run.activity_log, dotted, ipv4_format(dotted, addr));
}

void log_prefix(void) {
  char prefix[TAI64N_LABEL_SIZE + 1 + ULONG_TEXT_MAX + 1];
  if (log_pid == 0) log_pid = static_cast<uint64_t>(getpid());
  tai64n_label(prefix);
  uint32_t n = TAI64N_LABEL_SIZE;
  prefix[n++] = ' ';
  n += ulong_format(prefix + n, log_pid);
  prefix[n++] = ' ';
  iobuf_put(run.activity_log, prefix, n);
}
