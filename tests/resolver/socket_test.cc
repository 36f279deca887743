// Source ports: bind_random_port's draws against the ports it asks bind for,
// with the random words set by the test and bind watched. This test binary
// puts its own bind in front of the C library's; while the watch is on it
// records every IPv4 port asked for and may refuse binds as if the port
// were in use.
#include "../../resolver/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "../../resolver/internal.h"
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

// The draws are taken from the last of the 8 words to the first.
TEST_F(RandomPort, ExtremeDrawsGiveTheEndsOfTheRange) {
  const uint32_t words[8] = {7, 2147483648u, 4294967295u, 64511, 64510, 64509, 1, 0};
  const std::vector<int> asked = {1025, 1026, 65534, 1025, 1026, 1025 + 20515, 1025 + 10258, 1032};
  query_random_output_set(words);
  watch.refuse = 10;  // every random port is in use: the system picks one
  ASSERT_EQ(bind_random_port(fd, ANY), 0);
  ASSERT_EQ(watch.ports.size(), 11u);
  EXPECT_EQ(std::vector<int>(watch.ports.begin(), watch.ports.begin() + 8), asked);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_GE(watch.ports[i], PORT_FIRST) << i;
    EXPECT_LE(watch.ports[i], PORT_LAST) << i;
  }
  EXPECT_EQ(watch.ports[10], 0) << "after ten ports in use, port 0";
}

TEST_F(RandomPort, FirstFreePortIsKept) {
  const uint32_t words[8] = {0, 0, 0, 0, 0, 0, 64509, 0};
  query_random_output_set(words);
  watch.refuse = 1;
  ASSERT_EQ(bind_random_port(fd, ANY), 0);
  ASSERT_EQ(watch.ports, (std::vector<int>{1025, 65534}));
  sockaddr_in local = {};
  socklen_t size = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size), 0);
  EXPECT_EQ(ntohs(local.sin_port), 65534) << "(unless something on this host holds it)";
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

}  // namespace
