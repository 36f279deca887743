// The activity log: the time label, the entry prefix, entries that leave
// whole in one write however long they are, and outside text that cannot
// start a line of its own.
#include "../../checker/log.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../support/iobuf.h"

namespace {

// One element per call of capture_write, so the tests can check where one write ended and the next
// began, not just which bytes came out. The Log tests share it, which is why SetUp empties it.
std::vector<std::string> writes;

// Takes the place of a write to a descriptor. It reports the full length as written, so the buffer
// never has to cope with a short write here.
int capture_write(int, char *bytes, uint32_t length) {
  writes.emplace_back(bytes, length);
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
  // The first 16 digits hold the seconds plus 2^62 + 10, the TAI64 offset: second 0 would read
  // 400000000000000a. Subtracting it gives back a value that compares with tv_sec.
  uint64_t seconds = hex_value(hex.substr(0, 16)) - 4611686018427387914ULL;
  uint64_t nanoseconds = hex_value(hex.substr(16));
  EXPECT_GE(seconds, static_cast<uint64_t>(before.tv_sec));
  EXPECT_LE(seconds, static_cast<uint64_t>(after.tv_sec));
  EXPECT_LT(nanoseconds, 1000000000u);
  EXPECT_EQ(nanoseconds % 1000, 500u);  // the middle of the microsecond
  EXPECT_EQ(label[TAI64N_LABEL_SIZE], 0);  // exactly 25 bytes written
}

class Log : public testing::Test {
 protected:
  char memory[IOBUF_SIZE];
  iobuf writer;
  activity_log log;
  void SetUp() override {
    writes.clear();
    use(IOBUF_SIZE);
  }
  // Sets the writer up afresh over the same memory, dropping whatever it still held. The size must
  // not exceed IOBUF_SIZE, the room that memory has.
  void use(uint32_t size) {
    iobuf_init(&writer, capture_write, 99, memory, size);
    log.writer = &writer;
  }
  // The text of an entry after "@label pid ".
  static std::string text_of(const std::string &entry) {
    // The label takes bytes 0 to 24 and a space byte 25, so the search from 26 finds the space
    // after the pid. With pid 123 that space is at 29 and the text starts at 30.
    return entry.substr(entry.find(' ', TAI64N_LABEL_SIZE + 1) + 1);
  }
};

TEST_F(Log, PrefixAndTextAndFlushChoice) {
  log_entry e;
  log_begin(log, e);
  log_put_text(e, "skip IP: ");
  log_put_number(e, 7);
  log_end(log, e, false);
  EXPECT_TRUE(writes.empty());  // waits for the next flush
  iobuf_flush(&writer);
  ASSERT_EQ(writes.size(), 1u);
  const std::string &w = writes[0];
  EXPECT_EQ(w[0], '@');
  EXPECT_EQ(w.substr(TAI64N_LABEL_SIZE), " " + std::to_string(getpid()) + " skip IP: 7\n");
  EXPECT_EQ(log.pid, static_cast<uint64_t>(getpid()));
}

// However full the writer and however long the entry, it leaves in one
// write of its own or together with whole entries before it.
TEST_F(Log, LongEntriesLeaveWholeInOneWrite) {
  for (uint32_t size : {uint32_t{IOBUF_SIZE}, uint32_t{ERROR_STREAM_SIZE}}) {
    writes.clear();
    use(size);
    std::string all;
    for (int i = 0; i < 12; ++i) {
      log_entry e;
      log_begin(log, e);
      log_put_text(e, "header: ");
      // Lengths run from 0 to 11 * 97 = 1067 bytes, each entry in a letter of its own, so the
      // entries meet the end of the buffer at differing places.
      std::string text(static_cast<size_t>(i * 97), static_cast<char>('a' + i));
      log_put_safe(e, byte_range(text.data(), static_cast<uint32_t>(text.size())), LOG_TEXT_CUT);
      // Entries 0, 3, 6 and 9 ask for a flush and the others wait, so one write may carry several
      // entries.
      log_end(log, e, i % 3 == 0);
    }
    iobuf_flush(&writer);
    for (const std::string &w : writes) {
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.back(), '\n') << "a write ends inside an entry";
      EXPECT_EQ(w[0], '@');
      all += w;
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 12);
  }
}

TEST_F(Log, OutsideTextIsCutAndCannotStartALine) {
  std::string line = "Subject: a\rb\x1b[2J\tc\x7f\xc3\xa9";
  line += std::string(2000, 'x');
  log_entry e;
  log_begin(log, e);
  log_put_text(e, "header: ");
  log_put_safe(e, byte_range(line.data(), static_cast<uint32_t>(line.size())), LOG_TEXT_CUT);
  log_end(log, e, true);
  ASSERT_EQ(writes.size(), 1u);
  std::string text = text_of(writes[0]);
  EXPECT_EQ(text.substr(0, 29), "header: Subject: a?b?[2J?c???");
  EXPECT_EQ(text.size(), 8 + LOG_TEXT_CUT + 5 + 1u);
  EXPECT_EQ(text.substr(text.size() - 6), "[cut]\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Log, AnEntryFullOfOwnTextIsCutAtTheBuffer) {
  std::string path(5000, '/');
  log_entry e;
  log_begin(log, e);
  log_put_text(e, "checking: 192.0.2.7 into ");
  log_put_text(e, path.c_str());
  log_end(log, e, true);
  ASSERT_EQ(writes.size(), 1u);
  // The limit covers the whole entry: label, pid, text, cut mark and newline together.
  EXPECT_EQ(writes[0].size(), static_cast<size_t>(LOG_ENTRY_SIZE));
  EXPECT_EQ(writes[0].substr(LOG_ENTRY_SIZE - 6), "[cut]\n");
}

}  // namespace
