// Address and text lookups, one at a time: the two questions the checker
// asks, each a batch of one (resolver/batch runs many at once).
//
//   dns_lookup_a       0 with 0 or more 4-byte addresses in result (a literal
//                      address is answered without a query); -1 with errno
//   dns_lookup_txt     0 with the joined text of the TXT records (possibly
//                      empty); -1 with errno
//
// name is dotted text in a dynstr. errno after -1: EPROTO (a name that is
// no domain name, or an answer that does not parse), ETIMEDOUT, EAGAIN
// (the servers answered with a failure code), ECONNREFUSED, EIO (no usable
// server, or no usable answer), ENOMEM or another socket error. After -1
// the result is not meaningful.
#ifndef RESOLVER_LOOKUP_H
#define RESOLVER_LOOKUP_H

#include <stdint.h>

#include "../support/dynstr.h"

[[nodiscard]] int dns_lookup_a(dynstr *result, const dynstr *name);
[[nodiscard]] int dns_lookup_txt(dynstr *result, const dynstr *name);

#endif
