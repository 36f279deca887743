// Copies within one buffer: bytes_copy moves a range over itself either way.
#include "../../support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BytesCopy, OverlappingRangesMoveEitherWay) {
  struct Case {
    uint32_t to, from, n;
    const char *after;
  } cases[] = {
      {0, 3, 5, "defghfgh"},  // down over itself, as a reader moves unread bytes
      {3, 0, 5, "abcabcde"},  // up over itself
      {2, 2, 4, "abcdefgh"},  // onto itself
      {1, 6, 0, "abcdefgh"},  // nothing
  };
  for (const Case &c : cases) {
    char buffer[] = "abcdefgh";
    bytes_copy(buffer + c.to, c.n, buffer + c.from);
    EXPECT_EQ(std::string(buffer), c.after) << c.to << " " << c.from << " " << c.n;
  }
}

}  // namespace
