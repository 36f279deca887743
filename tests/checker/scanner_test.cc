// The header scanner's line examination: which candidates a line yields, in
// which order, what the filters pass over, and when the scan ends. The rules
// use a zone of digits and dots, whose query names are literal addresses
// that the A lookup answers without DNS; their "checking: " entries show
// every candidate looked up.
#include "../../checker/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../checker/config.h"
#include "../../support/iobuf.h"

namespace {

std::string captured;

int capture_write(int, char *bytes, uint32_t length) {
  captured.append(bytes, length);
  return static_cast<int>(length);
}

// Entry texts after the "@label pid " prefix.
std::vector<std::string> entry_texts() {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < captured.size()) {
    size_t end = captured.find('\n', at);
    std::string line = captured.substr(at, end - at);
    size_t text = line.find(' ', 26);
    texts.push_back(line.substr(text + 1));
    at = end + 1;
  }
  return texts;
}

// The candidates looked up, from the query names d.c.b.a.127.0.0.2.
std::vector<std::string> looked_up() {
  std::vector<std::string> found;
  for (const std::string &t : entry_texts()) {
    if (t.rfind("checking: ", 0) != 0) continue;
    std::string name = t.substr(10, t.size() - 10 - sizeof ".127.0.0.2" + 1);
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t dot; (dot = name.find('.', at)) != std::string::npos; at = dot + 1)
      parts.push_back(name.substr(at, dot - at));
    parts.push_back(name.substr(at));
    found.push_back(parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0]);
  }
  return found;
}

class ScanLine : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = run;
    captured.clear();
    iobuf_init(&log, capture_write, 99, memory, sizeof memory);
    run.activity_log = &log;
    run.verbose = 1;
    run.check_all = 1;
  }
  void TearDown() override { run = saved; }

  // -a LITERAL never blocks; -A LITERAL blocks every address.
  void rule(int blocks) {
    run.zone_rules[run.zone_count++] = {"127.0.0.2", ZONE_A, blocks ? 0 : 1, 0};
  }
  int scan(const std::string &text, check_result *result) {
    dynstr line = {const_cast<char *>(text.data()), static_cast<uint32_t>(text.size()),
                   static_cast<uint32_t>(text.size())};
    int ended = scan_line(&line, result);
    iobuf_flush(&log);
    return ended;
  }

  run_config saved;
  iobuf log;
  char memory[IOBUF_SIZE];
};

struct OrderCase {
  const char *line;
  std::vector<std::string> candidates;
};

TEST_F(ScanLine, CandidatesRightToLeftFromTheLastParenthesis) {
  const OrderCase cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}},
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}},
      {"Received: from 198.51.100.2 (HELO 203.0.113.9) (192.0.2.7)\n",
       {"192.0.2.7", "203.0.113.9", "198.51.100.2"}},
      {"Received: from relay (relay [192.0.2.7])\n", {}},
      {"Received: from relay (192.0.2.300) (1.2.3)\n", {}},
      {"Received: from (01.002.3.4)\n", {"1.2.3.4"}},
      {"received: from relay (192.0.2.7)\n", {}},
      {" Received: from relay (192.0.2.7)\n", {}},
      {"Received:from relay (192.0.2.7)\n", {}},
  };
  rule(0);
  for (const OrderCase &c : cases) {
    captured.clear();
    check_result result = 0;
    EXPECT_EQ(scan(c.line, &result), 0) << c.line;
    EXPECT_EQ(looked_up(), c.candidates) << c.line;
  }
}

TEST_F(ScanLine, FiltersInOrderAndSkipCountOnlyForTheRest) {
  rule(0);
  run.ignore_list[run.ignore_count++] = {{192, 0, 2, 9}};
  run.skip_private = 1;
  run.skip_count = 1;
  check_result result = 0;
  scan("Received: from 198.51.100.2 [10.1.2.3] [192.0.2.9] (192.0.2.7)\n", &result);
  std::vector<std::string> texts = entry_texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], "skip IP: 192.0.2.9");
  EXPECT_EQ(texts[2], "skip private IP: 10.1.2.3");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"198.51.100.2"});
  EXPECT_EQ(run.skip_count, 0u);  // used up by 192.0.2.7, which left no entry
}

TEST_F(ScanLine, BlockedCandidateEndsTheScanAndStays) {
  rule(1);
  check_result result = 0;
  EXPECT_EQ(scan("Received: from 198.51.100.2 (192.0.2.7)\n", &result), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  const ipv4_addr expected = {{192, 0, 2, 7}};
  EXPECT_EQ(memcmp(scan_candidate.octet, expected.octet, 4), 0);
  EXPECT_EQ(std::string(block_reason.data, block_reason.length),
            "192.0.2.7 is listed in 127.0.0.2");
}

TEST_F(ScanLine, WithoutCheckAllTheFirstAnswerEndsTheScan) {
  rule(0);
  run.check_all = 0;
  check_result result = 1;
  EXPECT_EQ(scan("Received: from 198.51.100.2 (192.0.2.7)\n", &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
}

TEST_F(ScanLine, OnlyALoneNewlineEndsTheHeader) {
  check_result result = 0;
  EXPECT_EQ(scan("\n", &result), 1);
  EXPECT_EQ(captured, "");  // the end of the header is not logged
  EXPECT_EQ(scan("\r\n", &result), 0);
  EXPECT_EQ(scan(" \n", &result), 0);
  EXPECT_EQ(entry_texts(), (std::vector<std::string>{"header: \r", "header:  "}));
}

TEST_F(ScanLine, LastLineWithoutNewlineMakesAWholeEntry) {
  check_result result = 0;
  scan("Subject: end", &result);
  EXPECT_EQ(entry_texts(), std::vector<std::string>{"header: Subject: end"});
  EXPECT_EQ(captured.back(), '\n');
}

TEST(PrivateAddress, TheFourRangesAndTheirEdges) {
  struct Case {
    ipv4_addr addr;
    int is_private;
  };
  const Case cases[] = {
      {{{127, 0, 0, 0}}, 1},     {{{127, 255, 255, 255}}, 1}, {{{10, 0, 0, 0}}, 1},
      {{{10, 255, 255, 255}}, 1}, {{{172, 16, 0, 0}}, 1},     {{{172, 31, 255, 255}}, 1},
      {{{192, 168, 0, 0}}, 1},   {{{192, 168, 255, 255}}, 1}, {{{126, 255, 255, 255}}, 0},
      {{{128, 0, 0, 0}}, 0},     {{{9, 255, 255, 255}}, 0},   {{{11, 0, 0, 0}}, 0},
      {{{172, 15, 255, 255}}, 0}, {{{172, 32, 0, 0}}, 0},     {{{192, 167, 255, 255}}, 0},
      {{{192, 169, 0, 0}}, 0},   {{{168, 192, 0, 1}}, 0},     {{{0, 0, 0, 0}}, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_private_address(&c.addr), c.is_private)
        << int(c.addr.octet[0]) << "." << int(c.addr.octet[1]);
}

}  // namespace
