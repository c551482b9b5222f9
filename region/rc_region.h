// RCRegion: the reference-counted record of one piece of shared memory, and
// the process-wide unitAllocator and regionPool that supply its memory and
// its storage.
//
// A record is private to its process (in regionPool or on the heap); only
// the memory it describes is shared. It is counted: `new RCRegion(...)`
// gives the creator one reference, every further holder calls IncRef, every
// holder calls DecRef when done, and the DecRef that reaches 0 destroys the
// record and returns its memory. Never delete a record directly.
//
// Including this header guarantees that unitAllocator and regionPool are
// constructed before, and destroyed after, every static object of the
// including file (a counted initializer, like std::ios_base::Init); where
// that stands in the process's start-up order: platform/runtime/object.h.
//
// Single-threaded: one object, one entry at a time. Counts are plain
// integers, not atomics.
#ifndef REGION_RC_REGION_H_
#define REGION_RC_REGION_H_

#include <cstddef>
#include <cstdint>
// Before the initializer below: the standard streams must outlive the unit
// allocator, whose teardown may write diagnostic lines.
#include <iostream>

#include "platform/os/types.h"
#include "region/shm_unit_allocator.h"
#include "region/stack_allocator.h"

enum RCRegionKind : int32_t {
  KindAllocated = 0,  // a chunk of unitAllocator, returned when the record goes
  KindOnHeader = 1,   // the bytes after an existing ShmUnit header; not owned
  KindMapped = 2,     // memory another object created, attached here; not owned
  KindEmpty = 3,      // no memory
};

class RCRegion {
 public:
  // An idle record without memory and without references (the pool's).
  RCRegion();
  // A chunk of unitAllocator for `n` data bytes, one reference. When no
  // memory can be had the record has kind KindEmpty, a null base and size 0:
  // the creator must check GetBase(). (Pass an unsigned value: a literal 0
  // would also match the header constructor.)
  explicit RCRegion(uint32_t n);
  // The bytes after the chunk header `header`, which stays owned by whoever
  // allocated it; one reference.
  explicit RCRegion(const ShmUnit* header);
  // Memory of region `memoryID` that this process sees at `address`, which
  // is `offset` bytes into the region; one reference. While the record
  // lives it holds the region's mapping, when it is an attached one
  // (HoldMappedRegion in platform/os/os.h).
  RCRegion(MemoryRegionID memoryID, uint32_t offset, uint8_t* address, uint32_t size);
  // Returns a KindAllocated chunk to unitAllocator, or releases a
  // KindMapped record's hold on its mapping; the fields keep their values. Reached through DecRef
  // (or the pool's teardown) only.
  ~RCRegion();
  RCRegion(const RCRegion&) = delete;
  RCRegion& operator=(const RCRegion&) = delete;

  // Storage from regionPool while it has a free record, else the heap.
  static void* operator new(size_t bytes);
  static void operator delete(void* p, size_t bytes);

  void IncRef() { ++refCount; }
  // The step from 1 to 0 destroys the record; the caller must not touch it
  // after that.
  void DecRef();

  int32_t GetRefCount() const { return refCount; }
  uint8_t* GetBase() const { return base; }
  uint32_t GetSize() const { return size; }
  void SetSize(uint32_t n) { size = n; }
  MemoryRegionID GetMemoryID() const { return memoryID; }
  uint32_t GetOffset() const { return offset; }
  RCRegionKind GetKind() const { return static_cast<RCRegionKind>(kind); }
  bool IsAllocated() const { return kind == KindAllocated; }
  // base - 16: the chunk header in front of the data (KindAllocated and
  // KindOnHeader only).
  ShmUnit* GetHeader() const;

 private:
  int32_t refCount;
  int32_t kind;
  MemoryRegionID memoryID;
  uint32_t offset;
  uint32_t size;
  uint8_t* base;
};
#if UINTPTR_MAX == UINT32_MAX
static_assert(sizeof(RCRegion) == 24, "six 32-bit fields on the target");
#endif

// The process's unit allocator and record pool.
extern ShmUnitAllocator& unitAllocator;
extern StackAllocator<RCRegion, 20>& regionPool;

// Constructs unitAllocator, then regionPool, on the first instance; takes
// them down in reverse on the last. One instance per file that includes this header.
class RegionModuleInit {
 public:
  RegionModuleInit();
  ~RegionModuleInit();
  RegionModuleInit(const RegionModuleInit&) = delete;
  RegionModuleInit& operator=(const RegionModuleInit&) = delete;
};
static RegionModuleInit regionModuleInit;

#endif  // REGION_RC_REGION_H_
