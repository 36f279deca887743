// Relay addresses of both families: mapped IPv6 addresses become IPv4 ones,
// text and equality follow the family.
#include "../../support/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ip_address v6(const char *text) {
  ipv6_addr a = {};
  EXPECT_GT(ipv6_scan_bytes(text, static_cast<uint32_t>(strlen(text)), &a), 0u) << text;
  return ip_address_from_v6(a);
}

ip_address v4(const char *text) {
  ipv4_addr a = {};
  EXPECT_GT(ipv4_scan(text, &a), 0u) << text;
  return ip_address_from_v4(a);
}

std::string text(const ip_address &a) {
  char buffer[IP_TEXT_MAX];
  uint32_t n = ip_address_format(buffer, a);
  EXPECT_EQ(ip_address_format(nullptr, a), n);
  return std::string(buffer, n);
}

TEST(IpAddress, FamiliesTextAndEquality) {
  EXPECT_EQ(text(v4("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(text(v4("255.255.255.255")), "255.255.255.255");
  EXPECT_EQ(text(v6("2001:DB8::0:25")), "2001:db8::25");
  EXPECT_EQ(text(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")).size(), uint32_t{IP_TEXT_MAX});

  // A mapped address is the IPv4 address itself, bytes and all.
  ip_address mapped = v6("::FFFF:192.0.2.7");
  EXPECT_EQ(mapped.family, ip_family::v4);
  EXPECT_EQ(text(mapped), "192.0.2.7");
  EXPECT_TRUE(ip_address_equal(mapped, v4("192.0.2.7")));
  ip_address plain = v4("192.0.2.7");
  EXPECT_EQ(memcmp(&mapped, &plain, sizeof mapped), 0) << "no stray bytes";

  // The same bytes in the other family are another address.
  EXPECT_EQ(v6("::192.0.2.7").family, ip_family::v6);
  EXPECT_FALSE(ip_address_equal(v6("::192.0.2.7"), v4("192.0.2.7")));
  EXPECT_FALSE(ip_address_equal(v6("c000:207::"), v4("192.0.2.7")));
  EXPECT_FALSE(ip_address_equal(v6("2001:db8::1"), v6("2001:db8::2")));
  EXPECT_TRUE(ip_address_equal(v6("2001:db8::1"), v6("2001:0db8:0:0:0:0:0:1")));
}

}  // namespace
