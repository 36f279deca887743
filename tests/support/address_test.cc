// Relay addresses of both families: mapped IPv6 addresses become IPv4 ones,
// text and equality follow the family; networks as text and options give
// them, and the private ranges.
#include "../../support/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks addresses, networks and the private ranges by parsing literal texts and comparing the
// results with expected ones. The helpers v6 and v4 turn a text into the common address type and
// text turns one back. The later tests walk tables of cases and print the text of a row that
// fails, so a new rule is usually one more row.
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

// The call with a null buffer must return the same length as the one that writes. The string is
// built from that count, because the longest text fills the buffer: eight groups of four digits
// and seven colons make 39 characters.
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
  // The comparison covers the whole object, not just the four address bytes, so both conversions
  // must leave the rest of it identical.
  EXPECT_EQ(memcmp(&mapped, &plain, sizeof mapped), 0) << "no stray bytes";

  // The same bytes in the other family are another address.
  EXPECT_EQ(v6("::192.0.2.7").family, ip_family::v6);
  EXPECT_FALSE(ip_address_equal(v6("::192.0.2.7"), v4("192.0.2.7")));
  EXPECT_FALSE(ip_address_equal(v6("c000:207::"), v4("192.0.2.7")));
  EXPECT_FALSE(ip_address_equal(v6("2001:db8::1"), v6("2001:db8::2")));
  EXPECT_TRUE(ip_address_equal(v6("2001:db8::1"), v6("2001:0db8:0:0:0:0:0:1")));
}

}  // namespace

namespace {

TEST(IpNetwork, TextForms) {
  struct Case {
    const char *text;
    // 1 is a network, 0 a text that has not the form of one, -1 a prefix length out of range, -2
    // address bits set beyond the prefix.
    int result;  // of ip_network_scan
    uint8_t prefix;
  };
  // Mapped networks lose the 96 bits of the mapping prefix: /104 becomes /8, /96 becomes /0 and
  // /128 becomes /32.
  const Case cases[] = {
      {"10.0.0.0/8", 1, 8},          {"192.0.2.128/25", 1, 25},   {"0.0.0.0/0", 1, 0},
      {"192.0.2.7/32", 1, 32},       {"2001:db8::/32", 1, 32},    {"::/0", 1, 0},
      {"2001:db8::25/128", 1, 128},  {"10.0.0.0/33", -1, 0},      {"2001:db8::/129", -1, 0},
      {"10.0.0.0/0008", -1, 0},      {"10.0.0.1/8", -2, 0},       {"2001:db8::1/32", -2, 0},
      {"192.0.2.0/", 0, 0},          {"/8", 0, 0},                {"10.0.0.0/8x", 0, 0},
      {"10.0.0/8", 0, 0},            {"10.0.0.0x/8", 0, 0},       {"10.0.0.0/-8", 0, 0},
      {"10.0.0.0", 0, 0},            {"2001:db8::/32/1", 0, 0},
      // A network inside ::ffff:0:0/96 is the IPv4 network it maps.
      {"::ffff:10.0.0.0/104", 1, 8}, {"::ffff:0:0/96", 1, 0},     {"::ffff:192.0.2.7/128", 1, 32},
  };
  for (const Case &c : cases) {
    ip_network net = {};
    EXPECT_EQ(ip_network_scan(c.text, &net), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(net.prefix, c.prefix) << c.text;
    }
  }
}

TEST(IpNetwork, Contains) {
  struct Case {
    const char *network;
    const char *addr;
    bool inside;
  };
  // The rows sit on both sides of a prefix edge. With /33 the top bit of the third group decides:
  // 7fff has it clear and is inside, 8000 has it set and is outside. A /0 network still holds only
  // its own family.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},          {"10.0.0.0/8", "11.0.0.0", false},
      {"192.0.2.128/25", "192.0.2.255", true},     {"192.0.2.128/25", "192.0.2.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},          {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/33", "2001:db8:8000::", false}, {"2001:db8::/33", "2001:db8:7fff::", true},
      {"::/0", "192.0.2.7", false},                {"192.0.2.7/32", "192.0.2.7", true},
      // v4-mapped relays are IPv4 addresses, and so are mapped networks.
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},   {"::ffff:10.0.0.0/104", "::ffff:10.0.0.2", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},  {"::ffff:0:0/96", "203.0.113.9", true},
      {"10.0.0.0/8", "::ffff:10.0.0.2", true},
  };
  for (const Case &c : cases) {
    ip_network net;
    // A failed scan must end the test here, since net has no initial value.
    ASSERT_EQ(ip_network_scan(c.network, &net), 1) << c.network;
    ip_address a = strchr(c.addr, ':') ? v6(c.addr) : v4(c.addr);
    EXPECT_EQ(ip_network_contains(net, a), c.inside) << c.network << " " << c.addr;
  }
}

