// Decimal and dotted-address conversions, including the refusal of address
// parts above 255.
#include "../../support/number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the decimal, hex digit, IPv4 and byte-order conversions, mostly against tables of input
// and expected result. The scan tables pair a text with the count of characters taken, 0 when
// nothing is accepted, and with the value that comes out. dotted() turns an address back into
// text, so the IPv4 tests compare strings. Formatters are called with a buffer for the text, or
// with a null pointer for the length alone. The tests share no state and can run in any order.
std::string dotted(const ipv4_addr &a) {
  char text[IPV4_TEXT_MAX];
  return std::string(text, ipv4_format(text, &a));
}

TEST(Ulong, Format) {
  char text[ULONG_TEXT_MAX];
  EXPECT_EQ(ulong_format(text, 0), 1u);
  EXPECT_EQ(text[0], '0');
  EXPECT_EQ(ulong_format(text, UINT64_MAX), 20u);
  EXPECT_EQ(std::string(text, 20), "18446744073709551615");
  EXPECT_EQ(ulong_format(nullptr, 12345), 5u);
}

// A number past 64 bits is taken as the largest one, never as what is left
// after wrapping: 2^64 + 1 must not become 1.
TEST(Ulong, ScanSaturatesPastSixtyFourBits) {
  const std::string many_zeros(400, '0');
  struct Case {
    std::string text;
    uint32_t digits;
    uint64_t value;
    // True needs at least one digit, nothing after the digits and a value that fits: "12 " fails
    // on the space, 2^64 on its size.
    bool whole;  // ulong_scan_whole's answer
  } cases[] = {
      {"0", 1, 0, true},
      {"007x", 3, 7, false},
      {"x", 0, 0, false},
      {"", 0, 0, false},
      {"12 ", 2, 12, false},
      {"-1", 0, 0, false},
      {"18446744073709551614", 20, UINT64_MAX - 1, true},
      {"18446744073709551615", 20, UINT64_MAX, true},
      {"18446744073709551616", 20, UINT64_MAX, false},  // the last digit's add passes it
      {"18446744073709551617", 20, UINT64_MAX, false},
      {"18446744073709551620", 20, UINT64_MAX, false},
      {"18446744073709551625", 20, UINT64_MAX, false},  // the last times ten passes it
      {"28446744073709551615", 20, UINT64_MAX, false},
      {"99999999999999999999", 20, UINT64_MAX, false},
      {"184467440737095516150", 21, UINT64_MAX, false},
      {std::string(300, '9') + "x", 300, UINT64_MAX, false},
      // Leading zeros are digits like any other, and add nothing.
      {many_zeros + "18446744073709551615", 420, UINT64_MAX, true},
      {many_zeros + "18446744073709551616", 420, UINT64_MAX, false},
      {many_zeros + "5", 401, 5, true},
      {many_zeros, 400, 0, true},
  };
  for (const Case &c : cases) {
    // 99 is no expected value, so a scan that leaves n alone is noticed: "x" takes 0 digits but
    // must still store 0.
    uint64_t n = 99;
    EXPECT_EQ(ulong_scan(c.text.c_str(), &n), c.digits) << c.text;
    EXPECT_EQ(n, c.value) << c.text;
    n = 99;
    EXPECT_EQ(ulong_scan_whole(c.text.c_str(), &n), c.whole) << c.text;
    EXPECT_EQ(n, c.value) << c.text;
  }
}

TEST(HexDigit, LowFourBitsInLowerCase) {
  std::string digits;
  // Values above 15 lose their upper bits: 16 is 0x10 and gives '0', 0xab gives 'b'.
  for (uint32_t v : {0u, 9u, 10u, 15u, 16u, 0xabu, 0xffffu}) digits += hex_digit(v);
  EXPECT_EQ(digits, "09af0bf");
  static_assert(hex_digit(12) == 'c');
}

