/*
 * Checks reference-counted region records on two separate matters: where the record itself is
 * stored, and whether it owns the memory it describes. Records come from a shared pool of 20, then
 * from the heap, and dropping the last reference gives that storage back. A record made from a
 * size also holds a chunk of the shared unit allocator and returns it at the end; one laid on an
 * existing header, made from a mapping or left empty does not. Pool and allocator outlive each
 * test, so free lists are compared before and after.
 */
#include "region/rc_region.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/os/memory_map_agent.h"
#include "tests/region/capture.h"

namespace {

// Every test gives back all the records it made, so each starts with the
// whole pool free.
class RCRegionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(regionPool.FreeCount(), 20u); }
  void TearDown() override { EXPECT_EQ(regionPool.FreeCount(), 20u); }
};

TEST_F(RCRegionTest, PoolRecordsFirstThenTheHeap) {
  const ArrayStack<RCRegion*>& stack = regionPool.FreeStack();
  std::vector<RCRegion*> expected;
  // Index 19 is the top of the free stack, so the first record expected is At(19) and the last
  // At(0). The order is copied from the stack because releases in earlier tests may have changed
  // it.
  for (uint32_t i = 0; i < 20; ++i) expected.push_back(stack.At(19 - i));
  std::vector<RCRegion*> records;
  for (uint32_t i = 0; i < 20; ++i) records.push_back(new RCRegion(8u));
  EXPECT_EQ(records, expected);
  RCRegion* heap = new RCRegion(8u);
  EXPECT_FALSE(regionPool.Owns(heap));
  EXPECT_EQ(regionPool.FreeCount(), 0u);
  heap->DecRef();
  EXPECT_EQ(regionPool.FreeCount(), 0u);  // a heap record goes back to the heap
  // A released record is the next one handed out.
  RCRegion* released = records[5];
  released->DecRef();
  EXPECT_EQ(regionPool.FreeCount(), 1u);
  records[5] = new RCRegion(16u);
  EXPECT_EQ(records[5], released);
  for (RCRegion* r : records) r->DecRef();
}

TEST_F(RCRegionTest, RecordBySizeDescribesItsChunk) {
  for (uint32_t n : {0u, 100u, 5000u}) {
    RCRegion* r = new RCRegion(n);
    ShmUnit* header = r->GetHeader();
    EXPECT_EQ(r->GetKind(), KindAllocated) << n;
    EXPECT_TRUE(r->IsAllocated()) << n;
    EXPECT_EQ(r->GetRefCount(), 1) << n;
    EXPECT_EQ(r->GetSize(), n);
    // The header counts its own 16 bytes and the record does not: for n = 100 they say 116 and
    // 100. A request of 0 still gets a chunk, with a header size of 16.
    EXPECT_EQ(header->size, n + 16);
    EXPECT_EQ(r->GetBase(), reinterpret_cast<uint8_t*>(header) + 16);
    EXPECT_EQ(r->GetMemoryID(), header->memoryID);
    EXPECT_EQ(r->GetOffset(), header->offset + 16);
    // base - offset is where this process sees the unit.
    MemoryMapAgent agent;
    EXPECT_EQ(r->GetBase() - r->GetOffset(), agent.Lookup(r->GetMemoryID())) << n;
    r->DecRef();
  }
}

TEST_F(RCRegionTest, OnlyTheLastDecRefReturnsChunkAndStorage) {
  RCRegion* r = new RCRegion(100u);
  ShmUnit* header = r->GetHeader();
  // Taken while r holds its chunk, so a release that came too early would show as an extra entry.
  std::vector<ShmUnit*> freeBefore = unitAllocator.FreeChunks();
  r->IncRef();
  r->DecRef();
  EXPECT_EQ(r->GetRefCount(), 1);
  EXPECT_EQ(unitAllocator.FreeChunks(), freeBefore);
  EXPECT_EQ(regionPool.FreeCount(), 19u);
  r->DecRef();
  ASSERT_FALSE(unitAllocator.FreeChunks().empty());
  // The chunk returns to the front of the free list and the record to the top of the pool's stack,
  // which is index 19 when all 20 are free.
  EXPECT_EQ(unitAllocator.FreeChunks().front(), header);
  EXPECT_EQ(regionPool.FreeStack().At(19), r);
}

