// The older search for relay addresses in one header line, backward from
// its last '(': what the field reader falls back on for a field in none of
// the shapes the writers table knows.
//
//   relay_search_start  sets up the search of one line
//   relay_search_next   true with the line's next candidate address, false
//                       when the line holds no further one
//
// The search starts at the relay group, the last parenthesised group of the
// line, as qmail writes it: "(192.0.2.7)", "(ident@192.0.2.7)" when the
// relay's ident service answered (the ident is the relay's own text and may
// hold anything, '@' and parentheses too; the part after the last '@' is the
// address), and "(::ffff:192.0.2.7)" from a server on an IPv6 socket (the
// prefix in any case). With ipv6 on, an IPv6 address that fills the group up
// to its ')' is the first candidate; a v4-mapped one is its IPv4 address.
// Then IPv4 addresses follow from right to left, from the group (or from
// the last byte of a line without '(') down to position 1; a position is
// tried only when its byte is a digit and the byte before it is not, so an
// address is always taken from the start of its first number. Each byte is
// read a bounded number of times.
#ifndef RECEIVED_SEARCH_H
#define RECEIVED_SEARCH_H

#include <stdint.h>

#include "../support/address.h"

// The dotted runs read from one position: up to four runs of digits of
// value at most 255, each but the last followed directly by a dot and the
// next. Four of them are an IPv4 address.
struct dotted_runs {
  uint32_t from;    // the position read from
  uint32_t count;   // runs found, 0..4
  uint32_t values;  // their values, the first in the lowest byte
};

struct relay_search {
  const char *line;
  uint32_t length;
  uint32_t position;   // next position to try (the search goes down to 1)
  uint32_t group;      // where the relay group's address begins
  bool group_pending;  // the IPv6 test at group is still to be made
  bool ipv6;           // IPv6 relay groups count
  dotted_runs last;    // the runs of the last position tried
};

void relay_search_start(relay_search *s, const char *line, uint32_t length, bool ipv6);
[[nodiscard]] bool relay_search_next(relay_search *s, ip_address *addr);

#endif
