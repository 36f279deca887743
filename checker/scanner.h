// The header scanner: the relay of each "Received: from " field of the
// message, and the checks that decide about them. It runs in two halves
// that take turns over one scan_state: the reading half (reading.h) and the
// deciding half (scanner.cc); score mode's settlement is score.h's.
//
// A field is its first line with its continuation lines; it names no
// relay, the address its receiving server wrote (received/field.h), or,
// in doubt, readings that are each checked and that nothing allows
// (reading.cc says how one that may be the site's own hop is passed by).
// Fields come from the top of the header down. The ignore list (addresses
// and networks of the site's own hops), the private ranges and the skip
// count pass relays over; a relay left that was received with an
// authenticated protocol ends the scan, unchecked: it and the hops below it
// are the sender's own submission path (when it is the first relay left,
// the message comes from the site's own user). Each distinct address left
// is checked once (a repeat gives the answer of its first check), and at
// most run.candidate_limit of them; rules with /first ask the first relay
// left only. The rules file is asked as soon as a relay is known; the DNS
// lookups its rules need start at once, and with -m the scan reads on and
// starts the next relays' lookups while answers are still out. The decision
// follows the order of checking one relay after another, rule after rule:
// the first answer that decides stands, and the activity log shows exactly
// the steps of that order, at most SCAN_LOG_LINES_MAX header lines and as
// many skip entries, then how many more there were. Once the decision is
// known, the lookups still out are abandoned.
//
//   header_scan         scans the header on input with the memory of state
//                       (owned by the caller, reused from run to run) and
//                       fills outcome: the verdict, the relay it is
//                       about, the reason of a block, what decided, and the
//                       rules whose lookups failed on the way. When the
//                       message cannot be read or memory runs out before
//                       the decision, or the rules file cannot be read or
//                       the lookups find no descriptor for a socket (none
//                       of the scan's own being open) where the checks need
//                       them, the outcome is that failure
//   scan_start, scan_turn, scan_wait, scan_finish
//                       header_scan in its parts: scan_turn decides and
//                       reads as far as it can without waiting and says
//                       whether the scan is done; scan_wait waits for
//                       answers, input or the time budget
//   scan_start_address  a scan of one address instead of a header (-t): its
//                       checks, without the filters; every rule's answers
//                       are waited for and logged, those after the one
//                       that decided too, and the outcome is the one that
//                       decided
#ifndef CHECKER_SCANNER_H
#define CHECKER_SCANNER_H

#include <stdint.h>

#include "../received/field.h"
#include "../received/header.h"
#include "../resolver/batch.h"
#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/tai.h"
#include "config.h"
#include "log.h"
#include "message_id.h"
#include "rules.h"
#include "zones.h"

// The checks' answer for a message.
enum class verdict : unsigned char { not_blocked, blocked };

// What decided a message.
enum class decided_by : unsigned char {
  nothing,        // no check decided: not blocked
  list,           // a list rule: outcome.why names it (a -C hit: allowed)
  rules_file,     // the rules file denied, or allowed (allowed)
  score,          // -T: the score reached the threshold, or could not
  authenticated,  // the first relay left came in authenticated
  overfull,       // a field names more relays than are checked: blocked
  failure,        // the run cannot go on: a temporary failure
};

// Why no relay was checked, when none was: the first cause met.
enum class unchecked_cause : unsigned char {
  none,           // a relay was checked, or the cause is still to come
  no_relay,       // no field named a relay
  passed_over,    // -x, -p and -i passed over every relay named
  ipv6,           // the first relay left is IPv6, without -6
  authenticated,  // an authenticated hop ended the scan, not as the site's own user's
};

enum class scan_failure : unsigned char {
  none,
  message_unreadable,
  out_of_memory,
  rules_unreadable,
  no_socket,  // the lookups the checks reached found no descriptor for a socket
};

struct scan_outcome {
  verdict result;
  ip_address candidate;    // the blocked address when blocked, else the
  bool have_candidate;     // first relay checked; none when nothing was
  bool address_blocked;    // blocked, and the block names candidate
  bool candidate_doubtful; // candidate is a reading of a field in doubt, which
                           // the sender may have chosen: -L gets no line
  dynstr reason;           // why it is blocked
  uint32_t failed_rules;   // bit i: a lookup of rule i failed
  decided_by by;
  bool allowed;            // by a -C hit or the rules file's allow
  zone_verdict why;        // by a list rule: which, with its code
  zone_score score;        // -T: the rules that counted, and their sum
  // -T, decided before every answer had come: the least the score can be
  // (the negative weights still out taken off), which score.total may pass.
  bool score_open;
  int score_least;
  unchecked_cause unchecked;  // nothing checked (have_candidate false): why
  ip_address unchecked_relay; // unchecked ipv6 or authenticated: that relay
  const char *auth_protocol;  // by or unchecked authenticated: the protocol
  scan_failure failure;    // by failure: what failed, and errno
  int error;
  message_id id;           // the header's Message-ID, as far as it is kept
  uint64_t dns_wait_ms;    // time spent waiting with lookups out
};

