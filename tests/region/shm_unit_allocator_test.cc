#include "region/shm_unit_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "tests/region/capture.h"
#include "tests/support/linear_chunk_model.h"

namespace {

// Each test works on an allocator of its own, so it starts without units.
class ShmUnitAllocatorTest : public testing::Test {
 protected:
  ShmUnitAllocatorTest() : allocator(new ShmUnitAllocator) {}

  static uint32_t UnitSize(MemoryRegionID id) {
    uint32_t size = 0;
    EXPECT_EQ(GetMemoryRegionSize(id, &size), sSUCCESS) << "unit " << id;
    return size;
  }
  static void ExpectHeader(const ShmUnit* h, MemoryRegionID id, uint32_t offset, uint32_t size) {
    EXPECT_EQ(h->memoryID, id);
    EXPECT_EQ(h->reserved, 0u);
    EXPECT_EQ(h->offset, offset);
    EXPECT_EQ(h->size, size);
  }
  std::vector<MemoryRegionID> TailUnits() const {
    std::vector<MemoryRegionID> ids;
    for (const ShmUnit* tail : allocator->UnitTails()) ids.push_back(tail->memoryID);
    return ids;
  }

  std::unique_ptr<ShmUnitAllocator> allocator;
};

TEST_F(ShmUnitAllocatorTest, RoundedSizesAndTheBytesCarved) {
  static const struct {
    uint32_t n;
    uint32_t rounded;
  } cases[] = {{0, 16},      {1, 24},      {8, 24},      {9, 32},      {1000, 1016}, {1001, 1024},
               {1008, 1024}, {1009, 2048}, {2032, 2048}, {2033, 3072}, {4096, 5120}, {5000, 5120}};
  for (const auto& c : cases) {
    EXPECT_EQ(ShmUnitAllocator::RoundedSize(c.n), c.rounded) << c.n;
    ShmUnitAllocator fresh;
    ShmUnit* chunk = fresh.AllocateChunk(c.n);
    ASSERT_NE(chunk, nullptr) << c.n;
    EXPECT_EQ(chunk->size, c.n + 16) << c.n;
    // The chunk occupies exactly its rounded size: the tail starts there.
    EXPECT_EQ(fresh.UnitTails().back()->offset, c.rounded) << c.n;
  }
  // Near the 32-bit limit the rounding does not wrap.
  EXPECT_EQ(ShmUnitAllocator::RoundedSize(UINT32_MAX), 0x100000400u);
}

TEST_F(ShmUnitAllocatorTest, FirstHundredBytesMakeOnePageUnit) {
  ShmUnit* chunk = allocator->AllocateChunk(100);
  ASSERT_NE(chunk, nullptr);
  MemoryRegionID id = chunk->memoryID;
  EXPECT_EQ(UnitSize(id), 4096u);
  ExpectHeader(chunk, id, 0, 116);
  ASSERT_EQ(allocator->UnitTails().size(), 1u);
  const ShmUnit* tail = allocator->UnitTails().front();
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(tail), reinterpret_cast<uint8_t*>(chunk) + 120);
  ExpectHeader(tail, id, 120, 3976);
  // The unit is in the process-wide map at its base.
  MemoryMapAgent agent;
  EXPECT_EQ(agent.Lookup(id), chunk);
}

TEST_F(ShmUnitAllocatorTest, LargeRequestsGetUnitsOfExactlyTheirNeed) {
  ShmCallRecorder calls;
  ShmUnit* a = allocator->AllocateChunk(4096);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(UnitSize(a->memoryID), 5136u);
  ExpectHeader(allocator->UnitTails().back(), a->memoryID, 5120, 16);
  // 5000 bytes round to the same 5120; the 16-byte tail serves nothing, not
  // even the smallest chunk.
  ShmUnit* b = allocator->AllocateChunk(5000);
  ShmUnit* c = allocator->AllocateChunk(0);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(b->memoryID, a->memoryID);
  EXPECT_EQ(UnitSize(b->memoryID), 5136u);
  EXPECT_NE(c->memoryID, b->memoryID);
  EXPECT_EQ(UnitSize(c->memoryID), 4096u);
  EXPECT_EQ(calls.Calls(ShmCall::New), (std::vector<uint32_t>{5136, 5136, 4096}));
  EXPECT_EQ(calls.Calls(ShmCall::Allow),
            (std::vector<uint32_t>{a->memoryID, b->memoryID, c->memoryID}));
}

