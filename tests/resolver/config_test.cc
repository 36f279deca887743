// Where the server list comes from (DNSCACHEIP, resolv.conf, 127.0.0.1),
// how long a load is kept, and the readers behind it.
#include "../../resolver/config.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Only zero addresses at the end are dropped, so one standing before a real server stays in the
// result and fails a comparison. A list of nothing but zeros gives an empty vector.
std::vector<std::string> servers(const server_list &list) {
  std::vector<std::string> out;
  for (const ipv4_addr &a : list.slot) {
    char text[IPV4_TEXT_MAX];
    out.push_back(std::string(text, ipv4_format(text, &a)));
  }
  while (!out.empty() && out.back() == "0.0.0.0") out.pop_back();
  return out;
}

tai_stamp monotonic_now() {
  tai_stamp now;
  tai_stamp_monotonic(&now);
  return now;
}

// Each test reads a resolv.conf in a directory of its own, so the machine's file plays no part.
// DNSCACHEIP belongs to the whole process and is therefore cleared both before and after a test.
class ServerList : public testing::Test {
 protected:
  std::string dir;
  std::string conf;
  server_cache cache = {};
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/resolver-config-XXXXXX";
    dir = mkdtemp(pattern);
    conf = dir + "/resolv.conf";
    unsetenv("DNSCACHEIP");
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory. In tests that wrote no
    // file this unlink just fails.
    unlink(conf.c_str());
    rmdir(dir.c_str());
    unsetenv("DNSCACHEIP");
    server_cache_release(&cache);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a load can read it. Earlier contents are replaced.
  void write_conf(const std::string &text) { std::ofstream(conf, std::ios::binary) << text; }
  // A fresh load from the test's file.
  std::vector<std::string> get() {
    server_list list;
    for (ipv4_addr &a : list.slot) a = {{1, 1, 1, 1}};  // stale bytes must go
    // Without this release the second case of a table would still get the servers loaded for the
    // first.
    server_cache_release(&cache);
    tai_stamp now = monotonic_now();
    EXPECT_EQ(server_list_get(&cache, conf.c_str(), &now, &list), 0);
    return servers(list);
  }
  // Unlike get(), this leaves the cache alone and takes the time from the caller, so a test can
  // see whether a load is kept.
  int get_from(const char *path, const tai_stamp &now, server_list *list) {
    return server_list_get(&cache, path, &now, list);
  }
};

// The same dot separates octets and addresses: addresses(2) gives "10.0.0.1.10.0.0.2".
std::string addresses(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "." : "") + std::string("10.0.0.") + std::to_string(i);
  return s;
}

TEST_F(ServerList, FromDnscacheip) {
  write_conf("nameserver 10.9.9.9\n");
  // Extra dots around an address are skipped, while another character ends the list. Octets are
  // decimal even with leading zeros, so 010 is 10, not 8. In "10.0.0.1.1.2.3" the last three
  // numbers make no full address and are dropped.
  struct Case {
    std::string value;
    std::vector<std::string> expected;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"10.0.0.1.10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1 10.0.0.2", {"10.0.0.1"}},
      {"10.0.0.1,10.0.0.2", {"10.0.0.1"}},
      {"..10.0.0.1..", {"10.0.0.1"}},
      {"010.0.0.001", {"10.0.0.1"}},
      {"10.0.0.1.1.2.3", {"10.0.0.1"}},
      {addresses(17), [] {
         // Seventeen addresses go in and the first sixteen are expected.
         std::vector<std::string> v;
         for (int i = 1; i <= 16; ++i) v.push_back("10.0.0." + std::to_string(i));
         return v;
       }()},
      // No address taken: resolv.conf decides.
      {"", {"10.9.9.9"}},
      {"x10.0.0.1", {"10.9.9.9"}},
      {"1.2.3.300", {"10.9.9.9"}},
      {"10.0.0", {"10.9.9.9"}},
  };
  for (const Case &c : cases) {
    setenv("DNSCACHEIP", c.value.c_str(), 1);
    EXPECT_EQ(get(), c.expected) << c.value;
  }
}

