#include "platform/os/environment.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

struct Case {
  const char* text;  // nullptr: the variable is not set
  unsigned long max;
  bool taken;
  unsigned long value;
};

TEST(EnvironmentNumber, TakesOnlyAWholeDecimalNumberWithinItsRange) {
  const Case cases[] = {
      {"12", INT_MAX, true, 12},
      {"0", INT_MAX, true, 0},
      {"2147483647", INT_MAX, true, 2147483647ul},
      {"2147483648", INT_MAX, false, 0},
      {"4294967295", UINT32_MAX, true, 4294967295ul},
      {"4294967296", UINT32_MAX, false, 0},
      {"99999999999999999999999999", ULONG_MAX, false, 0},
      {nullptr, INT_MAX, false, 0},
      {"", INT_MAX, false, 0},
      {"-1", INT_MAX, false, 0},
      {"+3", INT_MAX, false, 0},
      {" 3", INT_MAX, false, 0},
      {"3 ", INT_MAX, false, 0},
      {"3x", INT_MAX, false, 0},
      {"0x10", INT_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(not set)" : c.text);
    if (c.text == nullptr) {
      unsetenv("SMM_TEST_NUMBER");
    } else {
      setenv("SMM_TEST_NUMBER", c.text, 1);
    }
    unsigned long value = 777;
    EXPECT_EQ(environment::Number("SMM_TEST_NUMBER", c.max, &value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : 777ul);
  }
  unsetenv("SMM_TEST_NUMBER");
}

}  // namespace
