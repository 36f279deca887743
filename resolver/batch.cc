#include "batch.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <sys/mman.h>

#include "answer.h"

// A turn needs a deadline even when nothing sets one (no exchange running
// and no budget: a wait for input alone). This one is longer than any
// attempt (45 seconds at most), so it never ends a wait an exchange wants
// longer; when it passes, the caller simply waits again.
static constexpr uint32_t TURN_SECONDS = 120;
// poll takes its timeout as an int of milliseconds: capping the seconds a
// wait asks for keeps seconds * 1000 + 20 inside it. A turn's deadline is
// never more than TURN_SECONDS away, so the cap guards the conversion and
// never shortens a wait.
static constexpr double WAIT_SECONDS_MAX = 1000;
static_assert(TURN_SECONDS <= WAIT_SECONDS_MAX, "the cap never shortens a turn");
static_assert(WAIT_SECONDS_MAX * 1000 + 20 <= INT_MAX, "the wait's milliseconds fit poll's int");

static constexpr unsigned char TYPE_A[2] = {0, 1};
static constexpr unsigned char TYPE_TXT[2] = {0, 16};
static constexpr unsigned char ANY_ADDRESS[4] = {0, 0, 0, 0};

// A slot's lookup begins its life when the slot is first taken, in room
// the batch holds (its own or the mapping's), and ends it when the batch
// is abandoned: the placement form of new, without the library's <new>.
struct slot_room {};
inline void *operator new(size_t, void *room, slot_room) noexcept { return room; }

// The mapping: the poll entries' slots, the poll entries, then the slots
// after the batch's own, so that a few lookups touch its first pages only.
static constexpr uint32_t MAPPED_SLOTS_AT = LOOKUP_BATCH_MAX * sizeof(uint16_t);
// One poll entry more than exchanges: the input a wait may watch too.
static constexpr uint32_t MAPPED_LOOKUPS_AT =
    MAPPED_SLOTS_AT + (LOOKUP_BATCH_MAX + 1) * sizeof(pollfd);
static constexpr uint32_t MAPPED_SIZE =
    MAPPED_LOOKUPS_AT +
    (LOOKUP_BATCH_MAX - uint32_t{LOOKUP_OWN_SLOTS}) * static_cast<uint32_t>(sizeof(dns_lookup));
static_assert(MAPPED_SLOTS_AT % alignof(pollfd) == 0 && MAPPED_LOOKUPS_AT % alignof(dns_lookup) == 0,
              "the mapping's parts are aligned");

void lookup_batch_init(lookup_batch *b, uint32_t limit, const char *conf_path) {
  if (limit < 1) limit = 1;
  if (limit > LOOKUP_BATCH_MAX) limit = LOOKUP_BATCH_MAX;
  b->lookup.more = nullptr;
  b->conf_path = conf_path;
  b->server_load = {};
  b->limit = limit;
  b->slots_made = 0;
  b->in_use = 0;
  b->running = 0;
  b->queued = 0;
  b->queue_first = b->queue_last = LOOKUP_NO_LINK;
  b->free_first = LOOKUP_NO_LINK;
  b->expired = false;
  b->map = nullptr;
}

uint32_t lookup_batch_free(const lookup_batch *b) { return LOOKUP_BATCH_MAX - b->in_use; }

static void lookup_fail(dns_lookup *l, lookup_failure failure, int error) {
  l->name.reset();
  l->state = lookup_state::failed;
  l->failure = failure;
  l->error = error;
}

// The exchange ended, answered or not (it holds the cause of a failure).
static void exchange_ended(lookup_batch *b, dns_lookup *l, int answered) {
  --b->running;
  if (!answered) {
    lookup_fail(l, l->exchange.failure, l->exchange.error);
    return;
  }
  const query_exchange *x = &l->exchange;
  message_bytes reply(x->reply, x->reply_length);
  int parsed = l->kind == dns_kind::a ? a_answers_parse(&l->result, reply)
                                      : txt_answers_parse(&l->result, reply);
  if (parsed == -1) {
    int error = errno;
    exchange_free(&l->exchange);
    lookup_fail(l, error == EPROTO ? lookup_failure::bad_answer : lookup_failure::resources,
                error);
    return;
  }
  exchange_free(&l->exchange);
  l->name.reset();
  l->state = lookup_state::answered;
}