TEST_F(ServerList, ZeroAddressInDnscacheipHoldsNoServer) {
  setenv("DNSCACHEIP", "0.0.0.0", 1);
  server_list list;
  ASSERT_EQ(get_from(conf.c_str(), monotonic_now(), &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{});
}

TEST_F(ServerList, FromResolvConf) {
  // The keyword counts only in lower case, at the very start of a line and followed by a blank. A
  // line with a bad address is passed over, and a last line needs no newline. The case with a NUL
  // byte gives its length, 19 + 1 + 20 = 40, because the literal would otherwise end at the NUL.
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
      {"nameserver 0.0.0.0\n", {"127.0.0.1"}},
      {"Nameserver 10.0.0.1\n nameserver 10.0.0.2\nnameserver10.0.0.3\n", {"127.0.0.1"}},
      {"nameserver\t \t10.0.0.1 # main\n", {"10.0.0.1"}},
      {"# nameserver 10.0.0.9\nsearch x\nnameserver 10.0.0.1", {"10.0.0.1"}},
      {"nameserver 10.0.0.1\r\n", {"10.0.0.1"}},
      {"nameserver 10.0.0.300\nnameserver 10.0.0.2\n", {"10.0.0.2"}},
      {"nameserver \nnameserver\nnameserver x\n", {"127.0.0.1"}},
      {std::string("nameserver 10.0.0.1\0nameserver 10.0.0.2\n", 40), {"10.0.0.1"}},
      {"", {"127.0.0.1"}},
  };
  for (const Case &c : cases) {
    write_conf(c.text);
    EXPECT_EQ(get(), c.expected) << c.text;
  }
  std::string seventeen;
  for (int i = 1; i <= 17; ++i) seventeen += "nameserver 10.0.1." + std::to_string(i) + "\n";
  write_conf(seventeen);
  std::vector<std::string> got = get();
  // This must stop the test on a wrong size, since back() on an empty vector is undefined.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.back(), "10.0.1.16");
}

TEST_F(ServerList, MissingAndUnreadableFile) {
  EXPECT_EQ(get(), std::vector<std::string>{"127.0.0.1"}) << "no file";
  // A directory opens but cannot be read: every call fails until it can.
  server_cache_release(&cache);
  server_list list;
  // Cleared so that the EISDIR checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(get_from(dir.c_str(), monotonic_now(), &list), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(get_from(dir.c_str(), monotonic_now(), &list), -1) << "a failed load is not cached";
  write_conf("nameserver 10.0.0.7\n");
  ASSERT_EQ(get_from(conf.c_str(), monotonic_now(), &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.7"});
}

TEST_F(ServerList, CacheKeepsALoadFor9999UsesAnd600Seconds) {
  tai_stamp start = monotonic_now(), later, step;
  server_list list;
  setenv("DNSCACHEIP", "10.0.0.1", 1);
  ASSERT_EQ(get_from(conf.c_str(), start, &list), 0);
  setenv("DNSCACHEIP", "10.0.0.2", 1);
  // The load above was the first call and these are calls 2 to 10000. All pass the same time, so
  // only the count can end the load.
  for (int i = 0; i < 9999; ++i) {
    ASSERT_EQ(get_from(conf.c_str(), start, &list), 0);
    ASSERT_EQ(servers(list), std::vector<std::string>{"10.0.0.1"}) << i;
  }
  ASSERT_EQ(get_from(conf.c_str(), start, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.2"}) << "the 10001st call loads";

  // Loaded at start: still kept at start + 600, gone just after.
  setenv("DNSCACHEIP", "10.0.0.3", 1);
  // The load just made was also judged at start, so its age runs from there. It has had a single
  // use, which leaves age as the only thing that can end it.
  tai_stamp_from_seconds(&step, 600);
  tai_stamp_add(&later, &start, &step);
  ASSERT_EQ(get_from(conf.c_str(), later, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.2"});
  later.nanoseconds += 1;
  ASSERT_EQ(get_from(conf.c_str(), later, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.3"});

  // Each cache keeps its own load: a new one loads afresh.
  server_cache other = {};
  ASSERT_EQ(server_list_get(&other, conf.c_str(), &later, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.3"});
  setenv("DNSCACHEIP", "10.0.0.4", 1);
  server_cache fresh = {};
  ASSERT_EQ(server_list_get(&fresh, conf.c_str(), &later, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.4"});
  ASSERT_EQ(server_list_get(&other, conf.c_str(), &later, &list), 0);
  EXPECT_EQ(servers(list), std::vector<std::string>{"10.0.0.3"});
}

TEST(ReadWhole, FilesAndDescriptors) {
  dynstr_owner s;
  EXPECT_EQ(read_file_whole("/nonexistent/resolver-test", &s, 64), 0);
  char pattern[] = "/tmp/resolver-read-XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_NE(fd, -1);
  std::string text(1000, 'x');
  text += "end";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The last argument is far below the 1003 bytes in the file, yet the whole text must come back.
  EXPECT_EQ(read_file_whole(pattern, &s, 7), 1);
  EXPECT_EQ(std::string(s.data, s.length), text);
  unlink(pattern);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "abc", 3), 3);
  // With the write end left open, the reader would wait for more after "abc" instead of seeing the
  // end.
  close(pipe_ends[1]);
  // The string still holds the 1003 bytes read before, so this also shows that a read replaces old
  // contents. Success is 0 here, where read_file_whole returns 1 and keeps 0 for a missing file.
  EXPECT_EQ(read_descriptor_whole(pipe_ends[0], &s, 1), 0);
  EXPECT_EQ(std::string(s.data, s.length), "abc");
  EXPECT_EQ(fcntl(pipe_ends[0], F_GETFD), -1) << "closed after the end";
}

}  // namespace
