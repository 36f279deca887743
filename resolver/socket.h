// The resolver's sockets: non-blocking IPv4 UDP and TCP sockets, bound to a
// random source port and connected to a server.
//
//   udp_socket_open, tcp_socket_open   a non-blocking socket, or -1
//   bind_to_ipv4, connect_to_ipv4      bind's or connect's result: 0, or -1
//                          with errno
//   connection_completed   1 when a TCP connection is up; else 0 with the
//                          connection's error in errno (EIO when the system
//                          tells none)
//   bind_random_port       0 bound to a random port 1025..65534 (or, after
//                          10 ports in use, one the system picks); -1
//
// Addresses are 4 bytes in network byte order, ports host numbers. An
// exchange holds its socket in a descriptor_holder (support/file.h).
#ifndef RESOLVER_SOCKET_H
#define RESOLVER_SOCKET_H

#include <stdint.h>

enum { DNS_PORT = 53 };

// The source ports bind_random_port draws from: PORT_FIRST .. PORT_LAST.
enum { PORT_FIRST = 1025, PORT_LAST = 65534 };

[[nodiscard]] int udp_socket_open(void);
[[nodiscard]] int tcp_socket_open(void);
[[nodiscard]] int bind_to_ipv4(int fd, const unsigned char *address, uint16_t port);
[[nodiscard]] int connect_to_ipv4(int fd, const unsigned char *address, uint16_t port);
[[nodiscard]] int connection_completed(int fd);
[[nodiscard]] int bind_random_port(int fd, const unsigned char *address);

#endif