TEST_F(RCRegionTest, RecordsThatDoNotOwnMemoryNeverTouchTheAllocator) {
  ShmUnit* chunk = unitAllocator.AllocateChunk(64);
  ASSERT_NE(chunk, nullptr);
  // The chunk is already out at this point, so the comparison at the end fails if releasing one of
  // the records gave it back. The test frees it itself afterwards.
  std::vector<ShmUnit*> freeBefore = unitAllocator.FreeChunks();
  uint8_t bytes[32];

  RCRegion* onHeader = new RCRegion(static_cast<const ShmUnit*>(chunk));
  EXPECT_EQ(onHeader->GetKind(), KindOnHeader);
  EXPECT_EQ(onHeader->GetRefCount(), 1);
  EXPECT_EQ(onHeader->GetMemoryID(), chunk->memoryID);
  EXPECT_EQ(onHeader->GetOffset(), chunk->offset + 16);
  EXPECT_EQ(onHeader->GetBase(), reinterpret_cast<uint8_t*>(chunk) + 16);
  // AllocateChunk(64) leaves 64 + 16 = 80 in the header, and this kind of record reports that
  // number whole, where one made from a size would leave the 16 out.
  EXPECT_EQ(onHeader->GetSize(), 80u);  // the header's size word as it is
  EXPECT_EQ(onHeader->GetHeader(), chunk);

  RCRegion* mapped = new RCRegion(7, 32, bytes, 24);
  EXPECT_EQ(mapped->GetKind(), KindMapped);
  EXPECT_EQ(mapped->GetRefCount(), 1);
  EXPECT_EQ(mapped->GetMemoryID(), 7u);
  EXPECT_EQ(mapped->GetOffset(), 32u);
  EXPECT_EQ(mapped->GetBase(), bytes);
  EXPECT_EQ(mapped->GetSize(), 24u);
  mapped->SetSize(0);
  EXPECT_EQ(mapped->GetSize(), 0u);

  EXPECT_FALSE(onHeader->IsAllocated());
  EXPECT_FALSE(mapped->IsAllocated());
  onHeader->DecRef();
  mapped->DecRef();
  {
    // This one is a local with a count of 0, so it takes no DecRef; the scope ends its life before
    // the free lists are compared.
    RCRegion empty;
    EXPECT_EQ(empty.GetKind(), KindEmpty);
    EXPECT_FALSE(empty.IsAllocated());
    EXPECT_EQ(empty.GetRefCount(), 0);
    EXPECT_EQ(empty.GetBase(), nullptr);
  }
  EXPECT_EQ(unitAllocator.FreeChunks(), freeBefore);
  unitAllocator.FreeChunk(chunk);
}

// A record whose memory cannot be had says so: no base, no size, no kind of
// memory, and its release frees nothing.
TEST_F(RCRegionTest, RecordWithoutMemoryIsVisibleAndFreesNothing) {
  ShmCallRecorder calls;
  // New units stay unobtainable until the recorder is destroyed; the status shows up as the -4 in
  // the first message below.
  calls.Fail(ShmCall::New, sNO_MEMORY);
  static const struct {
    uint32_t n;
    const char* message;
  } cases[] = {
      // No free chunk or tail of that class exists in this process.
      {3000000, "ShmUnitAllocator::NewSharedMemoryRegion() fail[-4]\n"},
      {UINT32_MAX, "Error ! ShmUnitAllocator::AllocateChunk()\n\tRequested size too large\n"},
  };
  // The two sizes fail at different steps: 3000000 gets as far as asking for a new unit, while
  // UINT32_MAX is turned down by AllocateChunk, as adding 16 to it would wrap to 15 in 32 bits.
  for (const auto& c : cases) {
    size_t units = unitAllocator.UnitTails().size();
    std::vector<ShmUnit*> freeBefore = unitAllocator.FreeChunks();
    RCRegion* r = nullptr;
    EXPECT_EQ(CaptureStdout([&] { r = new RCRegion(c.n); }), c.message);
    EXPECT_EQ(r->GetBase(), nullptr) << c.n;
    EXPECT_EQ(r->GetSize(), 0u) << c.n;
    EXPECT_EQ(r->GetKind(), KindEmpty) << c.n;
    EXPECT_FALSE(r->IsAllocated()) << c.n;
    // The caller holds one reference even after a failure, so such a record is released with
    // DecRef like the others, or its pool slot would stay taken.
    EXPECT_EQ(r->GetRefCount(), 1) << c.n;
    EXPECT_EQ(unitAllocator.UnitTails().size(), units) << c.n;
    r->DecRef();
    EXPECT_EQ(unitAllocator.FreeChunks(), freeBefore) << c.n;
  }
}

}  // namespace
