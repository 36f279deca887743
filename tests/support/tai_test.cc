// Time stamps: the worked packing example and carries at the field limits.
#include "../../support/tai.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

TEST(Tai, PackingWorkedExample) {
  // Unix time 1,000,000,000 s and 123,456 microseconds.
  tai_stamp t = {TAI_UNIX_EPOCH + 1000000000, 123456 * 1000 + 500, 0};
  EXPECT_EQ(t.seconds, 4611686019427387914ull);
  unsigned char packed[16];
  tai_stamp_pack(packed, &t);
  const unsigned char want[16] = {0x40, 0x00, 0x00, 0x00, 0x3b, 0x9a, 0xca, 0x0a,
                                  0x07, 0x5b, 0xcb, 0xf4, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(memcmp(packed, want, 16), 0);
  unsigned char seconds[8];
  tai_seconds_pack(seconds, &t);
  EXPECT_EQ(memcmp(seconds, want, 8), 0);
}

TEST(Tai, NowIsOnTheTai64Scale) {
  tai_stamp now;
  tai_stamp_now(&now);
  uint64_t unix_now = static_cast<uint64_t>(time(nullptr));
  EXPECT_LE(now.seconds - TAI_UNIX_EPOCH - unix_now + 1, 2u);
  EXPECT_EQ(now.nanoseconds % 1000, 500u) << "the middle of the microsecond";
  EXPECT_EQ(now.attoseconds, 0u);
}

TEST(Tai, MonotonicFollowsTheMonotonicClock) {
  timespec before, after;
  tai_stamp t;
  clock_gettime(CLOCK_MONOTONIC, &before);
  tai_stamp_monotonic(&t);
  clock_gettime(CLOCK_MONOTONIC, &after);
  tai_stamp lo = {static_cast<uint64_t>(before.tv_sec), static_cast<uint64_t>(before.tv_nsec), 0};
  tai_stamp hi = {static_cast<uint64_t>(after.tv_sec), static_cast<uint64_t>(after.tv_nsec), 0};
  EXPECT_FALSE(tai_stamp_less(&t, &lo));
  EXPECT_FALSE(tai_stamp_less(&hi, &t));
  EXPECT_LT(t.nanoseconds, 1000000000u);
  EXPECT_EQ(t.attoseconds, 0u);
}

TEST(Tai, AddAndSubtractCarry) {
  tai_stamp a = {5, 999999999, 999999999}, one_atto = {0, 0, 1}, out;
  tai_stamp_add(&out, &a, &one_atto);
  EXPECT_EQ(out.seconds, 6u);
  EXPECT_EQ(out.nanoseconds, 0u);
  EXPECT_EQ(out.attoseconds, 0u);
  tai_stamp_sub(&out, &out, &one_atto);  // the output may be an input
  EXPECT_EQ(out.seconds, 5u);
  EXPECT_EQ(out.nanoseconds, 999999999u);
  EXPECT_EQ(out.attoseconds, 999999999u);
  tai_stamp b = {10, 0, 0}, c = {3, 500000000, 0};
  tai_stamp_sub(&out, &b, &c);
  EXPECT_EQ(out.seconds, 6u);
  EXPECT_EQ(out.nanoseconds, 500000000u);
  EXPECT_DOUBLE_EQ(tai_stamp_approx(&out), 6.5);
}

TEST(Tai, LessAndDurations) {
  tai_stamp a = {7, 999, 0}, b = {8, 0, 0};
  EXPECT_TRUE(tai_stamp_less(&a, &b)) << "fewer seconds is less whatever the nanoseconds";
  EXPECT_FALSE(tai_stamp_less(&b, &a));
  EXPECT_FALSE(tai_stamp_less(&a, &a));
  tai_stamp now, later, d;
  tai_stamp_now(&now);
  tai_stamp_from_seconds(&d, 600);
  tai_stamp_add(&later, &now, &d);
  EXPECT_EQ(later.seconds, now.seconds + 600);
  EXPECT_EQ(later.nanoseconds, now.nanoseconds);
}

}  // namespace
