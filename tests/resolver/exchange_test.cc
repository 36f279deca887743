// The exchange's passes, server order and answer judging, driven through
// exchange_step with the time injected, so no test waits for a timeout.
#include "../../resolver/exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "../../resolver/name.h"
#include "resolver_test.h"

namespace {

using bytes = std::string;

const unsigned char TYPE_A[2] = {0, 1};
const unsigned char ANY[4] = {0, 0, 0, 0};

server_list list_of(std::initializer_list<const char *> addresses) {
  server_list list = {};
  int i = 0;
  for (const char *a : addresses) {
    if (*a) inet_pton(AF_INET, a, list.slot[i].octet);
    ++i;
  }
  return list;
}

tai_stamp plus(const tai_stamp &t, uint32_t seconds) {
  tai_stamp d, out;
  tai_stamp_from_seconds(&d, seconds);
  tai_stamp_add(&out, &t, &d);
  return out;
}

bool same(const tai_stamp &a, const tai_stamp &b) {
  return !tai_stamp_less(&a, &b) && !tai_stamp_less(&b, &a);
}

uint16_t local_port(int fd) {
  sockaddr_in sa = {};
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n);
  return ntohs(sa.sin_port);
}

std::string peer(int fd) {
  sockaddr_in sa = {};
  socklen_t n = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &n) != 0) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string peer_of(const ipv4_addr &a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.octet, text, sizeof text);
  return text;
}

class Exchange : public testing::Test {
 protected:
  query_exchange x{};
  wire_name name;
  void SetUp() override {
    random_source_seed();
    ASSERT_EQ(wire_name_from_text(&name, "www.Example.test", 16), 1);
  }
  void TearDown() override {
    exchange_free(&x);
  }
  // The query as sent over UDP.
  bytes query() const { return bytes(reinterpret_cast<char *>(x.query) + 2, x.query_length - 2); }
  int timeout_step(const tai_stamp &now) {
    pollfd entry = {x.socket.get(), POLLIN, 0};
    return exchange_step(&x, &entry, &now);
  }
  // A TCP attempt to the list's first server, begun 8 seconds ago.
  void tcp_begun_8_seconds_ago(const server_list &list, tai_stamp *began) {
    ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
    tai_stamp_monotonic(began);
    began->seconds -= 8;
    x.server_index = 0;
    ASSERT_EQ(tcp_attempt(&x, began), 0);
  }
};