static_assert(ZONE_RULES_MAX <= 8 * sizeof(scan_outcome::failed_rules),
              "every rule has its bit in failed_rules");

enum {
  SCAN_LOG_LINES_MAX = 1000,  // "header: " entries, and skip entries, per message
  SCAN_EVENTS_MAX = 4096,
  SCAN_TEXTS_MAX = 65536,
  SCAN_BLOCK_SIZE = 1024,
  // The first events, checked addresses and index entries are kept in the
  // state itself (a message with one relay needs no more); more come from
  // block_alloc as they are needed. The index has twice as many entries as
  // addresses can be checked (the candidate limit, and SCAN_CHECKED_PAST
  // more), rounded up to a power of two.
  SCAN_EVENTS_FIRST = 32,
  SCAN_CHECKED_FIRST = 4,
  SCAN_INDEX_FIRST = 256,
  // Addresses checked past the candidate limit, at most: the readings of a
  // field in doubt that began within it, and those of fields in doubt that
  // may be the site's own hop, which take none of it.
  SCAN_CHECKED_PAST = 2 * FIELD_READINGS_MAX,
};

// An index entry holds a checked index, or none.
constexpr uint16_t NO_ENTRY = 0xffff;
static_assert(uint32_t{CANDIDATE_LIMIT_MAX} + SCAN_CHECKED_PAST < NO_ENTRY, "checked indexes fit an index entry");
static_assert(SCAN_INDEX_FIRST >= 2 * (uint32_t{CANDIDATE_LIMIT} + SCAN_CHECKED_PAST),
              "the default limit's index is the state's own");
static_assert((SCAN_INDEX_FIRST & (SCAN_INDEX_FIRST - 1)) == 0, "the index is a power of two");

enum class event_kind : unsigned char {
  header,          // a header line to log
  header_more,     // header lines past the log's bound
  skip_ignored,    // a relay on the ignore list (one per matching entry)
  skip_private,    // a private relay under -p
  skip_more,       // skip entries past the log's bound
  ipv6_unchecked,  // an IPv6 relay without -6; ends: the scan ends there
  authenticated,   // a relay left came in authenticated: the scan ends
  readings,        // a field in doubt: its readings follow as checks
  check,           // the first check of a distinct address
  limit,           // the bound on distinct addresses stops the scan
  overfull,        // a field names more relays than are checked, or (count 1) the
                   // readings of fields that may be the site's own hop used up
                   // the room past the bound: blocked
  end,             // the end of the header or of the input, or (without -m)
                   // of the field in doubt whose readings are checked
  read_error,      // descriptor 0 could not be read
  out_of_memory,   // a field could not grow
};

struct scan_event {
  event_kind kind;
  // What the event says besides its kind; its kind tells which.
  union {
    uint32_t text_start;     // header, readings: where its text begins in texts
    uint32_t count;          // header_more, skip_more: how many entries; overfull:
                             // 1 for the site's own hops' readings
    uint32_t checked_index;  // check: the address in checked
    uint32_t error;          // read_error: the errno
    bool logged;             // ipv6_unchecked: its skip entry is written
    bool own;                // authenticated: the site's own user's (first relay left)
  };
  uint32_t text_length;   // header, readings: its text's length
  bool ends;              // ipv6_unchecked: the scan ends with it
  ip_address addr;        // the relay of skip_ignored, skip_private, ipv6_unchecked, authenticated
  const char *protocol;   // authenticated: the protocol written
};

// A distinct address, what the rules file said, and how far its DNS
// checks have come.
struct checked_address {
  ip_address addr;
  bool doubtful;  // a reading of a field in doubt: nothing it meets allows
  rules_answer rules;
  zone_lookups lookups;
  zone_progress progress;
  bool begun;  // the deciding half has reached it
  bool later;  // not the first relay left: /first rules skip it
};

