// The readers of received messages: each read within the bytes left, a
// failed read leaving the reader where it was, names through pointers.
#include "../../resolver/message.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_forms.h"

namespace {

using wire_forms::bytes;
using wire_forms::held;
using wire_forms::wire;

message_bytes span_of(const bytes &b) {
  return message_bytes(reinterpret_cast<const unsigned char *>(b.data()),
                       static_cast<uint32_t>(b.size()));
}

message_reader at(const bytes &m, uint32_t position) {
  return message_reader_at(span_of(m), position);
}

TEST(MessageReader, StartsWithinTheMessage) {
  const bytes m = "abcdef";
  EXPECT_EQ(at(m, 2).position, 2u);
  EXPECT_EQ(message_left(at(m, 2)), 4u);
  EXPECT_EQ(at(m, 6).position, 6u);
  EXPECT_EQ(at(m, 100).position, 6u) << "past the end: at the end";
  EXPECT_EQ(message_left(at(m, 100)), 0u);
}

TEST(MessageCopyBytes, Bounds) {
  const bytes m = "abcdef";
  unsigned char out[8] = {};
  message_reader r = at(m, 2);
  EXPECT_TRUE(message_copy_bytes(&r, out, 4));
  EXPECT_EQ(r.position, 6u);
  EXPECT_EQ(bytes(reinterpret_cast<char *>(out), 4), "cdef");
  r = at(m, 3);
  errno = 0;
  EXPECT_FALSE(message_copy_bytes(&r, out, 4));
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(r.position, 3u) << "a failed read does not move";
  r = at(m, 6);
  EXPECT_TRUE(message_copy_bytes(&r, out, 0)) << "no bytes, no check";
  EXPECT_EQ(r.position, 6u);
  EXPECT_FALSE(message_copy_bytes(&r, out, 1));
}

// Numbers and skips: big-endian, and never past the end.
TEST(MessageReadU16AndSkip, Bounds) {
  const bytes m("\x12\x34\xff", 3);
  message_reader r = at(m, 0);
  uint16_t value = 0;
  ASSERT_TRUE(message_read_u16(&r, &value));
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(r.position, 2u);
  errno = 0;
  EXPECT_FALSE(message_read_u16(&r, &value)) << "one byte left";
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(r.position, 2u);
  EXPECT_EQ(value, 0x1234);

  struct Case {
    uint32_t from, count;
    bool ok;
  } cases[] = {{0, 3, true}, {0, 4, false}, {2, 1, true}, {3, 0, true}, {3, 1, false},
               {1, 0xffffffffu, false}};
  for (const Case &c : cases) {
    r = at(m, c.from);
    EXPECT_EQ(message_skip(&r, c.count), c.ok) << c.from << " " << c.count;
    EXPECT_EQ(r.position, c.ok ? c.from + c.count : c.from) << c.from << " " << c.count;
  }
}

TEST(MessageSkipName, Bounds) {
  struct Case {
    bytes message;
    uint32_t position;
    uint32_t expected;  // the position after the name; 0: it fails
  } cases[] = {
      {wire({"ab", "c"}), 0, 6},
      {"xx" + wire({"ab"}), 2, 6},
      {bytes("\x01" "a\xc0\x00", 4), 0, 4},  // label, then a pointer
      {"\xc0", 0, 1},                   // pointer as the last byte: at the end
      {"\x01" "a\xc0", 0, 3},
      {"\x40", 0, 0},                   // 64: invalid length
      {"\x80" "\x00", 0, 0},            // 128
      {"\xbf" "\x00", 0, 0},            // 191
      {"\x03" "ab", 0, 0},              // label runs off the end
      {"\x02" "ab", 0, 0},              // no root byte
      {"", 0, 0},
      {wire({"a"}), 3, 0},
  };
  for (const Case &c : cases) {
    message_reader r = at(c.message, c.position);
    errno = 0;
    bool ok = message_skip_name(&r);
    EXPECT_EQ(ok, c.expected != 0) << testing::PrintToString(c.message);
    if (c.expected == 0) {
      EXPECT_EQ(errno, EPROTO);
      EXPECT_EQ(r.position, c.position) << testing::PrintToString(c.message);
    } else {
      EXPECT_EQ(r.position, c.expected) << testing::PrintToString(c.message);
    }
  }
  // After a pointer that ends the message, the next read fails.
  const bytes m = "\x01" "a\xc0";
  unsigned char out[4];
  message_reader r = at(m, 0);
  ASSERT_TRUE(message_skip_name(&r));
  EXPECT_FALSE(message_copy_bytes(&r, out, 4));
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
    wire_name name;
    message_reader r = at(m, c.position);
    EXPECT_TRUE(message_read_name(&r, &name)) << c.position;
    EXPECT_EQ(r.position, c.next) << c.position;
    ASSERT_NE(name.get(), nullptr);
    EXPECT_EQ(held(name.get()), c.name);
    unsigned char fixed[WIRE_NAME_MAX];
    r = at(m, c.position);
    EXPECT_TRUE(message_read_name_fixed(&r, fixed)) << c.position;
    EXPECT_EQ(r.position, c.next) << c.position;
    EXPECT_EQ(held(fixed), c.name);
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
    wire_name name;
    ASSERT_EQ(wire_name_from_text(&name, "kept", 4), 1);
    message_reader r = at(m, 0);
    errno = 0;
    EXPECT_FALSE(message_read_name(&r, &name)) << testing::PrintToString(m);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(r.position, 0u);
    EXPECT_EQ(held(name.get()), wire({"kept"}));
  }
  wire_name name;
  const bytes m = wire({"a"});
  message_reader r = at(m, m.size());
  EXPECT_FALSE(message_read_name(&r, &name)) << "position at the end";
}

