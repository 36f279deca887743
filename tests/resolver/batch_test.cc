// Many lookups in one batch, driven with the time injected: every running
// exchange's socket gives way to one end of a socketpair, the test writes
// replies into the other, and each turn polls without waiting and steps the
// batch with a time the test chooses.
#include "../../resolver/batch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../../resolver/random.h"
#include "resolver_test.h"

namespace {

using bytes = std::string;

std::string text_of(const ipv4_addr &a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.octet, text, sizeof text);
  return text;
}

tai_stamp monotonic_now() {
  tai_stamp t;
  tai_stamp_monotonic(&t);
  return t;
}

tai_stamp plus_ms(const tai_stamp &t, uint32_t ms) {
  tai_stamp d = {ms / 1000, (ms % 1000) * 1000000ull, 0}, out;
  tai_stamp_add(&out, &t, &d);
  return out;
}

class Batch : public testing::Test {
 protected:
  lookup_batch b;
  int ours[LOOKUP_BATCH_MAX];    // the socketpair end each exchange holds
  int theirs[LOOKUP_BATCH_MAX];  // the end the test writes replies into
  std::vector<int> spare;        // socketpairs made ahead, two ends each

  void SetUp() override {
    random_source_seed();
    // Nothing answers there: only the test's socketpairs do.
    servers_use("127.0.0.201");
    for (int i = 0; i < LOOKUP_BATCH_MAX; ++i) ours[i] = theirs[i] = -1;
    lookup_batch_init(&b, LOOKUP_BATCH_MAX);
  }
  void TearDown() override {
    lookup_batch_abandon(&b);
    for (int fd : theirs)
      if (fd != -1) close(fd);
    for (int fd : spare) close(fd);
    servers_use(nullptr);
  }

  int add(dns_kind kind, const std::string &name) {
    return lookup_batch_add(&b, kind, name.data(), static_cast<uint32_t>(name.size()));
  }
  dns_lookup &at(int slot) { return b.lookup[static_cast<uint32_t>(slot)]; }
  query_exchange &x(int slot) { return at(slot).exchange; }

  // Every running exchange on a socket of its own (a new attempt, or just
  // started: an IPv4 socket, where the test's are AF_UNIX) is moved onto a
  // socketpair.
  void take_sockets() {
    for (int slot = 0; slot < static_cast<int>(b.slots_made); ++slot) {
      if (at(slot).state != lookup_state::running) continue;
      sockaddr_storage local = {};
      socklen_t size = sizeof local;
      ASSERT_EQ(getsockname(x(slot).socket.get(), reinterpret_cast<sockaddr *>(&local), &size), 0);
      if (local.ss_family != AF_INET) continue;
      int ends[2];
      if (!spare.empty()) {
        ends[1] = spare.back();
        spare.pop_back();
        ends[0] = spare.back();
        spare.pop_back();
      } else {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
      }
      if (theirs[slot] != -1) close(theirs[slot]);  // the end of an attempt given up
      x(slot).socket.reset(ours[slot] = ends[0]);
      theirs[slot] = ends[1];
    }
  }

