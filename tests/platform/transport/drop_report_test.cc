// The rate of the lines that a peer's messages cause (LineLimits): each
// text once as it is, then its count at most once a second, in a table of
// bounded size. The clock is the test's.
#include "platform/transport/drop_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = LineLimits::Clock;
using std::chrono::milliseconds;

class LineLimitsTest : public ::testing::Test {
 protected:
  // What the table says of `line` at `ms` after the start: the line as
  // written, or "-" when nothing is due.
  std::string At(int ms, const std::string& line) {
    std::string count;
    if (!limits.Due(line, start + milliseconds(ms), &count)) return "-";
    return line + count;
  }

  LineLimits limits;
  const Clock::time_point start = Clock::now();
};

TEST_F(LineLimitsTest, TheFirstAsItIsThenACountAtMostOnceASecond) {
  std::vector<std::string> said;
  for (int ms : {0, 1, 500, 999, 1000, 1500, 2300, 5000, 9000}) said.push_back(At(ms, "refused"));
  EXPECT_EQ(said, (std::vector<std::string>{"refused", "-", "-", "-",
                                            "refused (4 times in the last 1.0 s)", "-",
                                            "refused (2 times in the last 1.3 s)",
                                            // Alone after a quiet while: the line as it is.
                                            "refused", "refused"}));
}

TEST_F(LineLimitsTest, EachTextIsACauseOfItsOwn) {
  EXPECT_EQ(At(0, "from object 4: bad"), "from object 4: bad");
  EXPECT_EQ(At(1, "from object 5: bad"), "from object 5: bad");
  EXPECT_EQ(At(2, "from object 4: bad"), "-");
  EXPECT_EQ(At(3, "from object 5: bad"), "-");
  EXPECT_EQ(At(1000, "from object 4: bad"), "from object 4: bad (2 times in the last 1.0 s)");
}

TEST_F(LineLimitsTest, TextsBeyondTheTableShareOneCountAndQuietOnesMakeRoom) {
  for (size_t i = 0; i < LineLimits::MaxCauses; ++i) {
    ASSERT_EQ(At(0, "cause " + std::to_string(i)), "cause " + std::to_string(i));
  }
  // No room: every further text is one cause, whatever it says.
  EXPECT_EQ(At(10, "region 100"), "region 100");
  EXPECT_EQ(At(20, "region 101"), "-");
  EXPECT_EQ(At(30, "region 102"), "-");
  EXPECT_EQ(At(1010, "region 103"), "region 103 (3 lines of other causes in the last 1.0 s)");
  // A cause quiet for ForgetAfter is forgotten: room for one text again.
  const int later = static_cast<int>(milliseconds(LineLimits::ForgetAfter).count());
  EXPECT_EQ(At(later, "cause 3"), "cause 3");
  EXPECT_EQ(At(later + 1, "region 104"), "region 104");
  EXPECT_EQ(At(later + 2, "region 104"), "-");
}

}  // namespace
