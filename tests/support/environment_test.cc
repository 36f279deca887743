// Environment entries found by their exact name.
#include "../../support/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Sets three variables, looks them up by exact, shortened and differently cased names, then
// removes them so that later tests in this process do not see them.
TEST(EnvironmentValue, FirstExactEntry) {
  setenv("SUPPORT_TEST_VALUE", "one=two", 1);
  setenv("SUPPORT_TEST_VALUEX", "other", 1);
  setenv("SUPPORT_TEST_EMPTY", "", 1);
  // The name ends at the first equals sign; the second belongs to the value.
  EXPECT_STREQ(environment_value("SUPPORT_TEST_VALUE"), "one=two");
  EXPECT_STREQ(environment_value("SUPPORT_TEST_EMPTY"), "");
  EXPECT_EQ(environment_value("SUPPORT_TEST_VALU"), nullptr);
  EXPECT_EQ(environment_value("support_test_value"), nullptr);
  EXPECT_EQ(environment_value(nullptr), nullptr);
  unsetenv("SUPPORT_TEST_VALUE");
  unsetenv("SUPPORT_TEST_VALUEX");
  unsetenv("SUPPORT_TEST_EMPTY");
}

}  // namespace
