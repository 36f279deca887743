/*
 * Formats each address, number or code in a stack buffer, then appends it whole through
 * reason_put, so a text is never added piece by piece.
 */
#include "reason.h"

#include "config.h"

void reason_put(dynstr &to, byte_range bytes) {
  if (!dynstr_append_bytes(&to, bytes.data, bytes.length)) out_of_memory_exit();
}

void reason_put_text(dynstr &to, const char *text) {
  if (!dynstr_append_text(&to, text)) out_of_memory_exit();
}

void reason_put_address(dynstr &to, const ip_address &addr) {
  char text[IP_TEXT_MAX];
  reason_put(to, byte_range(text, ip_address_format(text, addr)));
}

void reason_put_number(dynstr &to, int n) {
  char text[ULONG_TEXT_MAX + 1];
  uint32_t length = 0;
  if (n < 0) text[length++] = '-';
  // Widened before the negation, since -INT_MIN overflows an int: -2147483648 becomes '-' and then
  // 2147483648.
  const int64_t wide = n;
  length += ulong_format(text + length, static_cast<uint64_t>(wide < 0 ? -wide : wide));
  reason_put(to, byte_range(text, length));
}

void reason_put_code(dynstr &to, const ipv4_addr &code) {
  // The 3 extra bytes hold the space and the two parentheses.
  char text[IPV4_TEXT_MAX + 3];
  uint32_t length = 0;
  text[length++] = ' ';
  text[length++] = '(';
  length += ipv4_format(text + length, &code);
  text[length++] = ')';
  reason_put(to, byte_range(text, length));
}
