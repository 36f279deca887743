// IPv6 text both ways: whatever the scanner takes stays within its bytes and
// formats to canonical text that scans back to the same address; any 16
// bytes format to text that scans back to them, canonical on a second pass.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../support/ipv6.h"

// Canonical text of a, checked to scan back to a; returns its length.
static uint32_t round_trip(const ipv6_addr &a, char *text) {
  uint32_t n = ipv6_format(text, &a);
  if (n < 2 || n > IPV6_TEXT_MAX || ipv6_format(nullptr, &a) != n) abort();
  ipv6_addr again;
  if (ipv6_scan_bytes(text, n, &again) != n || memcmp(again.octet, a.octet, 16)) abort();
  char second[IPV6_TEXT_MAX];
  if (ipv6_format(second, &again) != n || memcmp(second, text, n)) abort();
  for (uint32_t i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'F') abort();
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy, so that any read past the count is caught.
  char *bytes = static_cast<char *>(malloc(size ? size : 1));
  memcpy(bytes, data, size);
  ipv6_addr a;
  uint32_t used = ipv6_scan_bytes(bytes, static_cast<uint32_t>(size), &a);
  if (used > size) abort();
  char text[IPV6_TEXT_MAX];
  if (used) round_trip(a, text);
  free(bytes);

  if (size >= 16) {
    memcpy(a.octet, data, 16);
    round_trip(a, text);
    char nibbles[IPV6_NIBBLES_SIZE];
    if (ipv6_format_nibbles(nibbles, &a) != IPV6_NIBBLES_SIZE) abort();
  }
  return 0;
}
