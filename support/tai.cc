/*
 * Fills time stamps from the system clocks or a count of seconds, adds, subtracts and orders them,
 * and packs them as big-endian bytes. The carries and the ordering rely on nanoseconds and
 * attoseconds each staying below BILLION, which add and sub preserve. Wall-clock stamps carry
 * TAI_UNIX_EPOCH and monotonic ones do not, so the two kinds must not be mixed.
 */
#include "tai.h"

#include <sys/time.h>
#include <time.h>

#include "number.h"

enum : uint64_t { BILLION = 1000000000 };

void tai_stamp_now(tai_stamp *out) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  out->seconds = TAI_UNIX_EPOCH + static_cast<uint64_t>(now.tv_sec);
  // The added 500 cannot carry into the seconds: microsecond 999999 gives 999999500.
  out->nanoseconds = static_cast<uint64_t>(now.tv_usec) * 1000 + 500;
  out->attoseconds = 0;
}

void tai_stamp_monotonic(tai_stamp *out) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  out->seconds = static_cast<uint64_t>(now.tv_sec);
  out->nanoseconds = static_cast<uint64_t>(now.tv_nsec);
  out->attoseconds = 0;
}

void tai_stamp_from_seconds(tai_stamp *out, uint32_t seconds) {
  out->seconds = seconds;
  out->nanoseconds = 0;
  out->attoseconds = 0;
}

void tai_stamp_add(tai_stamp *out, const tai_stamp *a, const tai_stamp *b) {
  uint64_t atto = a->attoseconds + b->attoseconds;
  uint64_t nano = a->nanoseconds + b->nanoseconds;
  uint64_t sec = a->seconds + b->seconds;
  // Two parts below BILLION sum to less than twice BILLION, so one carry is enough.
  if (atto >= BILLION) {
    atto -= BILLION;
    ++nano;
  }
  if (nano >= BILLION) {
    nano -= BILLION;
    ++sec;
  }
  out->seconds = sec;
  out->nanoseconds = nano;
  out->attoseconds = atto;
}

void tai_stamp_sub(tai_stamp *out, const tai_stamp *a, const tai_stamp *b) {
  uint64_t borrow = 0;
  uint64_t atto = a->attoseconds - b->attoseconds;
  if (a->attoseconds < b->attoseconds) {
    atto += BILLION;
    borrow = 1;
  }
  uint64_t nano = a->nanoseconds - b->nanoseconds - borrow;
  borrow = 0;
  // The unsigned difference wraps above a's value exactly when a second must be borrowed: 0 - 0 -
  // 1 wraps, and adding BILLION gives 999999999.
  if (nano > a->nanoseconds) {
    nano += BILLION;
    borrow = 1;
  }
  uint64_t sec = a->seconds - b->seconds - borrow;
  out->seconds = sec;
  out->nanoseconds = nano;
  out->attoseconds = atto;
}

int tai_stamp_less(const tai_stamp *a, const tai_stamp *b) {
  if (a->seconds != b->seconds) return a->seconds < b->seconds;
  if (a->nanoseconds != b->nanoseconds) return a->nanoseconds < b->nanoseconds;
  return a->attoseconds < b->attoseconds;
}

double tai_stamp_fraction(const tai_stamp *t) {
  return (static_cast<double>(t->attoseconds) * 1e-9 + static_cast<double>(t->nanoseconds)) *
         1e-9;
}

// Near TAI_UNIX_EPOCH neighbouring doubles are 1024 seconds apart, so subtract two clock stamps
// first and convert the difference.
double tai_stamp_approx(const tai_stamp *t) {
  return static_cast<double>(t->seconds) + tai_stamp_fraction(t);
}

void tai_seconds_pack(unsigned char *out, const tai_stamp *t) {
  u32_pack_big(out, static_cast<uint32_t>(t->seconds >> 32));
  u32_pack_big(out + 4, static_cast<uint32_t>(t->seconds));
}

void tai_stamp_pack(unsigned char *out, const tai_stamp *t) {
  tai_seconds_pack(out, t);
  u32_pack_big(out + 8, static_cast<uint32_t>(t->nanoseconds));
  u32_pack_big(out + 12, static_cast<uint32_t>(t->attoseconds));
}
