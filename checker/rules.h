// The rules-file check: a candidate looked up in the -X cdb file under the
// keys a.b.c.d, a.b.c., a.b., a. and the empty key; a value whose first byte
// is 'D' denies.
//
//   rules_check    -1 not listed, 0 allowed, 1 blocked (block_reason set);
//                  ends the process (111) when the file cannot be read
//   rules_lookup   -1 key absent, 0 allowing, 1 denying
#ifndef CHECKER_RULES_H
#define CHECKER_RULES_H

#include <stdint.h>

#include "../support/number.h"
#include "cdb.h"
#include "config.h"

check_result rules_check(const ipv4_addr *addr);
check_result rules_lookup(cdb_reader *reader, const char *key, uint32_t keylen);

#endif
