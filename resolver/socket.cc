#include "socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/number.h"
#include "../support/text.h"
#include "random.h"

enum { PORT_TRIES = 10 };

// Non-blocking from the start: the flag in socket's type spares each
// question an F_GETFL and an F_SETFL.
static int socket_open(int type) { return socket(AF_INET, type | SOCK_NONBLOCK, 0); }

int udp_socket_open(void) { return socket_open(SOCK_DGRAM); }
int tcp_socket_open(void) { return socket_open(SOCK_STREAM); }

static void address_fill(sockaddr_in *sa, const unsigned char *address, uint16_t port) {
  bytes_zero(sa, sizeof *sa);
  sa->sin_family = AF_INET;
  u16_pack_big(reinterpret_cast<unsigned char *>(&sa->sin_port), port);
  bytes_copy(&sa->sin_addr, 4, address);
}

int bind_to_ipv4(int fd, const unsigned char *address, uint16_t port) {
  sockaddr_in sa;
  address_fill(&sa, address, port);
  return bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int connect_to_ipv4(int fd, const unsigned char *address, uint16_t port) {
  sockaddr_in sa;
  address_fill(&sa, address, port);
  return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int connection_completed(int fd) {
  sockaddr_in peer;
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0) return 1;
  // Reading from a failed connection leaves its error in errno.
  char c;
  if (read(fd, &c, 1) != -1) errno = EIO;
  return 0;
}

int bind_random_port(int fd, const unsigned char *address) {
  for (int i = 0; i < PORT_TRIES; ++i) {
    uint32_t draw = query_random(PORT_LAST - PORT_FIRST + 1);
    if (bind_to_ipv4(fd, address, static_cast<uint16_t>(PORT_FIRST + draw)) == 0) return 0;
  }
  return bind_to_ipv4(fd, address, 0) == 0 ? 0 : -1;
}
