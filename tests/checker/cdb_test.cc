// The cdb reader against small files built here: a writer of the published
// layout for ordinary files, hand-placed bytes for hostile ones, and files
// cut short or rewritten while a reader is attached; then the keys the
// rules-file check looks an address up under, in such files.
#include "../../checker/cdb.h"
#include "../../checker/rules.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdb_build.h"

namespace {

using cdb_build::pack32;
using cdb_build::put32;
using cdb_build::range_of;
using cdb_build::rec;
using cdb_build::Record;

uint32_t hash_of(const std::string &key) {
  return cdb_key_hash(range_of(key));
}

// A short key whose hash satisfies want.
template <typename F>
std::string key_where(F want) {
  for (int i = 0;; ++i) {
    std::string k = "k" + std::to_string(i);
    if (want(hash_of(k))) return k;
  }
}

class CdbTest : public ::testing::Test {
 protected:
  void TearDown() override { close_file(); }

  void close_file() {
    if (reader_ready) cdb_reader_release(&reader);
    if (fd != -1) close(fd);
    if (!path.empty()) unlink(path.c_str());
    reader_ready = false;
    fd = -1;
    path.clear();
  }

  // Writes bytes to a fresh file (size bytes long when size is larger,
  // the rest a hole) and attaches the reader.
  void open_file(const std::string &bytes, uint64_t size = 0) {
    close_file();
    char name[] = "/tmp/cdb_test.XXXXXX";
    fd = mkstemp(name);
    ASSERT_NE(fd, -1);
    path = name;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (size > bytes.size()) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    }
    cdb_reader_init(&reader);
    cdb_reader_attach(&reader, fd);
    reader_ready = true;
  }

  int lookup(const std::string &key) {
    return cdb_reader_lookup(&reader, range_of(key));
  }
  int next(const std::string &key) {
    return cdb_reader_lookup_next(&reader, range_of(key));
  }
  std::string value() {
    std::string v(reader.data_len, '\0');
    EXPECT_EQ(cdb_reader_read(&reader, span<char>(v.data(), reader.data_len), reader.data_pos), 0);
    return v;
  }
  void expect_protocol_error(const std::string &key) {
    errno = 0;
    EXPECT_EQ(lookup(key), -1) << key;
    EXPECT_EQ(errno, EPROTO) << key;
  }

  cdb_reader reader;
  bool reader_ready = false;
  int fd = -1;
  std::string path;
};

TEST(CdbHash, KnownValues) {
  EXPECT_EQ(cdb_key_hash(byte_range("", 0)), 5381u);
  EXPECT_EQ(cdb_key_hash(byte_range("abc", 3)), 193409669u);
  // Bytes count as unsigned.
  EXPECT_EQ(cdb_key_hash(byte_range("\xff", 1)), (5381u * 33) ^ 0xffu);
}

TEST_F(CdbTest, FindsEveryRecordOfAWrittenFile) {
  std::vector<Record> records;
  for (int i = 0; i < 300; ++i) records.push_back(rec("key" + std::to_string(i), "v" + std::to_string(i)));
  records.push_back(rec("", "default"));
  open_file(cdb_build::file_of(records));
  for (const Record &r : records) {
    ASSERT_EQ(lookup(r.key), 1) << r.key;
    EXPECT_EQ(value(), r.value);
  }
  EXPECT_EQ(lookup("key300"), 0);
  EXPECT_EQ(lookup("ke"), 0);
}

// Another process cuts the file short after the reader was attached (as cp
// does before it writes the new content): what lies past the new end is a
// protocol error, what lies before it still reads.
TEST_F(CdbTest, FileCutShortUnderTheReader) {
  std::vector<Record> records;
  for (int i = 0; i < 2000; ++i) records.push_back(rec("10.0." + std::to_string(i) + ".", "D"));
  std::string file = cdb_build::file_of(records);
  std::string key = records[1999].key;  // its record lies near the end of the records
  uint32_t table = 0;                   // where its table starts
  for (int i = 0; i < 4; ++i)
    table |= static_cast<uint32_t>(static_cast<unsigned char>(file[(hash_of(key) & 255) * 8 + i]))
             << (8 * i);
  struct Case {
    const char *what;
    off_t size;
    bool found;
  } cases[] = {
      {"emptied", 0, false},
      {"inside the header", 1000, false},
      {"header only", 2048, false},
      {"inside the records", static_cast<off_t>(file.size() / 2), false},
      {"inside the key's table", static_cast<off_t>(table) + 4, false},
      {"the last byte gone", static_cast<off_t>(file.size()) - 1, true},
  };
  for (const Case &c : cases) {
    open_file(file);
    ASSERT_EQ(lookup(key), 1) << c.what;
    uint32_t data_pos = reader.data_pos;
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    errno = 0;
    EXPECT_EQ(lookup(key), c.found ? 1 : -1) << c.what;
    if (!c.found) {
      EXPECT_EQ(errno, EPROTO) << c.what;
    }
    // The value of the earlier search, read after the cut.
    char first;
    EXPECT_EQ(cdb_reader_read(&reader, span<char>(&first, 1), data_pos), data_pos < c.size ? 0 : -1)
        << c.what;
  }
}

