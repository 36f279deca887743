// Address and text lookups one at a time, for the test tool dnslookup and
// the resolver's tests: each a batch of one (resolver/batch runs many at
// once), asked and waited for until it ends.
//
//   dns_lookup_a       0 with 0 or more 4-byte addresses in result (a literal
//                      address is answered without a query); -1 with errno
//   dns_lookup_txt     0 with the joined text of the TXT records (possibly
//                      empty); -1 with errno
//
// single is the caller's batch, made with lookup_batch_init(single, 1):
// each lookup takes its one slot and gives it back, and its result storage
// is reused. name is dotted text in a dynstr. errno after -1 is the
// lookup's error (dns_lookup::error): EPROTO (a name that is no domain
// name, or an answer that does not parse), ETIMEDOUT, EAGAIN (the servers
// answered with a failure code), ECONNREFUSED, EIO (no usable server, or no
// usable answer), ENOMEM or another socket error. After -1 the result is
// not meaningful.
#ifndef TESTS_TOOLS_LOOKUP_H
#define TESTS_TOOLS_LOOKUP_H

#include <errno.h>
#include <stdint.h>

#include "../../resolver/batch.h"
#include "../../support/dynstr.h"

inline int dns_lookup_one(lookup_batch *single, dynstr *result, const dynstr *name,
                          dns_kind kind) {
  int slot = lookup_batch_add(single, kind, name->data, name->length);
  if (slot == -1) {
    errno = EIO;
    return -1;
  }
  while (lookup_batch_wait(single, nullptr) != 0) {
  }
  dns_lookup *l = &single->lookup[static_cast<uint32_t>(slot)];
  int error = l->error;
  bool answered = l->state == lookup_state::answered;
  if (answered) {
    // The answer changes hands instead of being copied.
    dynstr kept = *result;
    *result = l->result;
    l->result = kept;
  }
  lookup_batch_release(single, slot);
  if (answered) return 0;
  errno = error;
  return -1;
}

[[nodiscard]] inline int dns_lookup_a(lookup_batch *single, dynstr *result, const dynstr *name) {
  return dns_lookup_one(single, result, name, dns_kind::a);
}

[[nodiscard]] inline int dns_lookup_txt(lookup_batch *single, dynstr *result,
                                        const dynstr *name) {
  return dns_lookup_one(single, result, name, dns_kind::txt);
}

#endif
