#include "random.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include "../support/file.h"
#include "../support/number.h"

// SURF's state: words 0..3 of input count, 4..7 the start time, 8 the pid,
// 9 the parent's pid.
static struct {
  uint32_t seed[32];
  uint32_t in[12];
  uint32_t out[8];
  uint32_t left;
} source;

static uint32_t rotate_left(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

// One step of a round: t[i] takes in x, and becomes the next x.
static inline void surf_step(uint32_t *t, uint32_t *x, uint32_t seed, uint32_t sum, int b) {
  *t += ((*x ^ seed) + sum) ^ rotate_left(*x, b);
  *x = *t;
}

void surf(uint32_t *out, const uint32_t *in, const uint32_t *seed) {
  uint32_t t[12];
  for (int i = 0; i < 12; ++i) t[i] = in[i] ^ seed[12 + i];
  for (int i = 0; i < 8; ++i) out[i] = seed[24 + i];
  uint32_t x = t[11];
  uint32_t sum = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int round = 0; round < 16; ++round) {
      sum += 0x9e3779b9;
      // The rotations 5, 7, 9, 13 by i mod 4, written out so that each is
      // a constant.
      for (int i = 0; i < 12; i += 4) {
        surf_step(&t[i], &x, seed[i], sum, 5);
        surf_step(&t[i + 1], &x, seed[i + 1], sum, 7);
        surf_step(&t[i + 2], &x, seed[i + 2], sum, 9);
        surf_step(&t[i + 3], &x, seed[i + 3], sum, 13);
      }
    }
    for (int i = 0; i < 8; ++i) out[i] ^= t[i + 4];
  }
}

// getrandom may fill less than asked when a signal comes; go on where it
// stopped.
static int seed_from_getrandom(unsigned char *seed) {
  uint32_t have = 0;
  while (have < QUERY_SEED_SIZE) {
    ssize_t got = getrandom(seed + have, QUERY_SEED_SIZE - have, 0);
    if (got == -1 && errno == EINTR) continue;
    if (got <= 0) return -1;
    have += static_cast<uint32_t>(got);
  }
  return 0;
}

static int seed_from_urandom(unsigned char *seed) {
  descriptor_holder file(file_open_read("/dev/urandom"));
  if (!file.open()) return -1;
  return file_read_full(file.get(), seed, QUERY_SEED_SIZE) == 0 ? 0 : -1;
}

int query_seed_fill(unsigned char *seed) {
  if (seed_from_getrandom(seed) == 0) return 0;
  if (seed_from_urandom(seed) == 0) return 0;
  // No random source at all: the ids then rest on the time and pids alone.
  for (int i = 0; i < QUERY_SEED_SIZE; ++i) seed[i] = static_cast<unsigned char>(i);
  return -1;
}

void query_random_init(const unsigned char *seed, const tai_stamp *start) {
  for (int i = 0; i < 32; ++i) u32_unpack_little(seed + 4 * i, &source.seed[i]);
  unsigned char packed[16];
  tai_stamp_pack(packed, start);
  for (int i = 0; i < 12; ++i) source.in[i] = 0;
  for (int i = 0; i < 4; ++i) u32_unpack_little(packed + 4 * i, &source.in[4 + i]);
  source.in[8] = static_cast<uint32_t>(getpid());
  source.in[9] = static_cast<uint32_t>(getppid());
  source.left = 0;
}

uint32_t query_random(uint32_t n) {
  if (n == 0) return 0;
  if (source.left == 0) {
    for (int i = 0; i < 4; ++i)
      if (++source.in[i] != 0) break;
    surf(source.out, source.in, source.seed);
    source.left = 8;
  }
  return source.out[--source.left] % n;
}

void address_shuffle(unsigned char *bytes, uint32_t length) {
  uint32_t entries = length / 4;
  for (uint32_t k = entries; k >= 2; --k) {
    uint32_t i = query_random(k);
    unsigned char *a = bytes + 4 * i;
    unsigned char *b = bytes + 4 * (k - 1);
    for (int j = 0; j < 4; ++j) {
      unsigned char c = a[j];
      a[j] = b[j];
      b[j] = c;
    }
  }
}
