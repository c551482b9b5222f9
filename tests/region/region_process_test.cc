// The region library in real object processes under objrun: a region made
// by one object is the same memory in another, laid out as registered
// regions and chunk headers are, and both processes end without a line from
// the allocator's teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/objrun_session.h"

namespace {

using Lines = std::vector<std::string>;

TEST(RegionProcessTest, RegisteredRegionLayoutIsSharedAcrossObjects) {
  ObjrunSession session;
  session.Link("maker", LAYOUT_OBJECT_PATH);
  session.Link("reader", LAYOUT_OBJECT_PATH);
  session.WriteFile("run.boot", "object maker\nobject reader\n");
  ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err();
  EXPECT_EQ(session.OutLines("maker: "),
            (Lines{
                // 100 + 8 bytes round to one page; its chunk of 4096 + 16 bytes
                // rounds to 5120, and the tail keeps 16: a unit of 5136.
                "maker: region of 4096 bytes at offset 16 of a unit of 5136",
                "maker: key now 8",
            }));
  EXPECT_EQ(session.OutLines("reader: "),
            (Lines{
                "reader: attach 0",
                "reader: key 7, reserved a5a5a5a5, data hello",
                "reader: chunk header: this region, offset 0, size 4112",
            }));
  EXPECT_EQ(session.OutLines().size(), 5u) << session.Out();
}

// The memory calls' port is reached by the call that needs it: a static
// constructor of a program that links nothing but the region library, the
// first code of the process, makes a region through objrun (id 1, allowed:
// status 0; without the port it would be -3, sUNAVAILABLE).
TEST(RegionProcessTest, AStaticOfAProgramWithoutTheRuntimeReachesTheSystem) {
  ObjrunSession session;
  session.Link("bare", BARE_OBJECT_PATH);
  session.WriteFile("run.boot", "object bare\n");
  session.Run(OBJRUN_PATH, {"run.boot"});
  EXPECT_EQ(session.OutLines(), (Lines{"bare: region 1 made and allowed: 0"})) << session.Err();
}

}  // namespace
