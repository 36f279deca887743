// Which name servers the resolver asks, and the small readers that finding
// out needs.
//
//   server_list_get        0 with the servers copied out: DNSCACHEIP, else
//                          the "nameserver" lines of /etc/resolv.conf, else
//                          127.0.0.1; a load is reused for 9999 more calls
//                          and at most 600 seconds (monotonic clock). -1 with errno when
//                          /etc/resolv.conf exists but cannot be read, or
//                          memory runs out (the next call loads again)
//   read_file_whole        1 with the whole file in s; 0 when it does not
//                          exist; -1 with errno on any other failure
//   read_descriptor_whole  0 with everything up to end of file in s; -1
//                          with errno; the descriptor is closed either way
//
// A slot of 0.0.0.0 holds no server; the addresses come first.
#ifndef RESOLVER_CONFIG_H
#define RESOLVER_CONFIG_H

#include <stdint.h>

#include "../support/dynstr.h"
#include "../support/number.h"

enum { SERVER_SLOTS = 16 };

struct server_list {
  ipv4_addr slot[SERVER_SLOTS];
};

[[nodiscard]] int server_list_get(server_list *out);
[[nodiscard]] int read_file_whole(const char *path, dynstr *s, uint32_t step);
[[nodiscard]] int read_descriptor_whole(int fd, dynstr *s, uint32_t step);

#endif
