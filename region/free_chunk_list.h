// FreeChunkList: the chunks handed back to a ShmUnitAllocator, most recently
// freed first, indexed by rounded size so that the first chunk of a size
// class, counted from the front, is found without walking the others.
//
// The list owns nothing in shared memory: it only records chunk addresses.
// Its bookkeeping lives in the process's private heap and is recycled, so
// once it has grown to the largest number of chunks that were ever free at
// one time, pushing and taking allocate nothing.
//
// Single-threaded, like everything in an object.
#ifndef REGION_FREE_CHUNK_LIST_H_
#define REGION_FREE_CHUNK_LIST_H_

#include <cstdint>
#include <vector>

struct ShmUnit;

class FreeChunkList {
 public:
  FreeChunkList();
  FreeChunkList(const FreeChunkList&) = delete;
  FreeChunkList& operator=(const FreeChunkList&) = delete;

  // Puts `chunk`, whose rounded size is `rounded`, at the front.
  // REQUIRES: `rounded` is a multiple of 8 not above 1024, or a multiple of
  // 1024.
  void PushFront(ShmUnit* chunk, uint32_t rounded);

  // Removes and returns the first chunk, from the front, whose rounded size
  // equals `rounded` (that is the one of its class freed most recently); null
  // when there is none. Constant time.
  ShmUnit* TakeFirst(uint32_t rounded);

  // The chunks from front to back, for inspection.
  std::vector<ShmUnit*> Entries() const;
  uint32_t Size() const { return size_; }

  // Forgets every entry.
  void Clear();

 private:
  static constexpr uint32_t None = UINT32_MAX;

  // One free chunk, linked into the whole list and into the list of its
  // class. Free nodes are chained through `next`.
  struct Node {
    ShmUnit* chunk;
    uint32_t classIndex;
    uint32_t prev;
    uint32_t next;
    uint32_t classPrev;
    uint32_t classNext;
  };

  static uint32_t ClassIndex(uint32_t rounded);
  uint32_t NewNode();
  void Unlink(uint32_t index);

  std::vector<Node> nodes_;
  std::vector<uint32_t> classHeads_;  // by ClassIndex; None when the class has no chunk
  uint32_t head_;
  uint32_t spare_;  // first unused node
  uint32_t size_;
};

#endif  // REGION_FREE_CHUNK_LIST_H_
