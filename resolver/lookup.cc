#include "lookup.h"

#include <errno.h>

#include "batch.h"

// Kept between calls: its one slot is taken and released by each lookup,
// and its result storage is reused.
static lookup_batch single;

static int lookup_one(dynstr *result, const dynstr *name, dns_kind kind) {
  if (single.limit == 0) lookup_batch_init(&single, 1);
  int slot = lookup_batch_add(&single, kind, name->data, name->length);
  if (slot == -1) {
    errno = EIO;
    return -1;
  }
  while (lookup_batch_wait(&single, nullptr) != 0) {
  }
  dns_lookup *l = &single.lookup[static_cast<uint32_t>(slot)];
  int error = l->error;
  int answered = l->state == lookup_state::answered;
  if (answered) {
    // The answer changes hands instead of being copied.
    dynstr kept = *result;
    *result = l->result;
    l->result = kept;
  }
  lookup_batch_release(&single, slot);
  if (answered) return 0;
  errno = error;
  return -1;
}

int dns_lookup_a(dynstr *result, const dynstr *name) {
  return lookup_one(result, name, dns_kind::a);
}

int dns_lookup_txt(dynstr *result, const dynstr *name) {
  return lookup_one(result, name, dns_kind::txt);
}
