// Header lines as the line reader assembles them from arbitrary input, and
// the relay-address search over each: no read outside the line, candidates
// only from valid dotted text, a bounded number of steps.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../support/received.h"

static void search(const char *line, uint32_t length) {
  uint32_t position = relay_search_start(line, length);
  if (length && position > length) abort();
  ipv4_addr addr;
  uint32_t last = position + 1;
  while (relay_search_next(line, length, &position, &addr)) {
    if (position >= last) abort();  // the search only moves backwards
    last = position;
    char text[IPV4_TEXT_MAX];
    uint32_t n = ipv4_format(text, &addr);
    ipv4_addr again;
    if (ipv4_scan_bytes(text, n, &again) != n || memcmp(&again, &addr, 4)) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fds[2];
  if (size > 60000 || pipe(fds) != 0) return 0;
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  header_reader reader;
  header_reader_init(&reader, fds[0]);
  dynstr line = {};
  size_t total = 0;
  int got;
  while ((got = header_line_read(&reader, &line)) == 1) {
    total += line.length;
    // An exact-size copy, so that any read past the line is caught.
    char *copy = static_cast<char *>(malloc(line.length ? line.length : 1));
    memcpy(copy, line.data, line.length);
    search(copy, line.length);
    free(copy);
  }
  if (got != 0 || total != size) abort();
  close(fds[0]);
  block_free(line.data);
  return 0;
}
