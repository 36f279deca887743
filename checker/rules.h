// The rules-file check: a candidate looked up in the -X cdb file, in the
// IP-address rules convention of tcpserver. An IPv4 address a.b.c.d is
// looked up under the keys a.b.c.d, a.b.c., a.b., a. and the empty key; an
// IPv6 address under its RFC 5952 text, then under the text IPv6 tcpserver
// writes for it where that differs (a lone zero group written as "::"),
// then the empty key. The first key found decides: a value whose first
// byte is 'D' denies, any other value allows.
//
//   rules_check        -1 not listed, 0 allowed, 1 denied; error is the
//                      errno when the file could not be read, opened says
//                      whether it could be opened (the caller decides when
//                      that ends the run: a file that opens is logged as
//                      checked first)
//   rules_lookup       one key in an open reader: -1 absent, 0 allowing,
//                      1 denying, RULES_UNREADABLE with errno when the
//                      file cannot be read
//   rules_log_checking, rules_log_result   the two activity-log entries
//                      of one check
//   rules_reason       "a.b.c.d is blocked (deny) in " and the file
//   rules_unreadable   the fatal "unable to read " line for error, exit 111
#ifndef CHECKER_RULES_H
#define CHECKER_RULES_H

#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/range.h"
#include "cdb.h"
#include "config.h"
#include "log.h"

struct rules_answer {
  check_result result;
  int error;  // 0, or why the file could not be read
  bool opened;  // the open succeeded (an error came from a lookup)
};

enum { RULES_UNREADABLE = -2 };

[[nodiscard]] rules_answer rules_check(const char *path, const ip_address &addr);
[[nodiscard]] int rules_lookup(cdb_reader *reader, byte_range key);
void rules_log_checking(activity_log &log, const char *path, const ip_address &addr);
void rules_log_result(activity_log &log, const ip_address &addr, check_result result);
void rules_reason(dynstr &reason, const ip_address &addr, const char *path);
[[noreturn]] void rules_unreadable(const char *path, int error);

#endif
