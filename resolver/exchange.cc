#include "exchange.h"

#include <errno.h>
#include <sys/socket.h>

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

// The query: its 2-byte length prefix, the header, the name, type and class.
static constexpr uint32_t QUERY_PREFIX = 2;
static constexpr uint32_t QUERY_FIXED = QUERY_PREFIX + uint32_t{DNS_HEADER_SIZE} + 4;
static_assert(QUERY_FIXED - QUERY_PREFIX + uint32_t{WIRE_NAME_MAX} <= uint32_t{UDP_ANSWER_MAX},
              "every question fits a datagram, so an exchange starts over UDP");
static_assert(UDP_RECEIVE_SIZE == UDP_ANSWER_MAX + 1,
              "a datagram of the receive buffer's whole size is one too long");

// What the exchange fails with if no later attempt answers.
static void cause_note(query_exchange *x, lookup_failure failure, int error) {
  x->failure = failure;
  x->error = error;
}

// A system call that failed: a refusal, the system giving up on the peer,
// or a socket that cannot be had or used.
static void system_cause_note(query_exchange *x, int error) {
  lookup_failure failure = error == ECONNREFUSED ? lookup_failure::refused
                           : error == ETIMEDOUT  ? lookup_failure::timed_out
                                                 : lookup_failure::resources;
  cause_note(x, failure, error);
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
  x->socket.reset();
  query_release(x);
  reply_release(x);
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
  x->socket.reset(tcp ? tcp_socket_open() : udp_socket_open());
  if (x->socket.open() && bind_random_port(x->socket.get(), x->local_address) == 0) return 0;
  system_cause_note(x, errno);
  exchange_free(x);
  return -1;
}

int udp_attempt(query_exchange *x, const tai_stamp *now) {
  x->socket.reset();
  for (; x->pass < PASSES; ++x->pass, x->server_index = 0) {
    for (; x->server_index < SERVER_SLOTS; ++x->server_index) {
      const ipv4_addr *server = &x->servers->slot[x->server_index];
      if (ipv4_is_zero(*server)) continue;
      if (attempt_socket(x, false) == -1) return -1;
      // Named from the attempt on, so that a failure the system gives
      // (network unreachable) names its server too.
      x->asked = *server;
      uint32_t size = x->query_length - QUERY_PREFIX;
      if (connect_to_ipv4(x->socket.get(), server->octet, DNS_PORT) == 0 &&
          send(x->socket.get(), x->query + QUERY_PREFIX, size, 0) == static_cast<ssize_t>(size)) {
        deadline_set(x, now, pass_seconds[x->pass]);
        x->state = exchange_state::udp;
        return 0;
      }
      system_cause_note(x, errno);
      x->socket.reset();
    }
  }
  exchange_free(x);
  return -1;
}

