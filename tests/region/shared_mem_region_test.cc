#include "region/shared_mem_region.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/os.h"
#include "region/smm_shared_mem_region.h"
#include "tests/region/capture.h"

namespace {

class HandleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(regionPool.FreeCount(), 20u); }
  void TearDown() override {
    ResetPageSizeForTesting();
    EXPECT_EQ(regionPool.FreeCount(), 20u) << "a handle kept or lost a reference";
  }
};

// The size of the record that Allocate made, given the page size.
template <typename Handle>
uint32_t AllocatedSize(uint32_t page, uint32_t request) {
  SetPageSizeForTesting(page, sSUCCESS);
  Handle handle;
  handle.Allocate(request);
  EXPECT_TRUE(handle.IsValid());
  return handle.IsValid() ? handle.GetRCRegion()->GetSize() : 0;
}

TEST_F(HandleTest, AllocateRoundsUpToWholePages) {
  static const struct {
    uint32_t page;
    uint32_t request;
    uint32_t base;  // SharedMemRegion
    uint32_t smm;   // SMMSharedMemRegion: 8 header bytes more
  } cases[] = {
      {4096, 0, 0, 4096},       {4096, 1, 4096, 4096},        {4096, 4088, 4096, 4096},
      {4096, 4089, 4096, 8192}, {4096, 4096, 4096, 8192},     {4096, 4097, 8192, 8192},
      {16384, 1, 16384, 16384}, {16384, 16377, 16384, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllocatedSize<SharedMemRegion>(c.page, c.request), c.base)
        << c.page << " " << c.request;
    EXPECT_EQ(AllocatedSize<SMMSharedMemRegion>(c.page, c.request), c.smm)
        << c.page << " " << c.request;
  }
}

TEST_F(HandleTest, PageSizeThatCannotBeHadFallsBackTo4096) {
  static const struct {
    uint32_t page;
    sError status;
    const char* message;
  } cases[] = {
      {16384, sUNAVAILABLE, "error: -3 getting page size in SharedMem\n"},
      {0, sSUCCESS, "error: page size 0 in SharedMem\n"},
  };
  for (const auto& c : cases) {
    SetPageSizeForTesting(c.page, c.status);
    SharedMemRegion handle;
    EXPECT_EQ(CaptureStdout([&] { handle.Allocate(5000); }), c.message);
    ASSERT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.GetRCRegion()->GetSize(), 8192u);
    // Asked again on every call.
    SetPageSizeForTesting(16384, sSUCCESS);
    SharedMemRegion second;
    EXPECT_EQ(CaptureStdout([&] { second.Allocate(5000); }), "");
    EXPECT_EQ(second.GetRCRegion()->GetSize(), 16384u);
  }
}

TEST_F(HandleTest, SizesPastThirtyTwoBitsMakeNoRegion) {
  SetPageSizeForTesting(4096, sSUCCESS);
  SharedMemRegion base;
  EXPECT_EQ(CaptureStdout([&] { base.Allocate(UINT32_MAX - 4094); }),
            "error: size 4294963201 too large in SharedMem\n");
  EXPECT_FALSE(base.IsValid());
  SMMSharedMemRegion smm;
  EXPECT_EQ(CaptureStdout([&] { smm.Allocate(UINT32_MAX - 7); }),
            "error: size 4294967288 too large in SharedMem\n");
  EXPECT_FALSE(smm.IsValid());
  // The last page that fits is still refused by the base's rounding.
  EXPECT_EQ(CaptureStdout([&] { smm.Allocate(UINT32_MAX - 8); }),
            "error: size 4294967295 too large in SharedMem\n");
  EXPECT_FALSE(smm.IsValid());
  EXPECT_EQ(smm.GetRegionID(), -1);
  EXPECT_EQ(regionPool.FreeCount(), 20u);
}

TEST_F(HandleTest, EmptyHandleHasNothingToGive) {
  SMMSharedMemRegion handle;
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(handle.GetRCRegion(), nullptr);
  EXPECT_EQ(handle.GetBase(), nullptr);
  EXPECT_EQ(handle.GetData(), nullptr);
  EXPECT_EQ(handle.GetRegionID(), -1);
  handle.SetRegionID(3);  // nothing to write into
  handle.SetRegion(nullptr);
  EXPECT_FALSE(handle.IsValid());
  handle.Release();
  handle.Release();
  EXPECT_FALSE(handle.IsValid());
}

