#include "region/shm_unit_allocator.h"

#include <cstring>

#include "platform/os/line.h"
#include "platform/os/os.h"

namespace {

// The mode that lets every other object attach a region.
constexpr int32_t AttachMode = 1;

void ReportCallFailure(const char* call, const char* failed, sError status) {
  os::OutLine() << "ShmUnitAllocator::" << call << "() " << failed << "[" << status << "]";
}

// "Error ! ShmUnitAllocator::<operation>()", then the detail that the caller
// streams on a line of its own after a tab: both lines in one write, at the
// end of the caller's statement.
os::Line ReportError(const char* operation) {
  return os::ErrorLines(std::string("ShmUnitAllocator::") + operation + "()");
}

void ReportTooLarge() { ReportError("AllocateChunk") << "Requested size too large"; }

void ReportRewritten(const ShmUnit& seen, const ChunkRecord& record) {
  ReportError("FreeChunk") << "Chunk header rewritten: memory id " << seen.memoryID << ", offset "
                           << seen.offset << ", size " << seen.size << "; recorded memory id "
                           << record.memoryID << ", offset " << record.offset << ", size "
                           << record.size;
}

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Rounded size of a chunk from its size word (data size + 16).
uint64_t RoundedFromSizeWord(uint64_t sizeWord) {
  uint64_t rounded = RoundUp(sizeWord, ShmUnitAllocator::Alignment);
  if (rounded > ShmUnitAllocator::ChunkGranule) {
    rounded = RoundUp(rounded, ShmUnitAllocator::ChunkGranule);
  }
  return rounded;
}

ShmUnit* HeaderAt(uint8_t* unitBase, uint32_t offset) {
  return reinterpret_cast<ShmUnit*>(unitBase + offset);
}

}  // namespace

ShmUnitAllocator::ShmUnitAllocator() = default;

ShmUnitAllocator::~ShmUnitAllocator() {
  while (!unitList.empty()) {
    MemoryRegionID id = unitList.front().memoryID;
    sError status = DeleteSharedMemoryRegion(id);
    if (status != sSUCCESS) ReportCallFailure("DeleteSharedMemoryRegion", "failed", status);
    // The map outlives this allocator when other agents hold it; it must not
    // keep handing out the base of a unit that is gone.
    memoryMap.Forget(id);
    unitList.pop_front();
  }
  // The chunks lay inside the units just deleted.
  chunks.Clear();
}

uint64_t ShmUnitAllocator::RoundedSize(uint64_t n) { return RoundedFromSizeWord(n + HeaderSize); }

ShmUnit* ShmUnitAllocator::AllocateChunk(uint32_t n, Location* location) {
  uint64_t rounded = RoundedSize(n);
  // The tail that a chunk is carved from must keep its own header.
  if (rounded + HeaderSize > UINT32_MAX) {
    ReportTooLarge();
    return nullptr;
  }
  uint32_t r = static_cast<uint32_t>(rounded);
  uint32_t id = FindFreeChunk(r);
  if (id == ChunkTable::None) {
    auto tail = FindTail(r + HeaderSize);
    if (tail == unitList.end()) return nullptr;
    id = Carve(tail, r, n);
  }
  return HandOut(id, n, location);
}

void ShmUnitAllocator::FreeChunk(ShmUnit* chunk) {
  uint32_t id = chunks.Find(chunk);
  if (id == ChunkTable::None || chunks.IsFree(id)) {
    ReportError("FreeChunk") << (id == ChunkTable::None ? "Not a chunk of this allocator"
                                                        : "Chunk already free");
    return;
  }
  ChunkRecord& record = chunks[id];
  // Read once: another object may be writing it.
  ShmUnit seen;
  std::memcpy(&seen, chunk, sizeof(seen));
  if (seen.memoryID != record.memoryID || seen.offset != record.offset ||
      seen.size != record.size) {
    ReportRewritten(seen, record);
  }
  chunks.PushFree(id);
}

std::vector<ShmUnit*> ShmUnitAllocator::FreeChunks() const {
  std::vector<ShmUnit*> headers;
  for (uint32_t id : chunks.FreeEntries()) headers.push_back(chunks[id].header);
  return headers;
}

std::vector<ShmUnit*> ShmUnitAllocator::UnitTails() const {
  std::vector<ShmUnit*> tails;
  for (const Unit& unit : unitList) tails.push_back(HeaderAt(unit.base, unit.tailOffset));
  return tails;
}

uint32_t ShmUnitAllocator::FindFreeChunk(uint32_t rounded) { return chunks.TakeFree(rounded); }

ShmUnitAllocator::UnitList::iterator ShmUnitAllocator::FindTail(uint32_t need) {
  for (auto it = unitList.begin(); it != unitList.end(); ++it) {
    if (it->tailSize >= need) return it;
  }
  Unit unit;
  if (!NewUnit(need > MinUnitSize ? need : MinUnitSize, &unit)) return unitList.end();
  return unitList.insert(unitList.end(), unit);
}

uint32_t ShmUnitAllocator::Carve(UnitList::iterator tail, uint32_t rounded, uint32_t n) {
  uint32_t offset = tail->tailOffset;
  tail->tailOffset += rounded;
  tail->tailSize -= rounded;
  // The new tail's header is written before the chunk's (HandOut).
  *HeaderAt(tail->base, tail->tailOffset) =
      ShmUnit{tail->memoryID, 0, tail->tailOffset, tail->tailSize};
  unitList.splice(unitList.end(), unitList, tail);
  return chunks.Add(
      ChunkRecord{HeaderAt(tail->base, offset), tail->memoryID, offset, n + HeaderSize, rounded});
}

ShmUnit* ShmUnitAllocator::HandOut(uint32_t id, uint32_t n, Location* location) {
  ChunkRecord& record = chunks[id];
  record.size = n + HeaderSize;
  *record.header = ShmUnit{record.memoryID, 0, record.offset, record.size};
  *location = Location{record.memoryID, record.offset};
  return record.header;
}

bool ShmUnitAllocator::NewUnit(uint32_t size, Unit* unit) {
  MemoryRegionID id = 0;
  void* base = nullptr;
  sError status = NewSharedMemoryRegion(size, RegionMayBeShared, &id, &base);
  if (status != sSUCCESS) {
    ReportCallFailure("NewSharedMemoryRegion", "fail", status);
    return false;
  }
  // Lets the messaging layer find this unit again without attaching it twice.
  memoryMap.Register(id, base);
  status = AllowToAttachMemoryRegion(id, AttachMode, 0, 0);
  if (status != sSUCCESS) ReportCallFailure("AllowToAttachMemoryRegion", "failed", status);
  *unit = Unit{id, static_cast<uint8_t*>(base), 0, size};
  *HeaderAt(unit->base, 0) = ShmUnit{id, 0, 0, size};
  return true;
}
