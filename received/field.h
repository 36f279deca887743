// The relay of one "Received: from " field: the address its receiving
// server wrote for the connection, or, where text the client chose leaves
// that in doubt, every address that may be it.
//
//   received_field_relay    the hop one whole field names (first line and
//                           continuation lines, newlines included), with the
//                           authenticated protocol its server wrote
//   received_field_address  the same without the protocol (auth_protocol
//                           null), for callers that never use it
//   hop_readings_format     "a, b, c": the readings as the log names them
//
// A field is read with the writers table (writers.h), forward through its
// tokens (tokens.h). A reading is the address of a relay group (or of the
// group that opens an Exim from-part) that stands before a "by", past the
// comments servers write there; a comment that carries the client's text
// may end at any ')' that its shape allows, and each way counts (one longer
// than its shape allows may end at any ')' of its line, and the field is in
// doubt). When the field's tail from its last "by" on is the server's alone
// (no envelope follows it), that "by" is the server's, and only the groups
// before it count. Fields come in four findings:
//
//   relay     one reading, certain: reading[0]
//   readings  in doubt: two or more readings (every one may be the relay),
//             or one that may be the sender's alone; every reading is to be
//             checked, and none may allow. Where the "by" that may be the
//             server's (the first outside parentheses) has no group before
//             it (a server that writes no relay), and readings stand after
//             it, the field may name none (maybe_none)
//   none      no reading at all
//   overfull  more than FIELD_READINGS_MAX readings: no server writes such a
//             field; they are not kept
//
// Where the shape is not known (no reading, or a "by" after a ')' that no
// group or comment of the table explains), the older search of the first
// line adds its addresses (search.h) and every address literal there: a
// single one found so, in a field with no "by" left unexplained, is the
// relay, as the older search always had it.
//
// A field ends with the first line that surely ends its server's own tail
// (a date after a ';' that follows a "by", by the end rule's clauses in
// field.cc); lines after it are the message's own first lines folded onto
// the last field a server wrote, and are not read. Lines between a line
// that may end the tail and the one that surely does are read, but what
// they add is never the relay alone. A line of LONG_LINE bytes or more may
// have been broken by a relay on its way (Postfix breaks lines over 998
// bytes with a line end and a space, anywhere): the field is read as it
// came and with such breaks undone (where every "by" counts: a long line
// no relay broke is joined with the next, which may be the message's), and
// both readings count.
//
// The authenticated protocol (ESMTPA, ESMTPSA, LMTPA, LMTPSA, UTF8SMTPA,
// UTF8SMTPSA in any case) is that of "by HOST [(comment)...] with PROTO";
// a certain relay has it when every "by" of the field as read is followed
// by the same one, never one from the older search. Time is linear in the
// field's length.
#ifndef RECEIVED_FIELD_H
#define RECEIVED_FIELD_H

#include <stdint.h>

#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/range.h"

enum {
  FIELD_READINGS_MAX = 16,
  LONG_LINE = 990,
  // "a, b" for every reading: IPv6 texts and their separators.
  HOP_READINGS_TEXT_MAX = FIELD_READINGS_MAX * (39 + 2),
};

enum class hop_finding : unsigned char { none, relay, readings, overfull, out_of_memory };

struct received_hop {
  hop_finding finding;
  uint8_t count;  // readings kept (relay: 1)
  ip_address reading[FIELD_READINGS_MAX];  // in the field's order; IPv4, or IPv6
                                           // (a v4-mapped one is IPv4)
  const char *auth_protocol;  // relay: the authenticated protocol its server
                              // wrote, upper case ("ESMTPSA"), or null
  bool maybe_none;  // readings: the field may name no relay at all (its
                    // server's "by" may be one that no group reaches), and
                    // every reading may be the client's
};

// scratch: room the reader may use for the field with broken lines undone
// (only a field with a line of LONG_LINE bytes or more needs it);
// out_of_memory when it cannot grow.
received_hop received_field_relay(byte_range field, dynstr &scratch);
received_hop received_field_address(byte_range field, dynstr &scratch);
uint32_t hop_readings_format(char *to, const received_hop &hop);

#endif