TEST_F(CdbTest, FileRewrittenInPlaceIsReadAsItIsNow) {
  open_file(cdb_build::file_of({rec("192.0.2.7", "D"), rec("", "old")}));
  ASSERT_EQ(lookup(""), 1);
  EXPECT_EQ(value(), "old");
  std::string now = cdb_build::file_of({rec("198.51.100.", "+"), rec("", "new default")});
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
  EXPECT_EQ(lookup("192.0.2.7"), 0);
  ASSERT_EQ(lookup("198.51.100."), 1);
  EXPECT_EQ(value(), "+");
  ASSERT_EQ(lookup(""), 1);
  EXPECT_EQ(value(), "new default");
}

TEST_F(CdbTest, DescriptorErrorsComeBackAsTheyAre) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "12345678", 8), 8);
  cdb_reader r;
  cdb_reader_init(&r);
  struct Case {
    const char *what;
    int fd;
    int error;
  } cases[] = {{"a pipe", pipe_fds[0], ESPIPE}, {"no descriptor", -1, EBADF}};
  for (const Case &c : cases) {
    cdb_reader_attach(&r, c.fd);
    errno = 0;
    EXPECT_EQ(cdb_reader_lookup(&r, byte_range("abc", 3)), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  // A released reader reads nothing more, though its descriptor stays open.
  open_file(cdb_build::file_of({rec("a", "b")}));
  ASSERT_EQ(lookup("a"), 1);
  cdb_reader_release(&reader);
  errno = 0;
  EXPECT_EQ(lookup("a"), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(CdbTest, EmptyFileIsAProtocolError) {
  open_file("");
  for (const char *key : {"", "abc", "192.0.2.7"}) expect_protocol_error(key);
}

TEST_F(CdbTest, HeaderPairPastTheEnd) {
  // 65 bytes: pair 5 (the empty key's) points to a one-slot table inside
  // the header area; pairs 8 and up lie past the end of the file.
  std::string file(40, '\0');
  file += pack32(48, 1);
  file += pack32(5381, 56);
  file += pack32(0, 1) + "D";
  open_file(file);
  ASSERT_EQ(lookup(""), 1);
  EXPECT_EQ(value(), "D");
  EXPECT_EQ(lookup(key_where([](uint32_t h) { return (h & 255) == 3; })), 0);
  expect_protocol_error(key_where([](uint32_t h) { return (h & 255) == 8; }));
  expect_protocol_error(key_where([](uint32_t h) { return (h & 255) == 200; }));
}

TEST_F(CdbTest, ZeroSlotTableReadsNoSlot) {
  // The table position lies outside the file: reading a slot would fail.
  std::string key = "abc";
  std::string file(2048, '\0');
  put32(file, (hash_of(key) & 255) * 8, 0xfffffff0u);
  open_file(file);
  EXPECT_EQ(lookup(key), 0);
  EXPECT_EQ(next(key), 0);
}

TEST_F(CdbTest, FullTableWithoutTheKey) {
  // Three slots, all taken by records of other keys, one of them with the
  // key's hash forged so that its key is compared too.
  std::string key = "192.0.2.7";
  uint32_t h = hash_of(key);
  std::string file(2048, '\0');
  uint32_t table = 2048;
  put32(file, (h & 255) * 8, table);
  put32(file, (h & 255) * 8 + 4, 3);
  uint32_t records = table + 24;
  file += pack32(h ^ 0x100, records) + pack32(h, records + 16) + pack32(h + 256, records);
  file += pack32(4, 0) + "1234" + std::string(4, '\0');
  file += pack32(9, 1) + "192.0.2.8" + "D";
  open_file(file);
  EXPECT_EQ(lookup(key), 0);
  EXPECT_EQ(reader.probes, 3u);
}

TEST_F(CdbTest, SameKeyTwiceInProbeOrder) {
  open_file(cdb_build::file_of({rec("192.0.2.", "first"), rec("other", "x"), rec("192.0.2.", "second")}));
  ASSERT_EQ(lookup("192.0.2."), 1);
  EXPECT_EQ(value(), "first");
  ASSERT_EQ(next("192.0.2."), 1);
  EXPECT_EQ(value(), "second");
  EXPECT_EQ(next("192.0.2."), 0);
  // A new search starts from the first again.
  ASSERT_EQ(lookup("192.0.2."), 1);
  EXPECT_EQ(value(), "first");
}

TEST_F(CdbTest, EmptyKeyAndEmptyValue) {
  open_file(cdb_build::file_of({rec("", "D"), rec("empty", "")}));
  ASSERT_EQ(lookup(""), 1);
  EXPECT_EQ(value(), "D");
  ASSERT_EQ(lookup("empty"), 1);
  EXPECT_EQ(reader.data_len, 0u);
}

TEST_F(CdbTest, LongKeysDifferingInAnyPiece) {
  // 70 bytes: pieces of 32, 32 and 6. Each stored key differs from the
  // search key at one place but carries its hash.
  std::string key(70, 'k');
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}, size_t{64}, size_t{69}}) {
    std::string stored = key;
    stored[at] = 'x';
    open_file(cdb_build::file_of({{stored, "D", hash_of(key)}}));
    EXPECT_EQ(lookup(key), 0) << "difference at " << at;
  }
  open_file(cdb_build::file_of({rec(key, "D")}));
  EXPECT_EQ(lookup(key), 1);
}

