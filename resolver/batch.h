// Many lookups at once: up to LOOKUP_BATCH_MAX A or TXT questions, each
// run by its own exchange (own id, source port, passes, deadlines and
// server order, as a single lookup), all served by one readiness wait.
//
//   lookup_batch_init     an empty batch that runs at most limit
//                         (1..LOOKUP_BATCH_MAX) exchanges at once, asking
//                         the servers that DNSCACHEIP or the file at
//                         conf_path names (a load serves the batch's
//                         lookups as config.h says); for a new batch
//                         (anywhere: nothing in it is read before init) or
//                         one abandoned
//   lookup_batch_free     slots free for lookup_batch_add
//   lookup_batch_add      the slot of a new lookup of the dotted name, or
//                         -1 when no slot is free (or memory for one runs
//                         out). A literal address (A) is answered at once;
//                         a lookup that cannot start while others run
//                         (limit reached, or no descriptor or poll entry
//                         free) is queued and starts when one ends; one
//                         that cannot start at all fails at once (with
//                         no_socket when no descriptor was free)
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
//   lookup_batch_turn     the wait of lookup_batch_wait_input judged at now,
//                         the time taken before it (the waits take it from
//                         the monotonic clock): it waits until the earliest
//                         deadline, or *until (at once when that has passed),
//                         but no longer than 120 seconds, and steps the
//                         exchanges by now
//   lookup_batch_take     steps the exchanges whose answers have already
//                         come, without waiting, then starts queued lookups
//   lookup_batch_expire   every running or queued lookup fails with budget,
//                         and so does every lookup added after it (no
//                         question goes out once the budget is used up)
//   lookup_batch_release  the caller is done with a lookup: its slot is free
//                         again (its result storage is kept for reuse); a
//                         lookup still running or queued is dropped, its
//                         socket closed
//   lookup_batch_abandon  releases everything, closes every socket, gives
//                         the slots' memory back: the batch is empty, as
//                         after init
//
// A slot's dns_lookup stays put from add to release: the caller reads
// b->lookup[slot] (slots below b->slots_made exist), its state, and once
// answered its result, or once failed its failure. Answered A results hold
// 4-byte addresses (shuffled), TXT results the joined text; an empty result
// means no such record.
//
// A batch costs nothing to set up and holds little: three slots and poll
// entries of its own (a TXT rule's two questions and its list's test
// entry). A fourth lookup maps room for every other slot and poll entry at
// once (mmap), whose pages are touched only as they are used; abandon
// unmaps it. A run of up to three lookups touches nothing but the batch,
// and takes nothing from block_alloc's pool but the lookups' own questions
// and answers.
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

// The most lookups a batch holds, and runs at once: a power of two. A
// caller keeps slot numbers in as many bits as this needs.
enum { LOOKUP_BATCH_MAX = 1024 };
static_assert((LOOKUP_BATCH_MAX & (LOOKUP_BATCH_MAX - 1)) == 0, "a power of two");

// A slot number inside the batch's own lists, or none.
constexpr uint16_t LOOKUP_NO_LINK = 0xffff;
static_assert(LOOKUP_BATCH_MAX - 1 < LOOKUP_NO_LINK, "every slot number fits 16 bits, beside none");

struct dns_lookup {  // one question and what came of it
  lookup_state state;
  dns_kind kind;
  lookup_failure failure;  // failed: why
  int error;               // failed: errno of the cause
  uint16_t next, previous;  // the batch's: queued, the queue's order; free, the free list
  dynstr result;            // answered: addresses or text
  wire_name name;           // the question, while queued or running
  server_list servers;
  // Once the lookup has ended, exchange.asked is the server that answered,
  // or for a failure the one last asked (0.0.0.0: none), and for
  // server_failure exchange.rcode the last RCODE.
  query_exchange exchange;
};

// The slots the batch holds itself; the others are mapped.
enum { LOOKUP_OWN_SLOTS = 3 };

// The slots: LOOKUP_OWN_SLOTS in room of the batch's own, the others in
// one mapping made when the first of them is taken (its pages cost nothing
// until they are used). A slot's dns_lookup exists from the slot's first
// take until the batch is abandoned.
struct lookup_slots {
  alignas(dns_lookup) unsigned char first[LOOKUP_OWN_SLOTS][sizeof(dns_lookup)];
  dns_lookup *more;  // slots LOOKUP_OWN_SLOTS and up, or null
  dns_lookup &operator[](uint32_t slot) {
    return slot < LOOKUP_OWN_SLOTS ? *reinterpret_cast<dns_lookup *>(first[slot])
                                   : more[slot - LOOKUP_OWN_SLOTS];
  }
  const dns_lookup &operator[](uint32_t slot) const {
    return slot < LOOKUP_OWN_SLOTS ? *reinterpret_cast<const dns_lookup *>(first[slot])
                                   : more[slot - LOOKUP_OWN_SLOTS];
  }
};

// Every slot is made the first time it is taken, in slot order, and stays
// made until the batch is abandoned; a made slot is free, or holds a
// lookup (queued, running, answered or failed).
struct lookup_batch {
  lookup_slots lookup;
  const char *conf_path;  // the servers' file, when DNSCACHEIP names none
  server_cache server_load;  // the server list's last load
  uint32_t limit;       // exchanges allowed to run at once
  uint32_t slots_made;  // slots made since init: 0 .. slots_made - 1
  uint32_t in_use;      // made slots that hold a lookup (not free)
  uint32_t running;     // slots running
  uint32_t queued;      // slots queued
  uint16_t queue_first, queue_last;  // oldest and newest queued slot
  uint16_t free_first;  // a made slot that is free, or LOOKUP_NO_LINK
  bool expired;         // the budget is used up: nothing more is asked
  // One poll entry per running exchange, and the slot of each, for the
  // wait: the batch's own while its own slots are all it has, then the
  // mapping's. One entry more than slots: the input a wait may watch.
  pollfd first_entries[LOOKUP_OWN_SLOTS + 1];
  uint16_t first_slots[LOOKUP_OWN_SLOTS];
  unsigned char *map;  // the mapping, or null
};

void lookup_batch_init(lookup_batch *b, uint32_t limit, const char *conf_path = RESOLV_CONF_PATH);
[[nodiscard]] uint32_t lookup_batch_free(const lookup_batch *b);
[[nodiscard]] int lookup_batch_add(lookup_batch *b, dns_kind kind, const char *name,
                                   uint32_t length);
[[nodiscard]] int lookup_batch_add_wire(lookup_batch *b, dns_kind kind, const unsigned char *name);
uint32_t lookup_batch_wait(lookup_batch *b, const tai_stamp *until);
uint32_t lookup_batch_wait_input(lookup_batch *b, const tai_stamp *until, int input,
                                 bool *input_ready);
uint32_t lookup_batch_turn(lookup_batch *b, const tai_stamp *now, const tai_stamp *until,
                           int input, bool *input_ready);
void lookup_batch_take(lookup_batch *b);
void lookup_batch_expire(lookup_batch *b);
void lookup_batch_release(lookup_batch *b, int slot);
void lookup_batch_abandon(lookup_batch *b);

#endif
