// The unit allocator under random sequences of allocations and frees,
// held against the plain linear rules (tests/support/linear_chunk_model.h):
// every chunk lands in the unit and at the offset the model puts it, its
// header says its size, units have the model's sizes, and no two live
// chunks overlap (each keeps the pattern written into it until it is
// freed). Only the allocator's public calls and the headers it writes are
// read.
#include <map>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/os/os.h"
#include "region/shm_unit_allocator.h"
#include "tests/support/linear_chunk_model.h"

namespace {

// Sizes around every rounding step and unit boundary.
const uint32_t Sizes[] = {0,    1,    7,    8,    9,    100,  104,  120,  1000, 1001, 1008,
                          1009, 2032, 2033, 3000, 3072, 4064, 4080, 4096, 5000, 65536};
// Bounds on one run, so that it stays quick: every unit is a real region,
// and making, touching and deleting them costs most of a run.
constexpr size_t MaxOperations = 256;
constexpr uint64_t MaxUnitBytes = 512u << 10;

struct Live {
  ShmUnit* chunk;
  LinearChunkModel::Chunk modelChunk;
  uint32_t n;
  uint8_t pattern;
};

// Not instrumented: a loop traced for coverage would cost the fuzzer most
// of its time and teach it nothing. Eight bytes at a time.
__attribute__((no_sanitize("coverage"))) bool PatternHolds(const Live& live) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(live.chunk) + ShmUnitAllocator::HeaderSize;
  uint64_t wide = 0x0101010101010101ull * live.pattern;
  uint32_t i = 0;
  uint64_t differ = 0;
  for (; i + 8 <= live.n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof(word));
    differ |= word ^ wide;
  }
  for (; i < live.n; ++i) differ |= data[i] ^ live.pattern;
  return differ == 0;
}

uint32_t PickSize(fuzz::Input& in) {
  switch (in.Below(4)) {
    case 0:
      return in.OneOf(Sizes) + in.Below(3);
    case 1:
      return in.OneOf(Sizes) - (in.Bit() ? 1 : 0);
    case 2:
      return in.Byte() | static_cast<uint32_t>(in.Byte() & 0x0F) << 8;  // below 4096
    default:
      return in.Word() % (in.Below(8) == 0 ? 1u << 16 : 1u << 13);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto allocator = std::make_unique<ShmUnitAllocator>();
  LinearChunkModel model;
  std::map<MemoryRegionID, uint32_t> unitIndex;  // by first sight: order of creation
  std::vector<Live> live;
  uint64_t unitBytes = 0;
  uint8_t nextPattern = 1;

  for (size_t op = 0; op < MaxOperations && !in.Empty(); ++op) {
    uint8_t choice = in.Byte();
    if (live.empty() || choice % 8 < 5) {
      uint32_t n = PickSize(in);
      uint64_t rounded = ShmUnitAllocator::RoundedSize(n);
      if (unitBytes + rounded + ShmUnitAllocator::MinUnitSize > MaxUnitBytes) break;
      ShmUnit* chunk = allocator->AllocateChunk(n);
      FUZZ_CHECK(chunk != nullptr);
      LinearChunkModel::Chunk expected = model.Allocate(n);
      size_t units = model.UnitSizes().size();
      if (unitIndex.emplace(chunk->memoryID, static_cast<uint32_t>(unitIndex.size())).second) {
        uint32_t unitSize = 0;
        FUZZ_CHECK(GetMemoryRegionSize(chunk->memoryID, &unitSize) == sSUCCESS);
        FUZZ_CHECK(unitSize == model.UnitSizes().back());
        unitBytes += unitSize;
      }
      FUZZ_CHECK(unitIndex.size() == units);
      FUZZ_CHECK(unitIndex[chunk->memoryID] == expected.first);
      FUZZ_CHECK(chunk->offset == expected.second);
      FUZZ_CHECK(chunk->size == n + ShmUnitAllocator::HeaderSize);
      Live l{chunk, expected, n, nextPattern++};
      if (nextPattern == 0) nextPattern = 1;
      std::memset(reinterpret_cast<uint8_t*>(chunk) + ShmUnitAllocator::HeaderSize, l.pattern, n);
      live.push_back(l);
    } else {
      size_t victim = in.Byte() % live.size();
      FUZZ_CHECK(PatternHolds(live[victim]));
      allocator->FreeChunk(live[victim].chunk);
      model.Free(live[victim].modelChunk);
      live.erase(live.begin() + static_cast<long>(victim));
    }
  }
  for (const Live& l : live) FUZZ_CHECK(PatternHolds(l));

  // Teardown deletes every unit: none is left mapped.
  allocator.reset();
  for (const auto& unit : unitIndex) {
    uint32_t unitSize = 0;
    FUZZ_CHECK(GetMemoryRegionSize(unit.first, &unitSize) == sNOT_FOUND);
  }
  return 0;
}
