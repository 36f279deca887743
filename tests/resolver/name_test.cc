// Wire names from text, and the bounds of the packet readers.
#include "../../resolver/name.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::string;

// The wire form of a list of labels.
bytes wire(std::vector<bytes> labels) {
  bytes out;
  for (const bytes &l : labels) out += static_cast<char>(l.size()) + l;
  return out + '\0';
}

bytes held(const unsigned char *name) {
  return bytes(reinterpret_cast<const char *>(name), wire_name_length(name));
}

const unsigned char *u(const bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

struct Holder {
  wire_name name = nullptr;
  ~Holder() { wire_name_free(&name); }
};

TEST(WireNameFromText, Conversions) {
  struct Case {
    bytes text;
    bytes expected;
  } cases[] = {
      {"", wire({})},
      {".", wire({})},
      {"...", wire({})},
      {"a..b.", wire({"a", "b"})},
      {"Example.COM", wire({"Example", "COM"})},
      {"\\101", wire({"A"})},
      {"\\65", wire({"5"})},
      {"\\0", wire({bytes(1, '\0')})},
      {"\\777", wire({"\xff"})},
      {"a\\1x", wire({"a\x01x"})},
      {"\\0123", wire({"\n3"})},
      {"a\\", wire({"a"})},
      {"a\\.b", wire({"a.b"})},
      {"a\\\\b", wire({"a\\b"})},
      {"a b\t\x80", wire({"a b\t\x80"})},
      {bytes("x\0y", 3), wire({bytes("x\0y", 3)})},
      {bytes(63, 'x'), wire({bytes(63, 'x')})},
      // 3 * 64 + 62 label bytes and the root: exactly 255.
      {bytes(63, 'a') + "." + bytes(63, 'b') + "." + bytes(63, 'c') + "." + bytes(61, 'd'),
       wire({bytes(63, 'a'), bytes(63, 'b'), bytes(63, 'c'), bytes(61, 'd')})},
  };
  for (const Case &c : cases) {
    Holder h;
    ASSERT_EQ(wire_name_from_text(&h.name, c.text.data(), c.text.size()), 1) << c.text;
    EXPECT_EQ(held(h.name), c.expected) << c.text;
  }
}

TEST(WireNameFromText, FailuresLeaveHolderAndSayEproto) {
  const bytes failures[] = {
      bytes(64, 'x'),
      "a." + bytes(64, 'x') + ".b",
      // One byte more than 255 in wire form.
      bytes(63, 'a') + "." + bytes(63, 'b') + "." + bytes(63, 'c') + "." + bytes(62, 'd'),
      // Too long only once the root byte is added (254 label bytes + 1).
      bytes(63, 'a') + "." + bytes(63, 'b') + "." + bytes(63, 'c') + "." + bytes(62, 'd') + ".",
  };
  for (const bytes &text : failures) {
    Holder h;
    ASSERT_EQ(wire_name_from_text(&h.name, "old", 3), 1);
    const unsigned char *before = h.name;
    errno = 0;
    EXPECT_EQ(wire_name_from_text(&h.name, text.data(), text.size()), 0) << text.size();
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(h.name, before);
    EXPECT_EQ(held(h.name), wire({"old"}));
  }
}

TEST(WireName, CopyFreeEqual) {
  Holder a, b, c;
  ASSERT_EQ(wire_name_from_text(&a.name, "Example", 7), 1);
  ASSERT_EQ(wire_name_copy(&b.name, a.name), 1);
  EXPECT_NE(a.name, b.name);
  EXPECT_EQ(held(b.name), wire({"Example"}));
  ASSERT_EQ(wire_name_from_text(&c.name, "eXAMPLE", 7), 1);
  EXPECT_EQ(wire_name_equal(a.name, c.name), 1);

  struct Case {
    bytes a, b;
    int equal;
  } cases[] = {
      {wire({"Ab", "C"}), wire({"aB", "c"}), 1},
      {wire({"ab"}), wire({"abc"}), 0},
      {wire({"ab", "c"}), wire({"abc"}), 0},
      // Only ASCII letters fold: 0xc8 and 0xe8 differ by 32 but stay apart.
      {wire({"\xc8"}), wire({"\xe8"}), 0},
      {wire({"@"}), wire({"`"}), 0},
      {wire({"["}), wire({"{"}), 0},
      {wire({}), wire({}), 1},
  };
  for (const Case &k : cases) EXPECT_EQ(wire_name_equal(u(k.a), u(k.b)), k.equal) << k.a;

  wire_name_free(&b.name);
  EXPECT_EQ(b.name, nullptr);
  wire_name_free(&b.name);  // an empty holder is fine
}

TEST(MessageCopyBytes, Bounds) {
  const bytes m = "abcdef";
  unsigned char out[8] = {};
  EXPECT_EQ(message_copy_bytes(u(m), 6, 2, out, 4), 6u);
  EXPECT_EQ(bytes(reinterpret_cast<char *>(out), 4), "cdef");
  errno = 0;
  EXPECT_EQ(message_copy_bytes(u(m), 6, 3, out, 4), 0u);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(message_copy_bytes(u(m), 6, 6, out, 0), 6u);
  EXPECT_EQ(message_copy_bytes(u(m), 6, 100, out, 0), 100u) << "no bytes, no check";
  EXPECT_EQ(message_copy_bytes(u(m), 6, 6, out, 1), 0u);
}

TEST(MessageSkipName, Bounds) {
  struct Case {
    bytes message;
    uint32_t position;
    uint32_t expected;
  } cases[] = {
      {wire({"ab", "c"}), 0, 6},
      {"xx" + wire({"ab"}), 2, 6},
      {"\x01" "a\xc0\x00", 0, 4},       // label, then a pointer
      {"\xc0", 0, 2},                   // pointer as the last byte: one past the end
      {"\x01" "a\xc0", 0, 4},
      {"\x40", 0, 0},                   // 64: invalid length
      {"\x80" "\x00", 0, 0},            // 128
      {"\xbf" "\x00", 0, 0},            // 191
      {"\x03" "ab", 0, 0},              // label runs off the end
      {"\x02" "ab", 0, 0},              // no root byte
      {"", 0, 0},
      {wire({"a"}), 3, 0},
  };
  for (const Case &c : cases) {
    errno = 0;
    uint32_t got = message_skip_name(u(c.message), c.message.size(), c.position);
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.message);
    if (c.expected == 0) {
      EXPECT_EQ(errno, EPROTO);
    }
  }
  // After a pointer that ends the message, the next read fails.
  const bytes m = "\x01" "a\xc0";
  unsigned char out[4];
  uint32_t at = message_skip_name(u(m), m.size(), 0);
  EXPECT_EQ(message_copy_bytes(u(m), m.size(), at, out, 4), 0u);
}

