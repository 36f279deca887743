// Resolver deadlines against a real-time clock that is set back or forward
// in the middle of a lookup. This test binary puts its own clock_gettime,
// gettimeofday and poll in front of the C library's: while the fake clock
// is on, the monotonic clock moves only when poll "waits", the real-time
// clock is that plus an offset the test jumps, and poll reports no event
// (a server that never answers) after recording the timeout it was given.
// The waits and the outcome of a lookup must not change with the jumps.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "../../resolver/batch.h"
#include "../../resolver/random.h"
#include "../tools/lookup.h"
#include "resolver_test.h"

namespace {

const int64_t BILLION = 1000000000;

struct fake_clock {
  bool on = false;
  int64_t monotonic = 0;  // nanoseconds
  int64_t real_offset = 0;
  std::vector<int> timeouts;
  // Called with the number of the poll (0 first) and its timeout: how many
  // milliseconds it waits before it returns (-1: the whole timeout), and
  // may jump real_offset.
  std::function<int(size_t, int)> on_poll;
} fake;

void fill(timespec *ts, int64_t ns) {
  ts->tv_sec = ns / BILLION;
  ts->tv_nsec = ns % BILLION;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *ts) noexcept {
  if (!fake.on || (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME))
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  // Real time starts at Unix time 1,700,000,000 when the fake clock is set up.
  int64_t real = 1700000000 * BILLION + fake.monotonic + fake.real_offset;
  fill(ts, clock == CLOCK_MONOTONIC ? fake.monotonic : real);
  return 0;
}

extern "C" int gettimeofday(timeval *tv, void *tz) noexcept {
  if (!fake.on) return static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
  if (!fake.on) return static_cast<int>(syscall(SYS_poll, fds, count, timeout));
  size_t call = fake.timeouts.size();
  fake.timeouts.push_back(timeout);
  int waited = fake.on_poll ? fake.on_poll(call, timeout) : -1;
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  fake.monotonic += static_cast<int64_t>(waited == -1 ? timeout : waited) * 1000000;
  if (waited != -1) {
    errno = EINTR;  // as if a signal had ended the wait
    return -1;
  }
  return 0;
}

namespace {

class JumpingClock : public testing::Test {
 protected:
  lookup_batch batch;
  void SetUp() override {
    random_source_seed();
    // Nothing answers there; the fake poll never shows the refusal either.
    servers_use("127.0.0.201");
    fake = fake_clock();
    fake.monotonic = 5000 * BILLION;
    fake.on = true;
    lookup_batch_init(&batch, 1);
  }
  void TearDown() override {
    lookup_batch_abandon(&batch);
    fake.on = false;
    servers_use(nullptr);
  }
  // A TXT lookup to the silent server: its result, errno, and the seconds
  // it took on the monotonic clock.
  int lookup(int *error, double *seconds) {
    int64_t start = fake.monotonic;
    dynstr_owner name, result;
    EXPECT_EQ(dynstr_copy_text(&name, "silent.test"), 1);
    errno = 0;
    int r = dns_lookup_txt(&batch, &result, &name);
    *error = errno;
    *seconds = static_cast<double>(fake.monotonic - start) / BILLION;
    return r;
  }
};

// The three attempts of a recursive question wait 3, 11 and 45 seconds (plus
// 20 ms); each timeout is seen by a turn that polls without waiting.
const std::vector<int> UNANSWERED = {3020, 0, 11020, 0, 45020, 0};

TEST_F(JumpingClock, NoJumpGivesTheThreePasses) {
  int error;
  double seconds;
  EXPECT_EQ(lookup(&error, &seconds), -1);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(fake.timeouts, UNANSWERED);
  EXPECT_NEAR(seconds, 59.06, 0.001);
}

TEST_F(JumpingClock, SetBackAnHourDuringAWait) {
  fake.on_poll = [](size_t call, int) {
    if (call == 0) fake.real_offset -= 3600 * BILLION;
    return -1;
  };
  int error;
  double seconds;
  EXPECT_EQ(lookup(&error, &seconds), -1);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(fake.timeouts, UNANSWERED) << "the lookup must not wait for the clock to catch up";
  EXPECT_NEAR(seconds, 59.06, 0.001);
}

TEST_F(JumpingClock, SetForwardAnHourDuringAWaitThatEndsEarly) {
  // The first wait ends after one second, as a signal would end it; the
  // clock has moved an hour on meanwhile. The attempt keeps its other two
  // seconds.
  fake.on_poll = [](size_t call, int) {
    if (call != 0) return -1;
    fake.real_offset += 3600 * BILLION;
    return 1000;
  };
  int error;
  double seconds;
  EXPECT_EQ(lookup(&error, &seconds), -1);
  EXPECT_EQ(error, ETIMEDOUT);
  std::vector<int> expected = {3020, 2020, 0, 11020, 0, 45020, 0};
  EXPECT_EQ(fake.timeouts, expected) << "the first attempt must not be cut short";
  EXPECT_NEAR(seconds, 59.06, 0.001);
}

// A batch's lookups share a load of the server list for its 600 seconds,
// on the monotonic clock.
TEST_F(JumpingClock, ServerListKeepsItsLifetime) {
  auto first = [this] {
    int slot = lookup_batch_add(&batch, dns_kind::txt, "silent.test", 11);
    EXPECT_EQ(batch.lookup[slot].state, lookup_state::running);
    unsigned char last = batch.lookup[slot].servers.slot[0].octet[3];
    lookup_batch_release(&batch, slot);
    return last;
  };
  // Nothing answers at either.
  setenv("DNSCACHEIP", "127.0.0.211", 1);
  EXPECT_EQ(first(), 211);
  setenv("DNSCACHEIP", "127.0.0.212", 1);
  fake.real_offset += 3600 * BILLION;
  fake.monotonic += 10 * BILLION;
  EXPECT_EQ(first(), 211) << "a clock set forward does not end the load's 600 seconds";
  fake.real_offset -= 7200 * BILLION;
  fake.monotonic += 591 * BILLION;
  EXPECT_EQ(first(), 212) << "nor does a clock set back extend them";
}

}  // namespace
