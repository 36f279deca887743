// What an answer message says: the A or TXT records that answer the
// question, and addresses written out as names.
//
//   a_answers_parse    0 with the IPv4 addresses of the answer's A records,
//                      shuffled; -1 with errno (EPROTO: malformed, ENOMEM)
//   txt_answers_parse  0 with the text of the answer's TXT records, their
//                      character-strings joined, bytes outside 32..126 as
//                      '?'; -1 with errno (EPROTO, ENOMEM)
//   address_literal    1 with the addresses of a name made of digits, dots
//                      and brackets (numbers modulo 256, whole groups of 4
//                      bytes); 0 when the name is not such a literal; -1
//                      when memory runs out
//
// A record counts only when its class is IN and its owner is the question
// name or a name that the answer's CNAME records lead to from it (a chain
// of at most ANSWER_CHAIN_MAX names, letter case aside). An answer with
// RCODE 3 (no such name) holds no records, whatever it carries. The result
// is emptied first; after -1 its content is not meaningful.
#ifndef RESOLVER_ANSWER_H
#define RESOLVER_ANSWER_H

#include <stdint.h>

#include "../support/dynstr.h"
#include "message.h"

enum { ANSWER_CHAIN_MAX = 8 };

[[nodiscard]] int a_answers_parse(dynstr *result, message_bytes message);
[[nodiscard]] int txt_answers_parse(dynstr *result, message_bytes message);
[[nodiscard]] int address_literal(dynstr *result, const char *name, uint32_t length);

#endif
