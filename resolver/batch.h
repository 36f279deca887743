// Many lookups at once: up to LOOKUP_BATCH_MAX A or TXT questions, each
// run by its own exchange (own id, source port, passes, deadlines and
// server order, as a single lookup), all served by one readiness wait.
//
//   lookup_batch_init     an empty batch that runs at most limit (1..64)
//                         exchanges at once; for a new batch (anywhere:
//                         nothing in it is read before init) or one
//                         abandoned
//   lookup_batch_free     slots free for lookup_batch_add
//   lookup_batch_add      the slot of a new lookup of the dotted name, or
//                         -1 when no slot is free. A literal address (A)
//                         is answered at once; a lookup that cannot start
//                         while others run (limit reached, or no descriptor
//                         free) is queued and starts when one ends; one
//                         that cannot start at all fails at once
//   lookup_batch_add_wire the same for a name already in wire form (no
//                         literal test: that is for dotted text)
//   lookup_batch_wait     one wait over every running exchange, until an
//                         event, the earliest deadline or *until (a
//                         tai_stamp_monotonic stamp; null: no bound); then
//                         steps them and starts queued lookups. Returns the
//                         number of lookups still running or queued
//   lookup_batch_wait_input  the same wait, which also ends when the
//                         descriptor input (-1: none) is readable or hung
//                         up: *input_ready tells; with nothing running it
//                         waits for input alone
//   lookup_batch_take     steps the exchanges whose answers have already
//                         come, without waiting, then starts queued lookups
//   lookup_batch_expire   every running or queued lookup fails with budget,
//                         and so does every lookup added after it (no
//                         question goes out once the budget is used up)
//   lookup_batch_release  the caller is done with a lookup: its slot is free
//                         again (its result storage is kept for reuse); a
//                         lookup still running or queued is dropped, its
//                         socket closed
//   lookup_batch_abandon  releases everything, closes every socket: the
//                         batch is empty, as after init
//
// A slot's dns_lookup stays put from add to release: the caller reads its
// state, and once answered its result, or once failed its failure.
// Answered A results hold 4-byte addresses (shuffled), TXT results the
// joined text; an empty result means no such record.
#ifndef RESOLVER_BATCH_H
#define RESOLVER_BATCH_H

#include <poll.h>
#include <stdint.h>

#include "../support/dynstr.h"
#include "../support/number.h"
#include "../support/tai.h"
#include "config.h"
#include "exchange.h"
#include "name.h"

enum class dns_kind : unsigned char { a, txt };
enum class lookup_state : unsigned char { free, queued, running, answered, failed };
enum class lookup_failure : unsigned char {
  none,
  timed_out,       // no acceptable answer before the last deadline
  server_failure,  // the server(s) answered with an error RCODE (rcode kept)
  refused,         // the servers refused the datagrams (ECONNREFUSED)
  bad_answer,      // an answer that does not parse, or none usable (EPROTO, EIO)
  bad_name,        // the name cannot be a domain name (EPROTO)
  no_server,       // no usable server, or the server list unreadable
  budget,          // the caller's time budget ran out (lookup_batch_expire)
  resources,       // a socket, bind or memory failure (errno kept)
};

enum { LOOKUP_BATCH_MAX = 64 };

struct dns_lookup {  // one question and what came of it
  lookup_state state;
  dns_kind kind;
  lookup_failure failure;  // failed: why
  unsigned char rcode;     // server_failure: the last RCODE
  int error;               // failed: errno of the cause
  ipv4_addr server;        // the server that answered, or failed: the one last asked
                           // (0.0.0.0: none)
  dynstr result;           // answered: addresses or text
  wire_name name;          // the question, while queued or running
  server_list servers;
  query_exchange exchange;
};

// Slots at and after used have never been touched since init: a batch
// costs nothing to set up, on the stack or in static storage.
struct lookup_batch {
  dns_lookup lookup[LOOKUP_BATCH_MAX];
  uint32_t limit;    // exchanges allowed to run at once
  uint32_t used;     // slots taken since init
  uint32_t taken;    // slots not free
  uint32_t running;  // slots running
  unsigned char queue[LOOKUP_BATCH_MAX];  // queued slots, oldest first
  uint32_t queue_first;
  uint32_t queued;
  unsigned char polled[LOOKUP_BATCH_MAX];  // the slot of each poll entry
  bool expired;      // the budget is used up: nothing more is asked
};

void lookup_batch_init(lookup_batch *b, uint32_t limit);
[[nodiscard]] uint32_t lookup_batch_free(const lookup_batch *b);
[[nodiscard]] int lookup_batch_add(lookup_batch *b, dns_kind kind, const char *name,
                                   uint32_t length);
[[nodiscard]] int lookup_batch_add_wire(lookup_batch *b, dns_kind kind, const unsigned char *name);
uint32_t lookup_batch_wait(lookup_batch *b, const tai_stamp *until);
uint32_t lookup_batch_wait_input(lookup_batch *b, const tai_stamp *until, int input,
                                 bool *input_ready);
void lookup_batch_take(lookup_batch *b);
void lookup_batch_expire(lookup_batch *b);
void lookup_batch_release(lookup_batch *b, int slot);
void lookup_batch_abandon(lookup_batch *b);

#endif
