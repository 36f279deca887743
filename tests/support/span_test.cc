// Spans and byte ranges: bounds of the trimming operations, writing through
// a mutable span, and which conversions the compiler allows.
#include "../../support/span.h"

#include <gtest/gtest.h>

#include <string>

#include "../../support/range.h"

namespace {

// A span<char> converts to span<const char>, never the other way round.
template <typename To, typename From>
constexpr bool converts = requires(From from) { To(from); };
static_assert(converts<byte_range, span<char>>);
static_assert(!converts<span<char>, byte_range>);
static_assert(!converts<byte_range, span<unsigned char>>);

TEST(Span, FirstAndFromStayWithinTheItems) {
  static const char text[] = "abcdef";
  const byte_range all(text, 6);
  struct Case {
    uint32_t n;
    const char *first;  // all.first(n)
    const char *from;   // all.from(n)
  } cases[] = {
      {0, "", "abcdef"}, {1, "a", "bcdef"}, {5, "abcde", "f"},
      {6, "abcdef", ""}, {7, "abcdef", ""}, {UINT32_MAX, "abcdef", ""},
  };
  for (const Case &c : cases) {
    byte_range f = all.first(c.n), r = all.from(c.n);
    EXPECT_EQ(std::string(f.data, f.length), c.first) << c.n;
    EXPECT_EQ(std::string(r.data, r.length), c.from) << c.n;
    EXPECT_EQ(f.data, text) << c.n;
    EXPECT_EQ(r.data + r.length, text + 6) << "from ends where the span ends, n " << c.n;
  }
  EXPECT_TRUE(byte_range().empty());
  EXPECT_TRUE(byte_range().from(3).empty());
  EXPECT_FALSE(all.empty());
}

TEST(Span, MutableSpanWritesAndLoops) {
  uint16_t items[4] = {1, 2, 3, 4};
  span<uint16_t> s(items, 4);
  s[1] = 20;
  for (uint16_t &v : s.from(2)) v = static_cast<uint16_t>(v * 10);
  span<const uint16_t> view = s;
  uint32_t sum = 0;
  for (uint16_t v : view) sum += v;
  EXPECT_EQ(sum, 1u + 20u + 30u + 40u);
  EXPECT_EQ(view.data, items);
  EXPECT_EQ(view.length, 4u);
}

TEST(Span, ByteRangeOfTextsAndDynstrs) {
  EXPECT_EQ(text_range("Received").length, 8u);
  EXPECT_TRUE(text_range("").empty());
  dynstr d = {const_cast<char *>("xyz"), 2, 3};
  byte_range r = dynstr_range(d);
  EXPECT_EQ(r.data, d.data);
  EXPECT_EQ(r.length, 2u);
}

}  // namespace
