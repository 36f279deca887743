// One address type for relays of either family, so that a relay found in a
// header line is passed on, compared and written the same way whatever it is.
//
//   ip_address_from_v4   the IPv4 address
//   ip_address_from_v6   the IPv6 address, or for a v4-mapped one
//                        (::ffff:0:0/96) its IPv4 address
//   ip_address_format    dotted text for IPv4, canonical IPv6 text (see
//                        ipv6.h) otherwise; no NUL, a null destination only
//                        counts; returns the length (at most IP_TEXT_MAX)
//   ip_address_equal     true when family and address bytes are equal
//   ip_network_contains  true when addr lies in the network: the same
//                        family and the first prefix bits equal
//   ip_network_scan      "address/prefix" (the whole text): 1 with the
//                        network (one inside ::ffff:0:0/96 as the IPv4
//                        network it maps); 0 when the text is no such
//                        network; -1 for a prefix length out of range, -2
//                        when bits past the prefix are set
//   ip_network_read      an address or network as an option names one:
//                        with a '/', the network ip_network_scan reads (the
//                        same results); else a dotted IPv4 address at the
//                        text's start (what follows it is not looked at) or
//                        an IPv6 address as the whole text, 1 with it as a
//                        network of all its bits; 0 for any other text
//   ip_network_problem   what is wrong with a network that ip_network_read
//                        or ip_network_scan gave -1 or -2 for ("prefix
//                        length out of range", "host bits set"); null else
//   is_private_address   127/8, 10/8, 172.16/12, 192.168/16; ::1, ::,
//                        fe80::/10 and fc00::/7
//
// An IPv4 address keeps its four bytes in octet[0..3] and zeros after them,
// so the whole record of two equal addresses is equal.
#ifndef SUPPORT_ADDRESS_H
#define SUPPORT_ADDRESS_H

#include <stdint.h>
#include <string.h>

#include "ipv6.h"
#include "number.h"

enum class ip_family : unsigned char { v4, v6 };

struct ip_address {
  ip_family family;
  unsigned char octet[16];  // network order
};

enum { IP_TEXT_MAX = 39 };

// A network: an address and the number of its leading bits that count (a
// single address counts all 32 or 128).
struct ip_network {
  ip_address addr;
  uint8_t prefix;
};

ip_address ip_address_from_v6(const ipv6_addr &a);
uint32_t ip_address_format(char *to, const ip_address &a);
bool ip_network_contains(const ip_network &net, const ip_address &addr);
[[nodiscard]] int ip_network_scan(const char *text, ip_network *net);
[[nodiscard]] int ip_network_read(const char *text, ip_network *net);
const char *ip_network_problem(int scanned);
[[nodiscard]] bool is_private_address(const ip_address &addr);

// Inline: the header scanner builds and compares every candidate.
inline ip_address ip_address_from_v4(const ipv4_addr &a) {
  return {ip_family::v4, {a.octet[0], a.octet[1], a.octet[2], a.octet[3]}};
}

inline bool ip_address_equal(const ip_address &a, const ip_address &b) {
  uint64_t x[2], y[2];
  memcpy(x, a.octet, 16);
  memcpy(y, b.octet, 16);
  return a.family == b.family && x[0] == y[0] && x[1] == y[1];
}

#endif
