// The header scanner on messages put on descriptor 0: which candidates are
// checked, in which order, what the filters pass over, repeats, the bound
// on distinct addresses, and when the scan ends. The rules use a zone of
// digits and dots, whose query names are literal addresses that the A
// lookup answers without DNS; their "checking: " entries show every
// candidate checked.
#include "../../checker/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// The candidates checked, from the query names d.c.b.a.127.0.0.2.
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

const char LITERAL[] = "127.0.0.2";

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    run = {};
    run.candidate_limit = CANDIDATE_LIMIT;
    run.check_all = true;
    iobuf_init(&writer, capture_write, 99, memory, sizeof memory);
    log.writer = &writer;
    saved_stdin = dup(0);
  }
  void TearDown() override {
    dup2(saved_stdin, 0);
    close(saved_stdin);
  }

  // -a LITERAL never blocks; -A LITERAL blocks every address.
  void rule(bool blocks) {
    run.zone_rules[run.zone_count++] = {byte_range(LITERAL, sizeof LITERAL - 1), zone_kind::a,
                                        !blocks, false, nullptr, true};
  }
  void ignore(const char *a) {
    ipv4_addr v;
    ASSERT_NE(ipv4_scan(a, &v), 0u);
    run.ignore_list[run.ignore_count++] = ip_address_from_v4(v);
  }
  // Scans text as descriptor 0.
  scan_outcome scan(const std::string &text) {
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    lseek(fileno(f), 0, SEEK_SET);
    dup2(fileno(f), 0);
    fclose(f);
    scan_outcome outcome;
    header_scan(run, log, outcome);
    iobuf_flush(&writer);
    return outcome;
  }
  static std::string candidate_of(const scan_outcome &o) {
    char text[IP_TEXT_MAX];
    return std::string(text, ip_address_format(text, o.candidate));
  }

  run_config run;
  activity_log log;
  iobuf writer;
  char memory[IOBUF_SIZE];
  int saved_stdin = -1;
};

struct OrderCase {
  const char *line;
  std::vector<std::string> candidates;
};

TEST_F(Scan, CandidatesRightToLeftFromTheRelayGroup) {
  const OrderCase cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}},
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}},
      {"Received: from 198.51.100.2 (HELO 203.0.113.9) (192.0.2.7)\n",
       {"192.0.2.7", "203.0.113.9", "198.51.100.2"}},
      {"Received: from relay (HELO [198.51.100.9]) (bob@192.0.2.7)\n",
       {"192.0.2.7", "198.51.100.9"}},
      {"Received: from relay (relay [192.0.2.7])\n", {}},
      {"Received: from relay (192.0.2.300) (1.2.3)\n", {}},
      {"Received: from (01.002.3.4)\n", {"1.2.3.4"}},
      {"received: from relay (192.0.2.7)\n", {}},
      {" Received: from relay (192.0.2.7)\n", {}},
      {"Received:from relay (192.0.2.7)\n", {}},
  };
  rule(false);
  for (const OrderCase &c : cases) {
    captured.clear();
    scan_outcome o = scan(std::string(c.line) + "\n");
    EXPECT_EQ(o.result, 0) << c.line;
    EXPECT_EQ(looked_up(), c.candidates) << c.line;
  }
}

TEST_F(Scan, FiltersInOrderAndSkipCountOnlyForTheRest) {
  rule(false);
  ignore("192.0.2.9");
  ignore("192.0.2.9");
  run.skip_private = true;
  run.skip_count = 1;
  scan("Received: from 198.51.100.2 [10.1.2.3] [192.0.2.9] (192.0.2.7)\n\n");
  std::vector<std::string> texts = entry_texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[1], "skip IP: 192.0.2.9");  // once per equal ignore-list entry
  EXPECT_EQ(texts[2], "skip IP: 192.0.2.9");
  EXPECT_EQ(texts[3], "skip private IP: 10.1.2.3");
  // 192.0.2.7 used up the skip count and left no entry.
  EXPECT_EQ(looked_up(), std::vector<std::string>{"198.51.100.2"});
}

