#include "region/rc_region.h"

#include <new>

#include "platform/os/os.h"

namespace {

using RegionPool = StackAllocator<RCRegion, 20>;

// Static storage for the two process-wide objects, built and destroyed by
// RegionModuleInit alone. The constexpr constructors make the storage (and
// the references bound to it below) constant-initialized: they are in place
// before any dynamic initialization, whatever the link order.
union UnitAllocatorStorage {
  constexpr UnitAllocatorStorage() : none() {}
  ~UnitAllocatorStorage() {}
  char none;
  ShmUnitAllocator object;
};
union RegionPoolStorage {
  constexpr RegionPoolStorage() : none() {}
  ~RegionPoolStorage() {}
  char none;
  RegionPool object;
};

UnitAllocatorStorage unitAllocatorStorage;
RegionPoolStorage regionPoolStorage;
int initializers = 0;

}  // namespace

ShmUnitAllocator& unitAllocator = unitAllocatorStorage.object;
StackAllocator<RCRegion, 20>& regionPool = regionPoolStorage.object;

RegionModuleInit::RegionModuleInit() {
  if (initializers++ != 0) return;
  new (&unitAllocatorStorage.object) ShmUnitAllocator();
  new (&regionPoolStorage.object) RegionPool();
}

RegionModuleInit::~RegionModuleInit() {
  if (--initializers != 0) return;
  // The pool first: its records hand their chunks back to the allocator.
  regionPoolStorage.object.~RegionPool();
  unitAllocatorStorage.object.~ShmUnitAllocator();
}

RCRegion::RCRegion()
    : refCount(0), kind(KindEmpty), memoryID(0), offset(0), size(0), base(nullptr) {}

RCRegion::RCRegion(uint32_t n) : RCRegion() {
  // The chunk's place comes from the allocator's record: the header in
  // shared memory is for other objects and may have been rewritten.
  ShmUnitAllocator::Location location;
  ShmUnit* header = unitAllocator.AllocateChunk(n, &location);
  refCount = 1;
  if (header == nullptr) return;  // no memory: stays KindEmpty with a null base
  kind = KindAllocated;
  memoryID = location.memoryID;
  offset = location.offset + ShmUnitAllocator::HeaderSize;
  size = n;
  base = reinterpret_cast<uint8_t*>(header) + ShmUnitAllocator::HeaderSize;
}

RCRegion::RCRegion(const ShmUnit* header)
    : refCount(1),
      kind(KindOnHeader),
      memoryID(header->memoryID),
      offset(header->offset + ShmUnitAllocator::HeaderSize),
      size(header->size),
      base(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(header)) +
           ShmUnitAllocator::HeaderSize) {}

RCRegion::RCRegion(MemoryRegionID memoryID, uint32_t offset, uint8_t* address, uint32_t size)
    : refCount(1), kind(KindMapped), memoryID(memoryID), offset(offset), size(size), base(address) {
  // The mapping stays while a record refers to it (os.h).
  HoldMappedRegion(memoryID);
}

RCRegion::~RCRegion() {
  if (kind == KindAllocated) unitAllocator.FreeChunk(GetHeader());
  if (kind == KindMapped) ReleaseMappedRegion(memoryID);
}

void* RCRegion::operator new(size_t bytes) {
  if (bytes == sizeof(RCRegion) && regionPool.FreeCount() != 0) return regionPool.Take();
  return ::operator new(bytes);
}

void RCRegion::operator delete(void* p, size_t bytes) {
  if (bytes == sizeof(RCRegion) && regionPool.Owns(p)) {
    regionPool.Give(static_cast<RCRegion*>(p));
    return;
  }
  ::operator delete(p);
}

void RCRegion::DecRef() {
  if (--refCount == 0) delete this;
}

ShmUnit* RCRegion::GetHeader() const {
  return reinterpret_cast<ShmUnit*>(base - ShmUnitAllocator::HeaderSize);
}
