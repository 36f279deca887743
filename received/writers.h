// The servers that write "Received: from " fields, as data, and the
// recognisers of the pieces they write. Each writer's row says how its own
// words identify it, which group of the field holds the relay, which
// comments it writes between that group and its "by" (and which of them
// carry the client's text), and which dates it writes after its ';'. The
// field reader (field.h) reads every field with the union of the rows, so
// a writer is added with one row here (and its comments and dates in their
// tables) plus its cases in tests/cases/relay_shapes.txt.
//
//   writer_group         true when field[close] == ')' ends a relay group:
//                        "(ADDR)", "(ident@ADDR)" (group_kind::paren_address),
//                        "(rdns [ADDR])", "(ident@rdns [IPv6:ADDR] (may be
//                        forged))", "([ADDR])", "(ident@[ADDR])"
//                        (group_kind::paren_bracket: whatever stands before
//                        the bracket after a blank, as the reverse name and
//                        ident are the client's), the blanks in them folds
//                        too; its address (a v4-mapped one as IPv4) and where
//                        it starts
//   writer_comment_at    the comment shape that starts at field[open] == '(',
//                        or COMMENT_NONE
//   writer_comment_end   where a comment of a shape without client text ends
//                        (its ')'), or RELAY_NO_POSITION when the bytes from
//                        open are no such comment
//   writer_comment_may_end  true when the ')' at close may end a comment of a
//                        shape with client text that starts at open
//   writer_opening       true with the address that opens an Exim from-part
//                        (group_kind::exim_opening): "[ADDR]" then ":port",
//                        " (helo=", " (port=", " (ident=" or " by", or
//                        "NAME ([ADDR]" then ":port", " helo=", " ident=" or
//                        ") by" (NAME a host name of letters, digits and
//                        "._-/", the client's reverse name); and where the '(' of Exim's group stands
//                        (RELAY_NO_POSITION when "by" follows the address)
//   writer_literal       where an address literal "[ADDR]" or "[IPv6:ADDR]"
//                        that starts at field[at] ends (past its ']'), with
//                        its address; 0 when there is none
//   writer_opens_exim_group  true when a first line, from i (after "from ")
//                        to end, opens a group like Exim's after its first
//                        word: one that holds "helo=" or "ident=" (any case,
//                        after its '(' or a blank) before its first ')'
//   writer_opens_line_text  true when the word token t opens text of the
//                        client's that a writer puts after its "by" and that
//                        runs to its line's end, unclosed: OpenSMTPD's
//                        "user=login"
//   writer_protocol      the authenticated protocol (upper case, static) of
//                        "by HOST [(comment)...] with [(comment)] PROTO" at
//                        the "by" token, or null
//   writer_date          what the text from i to end is: a date of one of the
//                        date forms, ending at its zone (date_kind::plain) or
//                        in a comment (date_kind::commented; a comment that
//                        holds an address is a relay group, no date's), or
//                        none
//   writer_tail          where the field's last "by" starts when everything
//                        from it to the end is the server's own text: no '<',
//                        '>', '"', '@', no "for", one ';' and a date, then
//                        blanks, and parentheses that pair up; else
//                        RELAY_NO_POSITION (with semicolon, also where that
//                        ';' stands)
//
// Positions index the whole field; nothing is read before floor (where the
// from-part starts) or past the field's end. Each recogniser reads a
// bounded number of bytes (RELAY_ADDRESS_MAX, RELAY_HOST_MAX, a shape's
// max); writer_tail reads the field at most once.
#ifndef RECEIVED_WRITERS_H
#define RECEIVED_WRITERS_H

#include <stdint.h>

#include "../support/address.h"
#include "../support/range.h"
#include "tokens.h"

enum {
  RELAY_ADDRESS_MAX = 45,  // ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255
  RELAY_HOST_MAX = 255,
  RELAY_NO_POSITION = 0xffffffffu,
  COMMENT_NONE = 0xff,
};

// Where a writer puts the relay.
enum class group_kind : unsigned char {
  paren_address,  // qmail, Exchange: "(ADDR)", "(ident@ADDR)" before "by"
  paren_bracket,  // Postfix and most others: "(rdns [ADDR])" before "by"
  exim_opening,   // Exim: the address that opens the from-part
};

// What a comment holds between its prefix and its ')'.
enum class comment_content : unsigned char {
  fixed,         // nothing: the prefix is the whole comment
  server_words,  // the server's own words: letters, digits, blanks, "_.,:/=+-",
                 // groups as deep as nesting allows
  digits,        // digits, then ')'
  client_text,   // text the client chose (a login, a certificate name, an
                 // ident): any bytes; any ')' that the suffix allows may end it
};

struct comment_shape {
  const char *name;
  const char *prefix;  // from its '(', lower case, matched in any case
  comment_content content;
  uint8_t nesting;      // server_words: how deep groups inside may go
  const char *suffix;   // client_text: what ends it, ')' included ("" for ')')
  const char *suffix2;  // another ending, or null
  uint16_t max;         // the most bytes it takes, from '(' to ')'
};

// The date forms servers write after their ';'.
enum date_form : unsigned char {
  DATE_RFC5322 = 1 << 0,  // [Day,] D Mon YYYY HH:MM[:SS[.frac]] ZONE [(comment)]
  DATE_ASCTIME = 1 << 1,  // Day Mon D HH:MM:SS [ZONE] YYYY [ZONE]
  DATE_ISO8601 = 1 << 2,  // YYYY-MM-DD[T ]HH:MM[:SS[.frac]][ZONE]
};

struct writer {
  const char *name;
  const char *marks[3];   // the server's own words that name it (lower case), or null
  group_kind group;
  uint32_t comments;      // bit i: comment_shapes[i] stands between its group and "by"
  uint8_t dates;          // date_form bits
  const char *example;    // a field as it writes it
};

extern const comment_shape comment_shapes[];
extern const uint32_t comment_shape_count;
extern const writer writers[];
extern const uint32_t writer_count;

struct relay_group {
  ip_address addr;
  uint32_t start;  // where its '(' (or the ident's last '@') stands
};

enum class date_kind : unsigned char { none, plain, commented };

[[nodiscard]] bool writer_group(byte_range field, uint32_t floor, uint32_t close,
                                relay_group *group);
[[nodiscard]] uint8_t writer_comment_at(byte_range field, uint32_t open);
[[nodiscard]] uint32_t writer_comment_end(byte_range field, uint32_t open, uint8_t shape);
[[nodiscard]] bool writer_comment_may_end(byte_range field, uint32_t open, uint8_t shape,
                                          uint32_t close);
[[nodiscard]] bool writer_opening(byte_range field, uint32_t floor, ip_address *addr,
                                  uint32_t *open);
[[nodiscard]] uint32_t writer_literal(byte_range field, uint32_t at, ip_address *addr);
[[nodiscard]] bool writer_opens_exim_group(const char *p, uint32_t i, uint32_t end);
[[nodiscard]] bool writer_opens_line_text(byte_range field, const token &t);
const char *writer_protocol(const token_cursor &at_by);
[[nodiscard]] date_kind writer_date(const char *p, uint32_t i, uint32_t end);
[[nodiscard]] uint32_t writer_tail(byte_range field, uint32_t floor,
                                   uint32_t *semicolon = nullptr);

#endif
