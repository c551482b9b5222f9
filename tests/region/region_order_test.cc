#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs the probe process and returns its standard output.
std::string RunProbe(int* status) {
  std::string out;
  FILE* pipe = popen(REGION_ORDER_PROBE, "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

// The pool and the unit allocator exist before the first static object of a
// file that uses them, and go after the last: the pool first (its records
// give their chunks back, from objects[19] down, idle ones not again), then
// the allocator (it deletes its units while the map still lives).
TEST(RegionOrderTest, ModuleObjectsOutliveTheirUsers) {
  int status = -1;
  std::string out = RunProbe(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out,
            "user constructed: pool 20 free, objects[0..19] with [19] on top, all KindEmpty with "
            "refCount 0; map alive\n"
            "main: kept in objects[19] objects[18] objects[17]\n"
            "user destroyed: pool 17 free\n"
            "unit 1 deleted; free chunks: 300 200 100 400; map alive\n");
}

}  // namespace