TEST_F(CdbTest, ReadBounds) {
  std::string file = cdb_build::file_of({rec("a", "b")});
  uint32_t size = static_cast<uint32_t>(file.size());
  open_file(file);
  char buf[16];
  struct Case {
    uint32_t pos, len;
    int result;
  } cases[] = {
      {0, 16, 0},          {size - 16, 16, 0},      {size - 15, 16, -1},
      {size + 1, 1, -1},   {0xffffffffu, 2, -1},    {0xfffffff8u, 16, -1},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(cdb_reader_read(&reader, span<char>(buf, c.len), c.pos), c.result)
        << c.pos << "+" << c.len;
    if (c.result == -1) {
      EXPECT_EQ(errno, EPROTO) << c.pos << "+" << c.len;
    }
  }
}

TEST_F(CdbTest, TableThatWouldWrapPast4GiB) {
  // Two slots at 0xfffffff8: the second would lie at 2^32, which a 32-bit
  // sum puts at 0, where pair 0 holds a slot that leads to the key.
  std::string key = key_where([](uint32_t h) { return (h & 255) != 0 && ((h >> 8) & 1) == 1; });
  uint32_t h = hash_of(key);
  std::string file(2048, '\0');
  put32(file, 0, h);
  put32(file, 4, 2048);
  put32(file, (h & 255) * 8, 0xfffffff8u);
  put32(file, (h & 255) * 8 + 4, 2);
  file += pack32(static_cast<uint32_t>(key.size()), 1) + key + "D";
  open_file(file);
  expect_protocol_error(key);
}

// A record at the very end of the 32-bit range of a sparse file of more than
// 4 GiB has no valid value position.
TEST_F(CdbTest, RecordAtTheEndOf32BitPositions) {
  std::string file(2048, '\0');
  put32(file, 5 * 8, 0xfffffff0u);  // the empty key's pair
  put32(file, 5 * 8 + 4, 1);
  std::string tail = pack32(5381, 0xfffffff8u) + pack32(0, 0);
  // The header, a hole, then the slot and record head at their places.
  open_file(file, (uint64_t{1} << 32) + 4096);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 0xfffffff0u), 16);
  expect_protocol_error("");
}

// The keys of an address, in the order they are looked up (the order IPv6
// tcpserver showed for these addresses, the RFC 5952 text first where its
// own differs), and keys that are never looked up for it.
struct KeyOrder {
  const char *addr;
  std::vector<std::string> keys;
  std::vector<std::string> never;
};

