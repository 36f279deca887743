#include "exchange.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/dynstr.h"
#include "../support/text.h"
#include "name.h"
#include "random.h"
#include "reply.h"

enum { PASSES = 4, TCP_SECONDS = 10 };

// Seconds a UDP attempt waits, by pass. A recursive question starts at pass 1.
static constexpr uint32_t pass_seconds[PASSES] = {1, 3, 11, 45};

static constexpr unsigned char header_recursive[DNS_HEADER_SIZE] = {0, 0, 1, 0, 0, 1,
                                                                    0, 0, 0, 0, 0, 0};
static constexpr unsigned char header_plain[DNS_HEADER_SIZE] = {0, 0, 0, 0, 0, 1,
                                                                0, 0, 0, 0, 0, 0};

static void socket_close(query_exchange *x) {
  if (x->socket == NO_SOCKET) return;
  close(x->socket);
  x->socket = NO_SOCKET;
}

static void query_release(query_exchange *x) {
  block_free(x->query);
  x->query = nullptr;
  x->query_length = 0;
}

static void reply_release(query_exchange *x) {
  block_free(x->reply);
  x->reply = nullptr;
  x->reply_length = 0;
}

void exchange_free(query_exchange *x) {
  int saved = errno;  // the caller reports the cause, not the cleanup
  socket_close(x);
  query_release(x);
  reply_release(x);
  errno = saved;
}

static void deadline_set(query_exchange *x, const tai_stamp *now, uint32_t seconds) {
  tai_stamp wait;
  tai_stamp_from_seconds(&wait, seconds);
  tai_stamp_add(&x->deadline, now, &wait);
}

// Every attempt asks with a new id, so a late answer to an old one is ignored.
static void query_id_renew(query_exchange *x) {
  x->query[2] = static_cast<unsigned char>(query_random(256));
  x->query[3] = static_cast<unsigned char>(query_random(256));
}

// A fresh id and a socket of the attempt's kind bound to a random port:
// 0, or -1 with the whole exchange released (such failures are not tried
// again on another server).
static int attempt_socket(query_exchange *x, bool tcp) {
  query_id_renew(x);
  x->socket = tcp ? tcp_socket_open() : udp_socket_open();
  if (x->socket != NO_SOCKET && bind_random_port(x->socket, x->local_address) == 0) return 0;
  exchange_free(x);
  return -1;
}

int udp_attempt(query_exchange *x, const tai_stamp *now) {
  socket_close(x);
  for (; x->pass < PASSES; ++x->pass, x->server_index = 0) {
    for (; x->server_index < SERVER_SLOTS; ++x->server_index) {
      const ipv4_addr *server = &x->servers->slot[x->server_index];
      if (ipv4_is_zero(*server)) continue;
      if (attempt_socket(x, false) == -1) return -1;
      uint32_t size = x->query_length - 2;
      if (connect_to_ipv4(x->socket, server->octet, DNS_PORT) == 0 &&
          send(x->socket, x->query + 2, size, 0) == static_cast<ssize_t>(size)) {
        deadline_set(x, now, pass_seconds[x->pass]);
        x->tcp_state = exchange_state::udp;
        x->asked = *server;
        return 0;
      }
      socket_close(x);
    }
  }
  exchange_free(x);
  return -1;
}

int tcp_attempt(query_exchange *x, const tai_stamp *now) {
  socket_close(x);
  reply_release(x);
  for (; x->server_index < SERVER_SLOTS; ++x->server_index) {
    const ipv4_addr *server = &x->servers->slot[x->server_index];
    if (ipv4_is_zero(*server)) continue;
    if (attempt_socket(x, true) == -1) return -1;
    // One deadline for the whole attempt, from the connect to the last
    // byte of the answer: a server slow at each step still gets no more.
    deadline_set(x, now, TCP_SECONDS);
    if (connect_to_ipv4(x->socket, server->octet, DNS_PORT) == 0) {
      x->position = 0;
      x->tcp_state = exchange_state::sending;
      x->asked = *server;
      return 0;
    }
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
      x->tcp_state = exchange_state::connecting;
      x->asked = *server;
      return 0;
    }
    socket_close(x);
  }
  exchange_free(x);
  return -1;
}

static int udp_next(query_exchange *x, const tai_stamp *now) {
  ++x->server_index;
  return udp_attempt(x, now);
}

static int tcp_next(query_exchange *x, const tai_stamp *now) {
  ++x->server_index;
  return tcp_attempt(x, now);
}

int exchange_start(query_exchange *x, const server_list *servers, int recursion,
                   const unsigned char *name, const unsigned char *type,
                   const unsigned char *local_address) {
  exchange_free(x);
  uint32_t name_length = wire_name_length(name);
  x->query = static_cast<unsigned char *>(block_alloc(name_length + 18));
  if (!x->query) return -1;
  x->query_length = name_length + 18;
  u16_pack_big(x->query, static_cast<uint16_t>(name_length + 16));
  bytes_copy(x->query + 2, DNS_HEADER_SIZE, recursion ? header_recursive : header_plain);
  bytes_copy(x->query + 2 + DNS_HEADER_SIZE, name_length, name);
  bytes_copy(x->query + 14 + name_length, 2, type);
  x->query[16 + name_length] = 0;
  x->query[17 + name_length] = 1;  // class IN
  bytes_copy(x->query_type, 2, type);
  x->servers = servers;
  bytes_copy(x->local_address, 4, local_address);
  x->pass = recursion ? 1 : 0;
  x->server_index = 0;
  x->rcode = 0;
  x->asked = {};
  // The cause reported when no attempt ever learns a better one.
  errno = EIO;
  tai_stamp now;
  tai_stamp_monotonic(&now);
  if (name_length + 16 <= UDP_ANSWER_MAX) return udp_attempt(x, &now);
  return tcp_attempt(x, &now);
}

