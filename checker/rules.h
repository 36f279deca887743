// The rules-file check: a candidate looked up in the -X cdb file, in the
// IP-address rules convention of tcpserver (of IPv6 tcpserver for IPv6).
// An IPv4 address a.b.c.d is looked up under the keys a.b.c.d, a.b.c.,
// a.b., a. and the empty key. An IPv6 address under its RFC 5952 text,
// then under the text IPv6 tcpserver writes for it where that differs (a
// lone zero group written as "::" too), then under each prefix of
// tcpserver's text that ends with ':', longest first, then the empty key:
// 2001:db8:bad::27 as 2001:db8:bad::27, 2001:db8:bad::, 2001:db8:bad:,
// 2001:db8:, 2001: and "". The first key found decides: a value whose
// first byte is 'D' denies, any other value allows.
//
//   rules_check        what the file says of the address: not listed,
//                      allowed or denied; or unopened or unreadable with
//                      the errno (the caller decides when that ends the
//                      run: a file that opens is logged as checked first)
//   rules_log_checking, rules_log_result   the two activity-log entries
//                      of one check, the second of an answer the file
//                      gave (not listed, allowed, denied)
//   rules_reason       "a.b.c.d is blocked (deny) in " and the file
#ifndef CHECKER_RULES_H
#define CHECKER_RULES_H

#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/range.h"
#include "cdb.h"
#include "log.h"

// What the rules file says of an address, or why it cannot say.
enum class rules_result : unsigned char {
  not_listed,  // no key of the address is in the file
  allowed,     // the first key found allows
  denied,      // the first key found denies
  unopened,    // the file could not be opened
  unreadable,  // the file opened, but a lookup could not read it
};

// The file's own answer, as against a failure to read it.
constexpr bool rules_decided(rules_result r) {
  return r == rules_result::allowed || r == rules_result::denied;
}

struct rules_answer {
  rules_result result;
  int error;  // unopened, unreadable: the errno; else 0
};

[[nodiscard]] rules_answer rules_check(const char *path, const ip_address &addr);
void rules_log_checking(activity_log &log, const char *path, const ip_address &addr);
void rules_log_result(activity_log &log, const ip_address &addr, rules_result result);
void rules_reason(dynstr &reason, const ip_address &addr, const char *path);

#endif
