#include "received.h"

#include <unistd.h>

#include "text.h"

void header_reader_init(header_reader *r, int fd) {
  r->fd = fd;
  r->ended = 0;
  r->start = 0;
  r->count = 0;
}

int header_line_read(header_reader *r, dynstr *line) {
  line->length = 0;
  for (;;) {
    if (r->count == 0) {
      if (r->ended) return 0;
      // One read per empty block; end of input and any error end the header.
      ssize_t got = read(r->fd, r->block, sizeof r->block);
      if (got <= 0) {
        r->ended = 1;
        return line->length > 0;  // hand out a last line without newline
      }
      r->start = 0;
      r->count = static_cast<uint32_t>(got);
    }
    const char *bytes = r->block + r->start;
    uint32_t e = byte_find(bytes, r->count, '\n');
    uint32_t take = e < r->count ? e + 1 : r->count;
    if (!dynstr_append_bytes(line, bytes, take)) return -1;
    r->start += take;
    r->count -= take;
    if (e < take) return 1;
  }
}

int header_line_is_end(const dynstr *line) { return line->length == 1 && line->data[0] == '\n'; }

int header_line_is_received(const dynstr *line) {
  const uint32_t n = sizeof RECEIVED_FROM - 1;
  return line->length >= n && bytes_compare(line->data, n, RECEIVED_FROM) == 0;
}

uint32_t relay_search_start(const char *line, uint32_t length) {
  if (length == 0) return 0;
  uint32_t paren = byte_find_last(line, length, '(');
  return paren < length ? paren + 1 : length - 1;
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }

int relay_search_next(const char *line, uint32_t length, uint32_t *position, ipv4_addr *addr) {
  for (uint32_t p = *position; p >= 1; --p) {
    // An address starts with a digit, and never inside a digit run: it
    // would lose its first digits.
    if (p >= length || !is_digit(line[p]) || is_digit(line[p - 1])) continue;
    if (ipv4_scan_bytes(line + p, length - p, addr)) {
      *position = p - 1;
      return 1;
    }
  }
  *position = 0;
  return 0;
}