TEST_F(Exchange, QueryLayout) {
  server_list list = list_of({"127.0.0.201"});
  ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
  const bytes qname = "\x03www\x07" "Example\x04test" + bytes(1, '\0');
  ASSERT_EQ(x.query_length, qname.size() + 18);
  bytes q(reinterpret_cast<char *>(x.query), x.query_length);
  EXPECT_EQ(q.substr(0, 2), bytes("\x00", 1) + static_cast<char>(qname.size() + 16));
  EXPECT_EQ(q.substr(4, 10), bytes("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(q.substr(14), qname + bytes("\x00\x01\x00\x01", 4));
  EXPECT_EQ(x.pass, 1u) << "a recursive question starts with the 3-second pass";

  query_exchange plain{};
  ASSERT_EQ(exchange_start(&plain, &list, 0, name.get(), TYPE_A, ANY), 0);
  EXPECT_EQ(plain.query[4], 0) << "no RD bit";
  EXPECT_EQ(plain.pass, 0u);
  tai_stamp now;
  tai_stamp_monotonic(&now);
  tai_stamp left;
  tai_stamp_sub(&left, &plain.deadline, &now);
  EXPECT_LE(tai_stamp_approx(&left), 1.0);
  exchange_free(&plain);
}

TEST_F(Exchange, PassesAndServerOrder) {
  server_list list = list_of({"127.0.0.201", "", "127.0.0.202"});
  tai_stamp before;
  tai_stamp_monotonic(&before);
  ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
  tai_stamp first_wait;
  tai_stamp_sub(&first_wait, &x.deadline, &before);
  EXPECT_GE(tai_stamp_approx(&first_wait), 3.0);
  EXPECT_LT(tai_stamp_approx(&first_wait), 3.5);

  struct Attempt {
    uint32_t server, pass, seconds;
    const char *peer;
  } attempts[] = {{0, 1, 3, "127.0.0.201:53"},  {2, 1, 3, "127.0.0.202:53"},
                  {0, 2, 11, "127.0.0.201:53"}, {2, 2, 11, "127.0.0.202:53"},
                  {0, 3, 45, "127.0.0.201:53"}, {2, 3, 45, "127.0.0.202:53"}};
  std::set<bytes> ids;
  for (size_t i = 0; i < std::size(attempts); ++i) {
    const Attempt &a = attempts[i];
    EXPECT_EQ(x.server_index, a.server) << i;
    EXPECT_EQ(x.pass, a.pass) << i;
    EXPECT_EQ(x.state, exchange_state::udp);
    EXPECT_EQ(peer(x.socket.get()), a.peer) << i;
    uint16_t port = local_port(x.socket.get());
    EXPECT_GE(port, 1025) << i;
    EXPECT_LE(port, 65534) << i;
    ids.insert(query().substr(0, 2));

    // Before the deadline nothing moves.
    tai_stamp early = x.deadline;
    early.seconds -= 1;
    int socket = x.socket.get();
    EXPECT_EQ(timeout_step(early), 0);
    EXPECT_EQ(x.socket.get(), socket);

    tai_stamp now = x.deadline;
    int result = timeout_step(now);
    if (i + 1 < std::size(attempts)) {
      ASSERT_EQ(result, 0) << i;
      EXPECT_TRUE(same(x.deadline, plus(now, attempts[i + 1].seconds))) << i;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(x.failure, lookup_failure::timed_out);
      EXPECT_EQ(x.error, ETIMEDOUT);
      EXPECT_EQ(peer_of(x.asked), "127.0.0.202") << "the server last asked is kept";
      EXPECT_FALSE(x.socket.open());
      EXPECT_EQ(x.query, nullptr);
    }
  }
  EXPECT_GE(ids.size(), 5u) << "every attempt asks with a fresh id";
}

TEST_F(Exchange, NoServerFailsAtOnce) {
  server_list list = {};
  EXPECT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), -1);
  EXPECT_EQ(x.failure, lookup_failure::no_server);
  EXPECT_EQ(x.error, EIO);
  EXPECT_EQ(x.query, nullptr);
  EXPECT_FALSE(x.socket.open());
}

// A server the system will not send to ends its attempt at once, and the
// failure still names it. A connect to the broadcast address never goes
// through: over TCP it is unreachable (ENETUNREACH), over UDP refused without
// SO_BROADCAST (EACCES), or unreachable where no route but loopback's is
// (the package build runs the tests in a network namespace).
TEST_F(Exchange, AServerTheSystemWillNotSendToIsNamed) {
  struct Case {
    bool tcp;
    server_list servers;
    int result;
    const char *asked;
  } cases[] = {
      {false, list_of({"255.255.255.255"}), -1, "255.255.255.255"},
      {true, list_of({"255.255.255.255"}), -1, "255.255.255.255"},
      // The next server is asked, and named.
      {false, list_of({"255.255.255.255", "127.0.0.201"}), 0, "127.0.0.201"},
  };
  for (const Case &c : cases) {
    const char *what = c.tcp ? "tcp" : "udp";
    int result = exchange_start(&x, &c.servers, 1, name.get(), TYPE_A, ANY);
    if (c.tcp) {
      ASSERT_EQ(result, -1) << "no UDP attempt either";
      // A query made for a server that takes it, then sent over TCP.
      server_list loopback = list_of({"127.0.0.201"});
      ASSERT_EQ(exchange_start(&x, &loopback, 1, name.get(), TYPE_A, ANY), 0);
      x.servers = &c.servers;
      x.server_index = 0;
      tai_stamp now;
      tai_stamp_monotonic(&now);
      result = tcp_attempt(&x, &now);
    }
    EXPECT_EQ(result, c.result) << what;
    if (c.result == -1) {
      EXPECT_EQ(x.failure, lookup_failure::resources) << what;
      if (c.tcp)
        EXPECT_EQ(x.error, ENETUNREACH);
      else
        EXPECT_TRUE(x.error == EACCES || x.error == ENETUNREACH) << x.error;
      EXPECT_FALSE(x.socket.open()) << what;
    }
    EXPECT_EQ(peer_of(x.asked), c.asked) << what;
    exchange_free(&x);
  }
}

