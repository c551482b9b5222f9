/*
 * Threads each free chunk through two doubly linked lists at once, one of all chunks and one of
 * its size class, using indices into nodes_ as links so that they survive reallocation. PushFront
 * enters a node at the head of both; TakeFirst reads a class head and has Unlink remove it from
 * both. Unlinked nodes go on the spare chain, which NewNode drains before it extends nodes_.
 */
#include "region/free_chunk_list.h"

namespace {

constexpr uint32_t SmallClassLimit = 1024;  // classes up to here step by 8, then by 1024
constexpr uint32_t SmallClassStep = 8;
constexpr uint32_t LargeClassStep = 1024;

}  // namespace

FreeChunkList::FreeChunkList() : head_(None), spare_(None), size_(0) {}

uint32_t FreeChunkList::ClassIndex(uint32_t rounded) {
  // For example 1016 gives 127, and 3072 gives 128 + 3 - 1 = 130.
  if (rounded <= SmallClassLimit) return rounded / SmallClassStep;
  // 1024 itself is the last small class (index 128); 2048 is the next.
  return SmallClassLimit / SmallClassStep + rounded / LargeClassStep - 1;
}

uint32_t FreeChunkList::NewNode() {
  if (spare_ != None) {
    uint32_t index = spare_;
    spare_ = nodes_[index].next;
    return index;
  }
  nodes_.push_back(Node{});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

void FreeChunkList::PushFront(ShmUnit* chunk, uint32_t rounded) {
  uint32_t classIndex = ClassIndex(rounded);
  if (classIndex >= classHeads_.size()) classHeads_.resize(classIndex + 1, None);
  uint32_t index = NewNode();
  // Taken only after NewNode, whose push_back may move the nodes and leave an earlier reference
  // dangling.
  Node& node = nodes_[index];
  node.chunk = chunk;
  node.classIndex = classIndex;
  node.prev = None;
  node.next = head_;
  node.classPrev = None;
  node.classNext = classHeads_[classIndex];
  if (head_ != None) nodes_[head_].prev = index;
  head_ = index;
  if (node.classNext != None) nodes_[node.classNext].classPrev = index;
  classHeads_[classIndex] = index;
  ++size_;
}

ShmUnit* FreeChunkList::TakeFirst(uint32_t rounded) {
  uint32_t classIndex = ClassIndex(rounded);
  if (classIndex >= classHeads_.size() || classHeads_[classIndex] == None) return nullptr;
  uint32_t index = classHeads_[classIndex];
  // Read before Unlink, which nulls the node's chunk.
  ShmUnit* chunk = nodes_[index].chunk;
  Unlink(index);
  return chunk;
}

void FreeChunkList::Unlink(uint32_t index) {
  Node& node = nodes_[index];
  if (node.prev != None) {
    nodes_[node.prev].next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next != None) nodes_[node.next].prev = node.prev;
  // Tested apart from prev: the first chunk of a class can have newer chunks of other classes
  // before it.
  if (node.classPrev != None) {
    nodes_[node.classPrev].classNext = node.classNext;
  } else {
    classHeads_[node.classIndex] = node.classNext;
  }
  if (node.classNext != None) nodes_[node.classNext].classPrev = node.classPrev;
  node.chunk = nullptr;
  // Reusing next for the spare chain has to wait until both neighbours are patched from it.
  node.next = spare_;
  spare_ = index;
  --size_;
}

std::vector<ShmUnit*> FreeChunkList::Entries() const {
  std::vector<ShmUnit*> entries;
  entries.reserve(size_);
  for (uint32_t index = head_; index != None; index = nodes_[index].next) {
    entries.push_back(nodes_[index].chunk);
  }
  return entries;
}

void FreeChunkList::Clear() {
  nodes_.clear();
  classHeads_.clear();
  head_ = None;
  spare_ = None;
  size_ = 0;
}
