// The buffered writer's write pattern and the reader's layout, seen through
// a transfer operation that records every call; lines to a file near its
// size limit, written whole or not at all.
#include "../../support/iobuf.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "size_limit.h"

namespace {

struct Recorder {
  std::vector<std::string> writes;  // bytes of each successful call
  std::vector<int> script;          // results to give first: -1 EINTR, -2 EIO, n>0 partial
  std::string input;                // what a reader gets
  size_t input_at = 0;
};
Recorder rec;

int record_write(int, char *bytes, uint32_t length) {
  if (!rec.script.empty()) {
    int r = rec.script.front();
    rec.script.erase(rec.script.begin());
    if (r == -1) { errno = EINTR; return -1; }
    if (r == -2) { errno = EIO; return -1; }
    length = static_cast<uint32_t>(r);
  }
  rec.writes.emplace_back(bytes, length);
  return static_cast<int>(length);
}

int record_read(int, char *bytes, uint32_t length) {
  size_t n = std::min<size_t>(length, rec.input.size() - rec.input_at);
  if (!rec.script.empty()) {
    n = std::min<size_t>(n, static_cast<size_t>(rec.script.front()));
    rec.script.erase(rec.script.begin());
  }
  memcpy(bytes, rec.input.data() + rec.input_at, n);
  rec.input_at += n;
  return static_cast<int>(n);
}

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder();
    iobuf_init(&w, record_write, 9, memory, 256);
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> s;
    for (auto &x : rec.writes) s.push_back(x.size());
    return s;
  }
  char memory[256];
  iobuf w;
};

TEST_F(Writer, FlushOfNothingMakesNoCall) {
  EXPECT_EQ(iobuf_flush(&w), 0);
  EXPECT_TRUE(rec.writes.empty());
}

TEST_F(Writer, WritePatternByPutSizes) {
  struct Case {
    size_t waiting, put;
    std::vector<size_t> writes;
    uint32_t count_after;
  } cases[] = {
      {0, 256, {}, 256},                 // exactly the free space: buffered
      {100, 156, {}, 256},
      {100, 157, {100}, 157},            // one byte more flushes first
      {100, 200, {100}, 200},
      {0, 300, {300}, 0},                // larger than the buffer: one direct write
      {10, 300, {10, 300}, 0},
      {0, 20000, {8192, 8192, 3616}, 0}, // large data in 8192-byte chunks
  };
  for (const Case &c : cases) {
    SetUp();
    std::string a(c.waiting, 'a'), b(c.put, 'b');
    ASSERT_EQ(iobuf_put(&w, a.data(), static_cast<uint32_t>(a.size())), 0);
    ASSERT_EQ(iobuf_put(&w, b.data(), static_cast<uint32_t>(b.size())), 0);
    EXPECT_EQ(sizes(), c.writes) << c.waiting << "+" << c.put;
    EXPECT_EQ(w.count, c.count_after) << c.waiting << "+" << c.put;
    ASSERT_EQ(iobuf_flush(&w), 0);
    std::string all;
    for (auto &x : rec.writes) all += x;
    EXPECT_EQ(all, a + b);
  }
}

TEST_F(Writer, InterruptedAndPartialWritesAreContinued) {
  rec.script = {-1, 3};  // EINTR, then a write that takes only 3 bytes
  ASSERT_EQ(iobuf_put_text(&w, "abcdefgh"), 0);
  ASSERT_EQ(iobuf_flush(&w), 0);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], "abc");
  EXPECT_EQ(rec.writes[1], "defgh");
}

TEST_F(Writer, FailedFlushDropsTheWaitingBytes) {
  iobuf_put_text(&w, "lost");
  rec.script = {-2};
  EXPECT_EQ(iobuf_flush(&w), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(w.count, 0u);
  iobuf_put_text(&w, "next");
  ASSERT_EQ(iobuf_flush(&w), 0);
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], "next");
}

