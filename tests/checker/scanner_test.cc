// The header scanner on messages put on descriptor 0: which candidates are
// checked, in which order, what the filters pass over, repeats, the bound
// on distinct addresses, and when the scan ends. The rules use a zone of
// digits and dots, whose query names are literal addresses that the A
// lookup answers without DNS; their "checking: " entries show every
// candidate checked.
#include "../../checker/scanner.h"
#include "../../checker/reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../checker/config.h"
#include "../../checker/zones.h"
#include "scan_script.h"

using scan_script::address_text;
#include "../../support/iobuf.h"

namespace {

// Entry texts after the "@label pid " prefix.
std::vector<std::string> entry_texts() {
  return scan_script::entry_texts(scan_script::captured_log());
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

// A qmail field naming addr.
std::string field(const std::string &addr, const std::string &helo = "relay.example") {
  return "Received: from unknown (HELO " + helo + ") (" + addr +
         ")\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n";
}

scan_state state;  // large: kept out of every stack frame

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    scan_script::captured_log().clear();
    run = {};
    run.candidate_limit = CANDIDATE_LIMIT;
    run.check_all = true;
    iobuf_init(&writer, scan_script::capture, 99, memory, sizeof memory);
    log.writer = &writer;
  }

  // -a LITERAL never blocks; -A LITERAL blocks every address.
  void rule(bool blocks) {
    run.zone_rules[run.zone_count++] = {byte_range(LITERAL, sizeof LITERAL - 1),
                                        blocks ? rule_kind::a_blocks : rule_kind::no_a_blocks,
                                        byte_range(), 1, true, {NO_QUESTION, NO_QUESTION}, false};
    run.question_count = 0;
    run_questions_plan(run);
  }
  void ignore(const char *text) {
    ip_network net;
    if (ip_network_scan(text, &net) != 1) {
      ipv4_addr v;
      ASSERT_NE(ipv4_scan(text, &v), 0u) << text;
      net = {ip_address_from_v4(v), 32};
    }
    run.ignore_list[run.ignore_count++] = net;
  }
  // Scans text from a file.
  scan_outcome scan(const std::string &text) {
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    lseek(fileno(f), 0, SEEK_SET);
    scan_outcome outcome;
    header_scan(run, log, fileno(f), state, outcome);
    fclose(f);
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
};

TEST_F(Scan, OneRelayPerFieldFromTheTopDown) {
  rule(false);
  scan(field("192.0.2.7", "[198.51.100.9]") + "Subject: x\n" + field("203.0.113.5") +
       "Received: from relay (relay [192.0.2.300])\n" + field("1.2.3") + "\n");
  // The HELO literal is the client's text, never a candidate; fields
  // without an address give none.
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.7", "203.0.113.5"}));
}

TEST_F(Scan, ContinuationLinesBelongToTheFieldAndAreLoggedEach) {
  rule(false);
  scan("Received: from unknown (HELO x) (192.0.2.7)\n\tby mx with SMTP;\n date\nSubject: y\n\n");
  std::vector<std::string> texts = entry_texts();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0], "header: Received: from unknown (HELO x) (192.0.2.7)");
  EXPECT_EQ(texts[1], "header:  by mx with SMTP;");  // the tab as a space
  EXPECT_EQ(texts[2], "header:  date");
  // The field is checked before the line after it is logged.
  EXPECT_EQ(texts[3], "checking: 7.2.0.192.127.0.0.2");
  EXPECT_EQ(texts.back(), "header: Subject: y");
}

TEST_F(Scan, FiltersInOrderAndSkipCountOnlyForTheRest) {
  rule(false);
  ignore("192.0.2.9");
  ignore("192.0.2.0/28");
  run.skip_private = true;
  run.skip_count = 1;
  scan(field("192.0.2.9") + field("10.1.2.3") + field("192.0.2.7") + field("198.51.100.2") +
       "\n");
  std::vector<std::string> texts = entry_texts();
  std::vector<std::string> skips;
  for (const std::string &t : texts)
    if (t.rfind("skip", 0) == 0) skips.push_back(t);
  // Once per matching entry, the address and the network alike.
  EXPECT_EQ(skips, (std::vector<std::string>{"skip IP: 192.0.2.9", "skip IP: 192.0.2.9",
                                             "skip private IP: 10.1.2.3", "skip IP: 192.0.2.7"}));
  // 192.0.2.7 is in the network; 198.51.100.2 used up the skip count.
  EXPECT_TRUE(looked_up().empty());
}

