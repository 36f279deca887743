// Header line assembly from a descriptor and the backward search for relay
// addresses in "Received: from " lines.
#include "../../support/received.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Every candidate of a line, in search order.
std::vector<std::string> candidates(const std::string &line) {
  std::vector<std::string> found;
  uint32_t n = static_cast<uint32_t>(line.size());
  uint32_t pos = relay_search_start(line.data(), n);
  ipv4_addr a;
  while (relay_search_next(line.data(), n, &pos, &a)) {
    char text[IPV4_TEXT_MAX];
    found.emplace_back(text, ipv4_format(text, &a));
    if (found.size() > 100) break;
  }
  return found;
}

using List = std::vector<std::string>;

TEST(RelaySearch, CandidatesInOrder) {
  struct Case {
    const char *line;
    List want;
  } cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}},
      // An address is taken from the start of its first number, once.
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}},
      {"Received: from 1.2.3.4 by mx\n", {"1.2.3.4"}},
      // Right to left from the last '(', then on before it.
      {"Received: from 198.51.100.2 (HELO 10.0.0.1) (192.0.2.7)\n",
       {"192.0.2.7", "10.0.0.1", "198.51.100.2"}},
      // After the last '(' only an address right behind it counts.
      {"Received: from relay (relay [192.0.2.7])\n", {}},
      {"Received: from 10.9.8.7 (relay [192.0.2.7])\n", {"10.9.8.7"}},
      // Parts above 255 name no address; the search goes on past them.
      {"Received: from x (1.2.3.300)\n", {}},
      {"Received: from 5.6.7.8 (1.2.3.300)\n", {"5.6.7.8"}},
      // An address at the very first byte is never tried.
      {"1.2.3.4 Received\n", {}},
      {"(1.2.3.4)\n", {"1.2.3.4"}},
      {"Received: from x (192.0.2.7", {"192.0.2.7"}},  // no newline
      {"Received: from x (", {}},
      {"", {}},
      {"Received: from 1.2.3.4.5.6.7.8 x\n", {"5.6.7.8", "4.5.6.7", "3.4.5.6", "2.3.4.5", "1.2.3.4"}},
      {"Received: from 0001.2.3.4 x\n", {"1.2.3.4"}},
  };
  for (const Case &c : cases) EXPECT_EQ(candidates(c.line), c.want) << c.line;
}

TEST(RelaySearch, DigitRunsAreLinear) {
  // Without the digit rule every position of the run would be scanned.
  std::string line = "Received: from " + std::string(1 << 20, '7') + " x\n";
  EXPECT_EQ(candidates(line), List{});
}

TEST(HeaderLines, LineKinds) {
  auto d = [](const char *t) { return dynstr{const_cast<char *>(t), (uint32_t)strlen(t), 0}; };
  dynstr end = d("\n"), crlf = d("\r\n"), rec = d("Received: from x\n"), lower = d("received: from x\n"),
         blank = d(" Received: from x\n"), shortl = d("Received: from");
  EXPECT_TRUE(header_line_is_end(&end));
  EXPECT_FALSE(header_line_is_end(&crlf));
  EXPECT_TRUE(header_line_is_received(&rec));
  EXPECT_FALSE(header_line_is_received(&lower));
  EXPECT_FALSE(header_line_is_received(&blank));
  EXPECT_FALSE(header_line_is_received(&shortl));
}

// Lines read from a pipe written in pieces of the given sizes.
List read_lines(const std::string &input, size_t piece) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < input.size(); at += piece)
      EXPECT_GT(write(fds[1], input.data() + at, std::min(piece, input.size() - at)), 0);
    close(fds[1]);
  });
  header_reader r;
  header_reader_init(&r, fds[0]);
  dynstr line = {};
  List lines;
  int got;
  while ((got = header_line_read(&r, &line)) == 1) lines.emplace_back(line.data, line.length);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(header_line_read(&r, &line), 0) << "the end stays the end";
  writer.join();
  close(fds[0]);
  block_free(line.data);
  return lines;
}

TEST(HeaderLines, AssembledAcrossReads) {
  std::string longline = "Received: from " + std::string(3000, 'x') + " (192.0.2.7)\n";
  std::string nul("a\0b\n", 4);
  std::string input = "A: 1\n" + longline + nul + "\n" + "tail without newline";
  for (size_t piece : {1, 7, 1024, 5000}) {
    EXPECT_EQ(read_lines(input, piece), (List{"A: 1\n", longline, nul, "\n", "tail without newline"}))
        << "pieces of " << piece;
  }
  EXPECT_EQ(read_lines("", 1), List{});
}

TEST(HeaderLines, ReadsNoFurtherThanAsked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string first = "A: 1\n\nbody\n";
  ASSERT_EQ(write(fds[1], first.data(), first.size()), (ssize_t)first.size());
  header_reader r;
  header_reader_init(&r, fds[0]);
  dynstr line = {};
  ASSERT_EQ(header_line_read(&r, &line), 1);
  ASSERT_EQ(header_line_read(&r, &line), 1);
  EXPECT_TRUE(header_line_is_end(&line));
  // The pipe is still open: a further read would block, so none happened.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  block_free(line.data);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