TEST_F(ShmUnitAllocatorTest, TailOfExactlyTheNeedIsUsedUp) {
  ShmCallRecorder calls;
  ShmUnit* first = allocator->AllocateChunk(992);    // 1008 bytes: leaves a tail of 3088
  ShmUnit* second = allocator->AllocateChunk(3000);  // 3072 bytes + 16 for the tail = 3088
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->memoryID, first->memoryID);
  EXPECT_EQ(second->offset, 1008u);
  ExpectHeader(allocator->UnitTails().back(), first->memoryID, 4080, 16);
  EXPECT_EQ(calls.Calls(ShmCall::New).size(), 1u);
}

TEST_F(ShmUnitAllocatorTest, FreedChunkServesOnlyItsOwnClass) {
  ShmUnit* a = allocator->AllocateChunk(100);
  allocator->FreeChunk(a);
  EXPECT_EQ(allocator->FreeChunks(), std::vector<ShmUnit*>{a});
  // 104 bytes round to 120 as well.
  EXPECT_EQ(allocator->AllocateChunk(104), a);
  EXPECT_EQ(a->size, 120u);
  EXPECT_TRUE(allocator->FreeChunks().empty());
  allocator->FreeChunk(a);
  ShmUnit* b = allocator->AllocateChunk(200);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->offset, 120u);  // carved after a, which stays free
  EXPECT_EQ(allocator->FreeChunks(), std::vector<ShmUnit*>{a});
}

TEST_F(ShmUnitAllocatorTest, MostRecentlyFreedComesBackFirst) {
  ShmUnit* a = allocator->AllocateChunk(100);
  ShmUnit* b = allocator->AllocateChunk(104);
  ShmUnit* other = allocator->AllocateChunk(300);
  allocator->FreeChunk(a);
  allocator->FreeChunk(other);
  allocator->FreeChunk(b);
  EXPECT_EQ(allocator->FreeChunks(), (std::vector<ShmUnit*>{b, other, a}));
  EXPECT_EQ(allocator->AllocateChunk(100), b);
  EXPECT_EQ(allocator->AllocateChunk(100), a);
  EXPECT_EQ(allocator->FreeChunks(), std::vector<ShmUnit*>{other});
}

TEST_F(ShmUnitAllocatorTest, FirstFitStartsWithTheUnitCarvedLeastRecently) {
  ShmUnit* first = allocator->AllocateChunk(2000);   // unit 1: tail of 2048 left
  ShmUnit* second = allocator->AllocateChunk(2040);  // 3072: unit 2, tail of 1024 left
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  MemoryRegionID u1 = first->memoryID;
  MemoryRegionID u2 = second->memoryID;
  ASSERT_NE(u1, u2);
  EXPECT_EQ(TailUnits(), (std::vector<MemoryRegionID>{u1, u2}));
  ShmUnit* third = allocator->AllocateChunk(100);
  EXPECT_EQ(third->memoryID, u1);
  EXPECT_EQ(TailUnits(), (std::vector<MemoryRegionID>{u2, u1}));
  // Both have room now; unit 2 was carved less recently.
  ShmUnit* fourth = allocator->AllocateChunk(100);
  EXPECT_EQ(fourth->memoryID, u2);
  EXPECT_EQ(fourth->offset, 3072u);
  EXPECT_EQ(TailUnits(), (std::vector<MemoryRegionID>{u1, u2}));
}

TEST_F(ShmUnitAllocatorTest, TeardownDeletesEveryUnitOnceInListOrder) {
  ShmUnit* a = allocator->AllocateChunk(3000);  // unit 1
  ShmUnit* b = allocator->AllocateChunk(3000);  // unit 2
  ShmUnit* c = allocator->AllocateChunk(3000);  // unit 3
  allocator->AllocateChunk(10);                 // carved from unit 1: order 2, 3, 1
  allocator->FreeChunk(b);
  allocator->FreeChunk(a);
  std::vector<MemoryRegionID> order = TailUnits();
  ASSERT_EQ(order, (std::vector<MemoryRegionID>{b->memoryID, c->memoryID, a->memoryID}));
  ShmCallRecorder calls;
  allocator.reset();
  EXPECT_EQ(calls.Calls(ShmCall::Delete), order);
  MemoryMapAgent agent;
  for (MemoryRegionID id : order) {
    uint32_t size = 0;
    EXPECT_EQ(GetMemoryRegionSize(id, &size), sNOT_FOUND) << id;
    EXPECT_EQ(agent.Lookup(id), nullptr) << id;  // no stale base left in the map
  }
}

