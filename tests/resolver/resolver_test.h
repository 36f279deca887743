// What the resolver's tests share: a seeded random source, and the servers
// lookups go to (DNSCACHEIP; each new batch loads them afresh).
#ifndef TESTS_RESOLVER_RESOLVER_TEST_H
#define TESTS_RESOLVER_RESOLVER_TEST_H

#include <stdlib.h>

#include "../../resolver/random.h"

inline void random_source_seed() {
  unsigned char seed[QUERY_SEED_SIZE];
  query_seed_fill(seed);
  tai_stamp now;
  tai_stamp_now(&now);
  query_random_init(seed, &now);
}

// null: DNSCACHEIP unset.
inline void servers_use(const char *dnscacheip) {
  if (dnscacheip)
    setenv("DNSCACHEIP", dnscacheip, 1);
  else
    unsetenv("DNSCACHEIP");
}

#endif
