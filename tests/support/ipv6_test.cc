// IPv6 text: the forms the scanner takes and refuses, the canonical text
// the formatter writes, and the nibble names of reverse lookups.
#include "../../support/ipv6.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string canonical(const ipv6_addr &a) {
  char text[IPV6_TEXT_MAX];
  uint32_t n = ipv6_format(text, &a);
  EXPECT_EQ(ipv6_format(nullptr, &a), n) << "counting gives the written length";
  return std::string(text, n);
}

ipv6_addr parsed(const std::string &text) {
  ipv6_addr a = {};
  EXPECT_EQ(ipv6_scan_bytes(text.data(), static_cast<uint32_t>(text.size()), &a), text.size())
      << text;
  return a;
}

TEST(Ipv6, ScanAndCanonicalText) {
  struct Case {
    const char *text;
    uint32_t used;
    const char *canonical;
  } cases[] = {
      {"::", 2, "::"},
      {"::1", 3, "::1"},
      {"1::", 3, "1::"},
      {"0:0:0:0:0:0:0:0", 15, "::"},
      {"2001:DB8::1", 11, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 39, "2001:db8::1"},
      {"FFFF:ffff:FfFf:ffff:ffff:ffff:ffff:fFFF", 39, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // The longest zero run is "::", the first of equal ones; one zero group is "0".
      {"2001:db8:0:0:1:0:0:1", 20, "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", 18, "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", 20, "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:0", 15, "1:0:0:2::"},
      {"1:2:3:4:5:6:7::", 15, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 15, "0:2:3:4:5:6:7:8"},
      {"1:2:3::5:6:7:8", 14, "1:2:3:0:5:6:7:8"},
      // Dotted last 32 bits; never written back that way.
      {"::ffff:192.0.2.7", 16, "::ffff:c000:207"},
      {"::1.2.3.4", 9, "::102:304"},
      {"1:2:3:4:5:6:255.255.255.255", 27, "1:2:3:4:5:6:ffff:ffff"},
      // What follows the run is the caller's.
      {"fe80::1%eth0", 7, "fe80::1"},
      {"2001:db8::25)", 12, "2001:db8::25"},
      {"2001:db8::g", 10, "2001:db8::"},
  };
  for (const Case &c : cases) {
    ipv6_addr a = {};
    ASSERT_EQ(ipv6_scan_bytes(c.text, static_cast<uint32_t>(strlen(c.text)), &a), c.used) << c.text;
    EXPECT_EQ(canonical(a), c.canonical) << c.text;
    EXPECT_EQ(canonical(parsed(c.canonical)), c.canonical) << "canonical text is stable";
  }
}

TEST(Ipv6, RefusedForms) {
  const char *refused[] = {
      "", ":", ":::", "1", "1.2.3.4",
      "12345::1", "1:00000::",                          // groups over four digits
      "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8",           // nine groups, with or without "::"
      "1:2:3:4:5:6:7",                                    // too few without "::"
      "1::2::3", "::1::", "1:::2",                        // a second "::"
      "1.2.3.4::", "::1.2.3.4:1", "1:2:3:4:5:6:7:1.2.3.4",  // dotted part not last
      "::1.2.3", "::1.2.3.256", "::1..2.3", "::1a.2.3.4", "::1.2.3.4.",
      "fffg::1", "2001:dg8::1",                           // hex digits past f
      ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", ":1::", "::1:",  // a single ':' at an end
      "%eth0",
  };
  for (const char *text : refused) {
    ipv6_addr a = {};
    EXPECT_EQ(ipv6_scan_bytes(text, static_cast<uint32_t>(strlen(text)), &a), 0u) << text;
  }
}

TEST(Ipv6, ScanStopsAtTheCount) {
  const char text[] = "2001:db8::1";
  ipv6_addr a;
  EXPECT_EQ(ipv6_scan_bytes(text, 9, &a), 0u) << "2001:db8: ends in a single ':'";
  EXPECT_EQ(ipv6_scan_bytes(text, 10, &a), 10u);
  EXPECT_EQ(canonical(a), "2001:db8::");
  EXPECT_EQ(ipv6_scan_bytes(text, 0, &a), 0u);
}

TEST(Ipv6, NibbleNames) {
  struct Case {
    const char *text;
    const char *nibbles;
  } cases[] = {
      {"2001:db8:1:2:3:4:567:89ab",
       "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
      {"FEDC:BA98::", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.9.a.b.c.d.e.f"},
  };
  for (const Case &c : cases) {
    ipv6_addr a = parsed(c.text);
    char text[IPV6_NIBBLES_SIZE];
    ASSERT_EQ(ipv6_format_nibbles(text, &a), uint32_t{IPV6_NIBBLES_SIZE});
    EXPECT_EQ(std::string(text, IPV6_NIBBLES_SIZE), c.nibbles);
    EXPECT_EQ(ipv6_format_nibbles(nullptr, &a), uint32_t{IPV6_NIBBLES_SIZE});
  }
}

// The text IPv6 tcpserver writes, which rules files built for it hold: a
// lone zero group is compressed too, the first of equal runs still wins.
TEST(Ipv6, CompactText) {
  struct Case {
    const char *text;
    const char *compact;
  } cases[] = {
      {"2001:db8:0:1:1:1:1:1", "2001:db8::1:1:1:1:1"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:2:0:3:0:4:0", "1::2:0:3:0:4:0"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::"},
      {"0:1:2:3:4:5:6:7", "::1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::", "::"},
  };
  for (const Case &c : cases) {
    ipv6_addr a = parsed(c.text);
    char text[IPV6_TEXT_MAX];
    uint32_t n = ipv6_format_compact(text, &a);
    EXPECT_EQ(std::string(text, n), c.compact) << c.text;
    EXPECT_EQ(ipv6_format_compact(nullptr, &a), n);
  }
}

TEST(Ipv6, V4Mapped) {
  struct Case {
    const char *text;
    bool mapped;
  } cases[] = {
      {"::ffff:192.0.2.7", true},   {"::ffff:0:0", true},
      {"::192.0.2.7", false},       {"::fffe:192.0.2.7", false},
      {"1::ffff:192.0.2.7", false}, {"::1:ffff:192.0.2.7", false},
  };
  for (const Case &c : cases) {
    ipv6_addr a = parsed(c.text);
    EXPECT_EQ(ipv6_is_v4_mapped(&a), c.mapped) << c.text;
  }
}

}  // namespace
