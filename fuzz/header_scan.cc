// The header scanner's examination of header lines, on arbitrary bytes cut
// into lines at each newline. No rule and no rules file is set, so every
// candidate that passes the filters is answered "not blocked" without DNS;
// the ignore list, the private ranges, the skip count and the activity log
// are all switched on so that every path of a line is taken.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../checker/config.h"
#include "../checker/scanner.h"
#include "../support/iobuf.h"

static int discard(int, char *, uint32_t length) { return static_cast<int>(length); }

static char log_memory[IOBUF_SIZE];
static iobuf log_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  iobuf_init(&log_sink, discard, -1, log_memory, sizeof log_memory);
  run.activity_log = &log_sink;
  run.verbose = 1;
  run.check_all = 1;
  run.skip_private = 1;
  run.ignore_list[0] = {{192, 0, 2, 7}};
  run.ignore_count = 1;
  run.skip_count = size > 0 ? data[0] % 4 : 0;

  check_result result = 0;
  size_t at = 0;
  while (at < size) {
    const void *nl = memchr(data + at, '\n', size - at);
    size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) + 1 : size;
    // Each line in a block of its own size, so a read past it is caught.
    uint32_t n = static_cast<uint32_t>(end - at);
    char *copy = static_cast<char *>(malloc(n));
    memcpy(copy, data + at, n);
    dynstr line = {copy, n, n};
    int ended = scan_line(&line, &result);
    free(copy);
    if (ended) break;
    at = end;
  }
  iobuf_flush(&log_sink);
  return 0;
}
