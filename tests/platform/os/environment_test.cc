#include "platform/os/environment.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "platform/os/decimal.h"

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

// The one decimal reader: digits only, within [least, most], no wrap
// however long the text.
TEST(ParseDecimal, DigitsOnlyWithinTheBoundsAndNoWrap) {
  const struct {
    const char* text;
    uint64_t least, most;
    bool taken;
    uint64_t value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"11", 0, 10, false, 0},
      {"7", 0, 5, false, 0},
      {"5", 0, 5, true, 5},
      {"0", 1, 10, false, 0},
      {"007", 0, 10, true, 7},
      {"", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"+1", 0, 10, false, 0},
      {" 1", 0, 10, false, 0},
      {"1 ", 0, 10, false, 0},
      {"0x10", 0, 100, false, 0},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, false, 0},  // would wrap to 0
      {"36893488147419103232", 0, UINT64_MAX, false, 0},  // would wrap to 0 as well
      {"4294967296", 0, UINT32_MAX, false, 0},
      {"000000000000000000000000042", 0, 100, true, 42},
  };
  for (const auto& c : cases) {
    uint64_t value = 99;
    EXPECT_EQ(os::ParseDecimal(c.text, c.least, c.most, &value), c.taken) << c.text;
    EXPECT_EQ(value, c.taken ? c.value : 99u) << c.text;
  }
}

}  // namespace