// Room for every slot past the batch's own two, and a poll entry for each.
// Every wait fills the poll entries afresh: slots 0 and 1, if running, find
// theirs in the mapping from the next wait on.
static bool slots_map(lookup_batch *b) {
  void *at = mmap(nullptr, MAPPED_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  b->map = static_cast<unsigned char *>(at);
  b->lookup.more = reinterpret_cast<dns_lookup *>(b->map + MAPPED_LOOKUPS_AT);
  return true;
}

static pollfd *poll_entries(lookup_batch *b) {
  return b->map ? reinterpret_cast<pollfd *>(b->map + MAPPED_SLOTS_AT) : b->first_entries;
}

static uint16_t *poll_slots(lookup_batch *b) {
  return b->map ? reinterpret_cast<uint16_t *>(b->map) : b->first_slots;
}

// 0 running, 1 still waiting for a descriptor, -1 failed.
static int lookup_start(lookup_batch *b, dns_lookup *l) {
  const unsigned char *type = l->kind == dns_kind::a ? TYPE_A : TYPE_TXT;
  if (exchange_start(&l->exchange, &l->servers, 1, l->name.get(), type, ANY_ADDRESS) == 0) {
    l->state = lookup_state::running;
    ++b->running;
    return 0;
  }
  // Out of descriptors while others run: one of theirs will be free soon.
  // With none of them open, none will be.
  const query_exchange &x = l->exchange;
  const bool no_descriptor = x.error == EMFILE || x.error == ENFILE;
  if (no_descriptor && b->running > 0) return 1;
  lookup_fail(l, no_descriptor ? lookup_failure::no_socket : x.failure, x.error);
  return -1;
}

// The queue is a list through the slots, oldest first.
static void queue_push(lookup_batch *b, uint32_t slot) {
  dns_lookup *l = &b->lookup[slot];
  l->state = lookup_state::queued;
  l->next = LOOKUP_NO_LINK;
  l->previous = b->queue_last;
  if (b->queue_last == LOOKUP_NO_LINK)
    b->queue_first = static_cast<uint16_t>(slot);
  else
    b->lookup[b->queue_last].next = static_cast<uint16_t>(slot);
  b->queue_last = static_cast<uint16_t>(slot);
  ++b->queued;
}

// Takes slot out of the queue, the others keeping their order.
static void queue_remove(lookup_batch *b, uint32_t slot) {
  dns_lookup *l = &b->lookup[slot];
  if (l->previous == LOOKUP_NO_LINK)
    b->queue_first = l->next;
  else
    b->lookup[l->previous].next = l->next;
  if (l->next == LOOKUP_NO_LINK)
    b->queue_last = l->previous;
  else
    b->lookup[l->next].previous = l->previous;
  --b->queued;
}

// Starts queued lookups, oldest first, while the limit allows.
static void queue_drain(lookup_batch *b) {
  while (b->queued > 0 && b->running < b->limit) {
    uint32_t slot = b->queue_first;
    if (lookup_start(b, &b->lookup[slot]) == 1) return;
    queue_remove(b, slot);
  }
}

// A slot that is free: the last one released, else the next one never
// made (the first past the batch's own maps room for the rest). -1 when
// none is.
static int slot_take(lookup_batch *b) {
  if (b->free_first != LOOKUP_NO_LINK) {
    uint32_t slot = b->free_first;
    b->free_first = b->lookup[slot].next;
    return static_cast<int>(slot);
  }
  if (b->slots_made == LOOKUP_BATCH_MAX) return -1;
  if (b->slots_made == LOOKUP_OWN_SLOTS && !b->lookup.more && !slots_map(b)) return -1;
  new (&b->lookup[b->slots_made], slot_room{}) dns_lookup{};
  return static_cast<int>(b->slots_made++);
}

// A free slot made ready for a new lookup of kind, or null when none is.
static dns_lookup *lookup_new(lookup_batch *b, dns_kind kind, int *slot) {
  *slot = slot_take(b);
  if (*slot == -1) return nullptr;
  ++b->in_use;
  dns_lookup *l = &b->lookup[static_cast<uint32_t>(*slot)];
  l->kind = kind;
  l->failure = lookup_failure::none;
  l->error = 0;
  l->exchange.rcode = 0;
  l->exchange.asked = {};
  return l;
}

// Asks the question now in l->name: running, queued, or failed at once.
static void lookup_ask(lookup_batch *b, dns_lookup *l, int slot) {
  if (b->expired) {
    lookup_fail(l, lookup_failure::budget, ETIMEDOUT);
    return;
  }
  // Monotonic: a clock set back must not keep a load past its lifetime.
  tai_stamp now;
  tai_stamp_monotonic(&now);
  if (server_list_get(&b->server_load, b->conf_path, &now, &l->servers) == -1) {
    lookup_fail(l, lookup_failure::no_server, errno);
    return;
  }
  if (b->queued > 0 || b->running >= b->limit || lookup_start(b, l) == 1)
    queue_push(b, static_cast<uint32_t>(slot));
}

int lookup_batch_add(lookup_batch *b, dns_kind kind, const char *name, uint32_t length) {
  int slot;
  dns_lookup *l = lookup_new(b, kind, &slot);
  if (!l) return -1;
  if (kind == dns_kind::a) {
    int literal = address_literal(&l->result, name, length);
    if (literal == 1) {
      l->state = lookup_state::answered;
      return slot;
    }
    if (literal == -1) {
      lookup_fail(l, lookup_failure::resources, errno);
      return slot;
    }
  }
  if (!wire_name_from_text(&l->name, name, length)) {
    lookup_fail(l, errno == EPROTO ? lookup_failure::bad_name : lookup_failure::resources, errno);
    return slot;
  }
  lookup_ask(b, l, slot);
  return slot;
}

int lookup_batch_add_wire(lookup_batch *b, dns_kind kind, const unsigned char *name) {
  int slot;
  dns_lookup *l = lookup_new(b, kind, &slot);
  if (!l) return -1;
  if (!wire_name_copy(&l->name, name)) {
    lookup_fail(l, lookup_failure::resources, errno);
    return slot;
  }
  lookup_ask(b, l, slot);
  return slot;
}

// Fills one poll entry per running exchange, noting its slot, and lowers
// *deadline to the earliest of theirs; returns the number of entries.
static uint32_t exchanges_poll_setup(lookup_batch *b, pollfd *entries, tai_stamp *deadline) {
  uint16_t *slots = poll_slots(b);
  uint32_t count = 0;
  for (uint32_t i = 0; i < b->slots_made && count < b->running; ++i) {
    if (b->lookup[i].state != lookup_state::running) continue;
    exchange_poll_setup(&b->lookup[i].exchange, &entries[count], deadline);
    slots[count++] = static_cast<uint16_t>(i);
  }
  return count;
}

// Steps the exchange of every entry (no lookup added since the set-up),
// judging timeouts by now, then starts queued lookups.
static void exchanges_step(lookup_batch *b, const pollfd *entries, uint32_t count,
                           const tai_stamp *now) {
  const uint16_t *slots = poll_slots(b);
  for (uint32_t i = 0; i < count; ++i) {
    dns_lookup *l = &b->lookup[slots[i]];
    if (l->state != lookup_state::running) continue;
    int result = exchange_step(&l->exchange, &entries[i], now);
    if (result != 0) exchange_ended(b, l, result == 1);
  }
  queue_drain(b);
}

// Polls once, until an entry is ready or the deadline (plus 20 ms) has
// passed; at once when it already has.
static void wait_ready(pollfd *entries, uint32_t count, const tai_stamp *deadline,
                       const tai_stamp *now) {
  int timeout = 0;
  if (!tai_stamp_less(deadline, now)) {
    tai_stamp left;
    tai_stamp_sub(&left, deadline, now);
    double seconds = tai_stamp_approx(&left);
    if (seconds > WAIT_SECONDS_MAX) seconds = WAIT_SECONDS_MAX;
    // 20 ms of slack end the wait just after the deadline, not before it.
    timeout = static_cast<int>(seconds * 1000 + 20);
  }
  for (uint32_t i = 0; i < count; ++i) entries[i].revents = 0;
  poll(entries, count, timeout);
}

uint32_t lookup_batch_turn(lookup_batch *b, const tai_stamp *now, const tai_stamp *until,
                           int input, bool *input_ready) {
  *input_ready = false;
  queue_drain(b);
  if (b->running == 0 && input < 0) return b->queued;
  tai_stamp turn, deadline;
  tai_stamp_from_seconds(&turn, TURN_SECONDS);
  tai_stamp_add(&deadline, now, &turn);
  if (until && tai_stamp_less(until, &deadline)) deadline = *until;
  pollfd *entries = poll_entries(b);  // with room for the input's entry
  uint32_t count = exchanges_poll_setup(b, entries, &deadline);
  if (input >= 0) entries[count] = {input, POLLIN, 0};
  wait_ready(entries, count + (input >= 0 ? 1 : 0), &deadline, now);
  if (input >= 0) *input_ready = entries[count].revents != 0;
  exchanges_step(b, entries, count, now);
  return b->running + b->queued;
}

uint32_t lookup_batch_wait_input(lookup_batch *b, const tai_stamp *until, int input,
                                 bool *input_ready) {
  // Judge timeouts by the time taken before the wait: a wait that ran out
  // is seen on the next turn.
  tai_stamp now;
  tai_stamp_monotonic(&now);
  return lookup_batch_turn(b, &now, until, input, input_ready);
}

uint32_t lookup_batch_wait(lookup_batch *b, const tai_stamp *until) {
  bool unused;
  return lookup_batch_wait_input(b, until, -1, &unused);
}

void lookup_batch_take(lookup_batch *b) {
  if (b->running == 0) return;
  tai_stamp now;
  tai_stamp_monotonic(&now);
  pollfd *entries = poll_entries(b);
  uint16_t *slots = poll_slots(b);
  tai_stamp far = now;
  uint32_t count = exchanges_poll_setup(b, entries, &far);
  for (uint32_t i = 0; i < count; ++i) entries[i].revents = 0;
  poll(entries, count, 0);
  // Only what has arrived is stepped; deadlines are left to the waits.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].revents == 0) continue;
    entries[kept] = entries[i];
    slots[kept++] = slots[i];
  }
  exchanges_step(b, entries, kept, &now);
}

