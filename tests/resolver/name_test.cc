// Wire names from text, their comparison and their owner.
#include "../../resolver/name.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wire_forms.h"

namespace {

using wire_forms::bytes;
using wire_forms::held;
using wire_forms::wire;

const unsigned char *u(const bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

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
    wire_name name;
    ASSERT_EQ(wire_name_from_text(&name, c.text.data(), c.text.size()), 1) << c.text;
    EXPECT_EQ(held(name.get()), c.expected) << c.text;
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
    wire_name name;
    ASSERT_EQ(wire_name_from_text(&name, "old", 3), 1);
    const unsigned char *before = name.get();
    errno = 0;
    EXPECT_EQ(wire_name_from_text(&name, text.data(), text.size()), 0) << text.size();
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(name.get(), before);
    EXPECT_EQ(held(name.get()), wire({"old"}));
  }
}

TEST(WireName, CopyResetEqual) {
  wire_name a, b, c;
  ASSERT_EQ(wire_name_from_text(&a, "Example", 7), 1);
  ASSERT_EQ(wire_name_copy(&b, a.get()), 1);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(held(b.get()), wire({"Example"}));
  ASSERT_EQ(wire_name_from_text(&c, "eXAMPLE", 7), 1);
  EXPECT_EQ(wire_name_equal(a.get(), c.get()), 1);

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

  b.reset();
  EXPECT_EQ(b.get(), nullptr);
  b.reset();  // an empty holder is fine
}

// A holder gives its block back when it goes, when it takes another and
// when it is reset: nothing is given back twice, and a moved-from holder
// is empty. (The blocks come from the heap once the static pool is used
// up; ASan sees any block given back twice or never.)
TEST(WireName, OwnerGivesItsBlockBackOnce) {
  wire_name moved;
  {
    wire_name a;
    ASSERT_EQ(wire_name_from_text(&a, "a.test", 6), 1);
    const unsigned char *block = a.get();
    moved = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(moved.get(), block);
    ASSERT_EQ(wire_name_from_text(&a, "b.test", 6), 1);
    wire_name b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(held(b.get()), wire({"b", "test"}));
  }
  EXPECT_EQ(held(moved.get()), wire({"a", "test"}));
  ASSERT_EQ(wire_name_copy(&moved, moved.get()), 1) << "a copy of its own name";
  EXPECT_EQ(held(moved.get()), wire({"a", "test"}));
}

}  // namespace