const KeyOrder key_orders[] = {
    {"192.0.2.7",
     {"192.0.2.7", "192.0.2.", "192.0.", "192.", ""},
     {"192.0.2", "192", "::ffff:192.0.2.7", "::ffff:", ":"}},
    {"::ffff:192.0.2.7", {"192.0.2.7", "192.0.2.", "192.0.", "192.", ""}, {"::ffff:", "::"}},
    {"2001:db8:bad::27",
     {"2001:db8:bad::27", "2001:db8:bad::", "2001:db8:bad:", "2001:db8:", "2001:", ""},
     {"2001:db8:bad", "2001:db8:bad::2", "2001:db8", "2001:db8:bad:0:", "2001:db8:bad:0:0:0:0:27"}},
    {"2001:db8:bad:1::27",
     {"2001:db8:bad:1::27", "2001:db8:bad:1::", "2001:db8:bad:1:", "2001:db8:bad:", "2001:db8:",
      "2001:", ""},
     {"2001:db8:bad::", "2001:db8:bad:1"}},
    // A lone zero group: tcpserver writes it as "::" and takes the prefixes
    // of that text; the RFC 5952 text names the address alone.
    {"2001:db8:0:1:1:1:1:1",
     {"2001:db8:0:1:1:1:1:1", "2001:db8::1:1:1:1:1", "2001:db8::1:1:1:1:", "2001:db8::1:1:1:",
      "2001:db8::1:1:", "2001:db8::1:", "2001:db8::", "2001:db8:", "2001:", ""},
     {"2001:db8:0:1:1:1:1:", "2001:db8:0:1:", "2001:db8:0:", "2001:db8:0"}},
    {"0:1:2:3:4:5:6:7",
     {"0:1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", "::1:2:3:4:5:6:", "::1:2:3:4:5:", "::1:2:3:4:",
      "::1:2:3:", "::1:2:", "::1:", "::", ":", ""},
     {"0:", "0:1:", "0:1:2:3:4:5:6:"}},
    {"2001:db8:1:2:3:4:5:0",
     {"2001:db8:1:2:3:4:5:0", "2001:db8:1:2:3:4:5::", "2001:db8:1:2:3:4:5:", "2001:db8:1:2:3:4:",
      "2001:db8:1:2:3:", "2001:db8:1:2:", "2001:db8:1:", "2001:db8:", "2001:", ""},
     {"2001:db8:1:2:3:4:5:0:"}},
    {"1::", {"1::", "1:", ""}, {"1", "1:0:"}},
    {"::1", {"::1", "::", ":", ""}, {"0:", "0:0:0:0:0:0:0:1"}},
};

ip_address address_of(const char *text) {
  uint32_t n = static_cast<uint32_t>(std::string(text).size());
  ipv4_addr v4;
  ipv6_addr v6;
  if (ipv4_scan_bytes(text, n, &v4) == n) return ip_address_from_v4(v4);
  EXPECT_EQ(ipv6_scan_bytes(text, n, &v6), n) << text;
  return ip_address_from_v6(v6);
}

// Each key decides when it denies and every later one allows; the keys
// never looked up decide nothing, whatever they say.
TEST_F(CdbTest, RulesKeysInTheOrderTcpserverLooksThemUp) {
  for (const KeyOrder &order : key_orders) {
    const ip_address addr = address_of(order.addr);
    for (size_t i = 0; i < order.keys.size(); ++i) {
      std::vector<Record> records = {rec(order.keys[i], "D")};
      for (size_t j = i + 1; j < order.keys.size(); ++j) records.push_back(rec(order.keys[j], ""));
      for (const std::string &key : order.never) records.push_back(rec(key, ""));
      open_file(cdb_build::file_of(records));
      rules_answer answer = rules_check(path.c_str(), addr);
      EXPECT_EQ(answer.result, rules_result::denied) << order.addr << " under " << order.keys[i];
    }
    std::vector<Record> records;
    for (const std::string &key : order.never) records.push_back(rec(key, "D"));
    open_file(cdb_build::file_of(records));
    rules_answer answer = rules_check(path.c_str(), addr);
    EXPECT_EQ(answer.result, rules_result::not_listed) << order.addr;
  }
}

}  // namespace
