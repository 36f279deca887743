// Time stamps on the TAI64 scale: instants and durations.
//
//   tai_stamp_now           now, from gettimeofday (the middle of the microsecond)
//   tai_stamp_monotonic     now on the monotonic clock, which no one can set:
//                           for deadlines and waits; only differences between
//                           two such stamps mean anything
//   tai_stamp_from_seconds  a duration of whole seconds
//   tai_stamp_add, tai_stamp_sub   out may alias a or b; sub needs a >= b
//   tai_stamp_less          1 when a is strictly earlier than b
//   tai_stamp_approx        seconds as a double
//   tai_stamp_fraction      the sub-second part as a double
//   tai_stamp_pack          16-byte TAI64NA (the first 12 bytes are TAI64N)
//   tai_seconds_pack        the 8-byte TAI64 label
#ifndef SUPPORT_TAI_H
#define SUPPORT_TAI_H

#include <stdint.h>

// Unix time 0 on the TAI64 scale (2^62 + 10).
#define TAI_UNIX_EPOCH 4611686018427387914ULL

struct tai_stamp {
  uint64_t seconds;
  uint64_t nanoseconds;
  uint64_t attoseconds;
};

void tai_stamp_now(tai_stamp *out);
void tai_stamp_monotonic(tai_stamp *out);
void tai_stamp_from_seconds(tai_stamp *out, uint32_t seconds);
void tai_stamp_add(tai_stamp *out, const tai_stamp *a, const tai_stamp *b);
void tai_stamp_sub(tai_stamp *out, const tai_stamp *a, const tai_stamp *b);
int tai_stamp_less(const tai_stamp *a, const tai_stamp *b);
double tai_stamp_approx(const tai_stamp *t);
double tai_stamp_fraction(const tai_stamp *t);
void tai_stamp_pack(unsigned char *out, const tai_stamp *t);
void tai_seconds_pack(unsigned char *out, const tai_stamp *t);

#endif
