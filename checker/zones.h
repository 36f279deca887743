// The DNS list checks of one candidate: the query name under each rule's
// zone, the lookups the rules need (all started at once, each question of
// the run's question table once, however many rules read it), and the
// rule-by-rule decision in option order as the answers it needs come in.
// The first rule that decides ends the checks of the address.
//
//   zone_lookups_needed  how many lookups one candidate needs (the run's
//                        questions)
//   zone_query_name      the reversed address (dotted quad, or the 32
//                        nibbles of an IPv6 address), ".", the zone
//   zone_lookups_start   starts every lookup of the candidate; the batch
//                        must have zone_lookups_needed slots free
//   zone_checks          decides as far as the answers allow: blocked (the
//                        reason set), not blocked, or waiting for a lookup
//                        still out. Bit i of failed is set when a lookup of
//                        rule i failed on the way (logged as it is met)
//   zone_lookups_drop    releases the candidate's lookups not yet used
#ifndef CHECKER_ZONES_H
#define CHECKER_ZONES_H

#include <stdint.h>

#include "../resolver/batch.h"
#include "../support/address.h"
#include "../support/dynstr.h"
#include "config.h"
#include "log.h"

constexpr uint16_t NO_SLOT = 0xffff;
enum { QUERY_NAME_SIZE = REVERSED_V6_MAX + DNS_NAME_MAX + 2 };

// The batch slots of one candidate's lookups, by question.
struct zone_lookups {
  uint16_t slot[QUESTIONS_MAX];
};

// How far the decision has come: the rule, whether its "checking: " entry
// is written, and whether its A step is done.
struct zone_progress {
  uint8_t rule;
  bool announced;
  bool a_done;
};

enum class zone_decision : unsigned char { not_blocked, blocked, waiting };

uint32_t zone_lookups_needed(const run_config &run);
uint32_t zone_query_name(char *to, const ip_address &addr, byte_range zone);
void zone_lookups_start(lookup_batch &batch, const run_config &run, const ip_address &addr,
                        zone_lookups &lookups);
[[nodiscard]] zone_decision zone_checks(const run_config &run, activity_log &log,
                                        lookup_batch &batch, const ip_address &addr,
                                        zone_lookups &lookups, zone_progress &progress,
                                        dynstr &reason, uint32_t &failed);
void zone_lookups_drop(lookup_batch &batch, const run_config &run, zone_lookups &lookups);

#endif