// Drops whatever the lookup still runs or waits for.
static void lookup_stop(lookup_batch *b, dns_lookup *l) {
  if (l->state == lookup_state::running) {
    exchange_free(&l->exchange);
    --b->running;
  }
  l->name.reset();
}

void lookup_batch_expire(lookup_batch *b) {
  for (uint32_t i = 0; i < b->slots_made; ++i) {
    dns_lookup *l = &b->lookup[i];
    if (l->state != lookup_state::running && l->state != lookup_state::queued) continue;
    lookup_stop(b, l);
    lookup_fail(l, lookup_failure::budget, ETIMEDOUT);
  }
  b->queue_first = b->queue_last = LOOKUP_NO_LINK;
  b->queued = 0;
  b->expired = true;
}

void lookup_batch_release(lookup_batch *b, int slot) {
  if (slot < 0 || slot >= static_cast<int>(b->slots_made)) return;
  dns_lookup *l = &b->lookup[static_cast<uint32_t>(slot)];
  if (l->state == lookup_state::free) return;
  if (l->state == lookup_state::queued) queue_remove(b, static_cast<uint32_t>(slot));
  lookup_stop(b, l);
  l->result.length = 0;
  l->state = lookup_state::free;
  l->next = b->free_first;
  b->free_first = static_cast<uint16_t>(slot);
  --b->in_use;
}

void lookup_batch_abandon(lookup_batch *b) {
  for (uint32_t i = 0; i < b->slots_made; ++i) {
    dns_lookup *l = &b->lookup[i];
    exchange_free(&l->exchange);
    block_free(l->result.data);
    l->~dns_lookup();
  }
  if (b->map) munmap(b->map, MAPPED_SIZE);
  server_cache_release(&b->server_load);
  lookup_batch_init(b, b->limit, b->conf_path);
}
