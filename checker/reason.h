// The texts that say why a message is blocked: the reason a check leaves
// (a list's, the rules file's) and the report line and X-Spam-Status text
// the verdict builds. Each function appends to a dynstr; when it cannot
// grow, the run ends with the fatal "out of memory" line (exit 111), so a
// reason is never cut short.
//
//   reason_put          the bytes
//   reason_put_text     a text without its NUL
//   reason_put_address  an address as text
//   reason_put_number   a whole number, '-' in front when negative
//   reason_put_code     a list's answer code in parentheses: " (127.0.0.2)"
#ifndef CHECKER_REASON_H
#define CHECKER_REASON_H

#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/number.h"
#include "../support/range.h"

void reason_put(dynstr &to, byte_range bytes);
void reason_put_text(dynstr &to, const char *text);
void reason_put_address(dynstr &to, const ip_address &addr);
void reason_put_number(dynstr &to, int n);
void reason_put_code(dynstr &to, const ipv4_addr &code);

#endif