TEST_F(ShmUnitAllocatorTest, RefusedUnitAddsNothingAndIsReported) {
  ShmCallRecorder calls;
  calls.Fail(ShmCall::New, sNO_MEMORY);
  ShmUnit* chunk = reinterpret_cast<ShmUnit*>(1);
  std::string out = CaptureStdout([&] { chunk = allocator->AllocateChunk(100); });
  EXPECT_EQ(out, "ShmUnitAllocator::NewSharedMemoryRegion() fail[-4]\n");
  EXPECT_EQ(chunk, nullptr);
  EXPECT_TRUE(allocator->UnitTails().empty());
  EXPECT_TRUE(calls.Calls(ShmCall::Allow).empty());
  calls.Fail(ShmCall::New, sSUCCESS);
  ShmUnit* later = allocator->AllocateChunk(100);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->offset, 0u);
  EXPECT_EQ(allocator->UnitTails().size(), 1u);
}

TEST_F(ShmUnitAllocatorTest, UnitThatCannotBeSharedIsUsedAllTheSame) {
  ShmCallRecorder calls;
  calls.Fail(ShmCall::Allow, sDENIED);
  ShmUnit* chunk = nullptr;
  std::string out = CaptureStdout([&] { chunk = allocator->AllocateChunk(100); });
  EXPECT_EQ(out, "ShmUnitAllocator::AllowToAttachMemoryRegion() failed[-6]\n");
  ASSERT_NE(chunk, nullptr);
  ExpectHeader(chunk, chunk->memoryID, 0, 116);
  EXPECT_EQ(allocator->UnitTails().size(), 1u);
}

TEST_F(ShmUnitAllocatorTest, FailedDeleteIsReportedAndTeardownGoesOn) {
  allocator->AllocateChunk(3000);
  allocator->AllocateChunk(3000);
  ShmCallRecorder calls;
  calls.Fail(ShmCall::Delete, sFAIL);
  std::string out = CaptureStdout([&] { allocator.reset(); });
  EXPECT_EQ(out,
            "ShmUnitAllocator::DeleteSharedMemoryRegion() failed[-1]\n"
            "ShmUnitAllocator::DeleteSharedMemoryRegion() failed[-1]\n");
  EXPECT_EQ(calls.Calls(ShmCall::Delete).size(), 2u);
}

TEST_F(ShmUnitAllocatorTest, RequestsBeyondThirtyTwoBitsAreRefused) {
  ShmCallRecorder calls;
  calls.Fail(ShmCall::New, sNO_MEMORY);  // the largest request that fits is not made
  static const struct {
    uint32_t n;
    bool refused;
  } cases[] = {
      {0xFFFFFBF0u, false},  // 0xFFFFFC00 rounded + 16: the largest that fits
      {0xFFFFFBF1u, true},   // rounds to 2^32
      {0xFFFFFFF0u, true},   // n + 23 itself wraps
      {UINT32_MAX, true},
  };
  for (const auto& c : cases) {
    size_t before = calls.Calls(ShmCall::New).size();
    ShmUnit* chunk = reinterpret_cast<ShmUnit*>(1);
    std::string out = CaptureStdout([&] { chunk = allocator->AllocateChunk(c.n); });
    EXPECT_EQ(chunk, nullptr) << c.n;
    EXPECT_TRUE(allocator->UnitTails().empty()) << c.n;
    if (c.refused) {
      EXPECT_EQ(out, "Error ! ShmUnitAllocator::AllocateChunk()\n\tRequested size too large\n")
          << c.n;
      EXPECT_EQ(calls.Calls(ShmCall::New).size(), before) << c.n;
    } else {
      EXPECT_EQ(calls.Calls(ShmCall::New).back(), 0xFFFFFC10u) << c.n;
    }
  }
}

