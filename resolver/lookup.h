// Address and text lookups: the two questions the checker asks.
//
//   dns_lookup_a       0 with 0 or more 4-byte addresses in result (a literal
//                      address is answered without a query); -1 with errno
//   dns_lookup_txt     0 with the joined text of the TXT records (possibly
//                      empty); -1 with errno
//   a_answers_parse    0 with the A records of an answer message, or -1
//   txt_answers_parse  0 with the TXT text of an answer message, or -1
//
// name is dotted text in a dynstr. After -1 the result is not meaningful.
#ifndef RESOLVER_LOOKUP_H
#define RESOLVER_LOOKUP_H

#include <stdint.h>

#include "../support/dynstr.h"

int dns_lookup_a(dynstr *result, const dynstr *name);
int dns_lookup_txt(dynstr *result, const dynstr *name);
int a_answers_parse(dynstr *result, const unsigned char *message, uint32_t length);
int txt_answers_parse(dynstr *result, const unsigned char *message, uint32_t length);

#endif