int tcp_attempt(query_exchange *x, const tai_stamp *now) {
  x->socket.reset();
  reply_release(x);
  for (; x->server_index < SERVER_SLOTS; ++x->server_index) {
    const ipv4_addr *server = &x->servers->slot[x->server_index];
    if (ipv4_is_zero(*server)) continue;
    if (attempt_socket(x, true) == -1) return -1;
    x->asked = *server;  // as for UDP
    // One deadline for the whole attempt, from the connect to the last
    // byte of the answer: a server slow at each step still gets no more.
    deadline_set(x, now, TCP_SECONDS);
    if (connect_to_ipv4(x->socket.get(), server->octet, DNS_PORT) == 0) {
      x->position = 0;
      x->state = exchange_state::sending;
      return 0;
    }
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
      x->state = exchange_state::connecting;
      return 0;
    }
    system_cause_note(x, errno);
    x->socket.reset();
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

// A read or write that came to nothing: -1 tells the system's cause, 0
// (the peer closed, or sent an empty datagram) leaves the step's own.
static void transfer_cause_note(query_exchange *x, ssize_t result) {
  if (result == -1) system_cause_note(x, errno);
}

int exchange_start(query_exchange *x, const server_list *servers, int recursion,
                   const unsigned char *name, const unsigned char *type,
                   const unsigned char *local_address) {
  exchange_free(x);
  uint32_t name_length = wire_name_length(name);
  uint32_t length = QUERY_FIXED + name_length;
  x->query = static_cast<unsigned char *>(block_alloc(length));
  if (!x->query) {
    cause_note(x, lookup_failure::resources, ENOMEM);
    return -1;
  }
  x->query_length = length;
  u16_pack_big(x->query, static_cast<uint16_t>(length - QUERY_PREFIX));
  unsigned char *at = x->query + QUERY_PREFIX;
  bytes_copy(at, DNS_HEADER_SIZE, recursion ? header_recursive : header_plain);
  bytes_copy(at + DNS_HEADER_SIZE, name_length, name);
  at += DNS_HEADER_SIZE + name_length;
  bytes_copy(at, 2, type);
  at[2] = 0;
  at[3] = 1;  // class IN
  x->servers = servers;
  bytes_copy(x->local_address, 4, local_address);
  x->pass = recursion ? 1 : 0;
  x->server_index = 0;
  x->rcode = 0;
  x->asked = {};
  // The cause reported when no attempt ever learns a better one.
  cause_note(x, lookup_failure::no_server, EIO);
  tai_stamp now;
  tai_stamp_monotonic(&now);
  return udp_attempt(x, &now);
}

void exchange_poll_setup(const query_exchange *x, pollfd *entry, tai_stamp *deadline) {
  entry->fd = x->socket.get();
  entry->events =
      (x->state == exchange_state::connecting || x->state == exchange_state::sending) ? POLLOUT
                                                                                      : POLLIN;
  entry->revents = 0;
  if (tai_stamp_less(&x->deadline, deadline)) *deadline = x->deadline;
}

// Keeps listening after a datagram that is passed over, but not beyond the
// deadline: a stream of stray datagrams would otherwise hold the attempt
// for as long as it lasts.
static int udp_keep_waiting(query_exchange *x, const tai_stamp *now) {
  if (tai_stamp_less(now, &x->deadline)) return 0;
  cause_note(x, lookup_failure::timed_out, ETIMEDOUT);
  return udp_next(x, now);
}

// The server answered with a failure code: remembered for the caller.
static void server_failure_note(query_exchange *x, message_bytes message) {
  x->rcode = message[3] & 0x0f;
  cause_note(x, lookup_failure::server_failure, EAGAIN);
}

// A datagram is taken into a fixed buffer and copied out only once accepted.
static int udp_receive(query_exchange *x, const tai_stamp *now) {
  unsigned char buffer[UDP_RECEIVE_SIZE];
  ssize_t got = recv(x->socket.get(), buffer, sizeof buffer, 0);
  // A refusal or a failure answer is all this server will say: waiting
  // longer would only hold the lookup, so the next server is asked now.
  if (got <= 0) {
    transfer_cause_note(x, got);
    return udp_next(x, now);
  }
  uint32_t length = static_cast<uint32_t>(got);
  if (length > UDP_ANSWER_MAX) return udp_keep_waiting(x, now);
  message_bytes message(buffer, length);
  if (reply_unrelated(x->query + QUERY_PREFIX, message)) return udp_keep_waiting(x, now);
  if (reply_truncated(message)) {
    // Answer truncated: ask again over TCP, from the first server.
    x->server_index = 0;
    return tcp_attempt(x, now);
  }
  if (reply_error_code(message)) {
    server_failure_note(x, message);
    return udp_next(x, now);
  }
  x->socket.reset();
  x->reply = static_cast<unsigned char *>(block_alloc(length));
  if (!x->reply) {
    cause_note(x, lookup_failure::resources, ENOMEM);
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
  ssize_t sent = send(x->socket.get(), x->query + x->position, x->query_length - x->position,
                      MSG_NOSIGNAL);
  if (sent <= 0) {
    transfer_cause_note(x, sent);
    return tcp_next(x, now);
  }
  x->position += static_cast<uint32_t>(sent);
  if (x->position == x->query_length) x->state = exchange_state::length_high;
  return 0;
}

static int tcp_length_byte(query_exchange *x, const tai_stamp *now) {
  unsigned char c;
  ssize_t got = read(x->socket.get(), &c, 1);
  if (got <= 0) {
    transfer_cause_note(x, got);
    return tcp_next(x, now);
  }
  if (x->state == exchange_state::length_high) {
    x->reply_length = c;
    x->state = exchange_state::length_low;
    return 0;
  }
  x->reply_length = x->reply_length * 256 + c;
  x->state = exchange_state::reading;
  x->position = 0;
  x->reply = static_cast<unsigned char *>(block_alloc(x->reply_length));
  if (!x->reply) {
    cause_note(x, lookup_failure::resources, ENOMEM);
    exchange_free(x);
    return -1;
  }
  return 0;
}

static int tcp_read(query_exchange *x, const tai_stamp *now) {
  // A zero-length answer reads nothing, and is left like a closed one.
  ssize_t got = read(x->socket.get(), x->reply + x->position, x->reply_length - x->position);
  if (got <= 0) {
    transfer_cause_note(x, got);
    return tcp_next(x, now);
  }
  x->position += static_cast<uint32_t>(got);
  if (x->position < x->reply_length) return 0;
  x->socket.reset();
  message_bytes message(x->reply, x->reply_length);
  if (reply_unrelated(x->query + QUERY_PREFIX, message) || reply_truncated(message))
    return tcp_next(x, now);
  if (reply_error_code(message)) {
    server_failure_note(x, message);
    return tcp_next(x, now);
  }
  query_release(x);
  return 1;
}

int exchange_step(query_exchange *x, const pollfd *entry, const tai_stamp *now) {
  // What an attempt this step ends fails with when it learns nothing better.
  cause_note(x, lookup_failure::bad_answer, EIO);
  if (entry->revents == 0) {
    if (tai_stamp_less(now, &x->deadline)) return 0;
    cause_note(x, lookup_failure::timed_out, ETIMEDOUT);
    return x->state == exchange_state::udp ? udp_next(x, now) : tcp_next(x, now);
  }
  // now was taken before the wait that brought this event; an attempt the
  // event sets off counts its time from when it starts.
  tai_stamp started;
  tai_stamp_monotonic(&started);
  switch (x->state) {
    case exchange_state::udp:
      return udp_receive(x, &started);
    case exchange_state::connecting:
      if (!connection_completed(x->socket.get())) {
        system_cause_note(x, errno);
        return tcp_next(x, &started);
      }
      x->position = 0;
      x->state = exchange_state::sending;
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
