// The header scan driven turn by turn, as main drives it: the test puts
// the header's pieces on a pipe, answers each lookup on a socketpair that
// stands in for its socket, and moves a monotonic clock of its own between
// the turns (this binary puts its own clock_gettime in front of the C
// library's). So the -w budget is judged at times the test chooses, and
// what the scan decides while the header has not come yet can be seen.
// With no lookup out, a turn waits in its read of the pipe: a piece that
// is to come then comes from a thread.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../checker/cdb.h"
#include "../../checker/config.h"
#include "../../checker/scanner.h"
#include "../../checker/zones.h"
#include "cdb_build.h"
#include "scan_script.h"

namespace {

const int64_t BILLION = 1000000000;

// While on, the monotonic clock stands where the test puts it.
struct fake_monotonic {
  std::atomic<bool> on{false};
  std::atomic<int64_t> ns{0};
} fake;

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *ts) noexcept {
  if (!fake.on || clock != CLOCK_MONOTONIC)
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  const int64_t ns = fake.ns;
  ts->tv_sec = ns / BILLION;
  ts->tv_nsec = ns % BILLION;
  return 0;
}

namespace {

std::string field(const std::string &addr) {
  return "Received: from unknown (HELO relay.example) (" + addr +
         ")\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n";
}

// A field in doubt: its readings are the relay and the address its
// recipient wrote.
std::string doubtful(const std::string &relay, const std::string &written) {
  return "Received: from mail.example.net (mail.example.net [" + relay + "])\n"
         "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n"
         "\tfor <x (r [" + written + "]) by y@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n";
}

const scan_script::reply LISTED = {scan_script::reply_kind::a, "127.0.0.2"};
const scan_script::reply NOT_LISTED = {};

scan_state state;  // large: kept out of every stack frame

class ScanTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    scan_script::resolver_setup();
    scan_script::captured_log().clear();
    iobuf_init(&writer, scan_script::capture, -1, memory, sizeof memory);
    log.writer = &writer;
    run = {};
    run.candidate_limit = CANDIDATE_LIMIT;
    fake.on = true;
    fake.ns = 1000 * BILLION;
  }
  void TearDown() override {
    if (started) scan_finish(state);
    fake.on = false;
    for (auto &p : theirs) close(p.second);
    if (input >= 0) close(input);
    if (feed >= 0) close(feed);
    if (rules_made) unlink(rules_path);
    block_free(outcome.reason.data);
    unsetenv("DNSCACHEIP");
  }

  void rule(const char *argument, rule_kind kind) {
    bool weighted = false;
    ASSERT_EQ(zone_rule_parse(argument, kind, run.zone_rules[run.zone_count++], weighted),
              rule_argument::ok);
  }

  // The scan starts on a pipe that holds first, or on a file of first.
  void start(const std::string &first, bool pipe_input) {
    run_questions_plan(run);
    if (pipe_input) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      input = ends[0];
      feed = ends[1];
      more(first);
    } else {
      input = memfd_create("header", 0);
      ASSERT_EQ(write(input, first.data(), first.size()), static_cast<ssize_t>(first.size()));
      lseek(input, 0, SEEK_SET);
    }
    scan_start(state, run, log, input, outcome);
    started = true;
  }
  void more(const std::string &text) {
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  static void seconds_pass(double seconds) {
    fake.ns += static_cast<int64_t>(seconds * BILLION);
  }

  // One turn: true when the scan is done. The sockets of lookups that have
  // started since go onto socketpairs.
  bool turn() {
    bool done = scan_turn(state);
    for (uint32_t slot = 0; slot < state.batch.slots_made; ++slot) {
      dns_lookup &l = state.batch.lookup[slot];
      if (l.state != lookup_state::running || theirs.count(slot)) continue;
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, ends) != 0) abort();
      l.exchange.socket.reset(ends[0]);
      theirs[slot] = ends[1];
    }
    return done;
  }
  // The scan's wait, then turns until it must wait again.
  bool wait_and_turn() {
    scan_wait(state);
    return turn();
  }

  // The slot of the relay's question q.
  int slot_of(const std::string &relay, int q) const {
    for (uint32_t i = 0; i < state.distinct; ++i)
      if (scan_script::address_text(state.checked[i].addr) == relay)
        return state.checked[i].lookups.slot[q] == NO_SLOT ? -1 : state.checked[i].lookups.slot[q];
    return -1;
  }
  void reply_to(uint32_t slot, const scan_script::reply &r) {
    ASSERT_EQ(state.batch.lookup[slot].state, lookup_state::running);
    const query_exchange &x = state.batch.lookup[slot].exchange;
    std::string bytes = scan_script::reply_bytes(x.query + 2, x.query_length - 2, r);
    ASSERT_EQ(write(theirs[slot], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The relay's question q, and with it the test entry of q's zone (not
  // listed) when it is still out.
  void answer(const std::string &relay, int q, const scan_script::reply &r) {
    int slot = slot_of(relay, q);
    ASSERT_GE(slot, 0) << relay << " is not asked";
    reply_to(static_cast<uint32_t>(slot), r);
    uint16_t test = state.tests.of[static_cast<int>(test_kind::v4)].slot[q];
    if (test < TEST_LOST && state.batch.lookup[test].state == lookup_state::running)
      reply_to(test, NOT_LISTED_TEST);
  }

  // The sender's domain's question q, and with it its zone's test entry.
  void answer_domain(int q, const scan_script::reply &r) {
    ASSERT_NE(state.domain_lookups.slot[q], NO_SLOT) << "the domain is not asked";
    reply_to(state.domain_lookups.slot[q], r);
    uint16_t test = state.tests.of[static_cast<int>(test_kind::domain)].slot[q];
    if (test < TEST_LOST && state.batch.lookup[test].state == lookup_state::running)
      reply_to(test, NOT_LISTED_TEST);
  }
  // A rules file of the records, removed when the test ends.
  void rules_file(const std::map<std::string, std::string> &records) {
    int fd = mkstemp(rules_path);
    ASSERT_GE(fd, 0);
    rules_made = true;
    std::string cdb = cdb_build::keys_file(records);
    ASSERT_EQ(write(fd, cdb.data(), cdb.size()), static_cast<ssize_t>(cdb.size()));
    close(fd);
    run.rules_path = rules_path;
  }
  // Score mode with -m, and the threshold.
  void score_mode_to(int threshold) {
    run.check_all = true;
    run.score_mode = true;
    run.threshold = threshold;
  }
  // A field in doubt whose readings are 192.0.2.7, which the first rule
  // does not list, and 198.51.100.2, which it lists; the scan to its end.
  void reading_in_doubt_listed() {
    start(doubtful("192.0.2.7", "198.51.100.2") + "\n", false);
    ASSERT_FALSE(turn());
    answer("192.0.2.7", 0, NOT_LISTED);
    ASSERT_FALSE(wait_and_turn());
    answer("198.51.100.2", 0, LISTED);
    while (!wait_and_turn()) {
    }
  }
  // Score mode at threshold 1 with a list that allows (allowing) between
  // two that block: the first relay, with more header to come, is listed
  // by the first and not by the one that allows; the third is still out.
  void threshold_reached_beside(const char *allowing) {
    score_mode_to(1);
    rule("bl.test*1", rule_kind::a_blocks);
    rule(allowing, rule_kind::record_allows);
    rule("slow.test*1", rule_kind::a_blocks);
    start(field("192.0.2.7") + "X-1: a\n", true);
    ASSERT_FALSE(turn());
    answer("192.0.2.7", run.zone_rules[0].question[0], LISTED);
    answer("192.0.2.7", run.zone_rules[1].question[0], NOT_LISTED);
    answer("192.0.2.7", run.zone_rules[1].question[1], NOT_LISTED);
  }

  static constexpr scan_script::reply NOT_LISTED_TEST = {};
  char rules_path[32] = "/tmp/scan_turns_rules.XXXXXX";
  bool rules_made = false;
  run_config run;
  activity_log log;
  iobuf writer;
  char memory[IOBUF_SIZE];
  scan_outcome outcome = {};
  bool started = false;
  int input = -1, feed = -1;
  std::map<uint32_t, int> theirs;
};

// -w is the wait for the answers: a header that takes longer than the
// budget to come uses none of it, and the lookup its relay starts has the
// whole budget from its question on.
TEST_F(ScanTurns, TheBudgetStartsWithTheFirstQuestion) {
  run.budget_seconds = 1;
  rule("bl.test", rule_kind::a_blocks);
  start("", true);
  std::thread late([this]() {
    usleep(20000);
    seconds_pass(2);
    more(field("192.0.2.7") + "\n");
  });
  const bool done = turn();  // reads the header once it has come
  late.join();
  ASSERT_FALSE(done) << "decided without asking";
  ASSERT_GE(slot_of("192.0.2.7", 0), 0);
  seconds_pass(0.9);
  answer("192.0.2.7", 0, LISTED);
  ASSERT_TRUE(wait_and_turn());
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_EQ(outcome.failed_rules, 0u);
}

// Once the budget is used up, an answer that came before counts; a lookup
// still out fails.
class BudgetEnd : public ScanTurns, public ::testing::WithParamInterface<bool> {};

TEST_P(BudgetEnd, TheAnswersThatCameBeforeItCount) {
  const bool answered = GetParam();
  run.budget_seconds = 1;
  rule("bl.test", rule_kind::a_blocks);
  start(field("192.0.2.7") + "\n", false);
  ASSERT_FALSE(turn());
  ASSERT_GE(slot_of("192.0.2.7", 0), 0);
  seconds_pass(0.5);
  if (answered) answer("192.0.2.7", 0, LISTED);
  seconds_pass(0.6);  // past the budget before the scan looks again
  ASSERT_TRUE(wait_and_turn());
  iobuf_flush(&writer);
  const std::vector<std::string> texts = scan_script::entry_texts(scan_script::captured_log());
  if (answered) {
    EXPECT_EQ(outcome.result, verdict::blocked);
    EXPECT_EQ(outcome.failed_rules, 0u);
    EXPECT_EQ(texts.back(), "list #1, A record: 127.0.0.2");
  } else {
    EXPECT_EQ(outcome.result, verdict::not_blocked);
    EXPECT_EQ(outcome.failed_rules, 1u);
    EXPECT_EQ(texts.back(), std::string("list #1, A lookup in bl.test failed: time budget used up, "
                                        "server ") + scan_script::SERVER);
  }
}

INSTANTIATE_TEST_SUITE_P(AnsweredOrNot, BudgetEnd, ::testing::Bool());

// Score mode settles early only where nothing still to come can change the
// verdict: a relay not read yet may be one the rules file allows, which
// ends the message not blocked whatever the score. So a score already at
// the threshold waits for the rest of the header, and for a relay the
// rules file allowed that is read but not yet reached.
TEST_F(ScanTurns, AScoreAtTheThresholdWaitsForARulesFileAllowStillToCome) {
  rules_file({{"198.51.100.2", "allow"}});
  score_mode_to(1);
  rule("bl.test*1", rule_kind::a_blocks);
  rule("slow.test*1", rule_kind::a_blocks);
  // Each piece ends with the line that ends the field before it.
  start(field("192.0.2.7") + "X-1: a\n", true);
  ASSERT_FALSE(turn());
  answer("192.0.2.7", 0, LISTED);  // the score reaches the threshold
  EXPECT_FALSE(wait_and_turn()) << "decided before the rest of the header came";
  more(field("198.51.100.2") + "X-2: b\n");
  EXPECT_FALSE(wait_and_turn()) << "decided before the allowed relay was reached";
  more("\n");
  EXPECT_FALSE(wait_and_turn()) << "decided before the allowed relay was reached";
  answer("192.0.2.7", 1, NOT_LISTED);
  while (!wait_and_turn()) {
  }
  EXPECT_EQ(outcome.result, verdict::not_blocked);
  EXPECT_EQ(outcome.by, decided_by::rules_file);
  EXPECT_TRUE(outcome.allowed);
}

// Nothing allows a reading in doubt: one the rules file allows is still
// asked of the lists, which may block it.
TEST_F(ScanTurns, AReadingInDoubtTheRulesFileAllowsIsStillAsked) {
  rules_file({{"198.51.100.2", "allow"}});
  rule("bl.test", rule_kind::a_blocks);
  ASSERT_NO_FATAL_FAILURE(reading_in_doubt_listed());
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_EQ(scan_script::address_text(outcome.candidate), "198.51.100.2");
}

// Nor is that allow one the score must wait for: a score at the threshold
// is settled once the answers in reach it.
TEST_F(ScanTurns, AScoreAtTheThresholdSettlesThoughAReadingInDoubtIsAllowed) {
  rules_file({{"198.51.100.2", "allow"}});
  score_mode_to(1);
  rule("bl.test*1", rule_kind::a_blocks);
  rule("slow.test*1", rule_kind::a_blocks);
  start(doubtful("192.0.2.7", "198.51.100.2") + "\n", false);
  ASSERT_FALSE(turn());
  answer("192.0.2.7", 0, LISTED);  // the score reaches the threshold
  EXPECT_TRUE(wait_and_turn()) << "waited for the answers still out";
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_TRUE(outcome.score_open);
}

// A /first rule asks only the first relay left: once that relay is read,
// the relays still to come cannot give its allow, and a score at the
// threshold is settled before the rest of the header comes.
TEST_F(ScanTurns, AFirstRuleHasNoAllowLeftOnceTheFirstRelayIsRead) {
  ASSERT_NO_FATAL_FAILURE(threshold_reached_beside("dyn.test/first"));
  EXPECT_TRUE(wait_and_turn()) << "waited for the rest of the header";
  EXPECT_EQ(outcome.result, verdict::blocked);
}

// The sender's domain counts only once no field that names more relays
// than are kept can come: its listing while the header is still coming
// settles nothing, and such a field then blocks the message alone.
TEST_F(ScanTurns, TheDomainListingWaitsForTheRelaysStillToCome) {
  score_mode_to(1);
  rule("zen.test*1", rule_kind::a_blocks);
  rule("slow.test*1", rule_kind::a_blocks);
  rule("dbl.test*1", rule_kind::domain_blocks);
  sender_domain_read(run, "bob@mail.example.org");
  start(field("192.0.2.7") + "X-1: a\n", true);
  ASSERT_FALSE(turn());
  answer("192.0.2.7", run.zone_rules[0].question[0], NOT_LISTED);
  answer_domain(run.zone_rules[2].question[0], LISTED);
  EXPECT_FALSE(wait_and_turn()) << "decided before the rest of the header came";
  more(scan_script::overfull_field() + "\n");
  answer("192.0.2.7", run.zone_rules[1].question[0], NOT_LISTED);
  while (!wait_and_turn()) {
  }
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_EQ(outcome.by, decided_by::overfull);
}

// A blocked message in score mode names the first relay a counted rule
// listed, a reading in doubt too (which the -L file then leaves out).
TEST_F(ScanTurns, AScoreNamesTheReadingInDoubtItBlocked) {
  score_mode_to(1);
  rule("bl.test*1", rule_kind::a_blocks);
  ASSERT_NO_FATAL_FAILURE(reading_in_doubt_listed());
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_TRUE(outcome.address_blocked);
  EXPECT_EQ(scan_script::address_text(outcome.candidate), "198.51.100.2");
  EXPECT_TRUE(outcome.candidate_doubtful);
}

// A score settled early is a lower bound only where a rule still out may
// add to it: one that weighs nothing cannot.
TEST_F(ScanTurns, ARuleOfNoWeightStillOutLeavesTheScoreWhole) {
  score_mode_to(1);
  rule("bl.test*1", rule_kind::a_blocks);
  rule("zero.test*0", rule_kind::a_blocks);
  start(field("192.0.2.7") + "\n", false);
  ASSERT_FALSE(turn());
  answer("192.0.2.7", 0, LISTED);
  EXPECT_TRUE(wait_and_turn()) << "waited for a rule that weighs nothing";
  EXPECT_EQ(outcome.result, verdict::blocked);
  EXPECT_FALSE(outcome.score_open);
  EXPECT_EQ(outcome.score.total, 1);
}

// A -C rule may still allow a relay not read yet, which would end the
// message not blocked whatever the score: a score at the threshold waits
// for the rest of the header, and asks the relay it brings.
TEST_F(ScanTurns, AScoreAtTheThresholdWaitsForAListAllowStillToCome) {
  ASSERT_NO_FATAL_FAILURE(threshold_reached_beside("al.test"));
  std::thread late([this]() {
    usleep(20000);
    more(field("198.51.100.2") + "\n");
  });
  bool done = wait_and_turn();
  for (int i = 0; i < 3 && !done && slot_of("198.51.100.2", 0) < 0; ++i) done = wait_and_turn();
  late.join();
  EXPECT_FALSE(done) << "decided before the rest of the header came";
  EXPECT_GE(slot_of("198.51.100.2", run.zone_rules[1].question[0]), 0);
}

}  // namespace
