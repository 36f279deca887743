// One DNS question sent to the servers of a server_list, UDP first, in
// passes of 3, 11 and 45 seconds per server, and over TCP (10 seconds per
// server for the whole attempt, connect to answer, from the first server
// again) once an answer comes back truncated. A server that refuses the
// datagram or answers with a failure RCODE (any but 0 and 3) is left at
// once for the next one, in every pass: only silent servers cost the
// passes' timeouts. An exchange is a state machine with its own socket, id, source port and
// deadline: the caller waits for its poll entry and steps it, and may run
// many at once (resolver/batch).
//
//   exchange_start         0 with a first attempt under way; -1 with errno
//                          (EIO: no usable server, or every connect or send
//                          failed; ENOMEM; a socket or bind error) and the
//                          exchange released
//   exchange_poll_setup    fills the poll entry; lowers *deadline to the
//                          attempt's deadline when that is earlier
//   exchange_step          0 keep waiting; 1 answered (reply kept, query
//                          and socket released); -1 failed (all released)
//                          with errno: ETIMEDOUT, EAGAIN (the server said
//                          it failed; rcode), ECONNREFUSED, EIO (no usable
//                          answer), a socket error, ENOMEM. Timeouts are
//                          judged by now, the time taken before the wait;
//                          an attempt it starts counts its time from its
//                          own start
//   exchange_free          releases query, socket and reply, if any
//   udp_attempt, tcp_attempt   the next attempt from server_index on: 0
//                          under way, -1 with the exchange released
//
// All times are tai_stamp_monotonic stamps. A query_exchange starts as
// exchange_empty(): no socket (NO_SOCKET), query or reply; the struct has
// no constructor, so that many of them cost nothing until used.
#ifndef RESOLVER_EXCHANGE_H
#define RESOLVER_EXCHANGE_H

#include <poll.h>
#include <stdint.h>

#include "../support/number.h"
#include "../support/tai.h"
#include "config.h"
#include "socket.h"

enum { UDP_ANSWER_MAX = 512, UDP_RECEIVE_SIZE = 513 };

enum class exchange_state : unsigned char {
  udp,          // a UDP query is outstanding
  connecting,   // TCP connection in progress
  sending,      // sending the query over TCP
  length_high,  // waiting for the first byte of the answer's length
  length_low,   // and for the second
  reading,      // reading the answer
};

struct query_exchange {
  unsigned char *query;  // 2-byte length prefix, then the message
  uint32_t query_length;
  unsigned char *reply;
  uint32_t reply_length;
  int socket;
  exchange_state tcp_state;
  unsigned char rcode;    // the last failure RCODE a server answered
  uint32_t pass;          // index into the timeouts; 4 when used up
  uint32_t server_index;  // slot tried; 16 when none is left
  tai_stamp deadline;
  uint32_t position;  // query bytes sent, or reply bytes read, over TCP
  const server_list *servers;
  ipv4_addr asked;  // the server of the last attempt (0.0.0.0: none)
  unsigned char local_address[4];
  unsigned char query_type[2];
};

// An exchange that holds nothing, for a new query_exchange to start from.
constexpr query_exchange exchange_empty(void) {
  query_exchange x{};
  x.socket = NO_SOCKET;
  return x;
}

[[nodiscard]] int exchange_start(query_exchange *x, const server_list *servers, int recursion,
                                 const unsigned char *name, const unsigned char *type,
                                 const unsigned char *local_address);
void exchange_poll_setup(const query_exchange *x, pollfd *entry, tai_stamp *deadline);
[[nodiscard]] int exchange_step(query_exchange *x, const pollfd *entry, const tai_stamp *now);
void exchange_free(query_exchange *x);
[[nodiscard]] int udp_attempt(query_exchange *x, const tai_stamp *now);
[[nodiscard]] int tcp_attempt(query_exchange *x, const tai_stamp *now);

#endif
