#include "address.h"

#include "text.h"

ip_address ip_address_from_v6(const ipv6_addr &a) {
  ip_address ip = {ip_family::v6, {}};
  if (ipv6_is_v4_mapped(&a)) {
    ip.family = ip_family::v4;
    bytes_copy(ip.octet, 4, a.octet + 12);
  } else {
    bytes_copy(ip.octet, 16, a.octet);
  }
  return ip;
}

uint32_t ip_address_format(char *to, const ip_address &a) {
  if (a.family == ip_family::v4) {
    ipv4_addr v4;
    bytes_copy(v4.octet, 4, a.octet);
    return ipv4_format(to, &v4);
  }
  ipv6_addr v6;
  bytes_copy(v6.octet, 16, a.octet);
  return ipv6_format(to, &v6);
}