TEST(Reader, UnreadBytesLieAtTheEndOfTheMemory) {
  rec = Recorder();
  rec.input = std::string(300, 'x') + std::string(1024, 'y');
  rec.script = {300};
  char memory[1024];
  iobuf r;
  iobuf_init(&r, record_read, 0, memory, sizeof memory);
  ASSERT_EQ(iobuf_feed(&r), 300);
  EXPECT_EQ(r.count, 300u);
  EXPECT_EQ(r.start, 724u);
  EXPECT_EQ(iobuf_peek(&r), memory + 724);
  EXPECT_EQ(std::string(iobuf_peek(&r), 300), std::string(300, 'x'));
  EXPECT_EQ(iobuf_feed(&r), 300) << "a reader with unread bytes does not read";
  iobuf_skip(&r, 300);
  ASSERT_EQ(iobuf_feed(&r), 1024) << "an empty reader reads into the whole memory";
  EXPECT_EQ(r.start, 0u);
  iobuf_skip(&r, 1024);
  EXPECT_EQ(iobuf_feed(&r), 0);
  EXPECT_EQ(r.count, 0u);
}

// What a file holds, read from its start.
std::string contents(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "?";
  std::string bytes(static_cast<size_t>(st.st_size), 0);
  if (pread(fd, bytes.data(), bytes.size(), 0) != st.st_size) return "?";
  return bytes;
}

// A file without a name that holds bytes, open for appending; -1 when it
// could not be made.
int appended_file(const std::string &bytes) {
  char path[] = "/tmp/iobuf-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd == -1) return -1;
  unlink(path);
  if (fcntl(fd, F_SETFL, O_APPEND) != 0 ||
      write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A file 6 bytes short of its limit takes a line of 6 and none of 11: the
// line is not cut to "192.0." (in tcprules a whole /16).
TEST(AppendWriter, LineLandsWholeOrNotAtAll) {
  enum : uint32_t { LIMIT = 4096 };
  const std::string old(LIMIT - 6, 'x');
  const int fd = appended_file(old);
  ASSERT_NE(fd, -1);
  size_limit limit(LIMIT);
  iobuf_op op = iobuf_append_op();
  EXPECT_EQ(op, iobuf_whole_write_op);
  char memory[64];
  iobuf w;
  iobuf_init(&w, op, fd, memory, sizeof memory);
  iobuf_put_text(&w, "192.0.2.66\n");
  errno = 0;
  EXPECT_EQ(iobuf_flush(&w), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(contents(fd), old);
  iobuf_put_text(&w, "1.2.3\n");
  EXPECT_EQ(iobuf_flush(&w), 0);
  EXPECT_EQ(contents(fd), old + "1.2.3\n");
  iobuf_put_text(&w, "\n");
  EXPECT_EQ(iobuf_flush(&w), -1) << "the file is at its limit";
  EXPECT_EQ(contents(fd), old + "1.2.3\n");
  close(fd);
}

TEST(AppendWriter, LineWritesWithoutALimit) {
  rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard limit is finite";
  size_limit limit(RLIM_INFINITY);
  EXPECT_EQ(iobuf_append_op(), iobuf_line_write_op);
}

// A write the system cuts short, as a full disk does (here the size limit
// cuts it, no room check being asked): the lines that landed whole stay,
// the rest goes in a write of its own, and a part of a line never stays.
TEST(AppendWriter, ALineWriteCutShortLeavesWholeLines) {
  enum : uint32_t { LIMIT = 4096 };
  const std::string old(LIMIT - 8, 'x');
  const int fd = appended_file(old);
  ASSERT_NE(fd, -1);
  size_limit limit(LIMIT);
  char memory[64];
  iobuf w;
  iobuf_init(&w, iobuf_line_write_op, fd, memory, sizeof memory);
  iobuf_put_text(&w, "a\n192.0.2.66\n");
  errno = 0;
  EXPECT_EQ(iobuf_flush(&w), -1);
  EXPECT_EQ(errno, ENOSPC) << "the line cut short again";
  EXPECT_EQ(contents(fd), old + "a\n");
  iobuf_put_text(&w, "1.2.3\n");
  EXPECT_EQ(iobuf_flush(&w), 0);
  EXPECT_EQ(contents(fd), old + "a\n1.2.3\n");
  close(fd);
}

}  // namespace
