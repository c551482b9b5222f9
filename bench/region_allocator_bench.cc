// Steady-state cost of the region library's allocation paths.
//
// Chunk cycles: `live` chunks stay allocated; each iteration frees one at
// random and allocates a size drawn from 16 B to 64 KiB (log-uniform), so
// every size class keeps free chunks of its own and the free list holds many
// of other classes. The same sequence runs against glibc malloc/free, and
// against the plain linear free-list search (same choices, linear time).
//
// Record cycles: `new RCRegion(n)` + `DecRef`, from the pool and, with the
// pool held empty, from the heap.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <list>
#include <random>
#include <vector>

#include "region/rc_region.h"
#include "region/shm_unit_allocator.h"

namespace {

struct Step {
  uint32_t slot;
  uint32_t size;
};

// A fixed pseudo-random sequence, the same for every contender.
std::vector<Step> Steps(uint32_t live) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> exponent(4.0, 16.0);  // 2^4 = 16 B to 2^16 = 64 KiB
  std::vector<Step> steps(8192);
  for (Step& s : steps) {
    s.slot = static_cast<uint32_t>(random() % live);
    s.size = static_cast<uint32_t>(std::pow(2.0, exponent(random)));
  }
  return steps;
}

// The unit allocator as it is: free lists indexed by size class.
struct Indexed {
  ShmUnitAllocator allocator;
  void* Allocate(uint32_t n) { return allocator.AllocateChunk(n); }
  void Free(void* chunk) { allocator.FreeChunk(static_cast<ShmUnit*>(chunk)); }
};

// The same choices with the free list searched linearly from the front.
struct Linear {
  ShmUnitAllocator carver;  // only ever carves: its own free list stays empty
  std::list<ShmUnit*> freeList;
  void* Allocate(uint32_t n) {
    uint64_t rounded = ShmUnitAllocator::RoundedSize(n);
    for (auto it = freeList.begin(); it != freeList.end(); ++it) {
      if (ShmUnitAllocator::RoundedSize((*it)->size - 16) == rounded) {
        ShmUnit* chunk = *it;
        freeList.erase(it);
        chunk->size = n + 16;
        return chunk;
      }
    }
    return carver.AllocateChunk(n);
  }
  void Free(void* chunk) { freeList.push_front(static_cast<ShmUnit*>(chunk)); }
};

struct Malloc {
  void* Allocate(uint32_t n) { return std::malloc(n); }
  void Free(void* p) { std::free(p); }
};

template <typename Contender>
void BM_ChunkCycle(benchmark::State& state) {
  const uint32_t live = static_cast<uint32_t>(state.range(0));
  std::vector<Step> steps = Steps(live);
  Contender contender;
  std::vector<void*> slots(live);
  std::mt19937 warm(3);
  for (void*& slot : slots) slot = contender.Allocate(16u << (warm() % 13));
  // Warm up until every class has its chunks: then nothing is carved.
  for (int round = 0; round < 4; ++round) {
    for (const Step& s : steps) {
      contender.Free(slots[s.slot]);
      slots[s.slot] = contender.Allocate(s.size);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const Step& s = steps[i];
    contender.Free(slots[s.slot]);
    slots[s.slot] = contender.Allocate(s.size);
    benchmark::DoNotOptimize(slots[s.slot]);
    i = (i + 1) % steps.size();
  }
  for (void* slot : slots) contender.Free(slot);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_ChunkCycle, Indexed)->ArgName("live")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(BM_ChunkCycle, Linear)->ArgName("live")->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(BM_ChunkCycle, Malloc)->ArgName("live")->Arg(16)->Arg(256)->Arg(4096);

void BM_RecordFromPool(benchmark::State& state) {
  for (auto _ : state) {
    RCRegion* r = new RCRegion(64u);
    benchmark::DoNotOptimize(r);
    r->DecRef();
  }
}
BENCHMARK(BM_RecordFromPool);

void BM_RecordFromHeap(benchmark::State& state) {
  std::vector<RCRegion*> holders;
  while (regionPool.FreeCount() != 0) holders.push_back(new RCRegion(8u));
  for (auto _ : state) {
    RCRegion* r = new RCRegion(64u);
    benchmark::DoNotOptimize(r);
    r->DecRef();
  }
  for (RCRegion* h : holders) h->DecRef();
}
BENCHMARK(BM_RecordFromHeap);

}  // namespace

BENCHMARK_MAIN();
