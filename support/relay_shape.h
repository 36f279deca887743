// The pieces of a "Received: from " field that receiving servers write
// themselves, each read by one small recogniser: the server's group that
// names the connection's address, the comments servers put between that
// group and their "by", the address group that opens an Exim from-part,
// the protocol after "by HOST", and the server's own tail of the field.
// received.cc combines them into the relay of a field.
//
//   relay_shape_group     true when field[close] == ')' ends a server group
//                         (ADDR: dotted IPv4, IPv6, or ::ffff: and IPv4, an
//                         IPv4 relay):
//                         "(ADDR)", "(ident@ADDR)", "(rdns [ADDR])",
//                         "(ident@rdns [IPv6:ADDR] (may be forged))",
//                         "([ADDR])"; the group's address and where it opens
//   relay_shape_comment   true when the bytes, from '(' to ')', are one of
//                         the comments servers write before their "by"
//   relay_shape_client    true when a comment that carries the client's own
//                         text (a certificate or login name) starts at open:
//                         "(Client CN ", "(Authenticated sender: ", "(AUTH: "
//   relay_shape_client_before  true when such a comment starts in
//                         field[floor, end)
//   relay_shape_opening   true with the address that opens an Exim from-part:
//                         "[ADDR]" then ":port", " (helo=", " (port=",
//                         " (ident=" or " by", or "NAME ([ADDR]" then
//                         ":port", " helo=", " ident=" or ") by"; and where
//                         the '(' of Exim's group stands (RELAY_NO_POSITION
//                         when "by" follows the address)
//   relay_shape_protocol  the authenticated protocol (upper case, static) of
//                         "by HOST [(comment)...] with PROTO" at by, or null
//   relay_shape_tail      where the field's last "by" starts when everything
//                         from it to the end is the server's own text: no '<',
//                         '>', '"', '@', no "for", one ';' and a date, then
//                         whitespace, and parentheses that pair up (no "by"
//                         inside a comment); RELAY_NO_POSITION otherwise
//   relay_shape_is_by     true when a whitespace-delimited "by" (any case)
//                         starts at i
//
// Positions index the whole field; nothing is read before floor (where the
// from-part starts, floor > 0) or past the field's end. A recogniser of one
// piece reads a bounded number of bytes: an address text RELAY_ADDRESS_MAX,
// a host name RELAY_HOST_MAX, a comment RELAY_COMMENT_MAX, a by-clause
// RELAY_CLAUSE_MAX; relay_shape_tail and relay_shape_client_before read the
// field at most once.
#ifndef SUPPORT_RELAY_SHAPE_H
#define SUPPORT_RELAY_SHAPE_H

#include <stdint.h>

#include "address.h"
#include "range.h"

enum {
  RELAY_ADDRESS_MAX = 45,  // ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255
  RELAY_HOST_MAX = 255,
  RELAY_COMMENT_MAX = 512,
  RELAY_CLAUSE_MAX = 512,
  RELAY_NO_POSITION = 0xffffffffu,
};

struct relay_group {
  ip_address addr;
  // The position of the '(' that opens the group when nothing but the
  // server's text lies between it and the ')'; RELAY_NO_POSITION when an
  // ident ('@') stands before the address and the '(' is further back.
  uint32_t opener;
  uint32_t start;  // where the '(' or the ident's '@' stands
};

[[nodiscard]] bool relay_shape_group(byte_range field, uint32_t floor, uint32_t close,
                                     relay_group *group);
[[nodiscard]] bool relay_shape_comment(byte_range comment);
bool relay_shape_client(byte_range field, uint32_t open);
[[nodiscard]] bool relay_shape_opening(byte_range field, uint32_t floor, ip_address *addr,
                                       uint32_t *open);
const char *relay_shape_protocol(byte_range field, uint32_t by);
uint32_t relay_shape_tail(byte_range field, uint32_t floor);
bool relay_shape_client_before(byte_range field, uint32_t floor, uint32_t end);
bool relay_shape_is_by(byte_range field, uint32_t floor, uint32_t i);

#endif
