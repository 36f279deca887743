// The resolver's random source: SURF over a 128-byte seed, the start time
// and the process ids. The source is the process's one: ids, ports and
// the order of addresses all draw from it.
//
//   query_seed_fill    fills 128 bytes from the operating system's random
//                      source (getrandom, else /dev/urandom); 0, or -1 when
//                      neither could be had (the block is then a fixed one)
//   query_random_init  seeds the source with the seed, start (the time the
//                      run began, tai_stamp_now) and the process ids;
//                      called once before any lookup. Its input block:
//                      words 0..3 a counter (raised before each SURF), 4..7
//                      start's 16-byte label read as little-endian words,
//                      8 the process id, 9 the parent's, 10 and 11 zero
//   query_random       a number from 0 to n - 1, from the last unused word of
//                      SURF's 8-word output (a new block when none is left);
//                      0 when n is 0, which takes no word
//   address_shuffle    permutes the whole 4-byte entries of bytes in place
//   surf               the published function: 32-word seed, 12-word input,
//                      8-word output
#ifndef RESOLVER_RANDOM_H
#define RESOLVER_RANDOM_H

#include <stdint.h>

#include "../support/tai.h"

enum { QUERY_SEED_SIZE = 128 };

int query_seed_fill(unsigned char *seed);
void query_random_init(const unsigned char *seed, const tai_stamp *start);
uint32_t query_random(uint32_t n);
void address_shuffle(unsigned char *bytes, uint32_t length);
void surf(uint32_t *out, const uint32_t *in, const uint32_t *seed);

#endif
