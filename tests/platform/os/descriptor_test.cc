// The descriptors of shared memory regions on the object's side, with the
// test as the system: a thread plays objrun at the other end of the
// object's socket, keeping what it is sent as objrun does and handing out a
// memfd of its own for every attach. However many regions the object
// creates or attaches, it keeps none of their descriptors: a mapping holds
// its memory by itself. Descriptors the system sends ahead are the one
// exception, kept unmapped within the process's bound and answered each.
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
#include <map>
#include <mutex>
#include <string>
#include <utility>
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

// What the system thread was told, under its lock: the answers to
// descriptors ahead (id, args[0]: 1 mapped) and the attach calls by id.
std::mutex told;
std::vector<std::pair<MemoryRegionID, int32_t>> answers;
std::map<MemoryRegionID, int> attaches;
std::vector<std::string> toldInOrder;  // answers ("taken ID MAPPED") and detaches ("detach ID")

void Watch(const wire::MessageView& view, wire::SysReplyPayload*) {
  auto call = view.As<wire::ShmIdPayload>();
  std::lock_guard<std::mutex> lock(told);
  if (view.Kind() == wire::KindAheadTaken) {
    answers.emplace_back(call.id, call.args[0]);
    toldInOrder.push_back("taken " + std::to_string(call.id) + " " + std::to_string(call.args[0]));
  }
  if (view.Kind() == wire::KindShmDetach)
    toldInOrder.push_back("detach " + std::to_string(call.id));
  if (view.Kind() == wire::KindShmAttach) ++attaches[call.id];
}

using Answers = std::vector<std::pair<MemoryRegionID, int32_t>>;

// The answers since the last look (OpenDescriptors reads them).
Answers TakeAnswers() {
  std::lock_guard<std::mutex> lock(told);
  return std::move(answers);
}
int Attaches(MemoryRegionID id) {
  std::lock_guard<std::mutex> lock(told);
  return attaches[id];
}

// A memfd of the region's size with `mark` in its first byte.
int MarkedMemfd(uint8_t mark) {
  int fd = memfd_create("ahead", MFD_CLOEXEC);
  EXPECT_EQ(ftruncate(fd, RegionBytes), 0);
  EXPECT_EQ(pwrite(fd, &mark, 1, 0), 1);
  return fd;
}

class DescriptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MemorySystem::Start(RegionBytes, Watch); }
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

TEST_F(DescriptorTest, ARegionSentAheadIsMappedWithoutACallAndItsDescriptorClosed) {
  int before = OpenDescriptors();
  MemorySystem::Push(500, MarkedMemfd(42), RegionBytes, 9);
  EXPECT_EQ(OpenDescriptors(), before + 1) << "kept until it is mapped";
  EXPECT_EQ(RegionsAheadHeld(), 1u);
  void* base = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(AttachMemoryRegion(500, &base, &size), sSUCCESS);
  EXPECT_EQ(size, RegionBytes);
  EXPECT_EQ(static_cast<uint8_t*>(base)[0], 42) << "the memory sent ahead";
  {
    std::lock_guard<std::mutex> lock(told);
    toldInOrder.clear();
  }
  // The answer goes before anything else the process tells the system.
  EXPECT_EQ(DetachMemoryRegion(500), sSUCCESS);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(RegionsAheadHeld(), 0u);
  EXPECT_EQ(Attaches(500), 0) << "no call to the system";
  EXPECT_EQ(TakeAnswers(), (Answers{{500, 1}}));
  std::lock_guard<std::mutex> lock(told);
  EXPECT_EQ(toldInOrder, (std::vector<std::string>{"taken 500 1", "detach 500"}));
}

// Past its bound, withdrawn, or for a region mapped already: closed, and
// answered so; such a region is attached by a call.
TEST_F(DescriptorTest, DescriptorsAheadStayWithinTheBoundAndAreClosedWhenWithdrawn) {
  SetRegionsAheadBound(2);
  int before = OpenDescriptors();
  TakeAnswers();
  for (MemoryRegionID id = 601; id <= 604; ++id) {
    MemorySystem::Push(id, MarkedMemfd(static_cast<uint8_t>(id)), RegionBytes, 9);
  }
  EXPECT_EQ(OpenDescriptors(), before + 2);
  EXPECT_EQ(RegionsAheadHeld(), 2u);
  EXPECT_EQ(TakeAnswers(), (Answers{{603, 0}, {604, 0}}));

  void* base = nullptr;
  ASSERT_EQ(AttachMemoryRegion(604, &base, nullptr), sSUCCESS);
  EXPECT_EQ(Attaches(604), 1) << "beyond the bound: by a call";

  MemorySystem::Withdraw(601);
  MemorySystem::Withdraw(604);  // mapped: nothing to close, nothing to answer
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(TakeAnswers(), (Answers{{601, 0}}));

  ASSERT_EQ(AttachMemoryRegion(602, &base, nullptr), sSUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(base)[0], 602 % 256);
  EXPECT_EQ(Attaches(602), 0);
  MemorySystem::Push(602, MarkedMemfd(1), RegionBytes, 9);  // mapped already
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(TakeAnswers(), (Answers{{602, 1}, {602, 0}}));
  EXPECT_EQ(static_cast<uint8_t*>(base)[0], 602 % 256) << "the first mapping stays";

  // A lower bound closes what is beyond it at once.
  MemorySystem::Push(605, MarkedMemfd(5), RegionBytes, 9);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  SetRegionsAheadBound(0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(RegionsAheadHeld(), 0u);
  EXPECT_EQ(TakeAnswers(), (Answers{{605, 0}}));
  SetRegionsAheadBound(DefaultRegionsAhead);
  for (MemoryRegionID id : {602, 604}) EXPECT_EQ(DetachMemoryRegion(id), sSUCCESS);
}

}  // namespace
