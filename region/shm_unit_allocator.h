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
// The headers are written for the other objects, never trusted: every object
// that maps a unit can rewrite them. The allocator decides only from its own
// private record of every unit, tail and chunk (memory id, offset, size, free
// or used). A header that disagrees with the record when its chunk is freed
// is reported, and the record is used; a chunk's header is written whole from
// the record whenever the chunk is handed out.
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
#include "region/chunk_table.h"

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

  // Where a chunk's header lies, as the allocator recorded it.
  struct Location {
    MemoryRegionID memoryID;
    uint32_t offset;  // of the header from the start of the unit
  };

  // A chunk with room for `n` data bytes after its header; returns the
  // header, whose size word is n + 16, and fills `location` from the record.
  // Null, with a diagnostic line, when no unit could be obtained or the chunk
  // would not fit in 32 bits.
  ShmUnit* AllocateChunk(uint32_t n, Location* location);
  ShmUnit* AllocateChunk(uint32_t n) {
    Location location;
    return AllocateChunk(n, &location);
  }

  // Hands back a chunk that AllocateChunk returned; it goes to the front of
  // the free list, filed by its recorded size. Neither the header nor the
  // data is written. A header whose memory id, offset or size word is not the
  // record's is reported with a line; an address that is not a chunk in use
  // is reported and ignored.
  void FreeChunk(ShmUnit* chunk);

  // Bytes that a chunk for `n` data bytes occupies in its unit: n + 16 up to
  // a multiple of 8, then above 1024 up to a multiple of 1024. Computed
  // without wrapping, so it may exceed 32 bits.
  static uint64_t RoundedSize(uint64_t n);

  // For inspection: the headers of the free list from the most recently
  // freed chunk on, and of the tail of every unit from the least recently
  // carved unit on.
  std::vector<ShmUnit*> FreeChunks() const;
  std::vector<ShmUnit*> UnitTails() const;

 private:
  // What the allocator knows of one unit and its tail.
  struct Unit {
    MemoryRegionID memoryID;
    uint8_t* base;        // where this process sees the unit
    uint32_t tailOffset;  // of the tail's header from the unit's start
    uint32_t tailSize;    // bytes from there to the unit's end
  };
  using UnitList = std::list<Unit>;

  // The chunk taken from the free list; ChunkTable::None when none has
  // rounded size `rounded`.
  uint32_t FindFreeChunk(uint32_t rounded);
  // First tail, from the front, with at least `need` bytes; a new unit when
  // none has. unitList.end() when no unit could be made.
  UnitList::iterator FindTail(uint32_t need);
  bool NewUnit(uint32_t size, Unit* unit);
  // Cuts a chunk of `rounded` bytes from the tail's front, for `n` bytes;
  // returns its number.
  uint32_t Carve(UnitList::iterator tail, uint32_t rounded, uint32_t n);
  // Hands chunk `id` out for `n` data bytes: its header is written whole.
  ShmUnit* HandOut(uint32_t id, uint32_t n, Location* location);

  ChunkTable chunks;  // every chunk, and the free list
  UnitList unitList;
  MemoryMapAgent memoryMap;
};

#endif  // REGION_SHM_UNIT_ALLOCATOR_H_
