// The resolver's insides that only its own modules and the tests reach:
// hooks that let a test put the configuration, the random source and the
// clock where it wants them, and the wait of a lookup batch in its parts.
//
//   resolver_conf_path       the file read instead of /etc/resolv.conf
//   server_list_get_at       server_list_get judged at a given (monotonic)
//                            time
//   server_list_forget       the next server_list_get loads again
//   query_random_input       a copy of the random source's 12-word input
//                            block (its counter is raised before each SURF)
//   query_random_output_set  the next 8 words query_random hands out, last
//                            word first, in place of SURF's
//   lookup_batch_poll_setup  fills one poll entry per running exchange and
//                            lowers *deadline to the earliest of theirs;
//                            returns the number of entries
//   lookup_batch_step        steps every exchange of those entries (after
//                            the wait; no lookup added since the set-up),
//                            judging timeouts by now, then starts queued
//                            lookups
//   wait_ready               polls once, until an entry is ready or the
//                            deadline (plus 20 ms) has passed
#ifndef RESOLVER_INTERNAL_H
#define RESOLVER_INTERNAL_H

#include <poll.h>
#include <stdint.h>

#include "../support/tai.h"
#include "batch.h"
#include "config.h"

extern const char *resolver_conf_path;
int server_list_get_at(server_list *out, const tai_stamp *now);
void server_list_forget(void);

void query_random_input(uint32_t *in);
void query_random_output_set(const uint32_t *out);

uint32_t lookup_batch_poll_setup(lookup_batch *b, pollfd *entries, tai_stamp *deadline);
void lookup_batch_step(lookup_batch *b, const pollfd *entries, uint32_t count,
                       const tai_stamp *now);
void wait_ready(pollfd *entries, uint32_t count, const tai_stamp *deadline, const tai_stamp *now);

#endif
