// Source ports: bind_random_port's draws against the ports it asks bind for,
// with the random source seeded by the test and bind watched. This test binary
// puts its own bind in front of the C library's; while the watch is on it
// records every IPv4 port asked for and may refuse binds as if the port
// were in use.
#include "../../resolver/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "../../resolver/random.h"
#include "resolver_test.h"

namespace {

struct bind_watch {
  bool on = false;
  std::vector<int> ports;
  int refuse = 0;  // binds still to refuse with EADDRINUSE
} watch;

}  // namespace

extern "C" int bind(int fd, const sockaddr *address, socklen_t size) noexcept {
  if (watch.on && address->sa_family == AF_INET) {
    watch.ports.push_back(ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port));
    if (watch.refuse > 0) {
      --watch.refuse;
      errno = EADDRINUSE;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_bind, fd, address, size));
}

namespace {

const unsigned char ANY[4] = {0, 0, 0, 0};

class RandomPort : public testing::Test {
 protected:
  int fd = -1;
  void SetUp() override {
    random_source_seed();
    fd = udp_socket_open();
    ASSERT_NE(fd, -1);
    watch = bind_watch();
    watch.on = true;
  }
  void TearDown() override {
    watch.on = false;
    close(fd);
  }
};

// A seed and a start time of the test's own make the source's draws known:
// the ports a seeding will ask for, and seedings whose first draw is the
// lowest or the highest port, found by trying start times.
const unsigned char *test_seed() {
  static unsigned char seed[QUERY_SEED_SIZE];
  for (int i = 0; i < QUERY_SEED_SIZE; ++i) seed[i] = static_cast<unsigned char>(i * 5 + 1);
  return seed;
}

tai_stamp start_at(uint64_t nanoseconds) { return {TAI_UNIX_EPOCH + 1700000000, nanoseconds, 0}; }

// The ports that bind_random_port asks for after seeding with start.
std::vector<int> drawn_ports(const tai_stamp &start, int count) {
  query_random_init(test_seed(), &start);
  std::vector<int> ports;
  for (int i = 0; i < count; ++i)
    ports.push_back(PORT_FIRST + static_cast<int>(query_random(PORT_LAST - PORT_FIRST + 1)));
  query_random_init(test_seed(), &start);
  return ports;
}

// A start time whose first port is port (about one in 64510 is).
tai_stamp start_with_first_port(int port) {
  for (uint64_t ns = 0; ns < 3000000; ++ns) {
    tai_stamp start = start_at(ns);
    if (drawn_ports(start, 1)[0] == port) return start;
  }
  ADD_FAILURE() << "no start time gives port " << port;
  return start_at(0);
}

// Ten ports in use: each was a draw of the range, the first the lowest or
// the highest port; then the system picks one.
TEST_F(RandomPort, TenDrawsThenTheSystemsChoice) {
  for (int first : {PORT_FIRST, PORT_LAST}) {
    std::vector<int> asked = drawn_ports(start_with_first_port(first), 10);
    ASSERT_EQ(asked[0], first);
    watch.ports.clear();
    watch.refuse = 10;  // every random port is in use: the system picks one
    ASSERT_EQ(bind_random_port(fd, ANY), 0);
    ASSERT_EQ(watch.ports.size(), 11u);
    EXPECT_EQ(std::vector<int>(watch.ports.begin(), watch.ports.begin() + 10), asked) << first;
    EXPECT_EQ(watch.ports[10], 0) << "after ten ports in use, port 0";
    close(fd);
    fd = udp_socket_open();
    ASSERT_NE(fd, -1);
  }
}

TEST_F(RandomPort, FirstFreePortIsKept) {
  std::vector<int> asked = drawn_ports(start_at(7), 2);
  watch.refuse = 1;
  ASSERT_EQ(bind_random_port(fd, ANY), 0);
  ASSERT_EQ(watch.ports, asked);
  sockaddr_in local = {};
  socklen_t size = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size), 0);
  EXPECT_EQ(ntohs(local.sin_port), asked[1]) << "(unless something on this host holds it)";
}

// Over many draws from the true random source, no port outside the range is
// ever asked for.
TEST_F(RandomPort, NeverOutsideTheRange) {
  watch.refuse = 1000000;
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(bind_random_port(fd, ANY), -1);
  ASSERT_EQ(watch.ports.size(), 2000u * 11);
  int low = 65535, high = 0;
  for (size_t i = 0; i < watch.ports.size(); ++i) {
    if (i % 11 == 10) continue;  // the system's choice
    low = std::min(low, watch.ports[i]);
    high = std::max(high, watch.ports[i]);
  }
  EXPECT_GE(low, PORT_FIRST);
  EXPECT_LE(high, PORT_LAST);
}

// Both kinds are non-blocking as they come: a read with nothing waiting
// fails at once instead of holding up every other lookup of the batch.
TEST(SocketOpen, NonBlocking) {
  for (bool tcp : {false, true}) {
    int fd = tcp ? tcp_socket_open() : udp_socket_open();
    ASSERT_NE(fd, -1) << tcp;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << tcp;
    if (!tcp) {
      char c;
      EXPECT_EQ(recv(fd, &c, 1, 0), -1);
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
    close(fd);
  }
}

}  // namespace