// Random traffic against the plain linear rules: every chunk lands where
// the model puts it, unit sizes match, the lists end in the same order, and
// no two live chunks overlap (each keeps the pattern written into it).
TEST_F(ShmUnitAllocatorTest, ChoosesExactlyTheChunksOfTheLinearRules) {
  LinearChunkModel model;
  std::map<MemoryRegionID, uint32_t> unitIndex;  // by first sight: creation order
  struct Live {
    ShmUnit* chunk;
    LinearChunkModel::Chunk modelChunk;
    uint32_t n;
    uint8_t pattern;
  };
  std::vector<Live> live;
  auto patternHolds = [](const Live& l) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(l.chunk) + 16;
    for (uint32_t i = 0; i < l.n; ++i) {
      if (data[i] != l.pattern) return false;
    }
    return true;
  };
  std::mt19937 random(20240611);
  const uint32_t sizes[] = {0, 1, 8, 100, 104, 120, 500, 1000, 1008, 1009, 2033, 4096, 5000, 65536};
  for (int step = 0; step < 3000; ++step) {
    if (live.empty() || random() % 5 < 3) {
      uint32_t n = sizes[random() % (sizeof(sizes) / sizeof(sizes[0]))] + random() % 3;
      ShmUnit* chunk = allocator->AllocateChunk(n);
      ASSERT_NE(chunk, nullptr);
      unitIndex.emplace(chunk->memoryID, static_cast<uint32_t>(unitIndex.size()));
      LinearChunkModel::Chunk expected = model.Allocate(n);
      ASSERT_EQ(unitIndex[chunk->memoryID], expected.first) << "step " << step;
      ASSERT_EQ(chunk->offset, expected.second) << "step " << step;
      ASSERT_EQ(chunk->size, n + 16);
      Live l{chunk, expected, n, static_cast<uint8_t>(step)};
      std::memset(reinterpret_cast<uint8_t*>(chunk) + 16, l.pattern, n);
      live.push_back(l);
    } else {
      size_t victim = random() % live.size();
      ASSERT_TRUE(patternHolds(live[victim])) << "step " << step;
      allocator->FreeChunk(live[victim].chunk);
      model.Free(live[victim].modelChunk);
      live.erase(live.begin() + static_cast<long>(victim));
    }
  }
  for (const Live& l : live) EXPECT_TRUE(patternHolds(l));
  for (const auto& unit : unitIndex) {
    EXPECT_EQ(UnitSize(unit.first), model.UnitSizes()[unit.second]);
  }
  std::vector<ShmUnit*> freeChunks = allocator->FreeChunks();
  ASSERT_EQ(freeChunks.size(), model.FreeList().size());
  auto expectedFree = model.FreeList().begin();
  for (const ShmUnit* chunk : freeChunks) {
    EXPECT_EQ(unitIndex[chunk->memoryID], expectedFree->first);
    EXPECT_EQ(chunk->offset, expectedFree->second);
    ++expectedFree;
  }
  ASSERT_EQ(allocator->UnitTails().size(), model.UnitList().size());
  auto expectedTail = model.UnitList().begin();
  for (const ShmUnit* tail : allocator->UnitTails()) {
    EXPECT_EQ(unitIndex[tail->memoryID], expectedTail->unit);
    EXPECT_EQ(tail->offset, expectedTail->offset);
    EXPECT_EQ(tail->size, expectedTail->size);
    ++expectedTail;
  }
}

// Handing back twice, or what was never handed out, changes nothing: a
// chunk on the free list twice would be handed out to two holders.
TEST_F(ShmUnitAllocatorTest, FreeingWhatIsNotInUseIsReportedAndIgnored) {
  ShmUnit* a = allocator->AllocateChunk(100);
  ShmUnit* b = allocator->AllocateChunk(100);
  allocator->FreeChunk(a);
  static const struct {
    ShmUnit* chunk;
    const char* detail;
  } cases[] = {{a, "Chunk already free"},
               {allocator->UnitTails().front(), "Not a chunk of this allocator"},
               {reinterpret_cast<ShmUnit*>(reinterpret_cast<uint8_t*>(b) + 8),
                "Not a chunk of this allocator"},
               {nullptr, "Not a chunk of this allocator"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureStdout([&] { allocator->FreeChunk(c.chunk); }),
              std::string("Error ! ShmUnitAllocator::FreeChunk()\n\t") + c.detail + "\n");
    EXPECT_EQ(allocator->FreeChunks(), std::vector<ShmUnit*>{a});
  }
  EXPECT_EQ(allocator->AllocateChunk(100), a);
  EXPECT_NE(allocator->AllocateChunk(100), a);
}

// What another object that maps a unit can do to the headers in it.
enum class Field { Size, MemoryID, Offset };
void Rewrite(ShmUnit* header, Field field, uint32_t value) {
  uint32_t* word = field == Field::Size       ? &header->size
                   : field == Field::MemoryID ? &header->memoryID
                                              : &header->offset;
  *word = value;
}

