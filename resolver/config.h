// Which name servers the resolver asks, and the small readers that finding
// out needs.
//
//   server_list_get        0 with the servers copied out: DNSCACHEIP, else
//                          the "nameserver" lines of the file at conf_path
//                          (RESOLV_CONF_PATH), else 127.0.0.1. A load is kept
//                          in the cache and reused for 9999 more calls and
//                          at most 600 seconds after now, the time of the
//                          call that loaded (a tai_stamp_monotonic stamp, so
//                          that a clock set back cannot keep a load). -1
//                          with errno when the file exists but cannot be
//                          read, or memory runs out (the next call loads
//                          again)
//   server_cache_release   gives back the cache's storage: it holds no load
//   read_file_whole        1 with the whole file in s; 0 when it does not
//                          exist; -1 with errno on any other failure
//   read_descriptor_whole  0 with everything up to end of file in s; -1
//                          with errno; the descriptor is closed either way
//
// A slot of 0.0.0.0 holds no server; the addresses come first. A
// server_cache{} holds no load, so its first use loads.
#ifndef RESOLVER_CONFIG_H
#define RESOLVER_CONFIG_H

#include <stdint.h>

#include "../support/dynstr.h"
#include "../support/number.h"
#include "../support/tai.h"

enum { SERVER_SLOTS = 16 };

inline constexpr char RESOLV_CONF_PATH[] = "/etc/resolv.conf";

struct server_list {
  ipv4_addr slot[SERVER_SLOTS];
};

// The last load, valid until it expires or is used up.
struct server_cache {
  server_list list;
  bool valid;
  tai_stamp expiry;
  uint32_t uses;  // calls it still serves
  dynstr text;    // the file's text; its storage serves every load
};

[[nodiscard]] int server_list_get(server_cache *cache, const char *conf_path,
                                  const tai_stamp *now, server_list *out);
void server_cache_release(server_cache *cache);
[[nodiscard]] int read_file_whole(const char *path, dynstr *s, uint32_t step);
[[nodiscard]] int read_descriptor_whole(int fd, dynstr *s, uint32_t step);

#endif