TEST(MessageReadName, PointersAndBounds) {
  // 0: "\3www" pointer to 8; 6: (pad) ; 8: "\7Example\3com\0"
  const bytes m = bytes("\x03" "www\xc0\x08", 6) + "zz" + wire({"Example", "com"}) +
                  bytes("\xc0\x00", 2);
  struct Case {
    uint32_t position;
    uint32_t next;
    bytes name;
  } cases[] = {
      {0, 6, wire({"www", "Example", "com"})},  // after the pointer, not the target
      {8, 21, wire({"Example", "com"})},
      {21, 23, wire({"www", "Example", "com"})},  // pointer to pointer
  };
  for (const Case &c : cases) {
    Holder h;
    EXPECT_EQ(message_read_name(u(m), m.size(), c.position, &h.name), c.next) << c.position;
    ASSERT_NE(h.name, nullptr);
    EXPECT_EQ(held(h.name), c.name);
  }
}

TEST(MessageReadName, MalformedFailsWithEprotoAndKeepsHolder) {
  const bytes too_long = "\x3f" + bytes(63, 'x') + bytes("\xc0\x00", 2);
  const bytes cases[] = {
      bytes("\xc0\x00", 2),              // points to itself
      bytes("\xc0\x02\xc0\x00", 4),      // two pointers pointing at each other
      bytes("\x01" "a\xc0", 3),          // pointer as the last byte
      bytes("\x01" "a\xc0\x09", 4),      // target past the end
      bytes("\x40" "\x00", 2),
      bytes("\x80" "\x00", 2),
      bytes("\xbf" "\x00", 2),
      bytes("\x01" "a\xc0\x04\x45\x00", 6),  // pointer to a length of 69
      bytes("\x02" "ab", 3),             // ends inside the name
      bytes("\x01", 1),
      too_long,                          // grows past 255 bytes through the pointer
      bytes(),
  };
  for (const bytes &m : cases) {
    Holder h;
    ASSERT_EQ(wire_name_from_text(&h.name, "kept", 4), 1);
    errno = 0;
    EXPECT_EQ(message_read_name(u(m), m.size(), 0, &h.name), 0u) << testing::PrintToString(m);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(held(h.name), wire({"kept"}));
  }
  Holder h;
  const bytes m = wire({"a"});
  EXPECT_EQ(message_read_name(u(m), m.size(), m.size(), &h.name), 0u) << "position at the end";
}

TEST(MessageReadName, LongestNameThroughPointers) {
  // Four 63-byte labels would be 257 bytes; three and a 61-byte one are 255.
  const bytes tail = wire({bytes(61, 'd')});
  bytes m = tail;  // at 0
  for (char c : {'c', 'b', 'a'}) {
    uint32_t previous = m.size() - (c == 'c' ? tail.size() : 66);
    m += "\x3f" + bytes(63, c) + static_cast<char>(0xc0) + static_cast<char>(previous);
  }
  Holder h;
  uint32_t start = m.size() - 66;
  EXPECT_EQ(message_read_name(u(m), m.size(), start, &h.name), m.size());
  EXPECT_EQ(wire_name_length(h.name), 255u);
}

}  // namespace
