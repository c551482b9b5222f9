// ShmUnitAllocator: carves the memory behind region records out of shared
// memory units obtained from the operating system.
//
// Every chunk, and the uncarved tail of every unit, starts with a 16-byte
// ShmUnit header in the shared memory itself, so other objects can locate a
// chunk by (memoryID, offset). Freed chunks are handed out again only for
// requests of exactly the same rounded size, the most recently freed first;
// chunks are never split, merged or given back. The allocator owns its units
// and deletes them all when it is destroyed (at process exit).
//
// Single-threaded: one object, one entry at a time. No locks.
#ifndef REGION_SHM_UNIT_ALLOCATOR_H_
#define REGION_SHM_UNIT_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "platform/os/memory_map_agent.h"
#include "platform/os/types.h"
#include "region/free_chunk_list.h"

// The header in shared memory in front of every chunk and every tail.
struct ShmUnit {
  MemoryRegionID memoryID;  // the unit's operating system region
  uint32_t reserved;        // 0 when the unit is made; copied along, never read
  uint32_t offset;          // of this header from the start of the unit
  uint32_t size;            // chunk: data size + 16; tail: bytes to the unit's end
};
static_assert(sizeof(ShmUnit) == 16, "ShmUnit lies in shared memory");
static_assert(offsetof(ShmUnit, memoryID) == 0, "ShmUnit layout");
static_assert(offsetof(ShmUnit, reserved) == 4, "ShmUnit layout");
static_assert(offsetof(ShmUnit, offset) == 8, "ShmUnit layout");
static_assert(offsetof(ShmUnit, size) == 12, "ShmUnit layout");

class ShmUnitAllocator {
 public:
  static constexpr uint32_t HeaderSize = sizeof(ShmUnit);
  static constexpr uint32_t Alignment = 8;
  static constexpr uint32_t ChunkGranule = 1024;
  static constexpr uint32_t MinUnitSize = 4096;

  // No unit yet; no operating system call.
  ShmUnitAllocator();
  // Deletes every unit, in unit list order.
  ~ShmUnitAllocator();
  ShmUnitAllocator(const ShmUnitAllocator&) = delete;
  ShmUnitAllocator& operator=(const ShmUnitAllocator&) = delete;

  // A chunk with room for `n` data bytes after its header; returns the
  // header, whose size word is n + 16. Null, with a diagnostic line, when no
  // unit could be obtained or the chunk would not fit in 32 bits.
  ShmUnit* AllocateChunk(uint32_t n);

  // Hands back a chunk that AllocateChunk returned; it goes to the front of
  // the free list. Neither the header nor the data is touched.
  void FreeChunk(ShmUnit* chunk);

  // Bytes that a chunk for `n` data bytes occupies in its unit: n + 16 up to
  // a multiple of 8, then above 1024 up to a multiple of 1024. Computed
  // without wrapping, so it may exceed 32 bits.
  static uint64_t RoundedSize(uint64_t n);

  // For inspection: the free list from the most recently freed chunk on, and
  // the tail of every unit from the least recently carved unit on.
  std::vector<ShmUnit*> FreeChunks() const { return freeList.Entries(); }
  const std::list<ShmUnit*>& UnitTails() const { return unitList; }

 private:
  ShmUnit* FindFreeChunk(uint32_t rounded);
  // First tail, from the front, with at least `need` bytes; a new unit when
  // none has. unitList.end() when no unit could be made.
  std::list<ShmUnit*>::iterator FindTail(uint32_t need);
  ShmUnit* NewUnit(uint32_t size);
  ShmUnit* Carve(std::list<ShmUnit*>::iterator tail, uint32_t rounded, uint32_t n);

  FreeChunkList freeList;
  std::list<ShmUnit*> unitList;
  MemoryMapAgent memoryMap;
};

#endif  // REGION_SHM_UNIT_ALLOCATOR_H_