TEST(Ipv4, IsZeroOnlyForAllFourZero) {
  EXPECT_TRUE(ipv4_is_zero({{0, 0, 0, 0}}));
  // One octet is set at a time, so a check that skips an octet fails at its index.
  for (int i = 0; i < 4; ++i) {
    ipv4_addr a = {{0, 0, 0, 0}};
    a.octet[i] = 1;
    EXPECT_FALSE(ipv4_is_zero(a)) << i;
  }
  EXPECT_FALSE(ipv4_is_zero({{127, 0, 0, 1}}));
}

TEST(Ipv4, Scan) {
  struct Case {
    const char *text;
    uint32_t used;
    const char *addr;  // dotted result when used > 0
  } cases[] = {
      {"10.1.2.3)", 8, "10.1.2.3"},
      {"1.2.3.4.5", 7, "1.2.3.4"},
      {"0.20.30.40", 10, "0.20.30.40"},
      {"0001.002.03.4", 13, "1.2.3.4"},          // leading zeros are allowed
      {"255.255.255.255x", 15, "255.255.255.255"},
      {"00000000000000000000255.1.1.1", 29, "255.1.1.1"},
      {"1.2.3", 0, nullptr},
      {"1..2.3.4", 0, nullptr},
      {".1.2.3.4", 0, nullptr},
      {" 1.2.3.4", 0, nullptr},
      {"-1.2.3.4", 0, nullptr},
      {"", 0, nullptr},
      // A part above 255 is no address part, whatever its length: no wrap.
      {"1.2.3.300", 0, nullptr},
      {"256.1.1.1", 0, nullptr},
      {"256.1.1.300", 0, nullptr},
      {"1.2.3.18446744073709551616", 0, nullptr},
      {"1.2.3.4294967297", 0, nullptr},
  };
  for (const Case &c : cases) {
    ipv4_addr a = {};
    EXPECT_EQ(ipv4_scan(c.text, &a), c.used) << c.text;
    // Refused texts have a null addr, which must not reach the string comparison.
    if (c.used) {
      EXPECT_EQ(dotted(a), c.addr) << c.text;
    }
  }
}

TEST(Ipv4, ScanBytesStopsAtTheEndOfTheRange) {
  ipv4_addr a = {};
  // The range ends inside "45", so the last part is 4.
  EXPECT_EQ(ipv4_scan_bytes("1.2.3.45", 7, &a), 7u);
  EXPECT_EQ(dotted(a), "1.2.3.4");
  // Six bytes leave "1.2.3.", which has no fourth part.
  EXPECT_EQ(ipv4_scan_bytes("1.2.3.4", 6, &a), 0u);
  EXPECT_EQ(ipv4_scan_bytes("1.2.3.4", 0, &a), 0u);
}

TEST(Ipv4, Format) {
  EXPECT_EQ(dotted({{192, 168, 0, 1}}), "192.168.0.1");
  ipv4_addr zero = {{0, 0, 0, 0}}, full = {{255, 255, 255, 255}};
  EXPECT_EQ(ipv4_format(nullptr, &zero), 7u);
  EXPECT_EQ(ipv4_format(nullptr, &full), 15u);
}

TEST(ByteOrder, PackAndUnpack) {
  unsigned char b[4];
  u16_pack_big(b, 53);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 53);
  uint16_t s;
  u16_unpack_big(reinterpret_cast<const unsigned char *>("\x12\x34"), &s);
  EXPECT_EQ(s, 0x1234);
  u32_pack_big(b, 0x01020304);
  // The literal is compared up to its first zero byte, so the value packed here has none.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "\x01\x02\x03\x04");
  uint32_t w;
  u32_unpack_little(reinterpret_cast<const unsigned char *>("\x01\x00\x00\x00"), &w);
  EXPECT_EQ(w, 1u);
  // The first byte is the lowest: 04 03 02 ff reads as 0xff020304.
  u32_unpack_little(reinterpret_cast<const unsigned char *>("\x04\x03\x02\xff"), &w);
  EXPECT_EQ(w, 0xff020304u);
}

}  // namespace
