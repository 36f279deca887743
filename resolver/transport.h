// One DNS question sent to the servers of a server_list, UDP first, in
// passes of 3, 11 and 45 seconds per server, and over TCP (10 seconds per
// server, from the first server again) once an answer comes back truncated.
// Everything is non-blocking: one socket and one poll entry at a time.
//
//   dns_query_answer       0 with the answer in resolver_exchange.reply (the
//                          caller releases it with exchange_free); -1 with
//                          errno: EIO, ETIMEDOUT, EAGAIN (the server said
//                          it failed), a socket error, ENOMEM
//   exchange_start         0 with a first attempt under way; -1 with the
//                          exchange released
//   exchange_poll_setup    fills the poll entry; lowers *deadline to the
//                          attempt's deadline when that is earlier
//   exchange_step          0 keep waiting; 1 answered (reply kept, query
//                          and socket released); -1 failed (all released).
//                          Timeouts are judged by now, the time taken
//                          before the wait; an attempt it starts counts
//                          its time from its own start
//   exchange_free          releases query, socket and reply, if any
//   wait_ready             polls once, until an entry is ready or the
//                          deadline (plus 20 ms) has passed
//   udp_socket_open, tcp_socket_open   a non-blocking socket, or -1
//   set_nonblocking        F_SETFL's result, -1 on failure
//   bind_to_ipv4, connect_to_ipv4      bind's or connect's result
//   connection_completed   1 when a TCP connection is up; else 0 with the
//                          connection's error in errno
//   bind_random_port       0 bound to a random port 1025..65534 (or one the
//                          system picks after 10 tries); -1
//   reply_unrelated        1 when a message is no answer to the question
//   reply_truncated        1 when the TC bit is set (or no header)
//   reply_error_code       1 with errno EAGAIN for an RCODE other than 0 and
//                          3 (1 also without a header)
//   udp_attempt, tcp_attempt   the next attempt from server_index on: 0
//                          under way, -1 with the exchange released
//
// A new query_exchange is empty: no socket (NO_SOCKET), query or reply.
#ifndef RESOLVER_TRANSPORT_H
#define RESOLVER_TRANSPORT_H

#include <poll.h>
#include <stdint.h>

#include "../support/tai.h"
#include "config.h"

enum { NO_SOCKET = -1, DNS_PORT = 53, UDP_ANSWER_MAX = 512, UDP_RECEIVE_SIZE = 513 };

// tcp_state values.
enum {
  EXCHANGE_UDP = 0,
  EXCHANGE_CONNECTING = 1,
  EXCHANGE_SENDING = 2,
  EXCHANGE_LENGTH_HIGH = 3,
  EXCHANGE_LENGTH_LOW = 4,
  EXCHANGE_READING = 5,
};

struct query_exchange {
  unsigned char *query = nullptr;  // 2-byte length prefix, then the message
  uint32_t query_length = 0;
  unsigned char *reply = nullptr;
  uint32_t reply_length = 0;
  int socket = NO_SOCKET;
  int tcp_state = EXCHANGE_UDP;
  uint32_t pass = 0;          // index into the timeouts; 4 when used up
  uint32_t server_index = 0;  // slot tried; 16 when none is left
  tai_stamp deadline = {};
  uint32_t position = 0;  // query bytes sent, or reply bytes read, over TCP
  const server_list *servers = nullptr;
  unsigned char local_address[4] = {};
  unsigned char query_type[2] = {};
};

extern query_exchange resolver_exchange;

int dns_query_answer(const unsigned char *name, const unsigned char *type);
int exchange_start(query_exchange *x, const server_list *servers, int recursion,
                   const unsigned char *name, const unsigned char *type,
                   const unsigned char *local_address);
void exchange_poll_setup(const query_exchange *x, pollfd *entry, tai_stamp *deadline);
int exchange_step(query_exchange *x, const pollfd *entry, const tai_stamp *now);
void exchange_free(query_exchange *x);
void wait_ready(pollfd *entries, uint32_t count, const tai_stamp *deadline, const tai_stamp *now);

int udp_socket_open(void);
int tcp_socket_open(void);
int set_nonblocking(int fd);
int bind_to_ipv4(int fd, const unsigned char *address, uint16_t port);
int connect_to_ipv4(int fd, const unsigned char *address, uint16_t port);
int connection_completed(int fd);
int bind_random_port(int fd, const unsigned char *address);

int reply_unrelated(const query_exchange *x, const unsigned char *message, uint32_t length);
int reply_truncated(const unsigned char *message, uint32_t length);
int reply_error_code(const unsigned char *message, uint32_t length);
int udp_attempt(query_exchange *x, const tai_stamp *now);
int tcp_attempt(query_exchange *x, const tai_stamp *now);

#endif