std::string RewrittenLine(const ShmUnit& seen, MemoryRegionID id, uint32_t offset, uint32_t size) {
  return "Error ! ShmUnitAllocator::FreeChunk()\n\tChunk header rewritten: memory id " +
         std::to_string(seen.memoryID) + ", offset " + std::to_string(seen.offset) + ", size " +
         std::to_string(seen.size) + "; recorded memory id " + std::to_string(id) + ", offset " +
         std::to_string(offset) + ", size " + std::to_string(size) + "\n";
}

// A 120-byte chunk whose header a peer rewrote is still filed, handed out
// and deleted by what the allocator recorded; its neighbour is untouched.
TEST_F(ShmUnitAllocatorTest, RewrittenChunkHeaderChangesNothing) {
  static const struct {
    Field field;
    uint32_t value;
  } cases[] = {{Field::Size, 2016}, {Field::MemoryID, 0}, {Field::Offset, 4000}};
  for (const auto& c : cases) {
    ShmCallRecorder calls;
    allocator.reset(new ShmUnitAllocator);
    ShmUnit* a = allocator->AllocateChunk(100);
    ShmUnit* b = allocator->AllocateChunk(100);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(b), reinterpret_cast<uint8_t*>(a) + 120);
    MemoryRegionID id = a->memoryID;
    uint8_t* neighbour = reinterpret_cast<uint8_t*>(b);
    std::memset(neighbour + 16, 0xB7, 100);
    std::vector<uint8_t> before(neighbour, neighbour + 120);  // b's whole chunk
    Rewrite(a, c.field, c.value == 0 ? id + 1000 : c.value);
    ShmUnit seen = *a;
    EXPECT_EQ(CaptureStdout([&] { allocator->FreeChunk(a); }), RewrittenLine(seen, id, 0, 116))
        << static_cast<int>(c.field);
    // Filed by its recorded class: 2,000 bytes are carved after b, not given a.
    ShmUnit* big = allocator->AllocateChunk(2000);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(big), neighbour + 120);
    ExpectHeader(big, id, 240, 2016);
    // Handed out again for its own class, with its header written whole.
    ShmUnitAllocator::Location location{0, 0};
    EXPECT_EQ(allocator->AllocateChunk(104, &location), a);
    ExpectHeader(a, id, 0, 120);
    EXPECT_EQ(location.memoryID, id);
    EXPECT_EQ(location.offset, 0u);
    std::memset(reinterpret_cast<uint8_t*>(a) + 16, 0xAA, 104);
    EXPECT_EQ(std::vector<uint8_t>(neighbour, neighbour + 120), before);
    allocator.reset();
    EXPECT_EQ(calls.Calls(ShmCall::Delete), std::vector<uint32_t>{id});
  }
}

// A rewritten tail moves no carving past the unit's end and deletes no other
// unit at teardown.
TEST_F(ShmUnitAllocatorTest, RewrittenTailHeaderChangesNothing) {
  static const struct {
    Field field;
    uint32_t value;  // 0: the other unit's id
  } cases[] = {{Field::Size, 100000}, {Field::MemoryID, 0}, {Field::Offset, 8}};
  for (const auto& c : cases) {
    ShmCallRecorder calls;
    allocator.reset(new ShmUnitAllocator);
    ShmUnit* first = allocator->AllocateChunk(100);   // unit 1: tail at 120, 3976 bytes
    ShmUnit* other = allocator->AllocateChunk(4000);  // unit 2 of 4096 + 16 + ... bytes
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    MemoryRegionID u1 = first->memoryID;
    MemoryRegionID u2 = other->memoryID;
    ShmUnit* tail = reinterpret_cast<ShmUnit*>(reinterpret_cast<uint8_t*>(first) + 120);
    Rewrite(tail, c.field, c.value == 0 ? u2 : c.value);
    // 3,000 bytes fit in unit 1's real tail; 5,000 fit in no tail.
    ShmUnit* second = allocator->AllocateChunk(3000);
    EXPECT_EQ(second, tail) << static_cast<int>(c.field);
    ExpectHeader(second, u1, 120, 3016);
    ExpectHeader(reinterpret_cast<ShmUnit*>(reinterpret_cast<uint8_t*>(first) + 3192), u1, 3192,
                 904);
    // The new tail, rewritten as well, serves 5,000 bytes no better.
    Rewrite(allocator->UnitTails().back(), c.field, c.value == 0 ? u2 : c.value);
    ShmUnit* third = allocator->AllocateChunk(5000);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third->memoryID, u1);
    EXPECT_NE(third->memoryID, u2);
    std::vector<uint32_t> units = calls.Calls(ShmCall::Allow);
    allocator.reset();
    std::vector<uint32_t> deleted = calls.Calls(ShmCall::Delete);
    std::sort(deleted.begin(), deleted.end());
    std::sort(units.begin(), units.end());
    EXPECT_EQ(deleted, units) << static_cast<int>(c.field);
  }
}

