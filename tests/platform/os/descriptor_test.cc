// The descriptors of shared memory regions on the object's side, with the
// test as the system: a thread plays objrun at the other end of the
// object's socket, keeping what it is sent as objrun does and handing out a
// memfd of its own for every attach. However many regions the object
// creates or attaches, it keeps none of their descriptors: a mapping holds
// its memory by itself.
//
// Its own program: the system channel is the process's, taken from the
// environment once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/transport/wire.h"
#include "tests/platform/os/memory_system.h"

namespace {

constexpr uint32_t RegionBytes = 8192;

// The process's open descriptors, once the system thread has closed its
// copies of the last call's: a round trip of its own makes sure of it.
int OpenDescriptors() {
  MemoryRegionID id = 0;
  void* base = nullptr;
  EXPECT_EQ(NewSharedMemoryRegion(16, 2, &id, &base), sSUCCESS);
  EXPECT_EQ(DeleteSharedMemoryRegion(id), sSUCCESS);
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count - 1;  // the directory's own
}

class DescriptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MemorySystem::Start(RegionBytes); }
  static void TearDownTestSuite() { MemorySystem::Stop(); }
};

TEST_F(DescriptorTest, ACreatedRegionKeepsNoDescriptor) {
  int before = OpenDescriptors();
  std::vector<MemoryRegionID> ids;
  for (int i = 0; i < 50; ++i) {
    MemoryRegionID id = 0;
    void* base = nullptr;
    ASSERT_EQ(NewSharedMemoryRegion(RegionBytes, 2, &id, &base), sSUCCESS);
    static_cast<uint8_t*>(base)[RegionBytes - 1] = 1;
    ids.push_back(id);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  for (MemoryRegionID id : ids) EXPECT_EQ(DeleteSharedMemoryRegion(id), sSUCCESS);
}

TEST_F(DescriptorTest, AnAttachedRegionKeepsNoDescriptorAndStaysUsable) {
  int before = OpenDescriptors();
  std::vector<uint8_t*> bases;
  for (MemoryRegionID id = 1; id <= 50; ++id) {
    void* base = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(AttachMemoryRegion(id, &base, &size), sSUCCESS);
    EXPECT_EQ(size, RegionBytes);
    bases.push_back(static_cast<uint8_t*>(base));
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // The memory is there without the descriptor.
  for (uint8_t* base : bases) {
    base[0] = 7;
    EXPECT_EQ(base[RegionBytes - 1], 0);
  }
  for (MemoryRegionID id = 1; id <= 50; ++id) EXPECT_EQ(DetachMemoryRegion(id), sSUCCESS);
}

}  // namespace