// An option's address or network: the texts ipsift -x and relaytap -x
// take, and the problem each refused one is said with.
TEST(IpNetwork, OptionForms) {
  struct Case {
    const char *text;
    int result;
    const char *network;  // result 1: the same network as "address/prefix"
  };
  const Case cases[] = {
      {"192.0.2.7", 1, "192.0.2.7/32"},
      {"192.0.2.7junk", 1, "192.0.2.7/32"},  // a dotted address may be followed by anything
      {"10.0.0.0/8", 1, "10.0.0.0/8"},
      {"2001:DB8::25", 1, "2001:db8::25/128"},
      {"::ffff:192.0.2.7", 1, "192.0.2.7/32"},
      {"::ffff:10.0.0.0/104", 1, "10.0.0.0/8"},
      {"2001:db8::/32", 1, "2001:db8::/32"},
      {"10.0.0.0/33", -1, nullptr},
      {"2001:db8::/129", -1, nullptr},
      {"10.0.0.1/8", -2, nullptr},
      {"2001:db8::1/32", -2, nullptr},
      {"", 0, nullptr},
      {"junk", 0, nullptr},
      {"1.2.3.300", 0, nullptr},
      {"2001:db8::25junk", 0, nullptr},
      {"2001:db8::25 ", 0, nullptr},
      {"fe80::1%lo", 0, nullptr},
      {"[2001:db8::25]", 0, nullptr},
      {"10.0.0.0/8x", 0, nullptr},
      {"10.0.0.0/", 0, nullptr},
      {"junk/8", 0, nullptr},
      {"/8", 0, nullptr},
  };
  for (const Case &c : cases) {
    ip_network net = {}, want = {};
    EXPECT_EQ(ip_network_read(c.text, &net), c.result) << c.text;
    if (c.result == 1) {
      ASSERT_EQ(ip_network_scan(c.network, &want), 1) << c.network;
      EXPECT_TRUE(ip_address_equal(net.addr, want.addr) && net.prefix == want.prefix) << c.text;
    }
    // Only the negative results have a message; for 0 and 1 the function must return null.
    EXPECT_EQ(ip_network_problem(c.result) != nullptr, c.result < 0) << c.text;
  }
  EXPECT_STREQ(ip_network_problem(-1), "prefix length out of range");
  EXPECT_STREQ(ip_network_problem(-2), "host bits set");
}

TEST(PrivateAddress, TheRangesAndTheirEdges) {
  struct Case {
    const char *addr;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.0", true},       {"127.255.255.255", true}, {"10.0.0.0", true},
      {"10.255.255.255", true},  {"172.16.0.0", true},      {"172.31.255.255", true},
      {"192.168.0.0", true},     {"192.168.255.255", true}, {"126.255.255.255", false},
      {"128.0.0.0", false},      {"9.255.255.255", false},  {"11.0.0.0", false},
      {"172.15.255.255", false}, {"172.32.0.0", false},     {"192.167.255.255", false},
      {"192.169.0.0", false},    {"168.192.0.1", false},    {"0.0.0.0", false},
      {"::1", true},             {"::", true},              {"::2", false},
      {"fe80::1", true},         {"febf::1", true},         {"fec0::1", false},
      {"fc00::1", true},         {"fdff::1", true},         {"fe00::1", false},
      {"2001:db8::1", false},
  };
  for (const Case &c : cases) {
    ip_address a = strchr(c.addr, ':') ? v6(c.addr) : v4(c.addr);
    EXPECT_EQ(is_private_address(a), c.is_private) << c.addr;
  }
}

}  // namespace
