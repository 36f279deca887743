#include "address.h"

#include <string.h>

#include "text.h"

ip_address ip_address_from_v6(const ipv6_addr &a) {
  ip_address ip = {ip_family::v6, {}};
  if (ipv6_is_v4_mapped(&a)) {
    ip.family = ip_family::v4;
    memcpy(ip.octet, a.octet + 12, 4);
  } else {
    memcpy(ip.octet, a.octet, 16);
  }
  return ip;
}

uint32_t ip_address_format(char *to, const ip_address &a) {
  if (a.family == ip_family::v4) {
    ipv4_addr v4;
    memcpy(v4.octet, a.octet, 4);
    return ipv4_format(to, &v4);
  }
  ipv6_addr v6;
  memcpy(v6.octet, a.octet, 16);
  return ipv6_format(to, &v6);
}

bool ip_network_contains(const ip_network &net, const ip_address &addr) {
  if (net.addr.family != addr.family) return false;
  uint32_t whole = net.prefix / 8u;
  if (bytes_compare(net.addr.octet, whole, addr.octet) != 0) return false;
  uint32_t rest = net.prefix % 8u;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return ((net.addr.octet[whole] ^ addr.octet[whole]) & mask) == 0;
}

int ip_network_scan(const char *text, ip_network *net) {
  uint32_t length = text_length(text);
  uint32_t slash = byte_find(text, length, '/');
  if (slash == length || slash == 0) return 0;
  ip_address a;
  uint32_t bits;
  ipv4_addr v4;
  ipv6_addr v6;
  if (ipv4_scan_bytes(text, slash, &v4) == slash) {
    a = ip_address_from_v4(v4);
    bits = 32;
  } else if (ipv6_scan_bytes(text, slash, &v6) == slash) {
    a = {ip_family::v6, {}};
    bytes_copy(a.octet, 16, v6.octet);
    bits = 128;
  } else {
    return 0;
  }
  const char *digits = text + slash + 1;
  uint64_t prefix;
  uint32_t n = ulong_scan(digits, &prefix);
  if (n == 0 || digits[n] != 0) return 0;
  if (n > 3 || prefix > bits) return -1;
  ip_network result = {a, static_cast<uint8_t>(prefix)};
  // A network is named by its first address.
  for (uint32_t bit = static_cast<uint32_t>(prefix); bit < bits; ++bit)
    if (a.octet[bit / 8] & (0x80u >> (bit % 8))) return -2;
  // A v4-mapped relay is an IPv4 address: so is a network inside
  // ::ffff:0:0/96.
  if (bits == 128 && prefix >= 96 && ipv6_is_v4_mapped(&v6)) {
    result.addr = ip_address_from_v6(v6);
    result.prefix = static_cast<uint8_t>(prefix - 96);
  }
  *net = result;
  return 1;
}

int ip_network_read(const char *text, ip_network *net) {
  uint32_t length = text_length(text);
  if (byte_find(text, length, '/') < length) return ip_network_scan(text, net);
  // A dotted IPv4 address may be followed by anything; an IPv6 address
  // must be the whole text.
  ipv4_addr v4;
  ipv6_addr v6;
  if (ipv4_scan(text, &v4) != 0) {
    *net = {ip_address_from_v4(v4), 32};
  } else if (length > 0 && ipv6_scan_bytes(text, length, &v6) == length) {
    net->addr = ip_address_from_v6(v6);
    net->prefix = net->addr.family == ip_family::v4 ? 32 : 128;
  } else {
    return 0;
  }
  return 1;
}

const char *ip_network_problem(int scanned) {
  return scanned == -1   ? "prefix length out of range"
         : scanned == -2 ? "host bits set"
                         : nullptr;
}

bool is_private_address(const ip_address &addr) {
  const unsigned char *o = addr.octet;
  if (addr.family == ip_family::v4) {
    if (o[0] == 127 || o[0] == 10) return true;
    if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return true;
    return o[0] == 192 && o[1] == 168;
  }
  bool high_zero = true;  // the first 15 bytes
  for (int i = 0; i < 15; ++i) high_zero = high_zero && o[i] == 0;
  if (high_zero && o[15] <= 1) return true;  // :: and ::1
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (o[0] & 0xfe) == 0xfc;                           // fc00::/7
}
