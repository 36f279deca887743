// The older backward search for relay addresses in a line.
#include "../../received/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// Every candidate of a line, in search order, as text.
List candidates(const std::string &line, bool ipv6 = false) {
  // An exact-size copy, so that a read past the line is caught.
  std::vector<char> bytes(line.begin(), line.end());
  relay_search s;
  relay_search_start(&s, bytes.data(), static_cast<uint32_t>(bytes.size()), ipv6);
  List found;
  ip_address a;
  while (relay_search_next(&s, &a)) {
    char text[IP_TEXT_MAX];
    found.emplace_back(text, ip_address_format(text, a));
    if (found.size() > 100) break;
  }
  return found;
}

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

// The relay group as qmail writes it, and lines around it. Each case lists
// the candidates without and with IPv6 groups counting (nullopt: the same).
TEST(RelaySearch, QmailRelayGroups) {
  struct Case {
    const char *line;
    List v4;
    std::optional<List> v6;
  } cases[] = {
      {"Received: from relay (HELO relay) (192.0.2.7)\n", {"192.0.2.7"}, {}},
      // The relay's ident answer before the address, whatever it holds.
      {"Received: from unknown (HELO relay.example) (info@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from unknown (HELO [198.51.100.9]) (bob@192.0.2.7)\n",
       {"192.0.2.7", "198.51.100.9"}, {}},
      {"Received: from x (HELO x) (a@b@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (@@@192.0.2.7)\n", {"192.0.2.7"}, {}},
      // Digits in the ident are found, but after the relay.
      {"Received: from x (HELO x) (10.1.2.3@192.0.2.7)\n", {"192.0.2.7", "10.1.2.3"}, {}},
      {"Received: from x (HELO x) (we(ird@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (a)b@192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (a@b(c)d@192.0.2.7)\n", {"192.0.2.7"}, {}},
      // An '@' with nothing after it leaves the search in the group.
      {"Received: from x (192.0.2.7@)\n", {"192.0.2.7"}, {}},
      // An IPv4 relay on an IPv6 socket, the prefix in any case.
      {"Received: from x (HELO x) (::ffff:192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO x) (::FFFF:192.0.2.7)\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO [198.51.100.9]) (info@::fFfF:192.0.2.7)\n",
       {"192.0.2.7", "198.51.100.9"}, {}},
      {"Received: from x (HELO x) (::ffff:c000:207)\n", {}, List{"192.0.2.7"}},
      // No '(': from the end. A ')' without its '(' is text like any other.
      {"Received: from 192.0.2.7 by mx\n", {"192.0.2.7"}, {}},
      {"Received: from 192.0.2.7) by mx\n", {"192.0.2.7"}, {}},
      {"Received: from x (HELO y) 192.0.2.7)\n", {}, {}},
      // Another MTA's line: an '@' after the last '(' only moves the start.
      {"Received: from a.example (a.example [192.0.2.7]) by b.example (Postfix) for "
       "<u@b.example>; 31 Dec 2026 05:00:00\n",
       {"192.0.2.7"}, {}},
      // An IPv6 relay counts only when asked for.
      {"Received: from unknown (HELO mail.example.net) (2001:db8:5::25)\n", {},
       List{"2001:db8:5::25"}},
      {"Received: from unknown (HELO [198.51.100.9]) (2001:DB8:0:0::0025)\n",
       {"198.51.100.9"}, List{"2001:db8::25", "198.51.100.9"}},
      {"Received: from unknown (HELO x) (bob@2001:db8::7)\n", {}, List{"2001:db8::7"}},
      {"Received: from unknown (HELO x) (2001:db8::192.0.2.7)\n", {},
       List{"2001:db8::c000:207"}},
      {"Received: from unknown (HELO x) (::1.2.3.4)\n", {}, List{"::102:304"}},
      {"Received: from unknown (HELO x) (::ffff:1:2:3)\n", {}, List{"::ffff:1:2:3"}},
      // Not exactly one address right up to the ')': no IPv6 candidate.
      {"Received: from unknown (HELO x) (fe80::1%eth0)\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::1 )\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::1::2)\n", {}, {}},
      {"Received: from unknown (HELO x) (1:2:3:4:5:6:7:8:9)\n", {}, {}},
      {"Received: from unknown (HELO x) (12345::1)\n", {}, {}},
      {"Received: from unknown (HELO x) (:)\n", {}, {}},
      {"Received: from unknown (HELO x) (2001:db8::25", {}, {}},
      {"Received: from 198.51.100.2 (HELO x) (2001:db8::g)\n", {"198.51.100.2"}, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(candidates(c.line), c.v4) << c.line;
    EXPECT_EQ(candidates(c.line, true), c.v6.value_or(c.v4)) << "-6: " << c.line;
  }
}

TEST(RelaySearch, DigitRunsAreLinear) {
  // Without the digit rule every position of the run would be scanned.
  std::string line = "Received: from " + std::string(1 << 20, '7') + " x\n";
  EXPECT_EQ(candidates(line), List{});
}

}  // namespace
