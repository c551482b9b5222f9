// LinearChunkModel: the unit allocator's rules written as plainly as
// possible, on numbers instead of memory: a free list searched from the
// front and a first-fit walk over the unit tails, both linear. The tests hold
// ShmUnitAllocator against it, and so does the allocator's fuzz target.
#ifndef TESTS_SUPPORT_LINEAR_CHUNK_MODEL_H_
#define TESTS_SUPPORT_LINEAR_CHUNK_MODEL_H_

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

class LinearChunkModel {
 public:
  // A chunk: the unit (in order of creation, from 0) and its header's offset.
  using Chunk = std::pair<uint32_t, uint32_t>;
  struct Tail {
    uint32_t unit;
    uint32_t offset;
    uint32_t size;
  };

  static uint32_t Rounded(uint32_t sizeWord) {
    uint32_t r = (sizeWord + 7) & ~7u;
    return r > 1024 ? (r + 1023) & ~1023u : r;
  }

  Chunk Allocate(uint32_t n) {
    uint32_t r = Rounded(n + 16);
    for (auto it = freeList_.begin(); it != freeList_.end(); ++it) {
      if (Rounded(sizeWords_[*it]) == r) {
        Chunk chunk = *it;
        freeList_.erase(it);
        sizeWords_[chunk] = n + 16;
        return chunk;
      }
    }
    uint32_t need = r + 16;
    auto tail = unitList_.begin();
    while (tail != unitList_.end() && tail->size < need) ++tail;
    if (tail == unitList_.end()) {
      uint32_t unitSize = need > 4096 ? need : 4096;
      unitSizes_.push_back(unitSize);
      tail = unitList_.insert(unitList_.end(),
                              Tail{static_cast<uint32_t>(unitSizes_.size() - 1), 0, unitSize});
    }
    Chunk chunk{tail->unit, tail->offset};
    Tail rest{tail->unit, tail->offset + r, tail->size - r};
    unitList_.erase(tail);
    unitList_.push_back(rest);
    sizeWords_[chunk] = n + 16;
    return chunk;
  }

  void Free(const Chunk& chunk) { freeList_.push_front(chunk); }

  const std::list<Chunk>& FreeList() const { return freeList_; }
  const std::list<Tail>& UnitList() const { return unitList_; }
  const std::vector<uint32_t>& UnitSizes() const { return unitSizes_; }

 private:
  std::list<Chunk> freeList_;
  std::list<Tail> unitList_;
  std::vector<uint32_t> unitSizes_;
  std::map<Chunk, uint32_t> sizeWords_;
};

#endif  // TESTS_SUPPORT_LINEAR_CHUNK_MODEL_H_