TEST_F(Exchange, PollSetup) {
  server_list list = list_of({"127.0.0.201"});
  ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
  pollfd entry;
  tai_stamp far = plus(x.deadline, 100), near = x.deadline;
  near.seconds -= 1;
  tai_stamp deadline = far;
  exchange_poll_setup(&x, &entry, &deadline);
  EXPECT_EQ(entry.fd, x.socket.get());
  EXPECT_EQ(entry.events, POLLIN);
  EXPECT_TRUE(same(deadline, x.deadline)) << "lowered to the attempt's deadline";
  deadline = near;
  exchange_poll_setup(&x, &entry, &deadline);
  EXPECT_TRUE(same(deadline, near)) << "an earlier deadline stays";
  x.state = exchange_state::connecting;
  exchange_poll_setup(&x, &entry, &deadline);
  EXPECT_EQ(entry.events, POLLOUT);
  x.state = exchange_state::udp;
}

// Replies handed to the exchange through a socketpair in place of its
// UDP socket.
class UdpReplies : public Exchange {
 protected:
  server_list list = list_of({"127.0.0.201", "127.0.0.202"});
  int ours = -1, theirs = -1;
  void SetUp() override {
    Exchange::SetUp();
    restart();
  }
  // The exchange's socket, and our end of the last pair, give way to a new
  // socketpair.
  void socket_replace() {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    if (theirs != -1) close(theirs);
    x.socket.reset(ours = ends[0]);
    theirs = ends[1];
  }
  void TearDown() override {
    close(theirs);
    Exchange::TearDown();
  }
  // A new exchange whose first attempt listens on a new socketpair.
  void restart() {
    ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
    socket_replace();
  }
  // The answer to the query: id, question and one A record.
  bytes answer(unsigned rcode = 0) const {
    bytes a = query();
    a[2] = static_cast<char>(0x81);
    a[3] = static_cast<char>(0x80 | rcode);
    a[7] = 1;
    return a + bytes("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x02\x03", 16);
  }
  int deliver(const bytes &datagram) {
    EXPECT_EQ(send(theirs, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    tai_stamp now = x.deadline;
    now.seconds -= 1;
    pollfd entry = {x.socket.get(), POLLIN, POLLIN};
    return exchange_step(&x, &entry, &now);
  }
};

TEST_F(UdpReplies, Accepted) {
  const bytes qname_offset_case = [this] {
    bytes a = answer();
    a[13] = 'W';  // the echoed name in another case
    return a;
  }();
  struct Case {
    const char *what;
    bytes reply;
  } cases[] = {
      {"plain answer", answer()},
      {"name in another case", qname_offset_case},
      {"no such name", answer(3)},
      {"exactly 512 bytes", answer() + bytes(512 - answer().size(), '\0')},
  };
  for (const Case &c : cases) {
    restart();
    bytes reply = c.reply;
    reply[0] = static_cast<char>(x.query[2]);
    reply[1] = static_cast<char>(x.query[3]);
    EXPECT_EQ(deliver(reply), 1) << c.what;
    EXPECT_FALSE(x.socket.open()) << c.what;
    EXPECT_EQ(x.query, nullptr) << c.what;
    ASSERT_NE(x.reply, nullptr) << c.what;
    EXPECT_EQ(bytes(reinterpret_cast<char *>(x.reply), x.reply_length), reply) << c.what;
  }
}

TEST_F(UdpReplies, IgnoredWhileWaiting) {
  bytes good = answer();
  auto changed = [&good](size_t at, char c) {
    bytes b = good;
    b[at] = c;
    return b;
  };
  const size_t type_at = 12 + 18;  // after the 18-byte question name
  struct Case {
    const char *what;
    bytes reply;
  } cases[] = {
      {"513 bytes", good + bytes(513 - good.size(), '\0')},
      {"longer still", good + bytes(1000, '\0')},
      {"another id", changed(1, static_cast<char>(good[1] ^ 1))},
      {"the query echoed (QR clear)", changed(2, static_cast<char>(good[2] & 0x7f))},
      {"opcode 2 (status)", changed(2, static_cast<char>(good[2] | 0x10))},
      {"opcode 15", changed(2, static_cast<char>(good[2] | 0x78))},
      {"no question", changed(5, 0)},
      {"two questions", changed(5, 2)},
      {"another name", changed(14, 'x')},
      {"another type", changed(type_at + 1, 16)},
      {"another class", changed(type_at + 3, 3)},
      {"question cut off", good.substr(0, 20)},
      {"header only", good.substr(0, 11)},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(deliver(c.reply), 0) << c.what;
    EXPECT_EQ(x.socket.get(), ours) << c.what << ": still waiting on the same socket";
    EXPECT_EQ(x.server_index, 0u) << c.what;
  }
  EXPECT_EQ(deliver(good), 1) << "the true answer still counts";
}

// A failure answer is all that server will say: every pass moves on to the
// next server at once, keeping the RCODE for the caller.
TEST_F(UdpReplies, ServerFailureMovesOnInEveryPass) {
  for (uint32_t pass : {1u, 2u, 3u}) {
    for (unsigned rcode : {2u, 4u, 5u, 15u}) {
      restart();
      x.pass = pass;
      EXPECT_EQ(deliver(answer(rcode)), 0) << pass << " " << rcode;
      EXPECT_EQ(x.server_index, 1u) << pass << " " << rcode << ": the next server";
      EXPECT_EQ(x.pass, pass);
      EXPECT_EQ(peer(x.socket.get()), "127.0.0.202:53") << "a new attempt";
      EXPECT_EQ(x.failure, lookup_failure::server_failure) << "the cause so far";
      EXPECT_EQ(x.rcode, rcode);
    }
  }
  socket_replace();
  EXPECT_EQ(deliver(answer()), 1) << "the next server's answer counts";
}

// Servers that all fail at once cost no wait: every pass ends when its last
// server has failed, and the exchange ends after the last pass, all judged
// at the instant it started.
TEST_F(UdpReplies, EveryServerFailingEndsEachPassAtOnce) {
  tai_stamp now;
  tai_stamp_monotonic(&now);
  struct Attempt {
    uint32_t pass, server;
    bytes reply;  // empty: an empty datagram, as a refusal moves on
  } attempts[] = {{1, 0, answer(2)}, {1, 1, ""}, {2, 0, answer(5)},
                  {2, 1, answer(4)}, {3, 0, ""}, {3, 1, answer(2)}};
  for (size_t i = 0; i < std::size(attempts); ++i) {
    const Attempt &a = attempts[i];
    ASSERT_EQ(x.pass, a.pass) << i;
    ASSERT_EQ(x.server_index, a.server) << i;
    bytes reply = a.reply;
    if (!reply.empty()) {
      reply[0] = static_cast<char>(x.query[2]);
      reply[1] = static_cast<char>(x.query[3]);
    }
    ASSERT_EQ(send(theirs, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    pollfd entry = {x.socket.get(), POLLIN, POLLIN};
    int result = exchange_step(&x, &entry, &now);
    if (i + 1 < std::size(attempts)) {
      ASSERT_EQ(result, 0) << i;
      socket_replace();
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(x.failure, lookup_failure::server_failure);
      EXPECT_EQ(x.error, EAGAIN);
      EXPECT_EQ(x.rcode, 2);
      EXPECT_FALSE(x.socket.open());
    }
  }
}

TEST_F(UdpReplies, EmptyDatagramMovesOn) {
  EXPECT_EQ(deliver(""), 0);
  EXPECT_EQ(x.server_index, 1u);
  EXPECT_NE(x.socket.get(), ours);
}

// Passing over what arrives must not hold an attempt past its deadline, or
// a server that keeps sending stray datagrams keeps the lookup for as long
// as it sends. The clock decides, even when the time taken before the wait
// was still early.
TEST_F(UdpReplies, StrayDatagramsAfterTheDeadlineEndTheAttempt) {
  struct Case {
    const char *what;
    int kind;  // 0 more than 512 bytes, 1 another id
    uint32_t pass;
  } cases[] = {
      {"513 bytes", 0, 1},
      {"another id", 1, 1},
      {"another id in pass 2", 1, 2},
  };
  for (const Case &c : cases) {
    restart();
    x.pass = c.pass;
    bytes stray = answer();
    if (c.kind == 0) stray += bytes(513 - stray.size(), '\0');
    if (c.kind == 1) stray[1] = static_cast<char>(stray[1] ^ 1);
    tai_stamp_monotonic(&x.deadline);
    x.deadline.seconds -= 1;
    ASSERT_EQ(deliver(stray), 0) << c.what;
    EXPECT_NE(x.socket.get(), ours) << c.what << ": still waiting after the deadline";
    EXPECT_EQ(x.server_index, 1u) << c.what;
    EXPECT_EQ(x.pass, c.pass) << c.what;
  }
}

// The time handed to exchange_step was taken before a wait that may have
// lasted up to 45 seconds. An attempt that a reply sets off must still get
// its whole time from the moment it starts.
TEST_F(UdpReplies, AttemptStartedByAReplyGetsItsWholeTime) {
  struct Case {
    const char *what;
    int kind;  // 0 server failure, 1 empty datagram, 2 truncated
    uint32_t seconds;
  } cases[] = {
      {"server failure: next server over UDP", 0, 3},
      {"empty datagram: next server over UDP", 1, 3},
      {"truncated: first server over TCP", 2, 10},
  };
  // Addresses no other test listens on, as the TCP attempt connects there.
  list = list_of({"127.0.0.211", "127.0.0.212"});
  for (const Case &c : cases) {
    restart();
    bytes reply = c.kind == 0 ? answer(2) : c.kind == 1 ? "" : answer().substr(0, query().size());
    if (c.kind == 2) reply[2] = static_cast<char>(0x83);  // QR, TC, RD
    ASSERT_EQ(send(theirs, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));

    tai_stamp before, wait_began;
    tai_stamp_monotonic(&before);
    wait_began = before;
    wait_began.seconds -= 40;
    pollfd entry = {x.socket.get(), POLLIN, POLLIN};
    ASSERT_EQ(exchange_step(&x, &entry, &wait_began), 0) << c.what;
    ASSERT_NE(x.socket.get(), ours) << c.what << ": a new attempt";
    tai_stamp due = plus(before, c.seconds);
    EXPECT_FALSE(tai_stamp_less(&x.deadline, &due))
        << c.what << ": the attempt's " << c.seconds << " seconds count from its start";
  }
}

TEST_F(Exchange, RefusedMovesOnInEveryPass) {
  // Nothing listens on 127.0.0.201:53 here: the system refuses the datagram.
  for (uint32_t pass : {1u, 2u, 3u}) {
    server_list list = list_of({"127.0.0.201", "127.0.0.202"});
    ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
    x.pass = pass;
    pollfd entry = {x.socket.get(), POLLIN, 0};
    if (poll(&entry, 1, 2000) != 1) GTEST_SKIP() << "no refusal arrived";
    tai_stamp now;
    tai_stamp_monotonic(&now);
    int result = exchange_step(&x, &entry, &now);
    if (result == 1) GTEST_SKIP() << "something answers on 127.0.0.201:53";
    EXPECT_EQ(result, 0) << pass;
    EXPECT_EQ(x.server_index, 1u) << pass;
    EXPECT_EQ(x.pass, pass);
    EXPECT_EQ(peer(x.socket.get()), "127.0.0.202:53") << pass;
  }
}

// One deadline covers a TCP attempt from its connect to the answer's last
// byte: neither the connection completing nor the query sent starts it
// again, so a server slow at every step still gets 10 seconds in all.
TEST_F(Exchange, TcpAttemptHasOneDeadline) {
  server_list list = list_of({"127.0.0.211"});
  tai_stamp began;
  ASSERT_NO_FATAL_FAILURE(tcp_begun_8_seconds_ago(list, &began));
  const tai_stamp due = plus(began, 10);
  ASSERT_TRUE(same(x.deadline, due));

  // A stream socketpair stands in for the connection, which completes now.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  x.socket.reset(ends[0]);
  x.state = exchange_state::connecting;
  const tai_stamp now = plus(began, 7);
  for (exchange_state next : {exchange_state::sending, exchange_state::length_high}) {
    pollfd entry = {x.socket.get(), POLLOUT, POLLOUT};
    ASSERT_EQ(exchange_step(&x, &entry, &now), 0);
    EXPECT_EQ(x.state, next);
    EXPECT_TRUE(same(x.deadline, due)) << "after " << static_cast<int>(next);
  }
  char sent[600];
  EXPECT_EQ(recv(ends[1], sent, sizeof sent, MSG_DONTWAIT), static_cast<ssize_t>(x.query_length));

  // The answer's first byte, then nothing: the attempt ends at the deadline.
  ASSERT_EQ(send(ends[1], "\0", 1, 0), 1);
  pollfd entry = {x.socket.get(), POLLIN, POLLIN};
  ASSERT_EQ(exchange_step(&x, &entry, &now), 0);
  EXPECT_EQ(x.state, exchange_state::length_low);
  EXPECT_TRUE(same(x.deadline, due));
  tai_stamp early = due;
  early.seconds -= 1;
  EXPECT_EQ(timeout_step(early), 0);
  EXPECT_EQ(timeout_step(due), -1) << "no server is left";
  EXPECT_EQ(x.failure, lookup_failure::timed_out);
  EXPECT_EQ(x.error, ETIMEDOUT);
  EXPECT_FALSE(x.socket.open());
  close(ends[1]);
}

// A server that trickles its answer, a byte at a time, keeps the attempt
// no longer: neither the length's bytes nor each piece of the answer read
// moves the deadline the connect set.
TEST_F(Exchange, TcpAnswerThatTricklesInHasTheSameDeadline) {
  server_list list = list_of({"127.0.0.211"});
  tai_stamp began;
  ASSERT_NO_FATAL_FAILURE(tcp_begun_8_seconds_ago(list, &began));
  const tai_stamp due = plus(began, 10);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  x.socket.reset(ends[0]);
  x.state = exchange_state::length_high;  // the query is out
  const tai_stamp now = plus(began, 9);
  const bytes trickle = bytes("\0\x20", 2) + bytes(6, 'a');  // a 32-byte answer's first 6
  for (size_t i = 0; i < trickle.size(); ++i) {
    ASSERT_EQ(send(ends[1], trickle.data() + i, 1, 0), 1);
    pollfd entry = {x.socket.get(), POLLIN, POLLIN};
    ASSERT_EQ(exchange_step(&x, &entry, &now), 0) << i;
    EXPECT_TRUE(same(x.deadline, due)) << "after byte " << i;
  }
  EXPECT_EQ(x.state, exchange_state::reading);
  EXPECT_EQ(x.position, 6u);
  EXPECT_EQ(timeout_step(due), -1) << "no server is left";
  EXPECT_EQ(x.failure, lookup_failure::timed_out);
  close(ends[1]);
}

// A TCP server on 127.0.0.201:53 driven between the exchange's turns.
class TcpServer : public UdpReplies {
 protected:
  int listener = -1;
  void SetUp() override {
    UdpReplies::SetUp();
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.201", &sa.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, 4) != 0)
      GTEST_SKIP() << "cannot listen on 127.0.0.201:53 (needs root)";
  }
  void TearDown() override {
    close(listener);
    UdpReplies::TearDown();
  }
  // Runs the exchange, calling serve before every turn, until it ends.
  int drive(const std::function<void()> &serve) {
    for (int turn = 0; turn < 100; ++turn) {
      serve();
      tai_stamp now;
      tai_stamp_monotonic(&now);
      tai_stamp deadline = plus(now, 1);
      pollfd entry;
      exchange_poll_setup(&x, &entry, &deadline);
      poll(&entry, 1, 1000);
      int result = exchange_step(&x, &entry, &now);
      if (result != 0) return result;
    }
    return 0;
  }
};

TEST_F(TcpServer, TruncatedAnswerAsksTheFirstServerOverTcp) {
  list = list_of({"127.0.0.201", "127.0.0.202", "127.0.0.203"});
  ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
  ASSERT_EQ(timeout_step(x.deadline), 0);
  ASSERT_EQ(timeout_step(x.deadline), 0);
  ASSERT_EQ(x.server_index, 2u);
  socket_replace();
  const bytes udp_question = query().substr(2);
  bytes truncated = answer().substr(0, query().size());
  truncated[2] = static_cast<char>(0x83);  // QR, TC, RD
  ASSERT_EQ(deliver(truncated), 0);
  EXPECT_EQ(x.server_index, 0u) << "TCP starts again from the first server";
  EXPECT_NE(x.state, exchange_state::udp);

  // The answer comes in pieces: each length byte, then the message in two.
  int connection = -1;
  bytes received, tcp_query, reply;
  size_t sent = 0;
  int result = drive([&] {
    if (connection == -1) {
      connection = accept(listener, nullptr, nullptr);
      return;
    }
    char buffer[600];
    ssize_t got = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) received.append(buffer, got);
    if (tcp_query.empty() && received.size() >= 2 &&
        received.size() == 2u + static_cast<unsigned char>(received[1])) {
      tcp_query = received;
      reply = answer();
      reply[0] = tcp_query[2];
      reply[1] = tcp_query[3];
      reply = bytes(1, '\0') + static_cast<char>(reply.size()) + reply;
    }
    if (!reply.empty() && sent < reply.size()) {
      size_t piece = sent < 2 ? 1 : (reply.size() - sent + 1) / 2;
      ASSERT_EQ(send(connection, reply.data() + sent, piece, 0), static_cast<ssize_t>(piece));
      sent += piece;
    }
  });
  close(connection);
  ASSERT_EQ(result, 1);
  // The same question with the prefix of its length, under a new id.
  ASSERT_EQ(tcp_query.size(), 2 + udp_question.size() + 2);
  EXPECT_EQ(static_cast<unsigned char>(tcp_query[1]), udp_question.size() + 2);
  EXPECT_EQ(tcp_query.substr(4), udp_question);
  EXPECT_EQ(bytes(reinterpret_cast<char *>(x.reply), x.reply_length), reply.substr(2));
  EXPECT_FALSE(x.socket.open());
}

TEST_F(TcpServer, ZeroLengthOrEarlyCloseGoesToTheNextServer) {
  for (bytes script : {bytes("\0\0", 2), bytes("\0\x40" "abc", 5)}) {
    list = list_of({"127.0.0.201"});
    ASSERT_EQ(exchange_start(&x, &list, 1, name.get(), TYPE_A, ANY), 0);
    x.server_index = 0;
    ASSERT_EQ(tcp_attempt(&x, &x.deadline), 0);
    int connection = -1;
    bool done = false;
    errno = 0;
    int result = drive([&] {
      if (connection == -1) connection = accept(listener, nullptr, nullptr);
      if (connection == -1 || done) return;
      char buffer[600];
      if (recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return;
      ASSERT_EQ(send(connection, script.data(), script.size(), 0),
                static_cast<ssize_t>(script.size()));
      close(connection);
      done = true;
    });
    EXPECT_EQ(result, -1) << "no server after the first";
    EXPECT_EQ(x.query, nullptr);
    EXPECT_EQ(x.reply, nullptr);
  }
}

}  // namespace
