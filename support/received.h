// Header lines of a message on a descriptor, the relay of each "Received:
// from " field, and the older backward search for relay addresses in a
// line. Both programs scan headers this way.
//
//   header_reader_init     an empty 1024-byte input block over fd
//   header_line_read       header_read::line with the next line (newline
//                          included) in line; ::end at the end of input (a
//                          last line without newline is handed out first);
//                          ::out_of_memory when the line cannot grow;
//                          ::read_error when read failed (errno tells why,
//                          again on every later call). EINTR is read again.
//   header_line_append     the same, but the line is appended to what text
//                          holds (header_read::line when it added a line)
//   header_line_peek       true with the first byte of the next line when the
//                          block holds it already (no read is made)
//   header_line_continues  true when a line continues the field before it
//                          (begins with ' ' or '\t')
//   header_field_complete  reads on from the first line of a field that text
//                          holds, appending each line that continues it, up
//                          to the line that does not: that line stays in the
//                          block when the block shows its first byte, else
//                          it is read and held in text after the field
//   received_field_relay   the relay of one whole field (first line and
//                          continuation lines, newlines included)
//   received_field_address the same without the authenticated protocol
//                          (auth_protocol null), for callers that never use it
//   relay_search_start     sets up the backward search of one line
//   relay_search_next      true with the line's next candidate relay address,
//                          false when the line holds no further one
//
// The relay of a field is the address the receiving server wrote for the
// connection, found by the shapes the common servers write (see
// relay_shape.h for each piece):
//
//   qmail      from unknown (HELO x) (192.0.2.66)     (info@..), (::ffff:..)
//   Exchange   from a.example (192.0.2.1) by b.example (10.0.0.2) with ...
//   Postfix    from helo (rdns [192.0.2.66]), (rdns [IPv6:2001:db8::25])
//   Sendmail   from helo (user@rdns [192.0.2.67] (may be forged))
//   Courier    from helo (rdns [::ffff:192.0.2.66])
//   Exim       from [192.0.2.1] (helo=x), from host ([192.0.2.1]:40312 helo=x)
//
// What the client wrote (HELO, ident, envelope addresses, login names) can
// hold anything; the server's own text is recognised by its place. Readings:
// at each whitespace-delimited "by", the server group just before it (past
// the comments servers put there, with their parentheses paired by one
// forward pass), and the Exim group that opens the from-part. Servers write
// the comments that carry the client's text (certificate and login names)
// after their group, so a group that starts after one of them reads as
// ambiguous: that text may have written it. When the
// field's tail from its last "by" on is the server's alone (no envelope
// follows), that "by" is the true one and only its reading and the opening
// group count; otherwise every reading must name the same address. A "by"
// that counts and follows a ')' that nothing reads names no relay for the
// field, as it may be the server's (Exim's group reads as the opening
// address): the field is hop_finding::unreadable. Readings that disagree
// make the field hop_finding::ambiguous. A field with no reading falls back
// to relay_search over its first line (IPv6 groups on, first candidate),
// unless a "by" of it follows a ')' that nothing reads: a server's shape
// not understood is unreadable. Time is linear in the field's length.
//
// A field ends with the first of its lines that a date ends ("[Day,] D Mon
// YYYY HH:MM[:SS] ZONE [(comment)]") after a ';' that follows a "by": the
// server's own tail (a date with a comment only where no client text can
// stand before the line's end, as received.cc says; a line a relay may
// have broken never ends it alone, and a field that goes on after one is
// unreadable). Lines that continue the field after it are the message's
// own first lines folded onto the last field a server wrote (a message may
// begin with a line that starts with a blank), and are not read.
//
// The authenticated protocol (ESMTPA, ESMTPSA, LMTPA, LMTPSA, UTF8SMTPA,
// UTF8SMTPSA in any case) is taken from "by HOST [(comment)...] with PROTO"
// at the true "by"; without one, only when every "by" of the field is
// followed so; never for an ambiguous field or the fallback.
//
// The older search (relay_search) starts at the relay group, the last
// parenthesised group of the line, as qmail writes it: "(192.0.2.7)",
// "(ident@192.0.2.7)" when the relay's ident service answered (the ident is
// the relay's own text and may hold anything, '@' and parentheses too; the
// part after the last '@' is the address), and "(::ffff:192.0.2.7)" from a
// server on an IPv6 socket (the prefix in any case). With ipv6 on, an IPv6
// address that fills the group up to its ')' is the first candidate; a
// v4-mapped one is its IPv4 address. Then IPv4 addresses follow from right
// to left, from the group (or from the last byte of a line without '(')
// down to position 1; a position is tried only when its byte is a digit and
// the byte before it is not, so an address is always taken from the start
// of its first number.
#ifndef SUPPORT_RECEIVED_H
#define SUPPORT_RECEIVED_H

#include <stdint.h>

#include "address.h"
#include "dynstr.h"
#include "range.h"

#define RECEIVED_FROM "Received: from "

struct header_reader {
  int fd;
  bool ended;      // the end of input was seen
  int error;       // errno of a failed read, 0 while none failed
  uint32_t start;  // first byte of block not yet part of a line
  uint32_t count;  // how many such bytes follow it
  char block[1024];
};

enum class header_read : unsigned char { line, end, out_of_memory, read_error };

// The dotted runs read from one position: up to four runs of digits of
// value at most 255, each but the last followed directly by a dot and the
// next. Four of them are an IPv4 address.
struct dotted_runs {
  uint32_t from;    // the position read from
  uint32_t count;   // runs found, 0..4
  uint32_t values;  // their values, the first in the lowest byte
};

// One line's backward search.
struct relay_search {
  const char *line;
  uint32_t length;
  uint32_t position;   // next position to try (the search goes down to 1)
  uint32_t group;      // where the relay group's address begins
  bool group_pending;  // the IPv6 test at group is still to be made
  bool ipv6;           // IPv6 relay groups count
  dotted_runs last;    // the runs of the last position tried
};

enum class hop_finding : unsigned char {
  none,       // the field names no relay address
  relay,      // relay holds the address the receiving server wrote
  ambiguous,  // readings of the field name different addresses: text the sender
              // wrote could have chosen one, so none is taken
  unreadable, // a server's shape that cannot be read: no relay, and (as text
              // the sender wrote may have made it so) no field below it counts
};

struct received_hop {
  hop_finding finding;
  ip_address relay;           // finding == relay; IPv4, or IPv6 (a v4-mapped one is IPv4)
  const char *auth_protocol;  // the authenticated protocol the receiving server wrote,
                              // in upper case ("ESMTPSA"), or null
};

void header_reader_init(header_reader *r, int fd);
[[nodiscard]] header_read header_line_read(header_reader *r, dynstr *line);
[[nodiscard]] header_read header_line_append(header_reader *r, dynstr *text);
int header_line_is_end(const dynstr *line);
int header_line_is_received(const dynstr *line);
[[nodiscard]] bool header_line_peek(const header_reader *r, char *next);
bool header_line_continues(byte_range line);

struct header_field {
  header_read got;  // line: the field is whole; end: the input ended with it;
                    // else the read's failure
  uint32_t length;  // the field's bytes at the start of text
  bool held;        // text holds after them the line read that follows it
};

[[nodiscard]] header_field header_field_complete(header_reader *r, dynstr *text);
received_hop received_field_relay(byte_range field);
received_hop received_field_address(byte_range field);
void relay_search_start(relay_search *s, const char *line, uint32_t length, bool ipv6);
[[nodiscard]] bool relay_search_next(relay_search *s, ip_address *addr);

#endif
