// The DNS list checks of one subject, a relay's address or the sender's
// domain: the query names under the rules' zones, the lookups the rules
// need (all started at once, each question of the run's question table
// once, however many rules read it), and the rule-by-rule decision in
// option order as the answers it needs come in.
//
// Without -T the first rule that decides ends the checks of the subject:
// a hit of -A, -a, -r, -R or -d blocks, a -C hit allows. With -T (score
// mode) a hit adds its rule's weight to the message's score instead, once
// per message, and the rules go on; a -C hit still allows. A reading of a
// field in doubt, which the sender may have chosen, is allowed by nothing:
// a -C hit and a negative weight's hit leave its rule undecided.
//
//   zone_lookups_needed  how many lookups one subject needs at most: a
//                        relay's (of_domain false) or the sender's domain's,
//                        its questions and the test entries of its zones
//   zone_tests_reset     no test entry asked yet: for a new message
//   zone_query_name      the reversed address (dotted quad, or the 32
//                        nibbles of an IPv6 address), ".", the zone
//   zone_lookups_start   starts every lookup of a subject (the batch must
//                        have the slots free, zone_lookups_needed for a
//                        relay; a later relay's skip the questions that
//                        only /first rules read), and beside them the test
//                        entry of each zone not yet tested for the message
//                        with lookups of the subject's kind (tests);
//                        questions that cannot be asked stay without a slot
//                        and read as failed lookups
//   zone_checks          decides as far as the answers allow: blocked (the
//                        reason set), allowed, not blocked, or waiting for
//                        a lookup still out. Bit i of failed is set when a
//                        lookup of rule i failed on the way (logged as it
//                        is met). With score, hits are counted there;
//                        why names the rule that decided
//   zone_rule_outcome    what rule i's answers for a subject say, without
//                        writing anything: waiting, undecided, hit, allows
//   zone_rule_code       the list's code a hit of rule i for a subject
//                        takes, as zone_checks would count it; false: none
//
// A zone is tested once per message for each kind of subject it is asked
// about (RFC 5782 section 5): IPv4 relays with 1.0.0.127.ZONE, IPv6 relays
// with the nibbles of ::ffff:7f00:1, the sender's domain with invalid.ZONE,
// each an A question that goes out with the first lookups under the zone.
// A list that lists its test entry (any code in 127/8 outside
// 127.255.255/24, whatever the rule's filter) is broken: for the message,
// every rule under it fails for every subject of that kind (its bit in
// failed), decides nothing and scores nothing, and one entry says so. A
// rule waits for its zone's test; a test that fails, or is not asked (a
// zone of digits and dots answers IPv4 names without a question), leaves
// the rules as they are.
#ifndef CHECKER_ZONES_H
#define CHECKER_ZONES_H

#include <stdint.h>

#include "../resolver/batch.h"
#include "../support/address.h"
#include "../support/dynstr.h"
#include "config.h"
#include "log.h"

constexpr uint16_t NO_SLOT = 0xffff;
static_assert(LOOKUP_BATCH_MAX < NO_SLOT, "batch slots fit a zone_lookups entry");
// A relay's lookups start together, once the batch has slots for all of
// them: however many questions the rules ask, one relay's must fit the
// batch, or its check would wait for ever.
static_assert(int{QUESTIONS_MAX} + int{ZONE_RULES_MAX} <= int{LOOKUP_BATCH_MAX},
              "one subject's lookups and its zones' tests fit the batch");
enum { QUERY_NAME_SIZE = REVERSED_V6_MAX + DNS_NAME_MAX + 2 };

// What the rules are asked about: a relay, or (the -d rules) the sender's
// domain.
struct zone_subject {
  const ip_address *relay;  // null: the domain
  byte_range domain;
  bool later;     // a relay after the first left: /first rules skip it
  bool doubtful;  // a reading of a field in doubt: neither a -C hit nor a
                  // negative weight counts for it
};

// A zone's test entry not asked (yet) for the message, and one that found
// no slot: beside the batch's slot numbers.
constexpr uint16_t TEST_UNASKED = NO_SLOT;
constexpr uint16_t TEST_LOST = NO_SLOT - 1;
static_assert(LOOKUP_BATCH_MAX < TEST_LOST, "batch slots fit beside the test marks");

// The kinds of subject a zone is tested for, each with its own entry.
enum class test_kind : unsigned char { v4, v6, domain };
enum { TEST_KINDS = 3 };

// The test entries of one kind of subject asked in a message, by the
// zone's A question, and whether each one's entry is written. They are
// kept until the batch is abandoned.
struct zone_test_slots {
  uint16_t slot[QUESTIONS_MAX];  // a batch slot, TEST_UNASKED or TEST_LOST
  uint64_t logged;               // bit q: the test of question q is logged
};
static_assert(QUESTIONS_MAX <= 8 * sizeof(zone_test_slots::logged),
              "every question has its bit in logged");

struct zone_tests {
  zone_test_slots of[TEST_KINDS];  // by test_kind
};

// The batch slots of one subject's lookups, by question, and the tests of
// its kind (null until its lookups start).
struct zone_lookups {
  uint16_t slot[QUESTIONS_MAX];
  zone_test_slots *tests;
};

// How far the decision has come: the rule, and whether its "checking: "
// entry is written.
struct zone_progress {
  uint8_t rule;
  bool announced;
};

enum class zone_decision : unsigned char { not_blocked, blocked, allowed, waiting };
enum class rule_outcome : unsigned char { waiting, undecided, hit, allows };

// A rule that counted toward the score: the subject it hit, and the list's
// code when its A answer listed (the report names it where a filter chose
// the codes).
struct score_hit {
  uint8_t rule;
  bool of_domain;
  ip_address relay;
  bool has_code;
  ipv4_addr code;
};

// The rule that decided, and the list's code when its A answer listed.
struct zone_verdict {
  int rule;  // -1: none
  bool has_code;
  ipv4_addr code;
};

struct zone_score {
  int total;
  uint32_t counted;  // bit i: rule i counted
  uint32_t hit_count;
  score_hit hits[ZONE_RULES_MAX];
};

static_assert(ZONE_RULES_MAX <= 8 * sizeof(zone_score::counted),
              "every rule has its bit in counted");

[[nodiscard]] uint32_t zone_lookups_needed(const run_config &run, bool of_domain);
void zone_tests_reset(zone_tests &tests, const run_config &run);
[[nodiscard]] uint32_t zone_query_name(char *to, const ip_address &addr, byte_range zone);
void zone_lookups_start(lookup_batch &batch, const run_config &run, const zone_subject &subject,
                        zone_lookups &lookups, zone_tests &tests);
[[nodiscard]] zone_decision zone_checks(const run_config &run, activity_log &log,
                                        lookup_batch &batch, const zone_subject &subject,
                                        zone_lookups &lookups, zone_progress &progress,
                                        dynstr &reason, uint32_t &failed, zone_score *score,
                                        zone_verdict &why);
[[nodiscard]] rule_outcome zone_rule_outcome(const run_config &run, const lookup_batch &batch,
                                             int rule, const zone_lookups &lookups);
[[nodiscard]] bool zone_rule_code(const run_config &run, const lookup_batch &batch, int rule,
                                  const zone_lookups &lookups, ipv4_addr &code);

#endif
