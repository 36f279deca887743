// Header lines of a message on a descriptor, and the search for relay
// addresses in "Received: from " lines. Both programs scan headers this way.
//
//   header_reader_init   an empty 1024-byte input block over fd
//   header_line_read     1 with the next line (newline included) in line;
//                        0 at end of input or on a read error (a last line
//                        without newline is handed out first); -1 when the
//                        line cannot grow
//   relay_search_start   where the backward search of a line begins: just
//                        after the last '(', or the last byte when none
//   relay_search_next    1 with the next candidate address, searching
//                        backwards from *position down to 1 and leaving
//                        *position on the next place to try; 0 when the
//                        line holds no further candidate
//
// A position is tried only when the byte before it is not a digit, so an
// address is always taken from the start of its first number.
#ifndef SUPPORT_RECEIVED_H
#define SUPPORT_RECEIVED_H

#include <stdint.h>

#include "dynstr.h"
#include "number.h"

#define RECEIVED_FROM "Received: from "

struct header_reader {
  int fd;
  int ended;       // end of input or a read error was seen
  uint32_t start;  // first byte of block not yet part of a line
  uint32_t count;  // how many such bytes follow it
  char block[1024];
};

void header_reader_init(header_reader *r, int fd);
int header_line_read(header_reader *r, dynstr *line);
int header_line_is_end(const dynstr *line);
int header_line_is_received(const dynstr *line);
uint32_t relay_search_start(const char *line, uint32_t length);
int relay_search_next(const char *line, uint32_t length, uint32_t *position,
                      ipv4_addr *addr);

#endif
