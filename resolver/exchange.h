// One DNS question sent to the servers of a server_list, UDP first, in
// passes of 3, 11 and 45 seconds per server, and over TCP (10 seconds per
// server for the whole attempt, connect to answer, from the first server
// again) once an answer comes back truncated. A server that refuses the
// datagram or answers with a failure RCODE (any but 0 and 3) is left at
// once for the next one, in every pass: only silent servers cost the
// passes' timeouts. An exchange is a state machine with its own socket, id,
// source port and deadline: the caller waits for its poll entry and steps
// it, and may run many at once (resolver/batch).
//
// Each failed attempt records why, in failure and error, as it fails: an
// exchange that runs out of attempts fails with the cause its last attempt
// met. Its kinds and the errno kept with each:
//   no_server       EIO: no usable server was there to ask
//   timed_out       ETIMEDOUT: the attempt's deadline passed
//   server_failure  EAGAIN: the server answered with a failure RCODE (rcode)
//   refused         ECONNREFUSED: the system refused the datagram or the
//                   connection
//   bad_answer      EIO: nothing usable came (an empty datagram, a closed
//                   connection, a TCP answer that is no answer to the query)
//   resources       the errno of the socket, bind, connect, send or receive
//                   that failed, or ENOMEM
//
//   exchange_start         0 with a first attempt under way; -1 with the
//                          failure recorded and the exchange released
//   exchange_poll_setup    fills the poll entry; lowers *deadline to the
//                          attempt's deadline when that is earlier
//   exchange_step          0 keep waiting; 1 answered (reply kept, query
//                          and socket released); -1 failed (all released,
//                          the failure recorded). Timeouts are judged by
//                          now, the time taken before the wait; an attempt
//                          it starts counts its time from its own start
//   exchange_free          releases query, socket and reply, if any
//   udp_attempt, tcp_attempt   the next attempt from server_index on: 0
//                          under way, -1 with the exchange released
//
// All times are tai_stamp_monotonic stamps. A query_exchange{} holds no
// socket, query or reply. Its descriptor_holder closes the socket when the
// exchange goes; the query and the reply are given back by exchange_free.
#ifndef RESOLVER_EXCHANGE_H
#define RESOLVER_EXCHANGE_H

#include <poll.h>
#include <stdint.h>

#include "../support/file.h"
#include "../support/number.h"
#include "../support/tai.h"
#include "config.h"
#include "socket.h"

enum { UDP_ANSWER_MAX = 512, UDP_RECEIVE_SIZE = 513 };

// Why a lookup failed: the exchange's kinds above, and the batch's own
// (bad_name, budget, no_socket, and the failures before and after an
// exchange).
enum class lookup_failure : unsigned char {
  none,
  timed_out,       // no acceptable answer before the last deadline
  server_failure,  // the server(s) answered with an error RCODE (rcode kept)
  refused,         // the servers refused the datagrams (ECONNREFUSED)
  bad_answer,      // an answer that does not parse, or none usable
  bad_name,        // the name cannot be a domain name (EPROTO)
  no_server,       // no usable server, or the server list unreadable
  budget,          // the caller's time budget ran out (lookup_batch_expire)
  resources,       // a socket, bind or memory failure (errno kept)
  no_socket,       // no descriptor for a socket, and none of the batch's
                   // open to wait for (EMFILE, ENFILE): a local fault
};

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
  descriptor_holder socket;
  exchange_state state;
  lookup_failure failure;  // why the last attempt that failed did
  int error;               // and the errno kept with it
  unsigned char rcode;     // the last failure RCODE a server answered
  uint32_t pass;           // index into the timeouts; 4 when used up
  uint32_t server_index;   // slot tried; 16 when none is left
  tai_stamp deadline;
  uint32_t position;  // query bytes sent, or reply bytes read, over TCP
  const server_list *servers;
  ipv4_addr asked;  // the server of the last attempt, sent or not (0.0.0.0: none)
  unsigned char local_address[4];
};

[[nodiscard]] int exchange_start(query_exchange *x, const server_list *servers, int recursion,
                                 const unsigned char *name, const unsigned char *type,
                                 const unsigned char *local_address);
void exchange_poll_setup(const query_exchange *x, pollfd *entry, tai_stamp *deadline);
[[nodiscard]] int exchange_step(query_exchange *x, const pollfd *entry, const tai_stamp *now);
void exchange_free(query_exchange *x);
[[nodiscard]] int udp_attempt(query_exchange *x, const tai_stamp *now);
[[nodiscard]] int tcp_attempt(query_exchange *x, const tai_stamp *now);

#endif
