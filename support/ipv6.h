// IPv6 addresses to and from text.
//
//   ipv6_scan_bytes      the length of the run of address characters (hex
//                        digits, ':' and '.') at the start of the n bytes when
//                        the whole run is exactly one address, else 0
//   ipv6_format          the canonical text of an address (2..39 bytes)
//   ipv6_format_compact  the same, but a lone zero group is written as "::"
//                        too (as IPv6 tcpserver writes an address)
//   ipv6_format_nibbles  the 32 hex digits of an address, last first, joined
//                        by '.' in lower case (63 bytes), as DNS names them
//   ipv6_is_v4_mapped    true for ::ffff:0:0/96
//
// Formatters write no NUL and return the number of bytes written; given a
// null destination they only count.
//
// The scanner takes the text forms of RFC 4291: eight groups of one to four
// hex digits in either case joined by ':', where one "::" stands for one or
// more zero groups (also at either end, or alone), and the last 32 bits may be
// written as a dotted IPv4 address (parts 0..255). It never reads past n, and
// it looks at nothing after the run: a zone id ("%eth0") or any other text
// there is the caller's to judge.
//
// The canonical text is that of RFC 5952: lower case, no leading zeros in a
// group, the longest run of two or more zero groups written as "::" (the
// first of equally long runs), a lone zero group as "0". The dotted form of
// the last 32 bits is never written.
#ifndef SUPPORT_IPV6_H
#define SUPPORT_IPV6_H

#include <stdint.h>

// Sixteen bytes of an IPv6 address in network order.
struct ipv6_addr {
  unsigned char octet[16];
};

enum { IPV6_TEXT_MAX = 39, IPV6_NIBBLES_SIZE = 63 };

[[nodiscard]] uint32_t ipv6_scan_bytes(const char *bytes, uint32_t n, ipv6_addr *addr);
uint32_t ipv6_format(char *to, const ipv6_addr *addr);
uint32_t ipv6_format_compact(char *to, const ipv6_addr *addr);
uint32_t ipv6_format_nibbles(char *to, const ipv6_addr *addr);
bool ipv6_is_v4_mapped(const ipv6_addr *addr);

#endif