// Everything one scan works with. The reading half fills the event queue;
// the deciding half takes it in order.
struct scan_state {
  const run_config *run;
  activity_log *log;
  uint32_t lookups_per_candidate;
  // Reading: the input block, the header reader, a line's first bytes and
  // the Received field being read.
  int input;
  // A regular file never makes a read wait; asked the first time it matters
  // (a run decided by its first relay never asks).
  enum class input_type : unsigned char { unknown, file, other } input_kind;
  bool input_ready;    // a wait saw the input readable
  bool input_ended;
  int input_error;
  uint32_t start, count;  // the block's bytes not yet part of a line
  char block[SCAN_BLOCK_SIZE];
  header_reader reader;
  char line[LOG_TEXT_CUT + 1];  // as much of a line as its log entry shows
  dynstr field;           // the Received field being read
  dynstr scratch;         // the field reader's, for lines a relay broke
  bool have_pending;      // a field's relay waits for lookup slots, or has more readings
  bool pending_begun;     // its filters have been applied
  uint32_t pending_next;  // its next reading
  bool pending_first;     // it may be the first relay left (/first rules ask it)
  bool pending_own;       // it may be the site's own hop (a reading of the site's own,
                          // or it may name none), or a skip such a field took may
                          // be its: its readings take none of the bound, and the scan
                          // goes on past it
  received_hop pending;
  bool reading_done;
  bool header_over;       // the header's end, the input's or a read error came
  bool seeking;           // decided: reading on for the Message-ID only
  uint64_t bytes_read;
  uint64_t wait_ns;       // spent waiting with lookups out
  uint64_t skip_count;
  bool relay_named;       // a field has named a relay
  // Relays to come past the filters (-x, -p, -i) that may still be the
  // first one left, which /first rules ask: one, and one more for each
  // field in doubt that may be the site's own hop and took a skip of -i
  // (such a field takes none of them).
  uint32_t first_open;
  bool first_in_doubt;    // a field in doubt that may be the site's own hop came
                          // before them: they may be the sender's, and are
                          // checked as readings in doubt
  uint32_t skips_owed;    // skips of -i such fields took, which the next relays
                          // would have taken were they the site's own: those
                          // take none of the bound
  bool auth_open;         // no field without a relay, nor one that may be the site's
                          // own hop, has come yet
  uint32_t header_queued, skip_queued;  // entries queued, against the bound
  uint32_t blocks_read;   // since the batch last took its answers
  // The events between the halves.
  uint32_t head, tail;
  scan_event *events;
  uint32_t events_room;
  uint32_t texts_length;
  // Deciding.
  uint64_t header_dropped, skip_dropped;  // entries past the bound, met so far
  scan_outcome *outcome;
  bool relays_done;  // the relays' checks have ended
  bool trailing;     // -t: decided; the rules left are only logged
  bool done;
  // The sender's domain (-d): its lookups, asked when the scan starts, and
  // how far its checks have come once the relays' have ended.
  bool domain_rules;  // the run has -d rules
  bool domain_asked;  // the sender's domain is asked (one was given)
  zone_lookups domain_lookups;
  zone_progress domain_progress;
  // The zones' test entries asked for the message.
  zone_tests tests;
  // Distinct addresses checked so far (own_hop_checks of them readings of
  // fields in doubt that may be the site's own hop, which the bound does
  // not count), and the last certain relay that came to the checks (a
  // header of one relay written over and over is common).
  uint32_t distinct;
  uint32_t own_hop_checks;
  bool have_last;
  ip_address last;
  checked_address *checked;
  uint32_t checked_room;
  uint16_t *index;  // by address hash, checked indexes
  uint32_t index_mask;
  // Lookups.
  lookup_batch batch;
  bool budget_running;  // -w: the first question has gone out
  tai_stamp deadline;   // of the -w budget, once it runs
  // The state's own room, small and used first; the header lines' log texts
  // last, as they are touched only with the log on.
  scan_event events_first[SCAN_EVENTS_FIRST];
  checked_address checked_first[SCAN_CHECKED_FIRST];
  uint16_t index_first[SCAN_INDEX_FIRST];
  char texts[SCAN_TEXTS_MAX + uint32_t{LOG_TEXT_CUT} + 1];
};

void header_scan(const run_config &run, activity_log &log, int input, scan_state &state,
                 scan_outcome &outcome);
void scan_start(scan_state &s, const run_config &run, activity_log &log, int input,
                scan_outcome &outcome);
void scan_start_address(scan_state &s, const run_config &run, activity_log &log,
                        const ip_address &addr, scan_outcome &outcome);
[[nodiscard]] bool scan_turn(scan_state &s);
void scan_wait(scan_state &s);
void scan_finish(scan_state &s);

#endif