TEST_F(Scan, ABlockedCandidateEndsTheScanWithItsReason) {
  rule(true);
  scan_outcome o = scan(
      "Received: from 198.51.100.2 (192.0.2.7)\nReceived: from x (203.0.113.1)\n\n");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(candidate_of(o), "192.0.2.7");
  EXPECT_EQ(std::string(o.reason.data, o.reason.length), "192.0.2.7 is listed in 127.0.0.2");
  // Nothing after the deciding line is logged.
  EXPECT_EQ(entry_texts().size(), 3u);
}

TEST_F(Scan, WithoutCheckAllTheFirstAnswerEndsTheScan) {
  rule(false);
  run.check_all = false;
  scan_outcome o = scan("Received: from 198.51.100.2 (192.0.2.7)\nSubject: x\n\n");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(entry_texts().back(), "list #1, A record: 127.0.0.2");
}

TEST_F(Scan, EachDistinctAddressIsCheckedOnce) {
  rule(false);
  std::string line = "Received: from x (";
  for (int i = 0; i < 500; ++i) line += "1.";
  line += "1.1.1)\n";
  scan_outcome o = scan(line + "Received: from y (192.0.2.7)\nReceived: from z (1.1.1.1)\n\n");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"1.1.1.1", "192.0.2.7"}));
}

TEST_F(Scan, TheBoundOnDistinctAddressesStopsTheScan) {
  rule(false);
  run.candidate_limit = 3;
  std::string header;
  for (int i = 1; i <= 5; ++i) header += "Received: from x (192.0.2." + std::to_string(i) + ")\n";
  scan(header + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(entry_texts().back(), "limit of 3 IPs reached, scan stopped");
}

TEST_F(Scan, OnlyALoneNewlineEndsTheHeaderAndItIsNotLogged) {
  scan("\r\n \nSubject: x\n\nReceived: from x (192.0.2.7)\n");
  EXPECT_EQ(entry_texts(), (std::vector<std::string>{"header: ?", "header:  ", "header: Subject: x"}));
}

TEST_F(Scan, LastLineWithoutNewlineMakesAWholeEntry) {
  scan("Subject: end");
  EXPECT_EQ(entry_texts(), std::vector<std::string>{"header: Subject: end"});
  EXPECT_EQ(captured.back(), '\n');
}

TEST(PrivateAddress, TheRangesAndTheirEdges) {
  struct Case {
    const char *addr;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.0", true},       {"127.255.255.255", true}, {"10.0.0.0", true},
      {"10.255.255.255", true},  {"172.16.0.0", true},      {"172.31.255.255", true},
      {"192.168.0.0", true},     {"192.168.255.255", true}, {"126.255.255.255", false},
      {"128.0.0.0", false},      {"9.255.255.255", false},  {"11.0.0.0", false},
      {"172.15.255.255", false}, {"172.32.0.0", false},     {"192.167.255.255", false},
      {"192.169.0.0", false},    {"168.192.0.1", false},    {"0.0.0.0", false},
      {"::1", true},             {"::", true},              {"::2", false},
      {"fe80::1", true},         {"febf::1", true},         {"fec0::1", false},
      {"fc00::1", true},         {"fdff::1", true},         {"fe00::1", false},
      {"2001:db8::1", false},
  };
  for (const Case &c : cases) {
    ip_address a;
    ipv4_addr v4;
    ipv6_addr v6;
    uint32_t n = static_cast<uint32_t>(std::string(c.addr).size());
    if (ipv4_scan(c.addr, &v4) != 0) {
      a = ip_address_from_v4(v4);
    } else {
      ASSERT_EQ(ipv6_scan_bytes(c.addr, n, &v6), n) << c.addr;
      a = ip_address_from_v6(v6);
    }
    EXPECT_EQ(is_private_address(a), c.is_private) << c.addr;
  }
}

}  // namespace
