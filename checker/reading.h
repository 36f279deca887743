// The header scan's reading half (the deciding half is scanner.cc's): the
// input read block by block into header lines and Received fields, each
// field's relay through the filters to its check, and the queue of events
// that the deciding half takes in order.
//
//   reading_step        one step: a read of the input, a line's bytes taken
//                       from the block, or a field's relay through the
//                       filters. False when a relay must wait for lookup
//                       slots
//   reading_room        true when the queue has room for one more step's
//                       events (it grows while it can)
//   reading_waits_input true when the next step would read the input
//   reading_input_ready true when the input can be read now without a wait
//                       while answers are out (a regular file always can)
//   reading_check_plan  a relay left by the filters to its check, as what
//                       it is (check_as): the rules file asked, its lookups
//                       started (those of /first rules only when it is the
//                       first relay left), its event queued. False while its
//                       lookups find no free slots
//   reading_event_push  queues an event of the kind
//   reading_distinct_find  the checked index of an address (as a reading in
//                       doubt or not), or -1 with *at on the index entry
//                       where it would go
//   reading_budget_begin  with -w, once the first question has gone out,
//                       starts the budget (a run that asks nothing never
//                       starts it); for each start of lookups
//   reading_budget_enforce  with -w, once the budget is used up, takes the
//                       answers that have come and fails every lookup still
//                       out; true when this call found it used up
//   reading_message_id_seek  after the decision: reads on quietly for the
//                       header's Message-ID (with the log on, in a file,
//                       64 KB at most)
#ifndef CHECKER_READING_H
#define CHECKER_READING_H

#include <stdint.h>

#include "../support/address.h"
#include "scanner.h"

[[nodiscard]] bool reading_step(scan_state &s);
[[nodiscard]] bool reading_room(scan_state &s);
[[nodiscard]] bool reading_waits_input(const scan_state &s);
[[nodiscard]] bool reading_input_ready(scan_state &s);
// What a relay to check is: a certain relay, or in doubt (which nothing
// allows), and how the bound on distinct addresses counts it.
enum class check_as : unsigned char {
  relay,           // a certain relay, within the bound; without -m the only one
  reading,         // a reading of a field in doubt that began within the bound
  own_hop_reading, // one of a field that may be the site's own hop, or a relay
                   // a skip such a field took may have been owed: the bound
                   // does not count it
  relay_in_doubt,  // a certain relay that may be the sender's text, within the bound
};

[[nodiscard]] bool reading_check_plan(scan_state &s, const ip_address &addr, bool first,
                                      check_as as);
scan_event &reading_event_push(scan_state &s, event_kind kind);
[[nodiscard]] int reading_distinct_find(const scan_state &s, const ip_address &addr, bool doubtful,
                                        uint32_t *at);
void reading_budget_begin(scan_state &s);
bool reading_budget_enforce(scan_state &s);
void reading_message_id_seek(scan_state &s);

#endif