  // The query as sent over UDP, and answers to it: one A record of
  // 10.0.0.<address> or one TXT record "t<address>".
  bytes query(int slot) {
    return bytes(reinterpret_cast<char *>(x(slot).query) + 2, x(slot).query_length - 2);
  }
  bytes answer(int slot, int address, unsigned rcode = 0) {
    bytes a = query(slot);
    a[2] = static_cast<char>(0x81);
    a[3] = static_cast<char>(0x80 | rcode);
    a[7] = 1;
    if (at(slot).kind == dns_kind::a)
      return a + bytes("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00", 15) +
             static_cast<char>(address);
    std::string t = "t" + std::to_string(address);
    return a + bytes("\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c\x00", 11) +
           static_cast<char>(t.size() + 1) + static_cast<char>(t.size()) + t;
  }
  void send_to(int slot, const bytes &datagram) {
    ASSERT_EQ(send(theirs[slot], datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  // One turn judged at now: poll without waiting (the turn's bound has
  // passed), step, take new sockets.
  void step(const tai_stamp &now) {
    tai_stamp past = now;
    past.seconds -= 1;
    bool input_ready;
    lookup_batch_turn(&b, &now, &past, -1, &input_ready);
    take_sockets();
  }
  // Turns at the time now until every datagram sent has been read (each
  // turn reads one per exchange).
  void settle() {
    for (int turn = 0; turn < 5; ++turn) step(monotonic_now());
  }
  // The time at which every running attempt has run out.
  tai_stamp all_expired() {
    tai_stamp latest = monotonic_now();
    for (int slot = 0; slot < static_cast<int>(b.slots_made); ++slot)
      if (at(slot).state == lookup_state::running &&
          tai_stamp_less(&latest, &x(slot).deadline))
        latest = x(slot).deadline;
    return latest;
  }
  std::string result(int slot) {
    const dns_lookup &l = at(slot);
    EXPECT_EQ(l.state, lookup_state::answered) << slot;
    if (l.kind == dns_kind::txt) return std::string(l.result.data, l.result.length);
    if (l.result.length != 4) return "?";
    return "10.0.0." + std::to_string(static_cast<unsigned char>(l.result.data[3]));
  }
};

TEST_F(Batch, RepliesCountOnlyOnTheirOwnExchange) {
  const int n = 8;
  for (int i = 0; i < n; ++i) ASSERT_EQ(add(i % 2 ? dns_kind::txt : dns_kind::a,
                                            "n" + std::to_string(i) + ".test"),
                                        i);
  take_sockets();
  // Each exchange first gets its neighbour's answer, and that twice.
  for (int i = 0; i < n; ++i) {
    send_to(i, answer((i + 1) % n, 100 + i));
    send_to(i, answer((i + 1) % n, 100 + i));
  }
  settle();
  for (int i = 0; i < n; ++i) EXPECT_EQ(at(i).state, lookup_state::running) << i;
  // Then its own, in reverse order, each twice, with a stray one behind.
  for (int i = n - 1; i >= 0; --i) {
    send_to(i, answer(i, i));
    send_to(i, answer(i, 200 + i));
  }
  settle();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(result(i), i % 2 ? "t" + std::to_string(i) : "10.0.0." + std::to_string(i)) << i;
    EXPECT_FALSE(x(i).socket.open()) << i;
  }
  step(monotonic_now());
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(result(i), i % 2 ? "t" + std::to_string(i) : "10.0.0." + std::to_string(i)) << i;
}

TEST_F(Batch, LateAnswerToAnEarlierAttemptIsIgnored) {
  ASSERT_EQ(add(dns_kind::a, "late.test"), 0);
  ASSERT_EQ(add(dns_kind::a, "other.test"), 1);
  take_sockets();
  bytes first = answer(0, 1);
  step(x(0).deadline);  // no answer in time: the next pass asks again
  ASSERT_EQ(at(0).state, lookup_state::running);
  ASSERT_EQ(x(0).pass, 2u);
  send_to(0, first);  // the first attempt's answer, arriving now
  send_to(1, answer(1, 5));
  settle();
  EXPECT_EQ(at(0).state, lookup_state::running) << "the old id is not the new attempt's";
  EXPECT_EQ(result(1), "10.0.0.5");
  send_to(0, answer(0, 2));
  step(monotonic_now());
  EXPECT_EQ(result(0), "10.0.0.2");
}

TEST_F(Batch, ServerAnswersSomeAndDropsOthers) {
  const int n = 16;
  for (int i = 0; i < n; ++i) ASSERT_EQ(add(dns_kind::a, "s" + std::to_string(i) + ".test"), i);
  take_sockets();
  for (int i = 0; i < n; i += 2) send_to(i, answer(i, i));
  step(monotonic_now());
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(at(i).state, i % 2 ? lookup_state::running : lookup_state::answered) << i;
  // The dropped ones time out and ask again, each on a new socket with a
  // new id and the 11-second pass; the answered keep their results.
  std::vector<bytes> old_ids(n);
  for (int i = 1; i < n; i += 2) old_ids[i] = query(i).substr(0, 2);
  tai_stamp now = all_expired();
  step(now);
  tai_stamp due = plus_ms(now, 11000);
  int same_id = 0;
  for (int i = 1; i < n; i += 2) {
    ASSERT_EQ(at(i).state, lookup_state::running) << i;
    EXPECT_EQ(x(i).pass, 2u) << i;
    EXPECT_FALSE(tai_stamp_less(&x(i).deadline, &due)) << i;
    same_id += query(i).substr(0, 2) == old_ids[i];
    send_to(i, answer(i, 50 + i));
  }
  EXPECT_LE(same_id, 1) << "a new attempt asks with a new id";
  step(now);
  for (int i = 0; i < n; ++i) EXPECT_EQ(result(i), "10.0.0." + std::to_string(i % 2 ? 50 + i : i));
}

// Queued lookups start in the order they were added, whichever of them
// (first, last, in between, in the batch or in its mapping) were given up
// while they waited.
TEST_F(Batch, QueueKeepsItsOrderWhenLookupsAreGivenUp) {
  const std::vector<std::vector<int>> cases = {
      {}, {1}, {19}, {1, 2, 3}, {18, 19}, {2, 7, 8, 15, 16}, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}};
  for (const std::vector<int> &given_up : cases) {
    lookup_batch_abandon(&b);
    for (int fd : theirs)
      if (fd != -1) close(fd);
    for (int i = 0; i < LOOKUP_BATCH_MAX; ++i) ours[i] = theirs[i] = -1;
    lookup_batch_init(&b, 1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(add(dns_kind::a, "o" + std::to_string(i) + ".test"), i);
    for (int i : given_up) lookup_batch_release(&b, i);
    std::vector<int> started;
    for (int turn = 0; turn < 25; ++turn) {
      take_sockets();
      int running = -1;
      for (int i = 0; i < 20; ++i)
        if (at(i).state == lookup_state::running) running = i;
      if (running == -1) break;
      started.push_back(running);
      send_to(running, answer(running, running));
      step(monotonic_now());
    }
    std::vector<int> want;
    for (int i = 0; i < 20; ++i)
      if (std::find(given_up.begin(), given_up.end(), i) == given_up.end()) want.push_back(i);
    EXPECT_EQ(started, want) << "given up: " << given_up.size();
    EXPECT_EQ(lookup_batch_wait(&b, nullptr), 0u);
  }
}

// A full batch: every exchange running at once, each with its own id,
// port and question, its slot where it was while more were added, all
// answered through one poll per turn.
TEST_F(Batch, EveryExchangeHasItsOwnIdPortAndQuestion) {
  rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The exchanges' sockets, then a socketpair each, and the test's own.
  const rlim_t wanted = 3 * LOOKUP_BATCH_MAX + 64;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) GTEST_SKIP() << "the descriptor limit is below " << wanted;
    rlimit raised = {wanted, files.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::set<int> ports;
  std::set<bytes> ids;
  std::vector<const dns_lookup *> where;
  for (int i = 0; i < LOOKUP_BATCH_MAX; ++i) {
    ASSERT_EQ(add(dns_kind::txt, "q" + std::to_string(i) + ".test"), i);
    ASSERT_EQ(at(i).state, lookup_state::running);
    where.push_back(&at(i));
    sockaddr_in local = {};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(x(i).socket.get(), reinterpret_cast<sockaddr *>(&local), &size), 0);
    int port = ntohs(local.sin_port);
    EXPECT_GE(port, PORT_FIRST);
    EXPECT_LE(port, PORT_LAST);
    ports.insert(port);
    ids.insert(query(i).substr(0, 2));
    std::string label = "q" + std::to_string(i);
    EXPECT_EQ(query(i).substr(12, 1 + label.size()), static_cast<char>(label.size()) + label);
  }
  EXPECT_EQ(lookup_batch_free(&b), 0u);
  EXPECT_EQ(add(dns_kind::a, "one.more"), -1) << "no slot is free";
  EXPECT_EQ(ports.size(), static_cast<size_t>(LOOKUP_BATCH_MAX));
  // n draws of 16 bits give about n * n / 131072 ids alike (64: none,
  // 1024: 8 give or take 3); twice that and four more practically never.
  const size_t n = LOOKUP_BATCH_MAX;
  EXPECT_GE(ids.size(), n - n * n / 65536 - 4);
  take_sockets();
  for (int i = 0; i < LOOKUP_BATCH_MAX; ++i) send_to(i, answer(i, i));
  tai_stamp until = plus_ms(monotonic_now(), 5000);
  for (int turn = 0; turn < 10 && lookup_batch_wait(&b, &until) > 0; ++turn) {
  }
  for (int i = 0; i < LOOKUP_BATCH_MAX; ++i) {
    ASSERT_EQ(&at(i), where[static_cast<size_t>(i)]) << "a lookup stays put";
    EXPECT_EQ(result(i), "t" + std::to_string(i)) << i;
  }
}

// A turn whose bound has passed polls without waiting; one whose bound is
// 50 ms ahead waits that long and 20 ms of slack, so that it ends just
// after the bound, not before it.
TEST_F(Batch, TurnWaitsUntilItsBoundAndItsSlack) {
  ASSERT_EQ(add(dns_kind::a, "wait.test"), 0);
  take_sockets();
  bool input_ready;
  tai_stamp now = monotonic_now(), past = now;
  past.seconds -= 5;
  EXPECT_EQ(lookup_batch_turn(&b, &now, &past, -1, &input_ready), 1u);
  tai_stamp end = monotonic_now(), waited;
  tai_stamp_sub(&waited, &end, &now);
  EXPECT_LT(tai_stamp_approx(&waited), 0.015) << "no wait";
  now = monotonic_now();
  tai_stamp soon = plus_ms(now, 50);
  EXPECT_EQ(lookup_batch_turn(&b, &now, &soon, -1, &input_ready), 1u);
  end = monotonic_now();
  tai_stamp_sub(&waited, &end, &now);
  EXPECT_GE(tai_stamp_approx(&waited), 0.065);
  EXPECT_LT(tai_stamp_approx(&waited), 1.0) << "the bound ends the wait, not the 3 s pass";
  EXPECT_EQ(at(0).state, lookup_state::running);

  // The input's entry ends a wait as soon as it is readable.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  now = monotonic_now();
  tai_stamp later = plus_ms(now, 2000);
  EXPECT_EQ(lookup_batch_turn(&b, &now, &later, ends[0], &input_ready), 1u);
  EXPECT_TRUE(input_ready);
  end = monotonic_now();
  tai_stamp_sub(&waited, &end, &now);
  EXPECT_LT(tai_stamp_approx(&waited), 1.0);
  close(ends[0]);
  close(ends[1]);
}

// The batch's own slots need nothing else; the next lookup maps room for
// the rest, which abandon gives back. Released slots are taken again before
// new ones.
TEST_F(Batch, SlotsAreMadeAsTheyAreFirstTaken) {
  for (int i = 0; i < LOOKUP_OWN_SLOTS; ++i) ASSERT_EQ(add(dns_kind::a, "[192.0.2.1]"), i);
  EXPECT_EQ(b.lookup.more, nullptr);
  for (int i = LOOKUP_OWN_SLOTS; i < LOOKUP_OWN_SLOTS + 3; ++i)
    ASSERT_EQ(add(dns_kind::a, "[192.0.2.1]"), i);
  ASSERT_NE(b.lookup.more, nullptr);
  EXPECT_EQ(&at(LOOKUP_OWN_SLOTS), b.lookup.more);
  lookup_batch_release(&b, 1);
  lookup_batch_release(&b, LOOKUP_OWN_SLOTS + 1);
  std::set<int> again = {add(dns_kind::a, "[192.0.2.1]"), add(dns_kind::a, "[192.0.2.1]")};
  EXPECT_EQ(again, (std::set<int>{1, LOOKUP_OWN_SLOTS + 1}));
  EXPECT_EQ(add(dns_kind::a, "[192.0.2.1]"), LOOKUP_OWN_SLOTS + 3);
  EXPECT_EQ(b.slots_made, uint32_t{LOOKUP_OWN_SLOTS} + 4);
  lookup_batch_abandon(&b);
  EXPECT_EQ(b.slots_made, 0u);
  EXPECT_EQ(b.lookup.more, nullptr);
}

TEST_F(Batch, LimitQueuesAndStartsOldestFirst) {
  lookup_batch_init(&b, 2);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(dns_kind::a, "l" + std::to_string(i) + ".test"), i);
  EXPECT_EQ(at(0).state, lookup_state::running);
  EXPECT_EQ(at(1).state, lookup_state::running);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(at(i).state, lookup_state::queued) << i;
  take_sockets();
  lookup_batch_release(&b, 3);  // a queued one given up: the others keep their order
  EXPECT_EQ(at(3).state, lookup_state::free);
  send_to(1, answer(1, 1));
  step(monotonic_now());
  EXPECT_EQ(result(1), "10.0.0.1");
  EXPECT_EQ(at(2).state, lookup_state::running) << "the oldest queued starts";
  EXPECT_EQ(at(4).state, lookup_state::queued);
  lookup_batch_release(&b, 0);  // a running one given up: its socket goes
  EXPECT_EQ(fcntl(ours[0], F_GETFD), -1);
  ours[0] = -1;
  EXPECT_EQ(lookup_batch_wait(&b, &b.lookup[2].exchange.deadline), 2u);
  EXPECT_EQ(at(4).state, lookup_state::running) << "started by the next wait";
  take_sockets();
  send_to(2, answer(2, 2));
  send_to(4, answer(4, 4));
  step(monotonic_now());
  EXPECT_EQ(result(2), "10.0.0.2");
  EXPECT_EQ(result(4), "10.0.0.4");
  EXPECT_EQ(lookup_batch_wait(&b, nullptr), 0u);
}