TEST(MessageReadName, LongestNameThroughPointers) {
  // Four 63-byte labels would be 257 bytes; three and a 61-byte one are 255.
  const bytes tail = wire({bytes(61, 'd')});
  bytes m = tail;  // at 0
  for (char c : {'c', 'b', 'a'}) {
    uint32_t previous = m.size() - (c == 'c' ? tail.size() : 66);
    m += "\x3f" + bytes(63, c) + static_cast<char>(0xc0) + static_cast<char>(previous);
  }
  wire_name name;
  message_reader r = at(m, m.size() - 66);
  EXPECT_TRUE(message_read_name(&r, &name));
  EXPECT_EQ(r.position, m.size());
  EXPECT_EQ(wire_name_length(name.get()), 255u);
}

// The one-pass comparison says what reading and comparing say, and moves
// the reader as a read would.
TEST(MessageNameEqual, AsReadAndCompared) {
  const bytes m = bytes("\x12\x34", 2) + wire({"Www", "example", "TEST"}) +
                  bytes("\x01" "x\xc0\x02", 4) + bytes("\xc0\x02", 2);
  const uint32_t after_question = 2 + 18;
  struct Case {
    uint32_t position;
    bytes name;
    uint32_t next;  // 0: not equal
  } cases[] = {
      {2, wire({"Www", "example", "TEST"}), after_question},  // the same bytes
      {2, wire({"www", "EXAMPLE", "test"}), after_question},  // letter case aside
      {2, wire({"www", "example"}), 0},
      {2, wire({"www", "example", "test", "x"}), 0},
      {after_question, wire({"x", "www", "example", "test"}), after_question + 4},
      {after_question + 4, wire({"WWW", "example", "test"}), after_question + 6},
      {after_question + 4, wire({"x", "www", "example", "test"}), 0},
      {static_cast<uint32_t>(m.size()), wire({}), 0},
  };
  for (const Case &c : cases) {
    message_reader r = at(m, c.position);
    const unsigned char *name = reinterpret_cast<const unsigned char *>(c.name.data());
    EXPECT_EQ(message_name_equal(&r, name), c.next != 0) << c.position << " " << c.name;
    EXPECT_EQ(r.position, c.next != 0 ? c.next : c.position) << c.position << " " << c.name;
  }
}

}  // namespace