// The random traffic of the linear rules again, with a peer that scribbles
// over headers of live chunks, free chunks and tails at every step. Every
// choice is read from where the chunk lies in its unit, never from a header:
// they are the model's all the same, and each chunk freed after its header
// was rewritten makes exactly one report.
TEST_F(ShmUnitAllocatorTest, ScribbledHeadersLeaveTheChoicesOfTheLinearRules) {
  ShmCallRecorder calls;
  LinearChunkModel model;
  MemoryMapAgent map;
  std::mt19937 random(977);
  // Unit index and offset of a header, from the units' own ids and bases.
  auto place = [&](const ShmUnit* header) {
    std::vector<uint32_t> units = calls.Calls(ShmCall::Allow);
    for (uint32_t i = 0; i < units.size(); ++i) {
      auto* base = static_cast<const uint8_t*>(map.Lookup(units[i]));
      uint32_t size = UnitSize(units[i]);
      auto* at = reinterpret_cast<const uint8_t*>(header);
      if (at >= base && at < base + size) {
        return LinearChunkModel::Chunk{i, static_cast<uint32_t>(at - base)};
      }
    }
    return LinearChunkModel::Chunk{UINT32_MAX, 0};
  };
  struct Live {
    ShmUnit* chunk;
    uint32_t n;
    uint8_t pattern;
    bool scribbled;
  };
  std::vector<Live> live;
  std::vector<ShmUnit*> freed;
  int reports = 0;
  int expectedReports = 0;
  const uint32_t sizes[] = {0, 1, 100, 104, 500, 1000, 1009, 2033, 4096, 65536};
  std::string out = CaptureStdout([&] {
    for (int step = 0; step < 2000; ++step) {
      if (live.empty() || random() % 5 < 3) {
        uint32_t n = sizes[random() % (sizeof(sizes) / sizeof(sizes[0]))] + random() % 3;
        ShmUnit* chunk = allocator->AllocateChunk(n);
        ASSERT_NE(chunk, nullptr);
        ASSERT_EQ(place(chunk), model.Allocate(n)) << "step " << step;
        freed.erase(std::remove(freed.begin(), freed.end(), chunk), freed.end());
        live.push_back(Live{chunk, n, static_cast<uint8_t>(step), false});
        std::memset(reinterpret_cast<uint8_t*>(chunk) + 16, live.back().pattern, n);
      } else {
        size_t victim = random() % live.size();
        const Live& l = live[victim];
        const uint8_t* data = reinterpret_cast<const uint8_t*>(l.chunk) + 16;
        for (uint32_t i = 0; i < l.n; ++i) ASSERT_EQ(data[i], l.pattern) << "step " << step;
        allocator->FreeChunk(l.chunk);
        model.Free(place(l.chunk));
        if (l.scribbled) ++expectedReports;
        freed.push_back(l.chunk);
        live.erase(live.begin() + static_cast<long>(victim));
      }
      // The peer rewrites one word of a live header, a freed one and a tail.
      Field field = static_cast<Field>(random() % 3);
      uint32_t value = static_cast<uint32_t>(random());
      if (!live.empty()) {
        Live& l = live[random() % live.size()];
        Rewrite(l.chunk, field, value);
        l.scribbled = true;
      }
      if (!freed.empty()) Rewrite(freed[random() % freed.size()], field, value);
      std::vector<ShmUnit*> tails = allocator->UnitTails();
      Rewrite(tails[random() % tails.size()], field, value);
    }
  });
  for (size_t at = out.find("Error ! ShmUnitAllocator::FreeChunk()\n\tChunk header rewritten: ");
       at != std::string::npos; at = out.find("Error ! ShmUnitAllocator::FreeChunk()", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, expectedReports);
  EXPECT_GT(expectedReports, 0);
  std::vector<uint32_t> order;
  for (const auto& tail : model.UnitList()) order.push_back(calls.Calls(ShmCall::Allow)[tail.unit]);
  allocator.reset();
  EXPECT_EQ(calls.Calls(ShmCall::Delete), order);
}

}  // namespace