TEST_F(Batch, WaitEndsAtTheBudgetAndExpireFailsTheRest) {
  lookup_batch_init(&b, 3);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(dns_kind::txt, "b" + std::to_string(i) + ".test"), i);
  take_sockets();
  send_to(0, answer(0, 0));
  tai_stamp start = monotonic_now();
  tai_stamp until = plus_ms(start, 50);
  uint32_t pending = lookup_batch_wait(&b, &until);
  while (pending == 5) pending = lookup_batch_wait(&b, &until);  // the answer's turn
  EXPECT_EQ(pending, 4u);
  take_sockets();
  EXPECT_EQ(lookup_batch_wait(&b, &until), 4u);
  tai_stamp end = monotonic_now(), waited;
  tai_stamp_sub(&waited, &end, &start);
  EXPECT_GE(tai_stamp_approx(&waited), 0.05);
  EXPECT_LT(tai_stamp_approx(&waited), 2.0) << "the budget ends the wait, not the 3 s pass";
  EXPECT_EQ(at(3).state, lookup_state::running) << "started when the first was answered";
  EXPECT_EQ(at(4).state, lookup_state::queued);
  std::vector<int> sockets = {ours[1], ours[2], ours[3]};
  lookup_batch_expire(&b);
  EXPECT_EQ(result(0), "t0");
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(at(i).state, lookup_state::failed) << i;
    EXPECT_EQ(at(i).failure, lookup_failure::budget) << i;
    EXPECT_EQ(text_of(at(i).exchange.asked), i < 4 ? "127.0.0.201" : "0.0.0.0") << "queued never asked";
  }
  for (int fd : sockets) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
  ours[1] = ours[2] = ours[3] = -1;
  EXPECT_EQ(lookup_batch_wait(&b, nullptr), 0u);
}