TEST_F(Scan, NetworksPassTheSiteOwnHopsOver) {
  rule(false);
  ignore("10.0.0.0/8");
  ignore("2001:db8::/32");
  run.ipv6 = true;
  scan(field("10.9.8.7") + field("2001:db8:1::25") + field("2001:db8:ffff::1") +
       field("192.0.2.7") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.7"}));
}

TEST_F(Scan, ABlockedCandidateEndsTheScanWithItsReason) {
  rule(true);
  scan_outcome o = scan(field("192.0.2.7") + field("203.0.113.1") + "\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(candidate_of(o), "192.0.2.7");
  EXPECT_EQ(std::string(o.reason.data, o.reason.length), "192.0.2.7 is listed in 127.0.0.2");
  // Nothing after the deciding field is logged.
  EXPECT_EQ(entry_texts().size(), 4u);
}

TEST_F(Scan, WithoutCheckAllTheFirstAnswerEndsTheScan) {
  rule(false);
  run.check_all = false;
  scan_outcome o = scan(field("192.0.2.7") + "Subject: x\n\n");
  EXPECT_EQ(o.result, verdict::not_blocked);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(entry_texts().back(), "list #1, A record: 127.0.0.2");
}

TEST_F(Scan, AnIPv6RelayWithoutIPv6ChecksNothingAndEndsTheScanWithoutCheckAll) {
  rule(true);
  run.check_all = false;
  scan_outcome o = scan(field("2001:db8:5::25", "[198.51.100.9]") + field("192.0.2.7") + "\n");
  EXPECT_EQ(o.result, verdict::not_blocked);
  EXPECT_TRUE(looked_up().empty());
  EXPECT_EQ(entry_texts().back(), "skip IPv6 relay without -6: 2001:db8:5::25");
  // With -m the next field's relay is checked.
  scan_script::captured_log().clear();
  run.check_all = true;
  o = scan(field("2001:db8:5::25") + field("192.0.2.7") + "\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
}

// A customer's dynamic address behind its provider's smarthost, which
// wrote the protocol after its own host.
std::string submitted(const std::string &addr) {
  return "Received: from [192.168.1.2] (dsl.example.net [" + addr + "])\n"
         "\t(Authenticated sender: joe)\n"
         "\tby smtp.example.net (Postfix) with ESMTPSA id 1F2D84BE6E0E;\n"
         "\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
}

TEST_F(Scan, AnAuthenticatedHopEndsTheScanWhereverItStands) {
  rule(false);
  ignore("10.0.0.0/8");
  // The first relay left: nothing is checked, the site's own user.
  scan_outcome o = scan(field("10.0.0.1") + submitted("192.0.2.7") + field("192.0.2.8") + "\n");
  EXPECT_TRUE(looked_up().empty());
  EXPECT_EQ(o.by, decided_by::authenticated);
  EXPECT_EQ(entry_texts().back(), "authenticated hop: 192.0.2.7 with ESMTPSA, scan stopped");
  // Further down, below a checked hop (and a repeat of it): the hops
  // before it count, none below it.
  scan_script::captured_log().clear();
  o = scan(field("192.0.2.1") + submitted("192.0.2.1") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(o.by, decided_by::nothing);
  EXPECT_EQ(entry_texts().back(), "authenticated hop: 192.0.2.1 with ESMTPSA, scan stopped");
  // Below a field without a relay, which the client's text may have made
  // so, it still ends the scan but is no proof of the site's own user.
  const std::string no_relay =
      "Received: from localhost by mx.example.org with local; 31 Dec 2026 05:00:00 -0000\n";
  scan_script::captured_log().clear();
  o = scan(no_relay + field("192.0.2.1") + submitted("192.0.2.9") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.1"});
  scan_script::captured_log().clear();
  o = scan(no_relay + submitted("192.0.2.9") + field("192.0.2.8") + "\n");
  EXPECT_TRUE(looked_up().empty());
  EXPECT_EQ(o.by, decided_by::nothing);
  EXPECT_EQ(o.unchecked, unchecked_cause::authenticated);
  EXPECT_EQ(address_text(o.unchecked_relay), "192.0.2.9");
}

// A Postfix field whose recipient imitates a server's group: its readings
// are the relay and the recipient's address, in doubt.
std::string doubtful(const std::string &relay, const std::string &written) {
  return "Received: from mail.example.net (mail.example.net [" + relay + "])\n"
         "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n"
         "\tfor <x (r [" + written + "]) by y@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
}

TEST_F(Scan, EveryReadingOfAFieldInDoubtIsChecked) {
  rule(false);
  // Without -m the field is the first relay left: both readings are
  // checked, and the scan ends after them.
  run.check_all = false;
  scan_outcome o = scan(doubtful("192.0.2.1", "6.6.6.6") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.1", "6.6.6.6"}));
  EXPECT_EQ(entry_texts()[3], "readings disagree: 192.0.2.1, 6.6.6.6");
  EXPECT_EQ(o.result, verdict::not_blocked);
  // Each can block.
  scan_script::captured_log().clear();
  run = {};
  run.candidate_limit = CANDIDATE_LIMIT;
  rule(true);
  o = scan(doubtful("192.0.2.1", "6.6.6.6") + "\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(candidate_of(o), "192.0.2.1");
}

TEST_F(Scan, TheReadingsOfAFieldInDoubtCountAgainstTheBound) {
  rule(false);
  // -n 2 -m: the field that begins within the bound is checked whole, and
  // leaves no room for the relays after it.
  run.candidate_limit = 2;
  scan(field("192.0.2.1") + doubtful("192.0.2.2", "6.6.6.6") + field("192.0.2.8") +
       field("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "6.6.6.6"}));
  const std::vector<std::string> texts = entry_texts();
  EXPECT_EQ(texts.back(), "limit of 2 IPs reached, scan stopped");
}

TEST_F(Scan, AFieldInDoubtIsPassedOverOnlyWhenAllItsReadingsAreTheSiteOwn) {
  rule(false);
  ignore("10.0.0.0/8");
  scan(doubtful("10.0.0.1", "10.0.0.2") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.8"});
  // One of the site's own among them is not asked, the rest is.
  scan_script::captured_log().clear();
  scan(doubtful("10.0.0.1", "6.6.6.6") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"6.6.6.6", "192.0.2.8"}));
  // -i counts it as one relay.
  scan_script::captured_log().clear();
  run.skip_count = 1;
  scan(doubtful("192.0.2.1", "6.6.6.6") + field("192.0.2.8") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.8"});
}

// A field in doubt with a reading of the site's own may be the site's own
// hop, whose envelope the client wrote (a content filter's reinjection
// "for <recipient>"): its other readings are checked, and the scan goes on
// past it to the next relay, which is still the first relay left (/first
// rules ask it), as past a hop passed over; no authenticated hop below it
// is the site's own user's.
TEST_F(Scan, AFieldInDoubtThatMayBeTheSiteOwnHopHidesNoRelayBelowIt) {
  rule(false);
  rule(false);
  run.zone_rules[1].first_only = true;  // each relay it asks is looked up twice
  run.question_count = 0;
  run_questions_plan(run);
  ignore("10.0.0.0/8");
  for (bool check_all : {false, true}) {
    scan_script::captured_log().clear();
    run.check_all = check_all;
    scan(doubtful("10.0.0.1", "6.6.6.6") + field("192.0.2.8") + field("192.0.2.9") + "\n");
    std::vector<std::string> asked = {"6.6.6.6", "6.6.6.6", "192.0.2.8", "192.0.2.8"};
    if (check_all) asked.push_back("192.0.2.9");
    EXPECT_EQ(looked_up(), asked) << check_all;
  }
  // A skip of -i it takes would otherwise have gone to the next relay,
  // which would then have left the one after it first.
  scan_script::captured_log().clear();
  run.skip_count = 1;
  scan(doubtful("10.0.0.1", "6.6.6.6") + field("192.0.2.8") + field("192.0.2.9") +
       field("192.0.2.10") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.8", "192.0.2.8", "192.0.2.9",
                                                   "192.0.2.9", "192.0.2.10"}));
  run.skip_count = 0;
  scan_script::captured_log().clear();
  scan_outcome o = scan(doubtful("10.0.0.1", "6.6.6.6") + submitted("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"6.6.6.6", "6.6.6.6"}));
  EXPECT_NE(o.by, decided_by::authenticated);
  EXPECT_EQ(entry_texts().back(), "authenticated hop: 192.0.2.9 with ESMTPSA, scan stopped");
  // Its readings take none of the bound on distinct addresses (-n): were
  // it the site's own hop, none would be asked.
  scan_script::captured_log().clear();
  run = {};
  run.candidate_limit = 2;
  run.check_all = true;
  rule(false);
  ignore("10.0.0.0/8");
  scan("Received: from localhost (localhost [10.0.0.1])\n"
       "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n"
       "\tfor <x (r [6.6.6.1]) by y (r [6.6.6.2]) by y (r [6.6.6.3]) by y@example.org>;"
       " Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n" +
       field("192.0.2.8") + field("192.0.2.9") + field("192.0.2.10") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"6.6.6.1", "6.6.6.2", "6.6.6.3", "192.0.2.8",
                                                   "192.0.2.9"}));
  EXPECT_EQ(entry_texts().back(), "limit of 2 IPs reached, scan stopped");
}

// The skip of -i that such a field takes would have gone to the next relay
// were it the site's own: that relay takes none of the bound, so that the
// one after it is still checked under -n 1.
TEST_F(Scan, TheRelayASkipMayHaveBeenOwedTakesNoneOfTheBound) {
  rule(false);
  ignore("10.0.0.0/8");
  run.check_all = true;
  run.skip_count = 1;
  run.candidate_limit = 1;
  scan(doubtful("10.0.0.1", "6.6.6.6") + field("192.0.2.8") + field("192.0.2.9") +
       field("192.0.2.10") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  EXPECT_EQ(entry_texts().back(), "limit of 1 IPs reached, scan stopped");
}

// Nor does its authentication end the scan: were the field the site's own,
// that relay would have been skipped, authenticated or not, and the one
// after it checked (a front end that authenticates to the MX, -p -i 1,
// with a reinjection above whose recipient the client wrote).
TEST_F(Scan, TheRelayASkipMayHaveBeenOwedEndsNothingByItsAuthentication) {
  rule(false);
  ignore("10.0.0.0/8");
  run.skip_count = 1;
  scan_outcome o = scan(doubtful("10.0.0.1", "6.6.6.6") + submitted("192.0.2.8") +
                        field("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  EXPECT_NE(o.by, decided_by::authenticated);
  // Without the client's text the field is the site's own, and the skip
  // is the front end's.
  scan_script::captured_log().clear();
  o = scan(field("10.0.0.1") + submitted("192.0.2.8") + field("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.9"});
}

// A field whose first "by" no group reaches may be a reinjection of the
// site's own that names no relay, the client's envelope after it giving
// every reading: they are checked, and the scan goes on past it, to the
// relay below, as past a field that names none (without -m too); no
// authenticated hop below it is the site's own user's.
TEST_F(Scan, AFieldThatMayNameNoRelayHidesNoRelayBelowIt) {
  rule(false);
  const std::string reinjection =
      "Received: from Debian-exim by mx.example.org with local-bsmtp (Exim 4.96)\n"
      "\t(envelope-from <\"a (r [6.6.6.6]) by b\"@evil.example>)\n\tid 1tSgAB-000ABC-2x\n"
      "\tfor u@example.org; Tue, 31 Dec 2026 05:00:00 +0000\n";
  for (bool check_all : {false, true}) {
    scan_script::captured_log().clear();
    run.check_all = check_all;
    scan(reinjection + field("192.0.2.8") + field("192.0.2.9") + "\n");
    std::vector<std::string> asked = {"6.6.6.6", "192.0.2.8"};
    if (check_all) asked.push_back("192.0.2.9");
    EXPECT_EQ(looked_up(), asked) << check_all;
  }
  run.check_all = false;
  scan_script::captured_log().clear();
  scan_outcome o = scan(reinjection + submitted("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"6.6.6.6"});
  EXPECT_NE(o.by, decided_by::authenticated);
}

TEST_F(Scan, AFieldInDoubtIsNeverAnAuthenticatedSubmission) {
  rule(false);
  const std::string login_in_doubt =
      "Received: from laptop (unknown [203.0.113.5])\n\t(Authenticated sender: joe@6.6.6.6)\n"
      "\tby mail.example.org (Postfix) with ESMTPSA id 1F2D84BE6E0E;\n\tTue, 14 Jan 2020 15:48:06 +0700\n";
  scan_outcome o = scan(login_in_doubt + submitted("192.0.2.9") + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"203.0.113.5", "6.6.6.6"}));
  EXPECT_NE(o.by, decided_by::authenticated);
}

TEST_F(Scan, AFieldWithMoreReadingsThanAreKeptIsBlocked) {
  rule(false);
  std::string helo;
  for (int i = 1; i <= FIELD_READINGS_MAX; ++i) helo += "(" + std::to_string(i) + ".6.6.6) by x ";
  scan_outcome o = scan("Received: from " + helo +
                        "(192.0.2.66)\n\tby mx.example.org (Postfix) with ESMTP id 4\n"
                        "\tfor <u@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(o.by, decided_by::overfull);
  EXPECT_FALSE(o.address_blocked);
  EXPECT_EQ(std::string(o.reason.data, o.reason.length), "a Received field names more than 16 relays");
  EXPECT_TRUE(looked_up().empty());
}

// The readings of fields that may be the site's own hop take none of the
// bound, but only SCAN_CHECKED_PAST of them are kept: the client's
// recipient in each of three such hops (a filter's reinjections) names 15
// more, and the relay below them would go unchecked. The message is
// blocked instead, with -m or without, and whatever -n says.
TEST_F(Scan, ReadingsOfTheSiteOwnHopsPastTheRoomBlock) {
  rule(false);
  ignore("127.0.0.0/8");
  auto hops = [](int count) {
    std::string h;
    for (int hop = 0; hop < count; ++hop) {
      std::string recipient;
      for (int i = 1; i < FIELD_READINGS_MAX; ++i)
        recipient += "(6.6." + std::to_string(hop) + "." + std::to_string(i) + ") by x ";
      h += "Received: from localhost (localhost [127.0.0.1])\n"
           "\tby mx.example.org (Postfix) with ESMTP id 4\n\tfor <\"" + recipient +
           "\"@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
    }
    return h;
  };
  for (uint32_t limit : {1u, 64u})
    for (bool check_all : {false, true}) {
      scan_script::captured_log().clear();
      run.candidate_limit = limit;
      run.check_all = check_all;
      const int count = static_cast<int>(limit + SCAN_CHECKED_PAST) / (FIELD_READINGS_MAX - 1) + 1;
      scan_outcome o = scan(hops(count) + field("192.0.2.66") + "\n");
      EXPECT_EQ(o.result, verdict::blocked) << limit << check_all;
      EXPECT_EQ(o.by, decided_by::overfull);
      EXPECT_FALSE(o.address_blocked);
      EXPECT_EQ(std::string(o.reason.data, o.reason.length),
                "Received fields that may be the site's own hops name more than 32 relays");
      EXPECT_EQ(looked_up().size(), limit + uint32_t{SCAN_CHECKED_PAST});
      // One hop fewer leaves room for the relay, which is checked.
      scan_script::captured_log().clear();
      scan(hops(count - 1) + field("192.0.2.66") + "\n");
      EXPECT_EQ(looked_up().back(), "192.0.2.66") << limit << check_all;
    }
}

TEST_F(Scan, FirstRulesAskTheFirstRelayLeftOnly) {
  // -A LITERAL/first lists every relay it asks: only the first one left,
  // here the one after the site's own hop, also with -m.
  rule(false);
  rule(true);
  run.zone_rules[1].first_only = true;
  run.question_count = 0;
  run_questions_plan(run);
  ignore("10.0.0.0/8");
  scan_outcome o = scan(field("10.0.0.1") + field("192.0.2.7") + "\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(candidate_of(o), "192.0.2.7");
  // Passed over by -i, the first relay is not the one asked.
  scan_script::captured_log().clear();
  run.skip_count = 1;
  o = scan(field("192.0.2.7") + field("192.0.2.8") + field("192.0.2.9") + "\n");
  EXPECT_EQ(o.result, verdict::blocked);
  EXPECT_EQ(candidate_of(o), "192.0.2.8");
  // An IPv6 relay without -6 is the first left: the rule asks none.
  scan_script::captured_log().clear();
  run.skip_count = 0;
  o = scan(field("2001:db8::25") + field("192.0.2.8") + field("192.0.2.9") + "\n");
  EXPECT_EQ(o.result, verdict::not_blocked);
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
}

TEST_F(Scan, EachDistinctAddressIsCheckedOnce) {
  rule(false);
  std::string header;
  for (int i = 0; i < 500; ++i) header += field("1.1.1.1");
  scan_outcome o = scan(header + field("192.0.2.7") + field("1.1.1.1") + "\n");
  EXPECT_EQ(o.result, verdict::not_blocked);
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"1.1.1.1", "192.0.2.7"}));
}

TEST_F(Scan, TheBoundOnDistinctAddressesStopsTheScan) {
  rule(false);
  run.candidate_limit = 3;
  std::string header;
  for (int i = 1; i <= 5; ++i) header += field("192.0.2." + std::to_string(i));
  scan(header + "\n");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(entry_texts().back(), "limit of 3 IPs reached, scan stopped");
}

TEST_F(Scan, TheLogKeepsAThousandHeaderLinesAndAsManySkipsThenCounts) {
  rule(false);
  ignore("10.0.0.0/8");
  std::string header;
  for (int i = 0; i < 1500; ++i) header += "X-Line: " + std::to_string(i) + "\n";
  for (int i = 0; i < 1200; ++i) header += "Received: from x (10.0.0." + std::to_string(i % 250) + ")\n";
  scan(header + "\n");
  std::vector<std::string> texts = entry_texts();
  size_t headers = 0, skips = 0;
  for (const std::string &t : texts) {
    headers += t.rfind("header: ", 0) == 0;
    skips += t.rfind("skip IP: ", 0) == 0;
  }
  EXPECT_EQ(headers, 1000u);
  EXPECT_EQ(skips, 1000u);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "1700 more header lines not logged");
  EXPECT_EQ(texts.back(), "200 more skip entries not logged");
}

// A relay that two -x entries and -p pass over gives three skip entries,
// and past the bound each of them is counted, not the relay.
TEST_F(Scan, SkipEntriesPastTheBoundCountEachEntry) {
  rule(false);
  ignore("10.0.0.0/8");
  ignore("10.0.0.0/16");
  run.skip_private = true;
  std::string header;
  for (int i = 0; i < 400; ++i) header += "Received: from x (10.0.0." + std::to_string(i % 250) + ")\n";
  scan(header + "\n");
  std::vector<std::string> texts = entry_texts();
  size_t skips = 0;
  for (const std::string &t : texts) skips += t.rfind("skip ", 0) == 0;
  EXPECT_EQ(skips, 1000u);
  EXPECT_EQ(texts.back(), "200 more skip entries not logged");
}

TEST_F(Scan, ALineOutsideAReceivedFieldIsKeptOnlyAsFarAsItsEntryShowsIt) {
  rule(false);
  std::string huge(3 << 20, 'x');
  scan("Subject: " + huge + "\n\t" + huge + "\n" + field("192.0.2.7") + "\n");
  EXPECT_EQ(looked_up(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_LT(state.field.capacity, 4096u);
  std::vector<std::string> texts = entry_texts();
  EXPECT_EQ(texts[0], "header: Subject: " + huge.substr(0, 991) + "[cut]");
}

TEST_F(Scan, OnlyALoneNewlineEndsTheHeaderAndItIsNotLogged) {
  scan("\r\n \nSubject: x\n\nReceived: from x (192.0.2.7)\n");
  EXPECT_EQ(entry_texts(), (std::vector<std::string>{"header: ?", "header:  ", "header: Subject: x"}));
}

TEST_F(Scan, LastLineWithoutNewlineMakesAWholeEntry) {
  scan("Subject: end");
  EXPECT_EQ(entry_texts(), std::vector<std::string>{"header: Subject: end"});
  EXPECT_EQ(scan_script::captured_log().back(), '\n');
}

TEST_F(Scan, AFieldAtTheEndOfTheInputIsChecked) {
  rule(true);
  scan_outcome o = scan("Received: from unknown (HELO x) (192.0.2.7)\n  by mx with SMTP; date");
  EXPECT_EQ(o.result, verdict::blocked);
}

}  // namespace

// The order in which answers come changes nothing: for every order of
// release, the scan gives the outcome and the log of checking one relay
// after another.
namespace {

using scan_script::answers;
using scan_script::reply;
using scan_script::reply_kind;

struct OrderSetup {
  std::vector<std::string> options;  // "-r zone" style, in order
  std::string header;
  answers table;
};

rule_kind kind_of(char letter) {
  switch (letter) {
    case 'r': return rule_kind::txt_blocks;
    case 'R': return rule_kind::no_txt_blocks;
    case 'A': return rule_kind::a_blocks;
    case 'a': return rule_kind::no_a_blocks;
    case 'C': return rule_kind::record_allows;
    default: return rule_kind::domain_blocks;
  }
}

void add_rule(run_config &run, const std::string &option) {
  char letter = option[1];
  static std::deque<std::string> keep;  // zone texts stay where they are
  keep.push_back(option.substr(3));
  const std::string &arg = keep.back();
  zone_rule rule = {byte_range(arg.data(), static_cast<uint32_t>(arg.size())), kind_of(letter),
                    byte_range(), 1, false, {NO_QUESTION, NO_QUESTION}, false};
  if (arg.size() > 6 && arg.compare(arg.size() - 6, 6, "/first") == 0) {
    rule.first_only = true;
    rule.zone.length -= 6;
  }
  size_t star = arg.find('*');
  if (star != std::string::npos && star < rule.zone.length) {
    rule.weight = static_cast<int8_t>(std::stoi(arg.substr(star + 1)));
    rule.zone = byte_range(arg.data(), static_cast<uint32_t>(star));
  }
  size_t equals = arg.find('=');
  if (equals != std::string::npos && equals < rule.zone.length) {
    rule.filter = byte_range(arg.data() + equals + 1, rule.zone.length - equals - 1);
    rule.zone = byte_range(arg.data(), static_cast<uint32_t>(equals));
  }
  run.zone_rules[run.zone_count++] = rule;
}

run_config order_run(const std::vector<std::string> &options, bool check_all) {
  run_config run = {};
  run.candidate_limit = CANDIDATE_LIMIT;
  run.check_all = check_all;
  for (const std::string &o : options) {
    if (o == "-6") {
      run.ipv6 = true;
    } else if (o.rfind("-T ", 0) == 0) {
      run.score_mode = true;
      run.threshold = std::stoi(o.substr(3));
    } else {
      add_rule(run, o);
    }
  }
  run_questions_plan(run);
  sender_domain_read(run, "Bob@Mail.Example.ORG.");
  return run;
}

std::string qfield(const std::string &addr) { return field(addr); }
// A field in doubt, whose readings are the relay and the address its
// recipient wrote.
std::string dfield(const std::string &relay, const std::string &written) {
  return doubtful(relay, written);
}

// The test entries a run's subjects may ask: every A question's, of each
// kind of subject the run has (relays of the families in the header, the
// sender's domain).
std::vector<std::pair<std::string, int>> test_keys(const run_config &run,
                                                   const std::string &header) {
  std::vector<std::pair<std::string, int>> keys;
  for (int q = 0; q < run.question_count; ++q) {
    if (run.questions[q].kind != dns_kind::a) continue;
    if (run.questions[q].of_domain) {
      keys.push_back({scan_script::test_key(test_kind::domain), q});
      continue;
    }
    keys.push_back({scan_script::test_key(test_kind::v4), q});
    if (run.ipv6 && header.find("2001:") != std::string::npos)
      keys.push_back({scan_script::test_key(test_kind::v6), q});
  }
  return keys;
}

const std::string TEST_V4 = scan_script::test_key(test_kind::v4);
const std::string TEST_V6 = scan_script::test_key(test_kind::v6);
const std::string TEST_DOMAIN = scan_script::test_key(test_kind::domain);

const OrderSetup order_setups[] = {
    // A TXT rule, then an A rule with a filter; the second relay is listed
    // by the second rule only.
    {{"-r bl.test", "-A zen.test=127.0.0.2,127.0.0.4-127.0.0.7"},
     qfield("192.0.2.1") + "Subject: s\n" + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.3"}},
      {{"192.0.2.2", 2}, {reply_kind::a, "127.0.0.4"}},
      {{"192.0.2.2", 1}, {reply_kind::bad, ""}}}},
    // The TXT rule lists the first relay, but its A answer is the list's
    // error code: the text is void, and the A rule decides.
    {{"-r bl.test", "-a zen.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.255.255.254"}},
      {{"192.0.2.1", 1}, {reply_kind::txt, "open resolver"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::txt, "listed here"}}}},
    // A one-time rule and a reverted TXT rule.
    {{"-C al.test", "-R bl.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.1", 1}, {reply_kind::txt, "allowed"}},
      {{"192.0.2.2", 0}, {reply_kind::bad, ""}},
      {{"192.0.2.2", 2}, {reply_kind::txt, "here"}}}},
    // The sender's domain after the relays.
    {{"-A zen.test", "-d dbl.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"mail.example.org", 1}, {reply_kind::a, "127.0.1.2"}}}},
    // A /first rule asks the first relay only: it lists the second, which
    // it never asks; the third is listed by the rule asked of every relay.
    {{"-A dyn.test/first", "-A zen.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.2", 0}, {reply_kind::a, "127.0.0.10"}},
      {{"192.0.2.3", 1}, {reply_kind::a, "127.0.0.2"}}}},
    // An authenticated hop below the first ends the relays' checks; the
    // sender's domain is still judged.
    {{"-A zen.test", "-d dbl.test"},
     qfield("192.0.2.1") + submitted("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.3", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"mail.example.org", 1}, {reply_kind::a, "127.0.1.2"}}}},
    // The same below a field without a relay; as the first relay left, the
    // site's own user's: the domain is not judged.
    {{"-A zen.test", "-d dbl.test"},
     "Received: from localhost by mx.example.org with local; 31 Dec 2026 05:00:00 -0000\n" +
         submitted("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.3", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"mail.example.org", 1}, {reply_kind::a, "127.0.1.2"}}}},
    {{"-A zen.test", "-d dbl.test"},
     submitted("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.3", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"mail.example.org", 1}, {reply_kind::a, "127.0.1.2"}}}},
    // A field in doubt: each reading is checked, the second lists.
    {{"-A zen.test", "-C al.test"},
     dfield("192.0.2.1", "192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.1", 1}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 0}, {reply_kind::a, "127.0.0.2"}}}},
    // A -C hit allows no reading in doubt; the certain relay below it, yes.
    {{"-C al.test", "-A zen.test"},
     dfield("192.0.2.1", "192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.3", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.3", 1}, {reply_kind::a, "127.0.0.2"}}}},
    // Rules that share their questions: one A and one TXT question per relay.
    {{"-A zen.test=127.0.0.2", "-A ZEN.test.=127.0.0.4-127.0.0.7", "-r zen.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.9"}},
      {{"192.0.2.2", 0}, {reply_kind::a, "198.51.100.1"}},
      {{"192.0.2.3", 0}, {reply_kind::a, "127.0.0.5"}},
      {{"192.0.2.3", 1}, {reply_kind::txt, "t3"}}}},
    // zen lists its test entry: its listing of the first relay is void, and
    // the second relay is blocked by bl.
    {{"-r bl.test", "-A zen.test", "-C al.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{TEST_V4, 2}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::txt, "on bl"}}}},
    // Tests that fail, or find no listing, change nothing: a bad answer, an
    // address outside 127/8, the list's error code.
    {{"-A zen.test", "-A bl.test", "-a al.test"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{TEST_V4, 0}, {reply_kind::bad, ""}},
      {{TEST_V4, 1}, {reply_kind::a, "192.0.2.66"}},
      {{TEST_V4, 2}, {reply_kind::a, "127.255.255.254"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.3"}}}},
    // A broken list never allows, whatever its rules' filters; both its
    // rules fail, and the third rule blocks.
    {{"-C al.test", "-A al.test=127.0.0.3", "-A zen.test"},
     qfield("192.0.2.1") + "\n",
     {{{TEST_V4, 0}, {reply_kind::a, "127.0.0.3"}},
      {{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}}}},
    // The sender's domain under a list that lists "invalid".
    {{"-A zen.test", "-d dbl.test"},
     qfield("192.0.2.1") + "\n",
     {{{TEST_DOMAIN, 1}, {reply_kind::a, "127.0.1.2"}},
      {{"mail.example.org", 1}, {reply_kind::a, "127.0.1.2"}}}},
    // IPv6 relays have a test of their own: zen is broken for them only.
    {{"-6", "-A zen.test"},
     qfield("2001:db8::1") + qfield("192.0.2.1") + "\n",
     {{{TEST_V6, 0}, {reply_kind::a, "127.0.0.2"}},
      {{"2001:db8::1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}}}},
};

class ScanOrder : public ::testing::Test {
 protected:
  void SetUp() override { scan_script::resolver_setup(); }
  void TearDown() override { unsetenv("DNSCACHEIP"); }
};

TEST_F(ScanOrder, EveryOrderOfAnswersGivesTheOneAfterAnotherOutcomeAndLog) {
  for (const OrderSetup &setup : order_setups) {
    for (bool check_all : {true, false}) {
      run_config run = order_run(setup.options, check_all);
      scan_script::answer_fn table = scan_script::from_table(setup.table);
      scan_script::result expected = scan_script::model_scan(setup.header, run, table);
      // Every lookup the header can start, ranked in every order.
      std::vector<std::pair<std::string, int>> keys = test_keys(run, setup.header);
      for (const char *relay : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"})
        if (setup.header.find(std::string("(") + relay + ")") != std::string::npos)
          for (int q = 0; q < run.question_count; ++q)
            if (!run.questions[q].of_domain) keys.push_back({relay, q});
      if (run.sender_domain.data)
        for (int q = 0; q < run.question_count; ++q)
          if (run.questions[q].of_domain) keys.push_back({"mail.example.org", q});
      std::vector<int> order(keys.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
      // All orders of up to six lookups; of more, as many shuffled ones.
      const bool all = keys.size() <= 6;
      std::mt19937 shuffle(7);
      size_t orders = 0;
      do {
        if (!all) std::shuffle(order.begin(), order.end(), shuffle);
        std::map<std::pair<std::string, int>, int> rank;
        for (size_t i = 0; i < keys.size(); ++i) rank[keys[i]] = order[i];
        scan_script::rank_fn ranks = [&rank](const std::string &relay, int q) {
          return rank[{relay, q}];
        };
        scan_script::runner r(run, table, ranks);
        scan_script::result got = r.scan(state, setup.header, {});
        ASSERT_EQ(got.log, expected.log) << setup.options[0] << " order " << orders;
        ASSERT_TRUE(got == expected) << setup.options[0] << " order " << orders;
        ++orders;
      } while (all ? std::next_permutation(order.begin(), order.end()) : orders < 720);
      EXPECT_GE(orders, 24u);
    }
  }
}

// Score mode decides as soon as the answers still out can no longer change
// the verdict: that verdict is the one of waiting for every answer.
const OrderSetup score_setups[] = {
    {{"-T 3", "-A zen.test=127.0.0.2,127.0.0.4-127.0.0.7*3", "-r bl.test", "-a al.test*-2"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.2", 0}, {reply_kind::a, "127.0.0.4"}},
      {{"192.0.2.1", 1}, {reply_kind::txt, "on bl"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}}}},
    {{"-T 2", "-A zen.test*1", "-C al.test", "-d dbl.test*1"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"mail.example.org", 3}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 2}, {reply_kind::txt, "welcome"}}}},
    {{"-T 2", "-A dyn.test*2/first", "-A zen.test*1", "-A bl.test*1/first"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.2", 0}, {reply_kind::a, "127.0.0.10"}},
      {{"192.0.2.1", 2}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.2"}}}},
    // A /first rule that shares its question with a rule of every relay
    // counts nothing of a later relay's answer, though that answer is in.
    {{"-T 2", "-A zen.test=127.0.0.10*2/first", "-A zen.test*1"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{"192.0.2.2", 0}, {reply_kind::a, "127.0.0.10"}}}},
    // A negative weight does not count for a reading in doubt.
    {{"-T 2", "-A zen.test*2", "-A good.test*-2"},
     dfield("192.0.2.1", "192.0.2.2") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.2"}}}},
    {{"-T 1", "-a zen.test*2", "-A bl.test*-1"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + qfield("192.0.2.3") + "\n",
     {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.3", 0}, {reply_kind::bad, ""}}}},
    // zen's listings would reach the threshold, but zen lists its test
    // entry: a hit must not count before the test is in.
    {{"-T 2", "-A zen.test*2", "-A bl.test*1", "-r zen.test*1"},
     qfield("192.0.2.1") + qfield("192.0.2.2") + "\n",
     {{{TEST_V4, 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
      {{"192.0.2.1", 2}, {reply_kind::txt, "on zen"}},
      {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.2"}}}},
    // A broken list's "not listed" never scores either; bl's failing test
    // leaves bl's rule as it is.
    {{"-T 1", "-a zen.test*1", "-A bl.test*1"},
     qfield("192.0.2.1") + "\n",
     {{{TEST_V4, 0}, {reply_kind::a, "127.0.0.4"}},
      {{TEST_V4, 1}, {reply_kind::bad, ""}}}},
    // A field with more readings than are kept blocks whatever the score,
    // read or still to be read when the score could no longer reach the
    // threshold; and so with a threshold no weights reach.
    {{"-T 2", "-A zen.test*1", "-A bl.test*1"},
     qfield("192.0.2.1") + scan_script::overfull_field() + "\n",
     {{{"192.0.2.1", 1}, {reply_kind::a, "127.0.0.2"}}}},
    {{"-T 3", "-A zen.test*1", "-A bl.test*1"},
     qfield("192.0.2.1") + scan_script::overfull_field() + "\n",
     {}},
    // It blocks before the sender's domain counts: the domain's listing is
    // no part of a score written while the field is ahead or may come.
    {{"-T 1", "-A zen.test*1", "-d dbl.test*1"},
     qfield("192.0.2.1") + scan_script::overfull_field() + "\n",
     {{{"mail.example.org", 1}, {reply_kind::a, "127.0.0.2"}}}},
};

TEST_F(ScanOrder, ScoreVerdictsInEveryOrderAreThoseOfWaitingForAll) {
  size_t blocked = 0, total = 0, opened = 0;
  for (const OrderSetup &setup : score_setups) {
    for (bool check_all : {true, false}) {
      run_config run = order_run(setup.options, check_all);
      scan_script::answer_fn table = scan_script::from_table(setup.table);
      scan_script::result expected = scan_script::model_scan(setup.header, run, table);
      std::vector<std::pair<std::string, int>> keys = test_keys(run, setup.header);
      for (const char *subject : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "mail.example.org"})
        for (int q = 0; q < run.question_count; ++q) keys.push_back({subject, q});
      std::mt19937 shuffle(11);
      for (int round = 0; round < 300; ++round) {
        std::shuffle(keys.begin(), keys.end(), shuffle);
        std::map<std::pair<std::string, int>, int> rank;
        for (size_t i = 0; i < keys.size(); ++i) rank[keys[i]] = static_cast<int>(i);
        scan_script::rank_fn ranks = [&rank](const std::string &subject, int q) {
          return rank[{subject, q}];
        };
        scan_script::result got = scan_script::runner(run, table, ranks).scan(state, setup.header, {});
        ASSERT_EQ(got.verdict, expected.verdict) << setup.options[1] << " round " << round;
        ASSERT_TRUE(scan_script::score_honest(got, expected))
            << setup.options[1] << " round " << round << ": " << got.score
            << (got.score_open ? "+" : "") << " against " << expected.score;
        opened += got.score_open;
        blocked += got.verdict == 1;
        ++total;
      }
    }
  }
  // The table holds both verdicts, and scores decided early.
  EXPECT_GT(blocked, 0u);
  EXPECT_LT(blocked, total);
  EXPECT_GT(opened, 0u);
  EXPECT_LT(opened, total);
}

// After a field in doubt that may be the site's own hop (a recipient that
// wrote the private 127.0.0.1, under -p), the relay below may be the
// client's, or the sender's own text: it is checked, and nothing allows
// it: the relay's listing counts, whatever an allow list or a negative
// weight says of the relay below.
TEST_F(ScanOrder, NothingAllowsTheRelayAfterAFieldThatMayBeTheSiteOwnHop) {
  const std::string header = dfield("192.0.2.1", "127.0.0.1") + qfield("192.0.2.2") + "\n";
  const answers table = {{{"192.0.2.1", 0}, {reply_kind::a, "127.0.0.2"}},
                         {{"192.0.2.2", 1}, {reply_kind::a, "127.0.0.2"}}};
  const std::vector<std::vector<std::string>> option_sets = {
      {"-T 1", "-A bl.test*1", "-C al.test"}, {"-T 1", "-A bl.test*1", "-A good.test*-1"}};
  for (const std::vector<std::string> &options : option_sets) {
    for (bool check_all : {true, false}) {
      run_config run = order_run(options, check_all);
      run.skip_private = true;
      scan_script::answer_fn answer = scan_script::from_table(table);
      scan_script::rank_fn ranks = [](const std::string &, int q) { return q; };
      scan_script::result got = scan_script::runner(run, answer, ranks).scan(state, header, {});
      EXPECT_EQ(got.verdict, 1) << options[2] << " " << check_all;
      EXPECT_EQ(scan_script::model_scan(header, run, answer).verdict, 1) << options[2];
    }
  }
}

TEST_F(ScanOrder, AHeaderThatComesInPiecesBetweenAnswers) {
  for (const OrderSetup &setup : order_setups) {
    run_config run = order_run(setup.options, true);
    scan_script::answer_fn table = scan_script::from_table(setup.table);
    scan_script::result expected = scan_script::model_scan(setup.header, run, table);
    scan_script::rank_fn ranks = [](const std::string &, int q) { return -q; };
    for (size_t piece : {1, 7, 40, 1000}) {
      std::vector<size_t> pieces(setup.header.size() / piece + 1, piece);
      scan_script::runner r(run, table, ranks);
      scan_script::result got = r.scan(state, setup.header, pieces);
      ASSERT_TRUE(got == expected) << setup.options[0] << " pieces of " << piece;
    }
  }
}

}  // namespace
