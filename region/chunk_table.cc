/*
 * Fills, grows and reorders the chunk table. Add makes room first, then Place probes linearly from
 * the hashed slot. Since a chunk's number is its slot, Grow invalidates numbers and class links
 * alike; Relink rebuilds the links from the freedAt stamps, which survive the move.
 */
#include "region/chunk_table.h"

#include <algorithm>

namespace {

constexpr uint32_t InitialSlotBits = 6;

}  // namespace

ChunkTable::ChunkTable() { Reset(InitialSlotBits); }

void ChunkTable::Reset(uint32_t slotBits) {
  entries_.assign(uint32_t{1} << slotBits, Entry{});
  classHeads_.clear();
  clock_ = 0;
  count_ = 0;
  mask_ = (uint32_t{1} << slotBits) - 1;
  shift_ = 64 - slotBits;
}

uint32_t ChunkTable::Add(const ChunkRecord& record) {
  // Growth must come before the slot is chosen. With 64 slots the 48th chunk still fits (192 > 192
  // is false) and the 49th doubles the table. The slots left empty are what end the probing in
  // Place and Find.
  if ((count_ + 1) * uint64_t{4} > entries_.size() * uint64_t{3}) Grow();
  uint32_t classIndex = ClassIndex(record.rounded);
  if (classIndex >= classHeads_.size()) classHeads_.resize(classIndex + 1, None);
  ++count_;
  return Place(Entry{record, None, None, InUse});
}

uint32_t ChunkTable::Place(const Entry& entry) {
  uint32_t slot = SlotOf(entry.record.header);
  while (entries_[slot].record.header != nullptr) slot = (slot + 1) & mask_;
  entries_[slot] = entry;
  return slot;
}

void ChunkTable::Grow() {
  std::vector<Entry> old;
  old.swap(entries_);
  std::vector<uint32_t> classHeads;
  classHeads.swap(classHeads_);
  uint32_t clock = clock_;
  uint32_t count = count_;
  Reset(64 - shift_ + 1);
  // Keeps the old length, because LinkFront indexes this vector without a bounds check.
  classHeads_.assign(classHeads.size(), None);
  clock_ = clock;
  count_ = count;
  for (const Entry& entry : old) {
    if (entry.record.header != nullptr) Place(entry);
  }
  Relink();
}

std::vector<uint32_t> ChunkTable::FreeOldestFirst() const {
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    if (entries_[id].record.header != nullptr && IsFree(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(),
            [this](uint32_t a, uint32_t b) { return entries_[a].freedAt < entries_[b].freedAt; });
  return ids;
}

void ChunkTable::Relink() {
  std::fill(classHeads_.begin(), classHeads_.end(), None);
  // Each chunk goes in front of those of its class freed before it.
  for (uint32_t id : FreeOldestFirst()) LinkFront(id);
}

// Renumbering by rank leaves the order of the stamps unchanged, so the class lists stay valid
// without Relink.
void ChunkTable::RestartClock() {
  clock_ = 0;
  for (uint32_t id : FreeOldestFirst()) entries_[id].freedAt = ++clock_;
}

std::vector<uint32_t> ChunkTable::FreeEntries() const {
  std::vector<uint32_t> ids = FreeOldestFirst();
  std::reverse(ids.begin(), ids.end());
  return ids;
}

void ChunkTable::Clear() { Reset(InitialSlotBits); }