// How lookups end, with the kind of failure, the server and the RCODE kept.
TEST_F(Batch, FailuresSayWhyAndWhere) {
  servers_use("127.0.0.201.127.0.0.202");
  int silent = add(dns_kind::a, "silent.test");
  int failing = add(dns_kind::txt, "failing.test");
  int refused = add(dns_kind::a, "refused.test");
  int broken = add(dns_kind::txt, "broken.test");
  int literal = add(dns_kind::a, "[192.0.2.1]");
  int bad = add(dns_kind::a, std::string(64, 'x') + ".test");
  take_sockets();
  ASSERT_EQ(at(literal).state, lookup_state::answered) << "at once";
  EXPECT_EQ(bytes(at(literal).result.data, at(literal).result.length), bytes("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(at(bad).state, lookup_state::failed);
  EXPECT_EQ(at(bad).failure, lookup_failure::bad_name);
  EXPECT_EQ(at(bad).error, EPROTO);
  // Each attempt gets one reply from its server; the silent one none.
  std::set<std::tuple<int, uint32_t, uint32_t>> replied;
  for (int turn = 0; turn < 40; ++turn) {
    bool sent = false, running = false;
    for (int slot : {silent, failing, refused, broken}) {
      if (at(slot).state != lookup_state::running) continue;
      running = true;
      if (slot == silent || !replied.insert({slot, x(slot).pass, x(slot).server_index}).second)
        continue;
      if (slot == failing) send_to(slot, answer(slot, 0, 2));
      if (slot == refused) send_to(slot, "");  // an empty datagram: next server
      if (slot == broken) {
        bytes a = answer(slot, 0);  // a TXT record running past the end
        a[a.size() - 5] = 100;
        send_to(slot, a);
      }
      sent = true;
    }
    if (!running) break;
    step(sent ? monotonic_now() : all_expired());
  }
  struct Want {
    int slot;
    lookup_failure failure;
    int error;
    const char *server;
  } wants[] = {
      {silent, lookup_failure::timed_out, ETIMEDOUT, "127.0.0.202"},
      {failing, lookup_failure::server_failure, EAGAIN, "127.0.0.202"},
      {refused, lookup_failure::bad_answer, EIO, "127.0.0.202"},
      {broken, lookup_failure::bad_answer, EPROTO, "127.0.0.201"},
  };
  for (const Want &w : wants) {
    const dns_lookup &l = at(w.slot);
    ASSERT_EQ(l.state, lookup_state::failed) << w.slot;
    EXPECT_EQ(l.failure, w.failure) << w.slot;
    EXPECT_EQ(l.error, w.error) << w.slot;
    EXPECT_EQ(text_of(l.exchange.asked), w.server) << w.slot;
    EXPECT_FALSE(l.exchange.socket.open()) << w.slot;
  }
  EXPECT_EQ(at(failing).exchange.rcode, 2);

  // A new batch loads the servers afresh.
  lookup_batch_abandon(&b);
  servers_use("0.0.0.0");
  lookup_batch_init(&b, LOOKUP_BATCH_MAX);
  int nowhere = add(dns_kind::txt, "nowhere.test");
  EXPECT_EQ(at(nowhere).state, lookup_state::failed) << "failed at once";
  EXPECT_EQ(at(nowhere).failure, lookup_failure::no_server);
  EXPECT_EQ(text_of(at(nowhere).exchange.asked), "0.0.0.0");
}

// Servers that answer every question with a failure end their lookups
// without a wait: each turn is judged at the time it is taken, and every
// lookup has failed after its three passes over the two servers.
TEST_F(Batch, FailingServersEndLookupsWithoutWaiting) {
  servers_use("127.0.0.201.127.0.0.202");
  const unsigned rcodes[] = {2, 5, 4};  // SERVFAIL, REFUSED, NOTIMP
  const int n = 3;
  for (int i = 0; i < n; ++i) ASSERT_EQ(add(dns_kind::a, "f" + std::to_string(i) + ".test"), i);
  take_sockets();
  std::set<std::tuple<int, uint32_t, uint32_t>> asked;
  for (int turn = 0; turn < 20; ++turn) {
    for (int i = 0; i < n; ++i)
      if (at(i).state == lookup_state::running &&
          asked.insert({i, x(i).pass, x(i).server_index}).second)
        send_to(i, answer(i, 0, rcodes[i]));
    step(monotonic_now());
  }
  EXPECT_EQ(asked.size(), 3u * 6) << "each lookup asked each server in each pass once";
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(at(i).state, lookup_state::failed) << i;
    EXPECT_EQ(at(i).failure, lookup_failure::server_failure) << i;
    EXPECT_EQ(at(i).exchange.rcode, rcodes[i]) << i;
    EXPECT_EQ(text_of(at(i).exchange.asked), "127.0.0.202") << i;
  }
}

TEST_F(Batch, AbandonClosesEverySocket) {
  lookup_batch_init(&b, 4);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(add(dns_kind::a, "x" + std::to_string(i) + ".test"), i);
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(x(i).socket.get());
  lookup_batch_abandon(&b);
  for (int fd : sockets) EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(lookup_batch_free(&b), static_cast<uint32_t>(LOOKUP_BATCH_MAX));
  EXPECT_EQ(lookup_batch_wait(&b, nullptr), 0u);
  EXPECT_EQ(add(dns_kind::a, "again.test"), 0) << "usable again";
  EXPECT_EQ(at(0).state, lookup_state::running);
}

// With few descriptors left, lookups wait for one another instead of
// failing, and all are answered; with none left and nothing running, a
// lookup fails as one that found no socket, with the cause.
TEST_F(Batch, DescriptorsRunningOutQueueLookups) {
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The test's own socketpairs are made first; then room for 3 more.
    for (int i = 0; i < 20; ++i) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0) _exit(10);
      spare.push_back(ends[0]);
      spare.push_back(ends[1]);
    }
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    for (int fd = 0; fd < highest; ++fd)  // no gaps below
      if (fcntl(fd, F_GETFD) == -1 && dup(0) == -1) _exit(15);
    rlimit low = {static_cast<rlim_t>(highest + 4), static_cast<rlim_t>(highest + 4)};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(11);
    const int n = 16;
    for (int i = 0; i < n; ++i)
      if (add(dns_kind::a, "d" + std::to_string(i) + ".test") != i) _exit(12);
    int running = 0;
    for (int i = 0; i < n; ++i) running += at(i).state == lookup_state::running;
    if (running != 3) _exit(13);
    for (int i = 0; i < n; ++i)
      if (at(i).state == lookup_state::failed) _exit(14);
    std::vector<bool> sent(n);
    for (int turn = 0; turn < 50; ++turn) {
      take_sockets();
      bool done = true;
      for (int i = 0; i < n; ++i) {
        if (at(i).state == lookup_state::running && !sent[i]) {
          send_to(i, answer(i, i));
          sent[i] = true;
        }
        if (at(i).state == lookup_state::running || at(i).state == lookup_state::queued)
          done = false;
      }
      if (done) break;
      step(monotonic_now());
    }
    for (int i = 0; i < n; ++i)
      if (at(i).state != lookup_state::answered || result(i) != "10.0.0." + std::to_string(i))
        _exit(20 + i);
    // Nothing running and no descriptor free: the lookup fails, with the
    // cause, as one no wait can help.
    lookup_batch_abandon(&b);
    for (int fd : spare) close(fd);
    spare.clear();
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) != -1;) filler.push_back(fd);
    int slot = add(dns_kind::a, "none.test");
    if (at(slot).state != lookup_state::failed || at(slot).failure != lookup_failure::no_socket ||
        at(slot).error != EMFILE)
      _exit(40);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes in the child";
}

}  // namespace
