#include "region/shm_unit_allocator.h"

#include <iostream>

#include "platform/os/os.h"

namespace {

// The flag that makes a region shareable, and the arguments that let every
// other object attach it.
constexpr int32_t SharedRegionFlag = 2;
constexpr int32_t AttachMode = 1;

void ReportCallFailure(const char* call, const char* failed, sError status) {
  std::cout << "ShmUnitAllocator::" << call << "() " << failed << "[" << status << "]" << std::endl;
}

void ReportTooLarge() {
  std::cout << "Error ! ShmUnitAllocator::AllocateChunk()" << std::endl;
  std::cout << "\tRequested size too large" << std::endl;
}

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Rounded size of a chunk from its header's size word (data size + 16).
uint64_t RoundedFromSizeWord(uint64_t sizeWord) {
  uint64_t rounded = RoundUp(sizeWord, ShmUnitAllocator::Alignment);
  if (rounded > ShmUnitAllocator::ChunkGranule) {
    rounded = RoundUp(rounded, ShmUnitAllocator::ChunkGranule);
  }
  return rounded;
}

ShmUnit* HeaderAt(ShmUnit* header, uint32_t bytes) {
  return reinterpret_cast<ShmUnit*>(reinterpret_cast<uint8_t*>(header) + bytes);
}

}  // namespace

ShmUnitAllocator::ShmUnitAllocator() = default;

ShmUnitAllocator::~ShmUnitAllocator() {
  while (!unitList.empty()) {
    MemoryRegionID id = unitList.front()->memoryID;
    sError status = DeleteSharedMemoryRegion(id);
    if (status != sSUCCESS) ReportCallFailure("DeleteSharedMemoryRegion", "failed", status);
    // The map outlives this allocator when other agents hold it; it must not
    // keep handing out the base of a unit that is gone.
    memoryMap.Forget(id);
    unitList.pop_front();
  }
  // The free chunks lay inside the units just deleted.
  freeList.Clear();
}

uint64_t ShmUnitAllocator::RoundedSize(uint64_t n) { return RoundedFromSizeWord(n + HeaderSize); }

ShmUnit* ShmUnitAllocator::AllocateChunk(uint32_t n) {
  uint64_t rounded = RoundedSize(n);
  // The tail that a chunk is carved from must keep its own header.
  if (rounded + HeaderSize > UINT32_MAX) {
    ReportTooLarge();
    return nullptr;
  }
  uint32_t r = static_cast<uint32_t>(rounded);
  if (ShmUnit* reused = FindFreeChunk(r)) {
    reused->size = n + HeaderSize;
    return reused;
  }
  auto tail = FindTail(r + HeaderSize);
  if (tail == unitList.end()) return nullptr;
  return Carve(tail, r, n);
}

void ShmUnitAllocator::FreeChunk(ShmUnit* chunk) {
  freeList.PushFront(chunk, static_cast<uint32_t>(RoundedFromSizeWord(chunk->size)));
}

ShmUnit* ShmUnitAllocator::FindFreeChunk(uint32_t rounded) { return freeList.TakeFirst(rounded); }

std::list<ShmUnit*>::iterator ShmUnitAllocator::FindTail(uint32_t need) {
  for (auto it = unitList.begin(); it != unitList.end(); ++it) {
    if ((*it)->size >= need) return it;
  }
  ShmUnit* unit = NewUnit(need > MinUnitSize ? need : MinUnitSize);
  if (unit == nullptr) return unitList.end();
  return unitList.insert(unitList.end(), unit);
}

ShmUnit* ShmUnitAllocator::Carve(std::list<ShmUnit*>::iterator tail, uint32_t rounded, uint32_t n) {
  ShmUnit* chunk = *tail;
  // The new tail is written from the old one before the chunk's size word
  // is overwritten.
  ShmUnit* rest = HeaderAt(chunk, rounded);
  *rest = *chunk;
  rest->size -= rounded;
  rest->offset += rounded;
  *tail = rest;
  unitList.splice(unitList.end(), unitList, tail);
  chunk->size = n + HeaderSize;
  return chunk;
}

ShmUnit* ShmUnitAllocator::NewUnit(uint32_t size) {
  MemoryRegionID id = 0;
  void* base = nullptr;
  sError status = NewSharedMemoryRegion(size, SharedRegionFlag, &id, &base);
  if (status != sSUCCESS) {
    ReportCallFailure("NewSharedMemoryRegion", "fail", status);
    return nullptr;
  }
  // Lets the messaging layer find this unit again without attaching it twice.
  memoryMap.Register(id, base);
  status = AllowToAttachMemoryRegion(id, AttachMode, 0, 0);
  if (status != sSUCCESS) ReportCallFailure("AllowToAttachMemoryRegion", "failed", status);
  auto* unit = static_cast<ShmUnit*>(base);
  *unit = ShmUnit{id, 0, 0, size};
  return unit;
}