void exchange_poll_setup(const query_exchange *x, pollfd *entry, tai_stamp *deadline) {
  entry->fd = x->socket;
  entry->events = (x->tcp_state == exchange_state::connecting ||
                   x->tcp_state == exchange_state::sending)
                      ? POLLOUT
                      : POLLIN;
  entry->revents = 0;
  if (tai_stamp_less(&x->deadline, deadline)) *deadline = x->deadline;
}

// Keeps listening after a datagram that is passed over, but not beyond the
// deadline: a stream of stray datagrams would otherwise hold the attempt
// for as long as it lasts.
static int udp_keep_waiting(query_exchange *x, const tai_stamp *now) {
  if (tai_stamp_less(now, &x->deadline)) return 0;
  errno = ETIMEDOUT;
  return udp_next(x, now);
}

// The server answered with a failure code: remembered for the caller.
static void rcode_keep(query_exchange *x, const unsigned char *message) {
  x->rcode = message[3] & 0x0f;
}

// A datagram is taken into a fixed buffer and copied out only once accepted.
static int udp_receive(query_exchange *x, const tai_stamp *now) {
  unsigned char buffer[UDP_RECEIVE_SIZE];
  ssize_t got = recv(x->socket, buffer, sizeof buffer, 0);
  // A refusal or a failure answer is all this server will say: waiting
  // longer would only hold the lookup, so the next server is asked now.
  if (got <= 0) return udp_next(x, now);
  uint32_t length = static_cast<uint32_t>(got);
  if (length > UDP_ANSWER_MAX) return udp_keep_waiting(x, now);
  message_bytes message(buffer, length);
  if (reply_unrelated(x->query + 2, message)) return udp_keep_waiting(x, now);
  if (reply_truncated(message)) {
    // Answer truncated: ask again over TCP, from the first server.
    x->server_index = 0;
    return tcp_attempt(x, now);
  }
  if (reply_error_code(message)) {
    rcode_keep(x, buffer);
    return udp_next(x, now);
  }
  socket_close(x);
  x->reply = static_cast<unsigned char *>(block_alloc(length));
  if (!x->reply) {
    exchange_free(x);
    return -1;
  }
  bytes_copy(x->reply, length, buffer);
  x->reply_length = length;
  query_release(x);
  return 1;
}

static int tcp_send(query_exchange *x, const tai_stamp *now) {
  // A peer that has already gone must not end the process with SIGPIPE.
  ssize_t sent =
      send(x->socket, x->query + x->position, x->query_length - x->position, MSG_NOSIGNAL);
  if (sent <= 0) return tcp_next(x, now);
  x->position += static_cast<uint32_t>(sent);
  if (x->position == x->query_length) x->tcp_state = exchange_state::length_high;
  return 0;
}

static int tcp_length_byte(query_exchange *x, const tai_stamp *now) {
  unsigned char c;
  if (read(x->socket, &c, 1) <= 0) return tcp_next(x, now);
  if (x->tcp_state == exchange_state::length_high) {
    x->reply_length = c;
    x->tcp_state = exchange_state::length_low;
    return 0;
  }
  x->reply_length = x->reply_length * 256 + c;
  x->tcp_state = exchange_state::reading;
  x->position = 0;
  x->reply = static_cast<unsigned char *>(block_alloc(x->reply_length));
  if (!x->reply) {
    exchange_free(x);
    return -1;
  }
  return 0;
}

static int tcp_read(query_exchange *x, const tai_stamp *now) {
  // A zero-length answer reads nothing, and is left like a closed one.
  ssize_t got = read(x->socket, x->reply + x->position, x->reply_length - x->position);
  if (got <= 0) return tcp_next(x, now);
  x->position += static_cast<uint32_t>(got);
  if (x->position < x->reply_length) return 0;
  socket_close(x);
  message_bytes message(x->reply, x->reply_length);
  if (reply_unrelated(x->query + 2, message) || reply_truncated(message)) return tcp_next(x, now);
  if (reply_error_code(message)) {
    rcode_keep(x, x->reply);
    return tcp_next(x, now);
  }
  query_release(x);
  return 1;
}

int exchange_step(query_exchange *x, const pollfd *entry, const tai_stamp *now) {
  errno = EIO;
  if (entry->revents == 0) {
    if (tai_stamp_less(now, &x->deadline)) return 0;
    errno = ETIMEDOUT;
    return x->tcp_state == exchange_state::udp ? udp_next(x, now) : tcp_next(x, now);
  }
  // now was taken before the wait that brought this event; an attempt the
  // event sets off counts its time from when it starts.
  tai_stamp started;
  tai_stamp_monotonic(&started);
  switch (x->tcp_state) {
    case exchange_state::udp:
      return udp_receive(x, &started);
    case exchange_state::connecting:
      if (!connection_completed(x->socket)) return tcp_next(x, &started);
      x->position = 0;
      x->tcp_state = exchange_state::sending;
      return 0;
    case exchange_state::sending:
      return tcp_send(x, &started);
    case exchange_state::length_high:
    case exchange_state::length_low:
      return tcp_length_byte(x, &started);
    case exchange_state::reading:
      break;
  }
  return tcp_read(x, &started);
}