TEST_F(HandleTest, SharingCountsOneReferencePerHandle) {
  RCRegion* record = new RCRegion(64u);
  {
    SharedMemRegion shared;
    shared.SetRegion(record);
    EXPECT_EQ(record->GetRefCount(), 2);
    EXPECT_EQ(shared.GetBase(), record->GetBase());
    EXPECT_EQ(shared.GetData(), record->GetBase());
  }
  EXPECT_EQ(record->GetRefCount(), 1);
  record->DecRef();

  auto* a = new SharedMemRegion;
  a->Allocate(100);
  std::vector<ShmUnit*> freeBefore = unitAllocator.FreeChunks();
  RCRegion* held = a->GetRCRegion();
  ShmUnit* header = held->GetHeader();
  auto* b = new SharedMemRegion;
  *b = *a;
  EXPECT_EQ(b->GetRCRegion(), held);
  EXPECT_EQ(held->GetRefCount(), 2);
  *b = *b;  // adds one as well, which b's one Release does not give back
  EXPECT_EQ(held->GetRefCount(), 3);
  held->DecRef();
  b->Release();
  EXPECT_EQ(held->GetRefCount(), 1);
  SharedMemRegion copy(*a);
  EXPECT_EQ(held->GetRefCount(), 2);
  copy.Release();
  delete b;  // empty: gives nothing back
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(unitAllocator.FreeChunks(), freeBefore);
  delete a;  // the last reference: chunk and record go back at once
  ASSERT_FALSE(unitAllocator.FreeChunks().empty());
  EXPECT_EQ(unitAllocator.FreeChunks().front(), header);
}

TEST_F(HandleTest, AllocateOnAHoldingHandleLeavesTheOldCountAlone) {
  SharedMemRegion handle;
  handle.Allocate(10);
  RCRegion* first = handle.GetRCRegion();
  handle.Allocate(10);
  EXPECT_NE(handle.GetRCRegion(), first);
  EXPECT_EQ(first->GetRefCount(), 1);
  first->DecRef();  // the reference the handle left behind
}

TEST_F(HandleTest, RegionHeaderCarriesTheKey) {
  SMMSharedMemRegion handle;
  handle.Allocate(100);
  ASSERT_TRUE(handle.IsValid());
  uint8_t* base = handle.GetBase();
  EXPECT_EQ(handle.GetData(), base + 8);
  std::memset(base, 0x5A, 8);
  handle.SetRegionID(-1);
  const uint8_t expected[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(std::memcmp(base, expected, 8), 0) << "bytes 4 to 7 are not the key's";
  EXPECT_EQ(handle.GetRegionID(), -1);

  SMMSharedMemRegion other;
  other.SetRegion(handle.GetRCRegion());
  handle.SetRegionID(7);
  EXPECT_EQ(other.GetRegionID(), 7);
  // A key the manager would refuse is read back unchanged.
  int32_t twelve = 12;
  std::memcpy(base, &twelve, sizeof(twelve));
  SMMSharedMemRegion attached;
  attached.SetRegion(handle.GetRCRegion());
  EXPECT_TRUE(attached.IsValid());
  EXPECT_EQ(attached.GetRegionID(), 12);
  EXPECT_EQ(handle.GetRCRegion()->GetRefCount(), 3);
}

// What follows the header, whoever made the region: whole pages less 8 for
// one made here, the creator's size less 8 for a received one, never less
// than 0 for one that a peer made too small for a header.
TEST_F(HandleTest, DataSizeIsWhatFollowsTheHeader) {
  SetPageSizeForTesting(4096, sSUCCESS);
  SMMSharedMemRegion made;
  EXPECT_EQ(made.GetDataSize(), 0u);
  made.Allocate(64);
  ASSERT_TRUE(made.IsValid());
  EXPECT_EQ(made.GetDataSize(), 4088u);
  made.Release();
  made.Allocate(4089);
  ASSERT_TRUE(made.IsValid());
  EXPECT_EQ(made.GetDataSize(), 8184u);

  uint8_t memory[16] = {};
  for (uint32_t size : {0u, 4u, 8u, 9u, 16u}) {
    RCRegion* record = new RCRegion(MemoryRegionID{5}, 0, memory, size);
    SMMSharedMemRegion received;
    received.SetRegion(record);
    record->DecRef();
    EXPECT_EQ(received.GetDataSize(), size > 8 ? size - 8 : 0) << size;
  }
}

// When the memory cannot be had the handle is plainly empty, whether it was
// empty before or held another region (whose reference stays counted, as for
// any Allocate); the failed record goes back to the pool at once.
TEST_F(HandleTest, FailedAllocationLeavesAnEmptyHandle) {
  SetPageSizeForTesting(4096, sSUCCESS);
  SMMSharedMemRegion held;
  held.Allocate(10);
  ASSERT_TRUE(held.IsValid());
  RCRegion* before = held.GetRCRegion();
  ShmCallRecorder calls;
  calls.Fail(ShmCall::New, sNO_MEMORY);
  SMMSharedMemRegion fresh;
  SharedMemRegion plain;
  // 2,000,000 bytes: a class that nothing else in this process uses.
  for (SharedMemRegion* handle :
       {static_cast<SharedMemRegion*>(&fresh), &plain, static_cast<SharedMemRegion*>(&held)}) {
    std::string out = CaptureStdout([&] { handle->Allocate(2000000); });
    EXPECT_EQ(out, "ShmUnitAllocator::NewSharedMemoryRegion() fail[-4]\n");
    EXPECT_FALSE(handle->IsValid());
    EXPECT_EQ(handle->GetRCRegion(), nullptr);
    EXPECT_EQ(handle->GetData(), nullptr);
  }
  EXPECT_EQ(fresh.GetRegionID(), -1);
  EXPECT_EQ(regionPool.FreeCount(), 19u);  // only the record held left behind
  EXPECT_EQ(before->GetRefCount(), 1);
  before->DecRef();
}

}  // namespace
