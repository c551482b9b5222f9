// ChunkTable: the unit allocator's private record of every chunk it carved,
// found again by the address of its header in this process, and the free
// list of those chunks: most recently freed first, indexed by rounded size so
// that the first free chunk of a size class, counted from the front, is found
// without walking the others.
//
// The record, not the ShmUnit header in shared memory, is what the allocator
// decides from: any object that maps a unit can rewrite the headers in it.
// Records live in the process's private heap and are never removed before
// Clear (chunks are never given back).
//
// The records are kept in an open-addressed table on the header address, the
// free lists of the classes threaded through them, so that finding a chunk
// and filing it touch one record. The order of the whole free list is kept as
// a stamp per free chunk (for inspection). A chunk's number is its place in
// that table: valid until the next Add, which may grow the table and
// renumber every chunk (the free list keeps its order). Once the table has
// grown to the largest number of chunks, nothing allocates.
//
// Single-threaded, like everything in an object.
#ifndef REGION_CHUNK_TABLE_H_
#define REGION_CHUNK_TABLE_H_

#include <cstdint>
#include <vector>

#include "platform/os/types.h"

struct ShmUnit;

// What the allocator knows of one chunk.
struct ChunkRecord {
  ShmUnit* header;          // where this process sees the chunk's header
  MemoryRegionID memoryID;  // the unit that holds it
  uint32_t offset;          // of the header from the start of the unit
  uint32_t size;            // the size word last handed out: data size + 16
  uint32_t rounded;         // bytes the chunk occupies in its unit, for good
};

class ChunkTable {
 public:
  static constexpr uint32_t None = UINT32_MAX;

  ChunkTable();
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;

  // Records a new chunk, in use, and returns its number. Renumbers the
  // others when the table grows.
  // REQUIRES: no recorded chunk has the same header address; `rounded` is a
  // multiple of 8 not above 1024, or a multiple of 1024.
  uint32_t Add(const ChunkRecord& record);

  // The number of the chunk whose header is at `header`; None when there is
  // no such chunk. Constant time on average.
  uint32_t Find(const ShmUnit* header) const {
    for (uint32_t slot = SlotOf(header);; slot = (slot + 1) & mask_) {
      const Entry& entry = entries_[slot];
      if (entry.record.header == nullptr) return None;
      if (entry.record.header == header) return slot;
    }
  }

  ChunkRecord& operator[](uint32_t id) { return entries_[id].record; }
  const ChunkRecord& operator[](uint32_t id) const { return entries_[id].record; }
  uint32_t Size() const { return count_; }
  // True while chunk `id` is on the free list; false while it is handed out.
  bool IsFree(uint32_t id) const { return entries_[id].freedAt != InUse; }

  // Marks chunk `id` free and puts it at the front of the free list.
  // REQUIRES: the chunk is in use.
  void PushFree(uint32_t id) {
    if (clock_ == UINT32_MAX) RestartClock();
    entries_[id].freedAt = ++clock_;
    LinkFront(id);
  }

  // Takes the first free chunk, from the front, whose rounded size equals
  // `rounded` (the one of its class freed most recently) off the free list
  // and marks it in use; None when there is none. Constant time.
  uint32_t TakeFree(uint32_t rounded) {
    uint32_t classIndex = ClassIndex(rounded);
    if (classIndex >= classHeads_.size()) return None;
    uint32_t id = classHeads_[classIndex];
    if (id != None) Unlink(id, classIndex);
    return id;
  }

  // The free chunks from front to back, for inspection.
  std::vector<uint32_t> FreeEntries() const;

  // Forgets every chunk.
  void Clear();

 private:
  static constexpr uint32_t SmallClassLimit = 1024;  // classes step by 8 up to here, then by 1024
  static constexpr uint32_t SmallClassStep = 8;
  static constexpr uint32_t LargeClassStep = 1024;

  static constexpr uint32_t InUse = 0;

  // A record and, while it is free, its links into the list of its class
  // and the time it was freed. A slot without a chunk has a null header.
  struct Entry {
    ChunkRecord record;
    uint32_t classPrev;
    uint32_t classNext;
    uint32_t freedAt;  // InUse, or a stamp that grows with every PushFree
  };

  static uint32_t ClassIndex(uint32_t rounded) {
    if (rounded <= SmallClassLimit) return rounded / SmallClassStep;
    // 1024 itself is the last small class (index 128); 2048 is the next.
    return SmallClassLimit / SmallClassStep + rounded / LargeClassStep - 1;
  }

  // Fibonacci hashing of the address; headers are 8-byte aligned, so the
  // low bits carry nothing.
  uint32_t SlotOf(const ShmUnit* header) const {
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(header)) >> 3;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // Puts chunk `id` at the front of its class list.
  void LinkFront(uint32_t id) {
    Entry& entry = entries_[id];
    uint32_t classIndex = ClassIndex(entry.record.rounded);
    entry.classPrev = None;
    entry.classNext = classHeads_[classIndex];
    if (entry.classNext != None) entries_[entry.classNext].classPrev = id;
    classHeads_[classIndex] = id;
  }

  void Unlink(uint32_t id, uint32_t classIndex) {
    Entry& entry = entries_[id];
    if (entry.classPrev != None) {
      entries_[entry.classPrev].classNext = entry.classNext;
    } else {
      classHeads_[classIndex] = entry.classNext;
    }
    if (entry.classNext != None) entries_[entry.classNext].classPrev = entry.classPrev;
    entry.freedAt = InUse;
  }

  // Files `entry` in the first empty slot from its record's own; returns the
  // slot.
  uint32_t Place(const Entry& entry);
  // Doubles the table, keeping the free list's order.
  void Grow();
  // Threads the class lists anew through the free entries, from the stamps.
  void Relink();
  // Stamps the free entries 1, 2, ... in their order, before the clock wraps.
  void RestartClock();
  // The free chunks, least recently freed first.
  std::vector<uint32_t> FreeOldestFirst() const;
  void Reset(uint32_t slotBits);

  std::vector<Entry> entries_;        // at most three quarters of them hold a chunk
  std::vector<uint32_t> classHeads_;  // by ClassIndex; None when the class has no free chunk
  uint32_t clock_;                    // the stamp of the chunk freed last
  uint32_t count_;                    // chunks recorded
  uint32_t mask_;                     // entries_.size() - 1
  uint32_t shift_;                    // 64 - log2(entries_.size())
};

#endif  // REGION_CHUNK_TABLE_H_
