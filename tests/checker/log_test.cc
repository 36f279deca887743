// The activity log's time label and entry prefix.
#include "../../checker/log.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "../../checker/config.h"
#include "../../support/iobuf.h"

namespace {

std::string captured;

int capture_write(int, char *bytes, uint32_t length) {
  captured.append(bytes, length);
  return static_cast<int>(length);
}

uint64_t hex_value(const std::string &digits) {
  uint64_t v = 0;
  for (char c : digits) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << digits;
    v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

TEST(Tai64nLabel, SecondsAndNanosecondsOfNow) {
  char label[TAI64N_LABEL_SIZE + 1] = {};
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  tai64n_label(label);
  gettimeofday(&after, nullptr);
  ASSERT_EQ(label[0], '@');
  std::string hex(label + 1, 24);
  uint64_t seconds = hex_value(hex.substr(0, 16)) - 4611686018427387914ULL;
  uint64_t nanoseconds = hex_value(hex.substr(16));
  EXPECT_GE(seconds, static_cast<uint64_t>(before.tv_sec));
  EXPECT_LE(seconds, static_cast<uint64_t>(after.tv_sec));
  EXPECT_LT(nanoseconds, 1000000000u);
  EXPECT_EQ(nanoseconds % 1000, 500u);  // the middle of the microsecond
  EXPECT_EQ(label[TAI64N_LABEL_SIZE], 0);  // exactly 25 bytes written
}

TEST(LogPrefix, LabelProcessIdAndNoFlush) {
  run_config saved = run;
  char memory[IOBUF_SIZE];
  iobuf log;
  iobuf_init(&log, capture_write, 99, memory, sizeof memory);
  run.activity_log = &log;
  log_prefix();
  EXPECT_EQ(captured, "");  // the entry's writer decides when to flush
  iobuf_flush(&log);
  std::string expected_tail = " " + std::to_string(getpid()) + " ";
  ASSERT_EQ(captured.size(), TAI64N_LABEL_SIZE + expected_tail.size());
  EXPECT_EQ(captured[0], '@');
  EXPECT_EQ(captured.substr(TAI64N_LABEL_SIZE), expected_tail);
  run = saved;
}

}  // namespace
