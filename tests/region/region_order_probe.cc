// A process whose static objects show when the region module's objects come
// and go: this file's own static object is constructed after them and
// destroyed before them, although this file is linked ahead of the region
// library. Each stage writes one line; the test compares the whole output.
#include <iostream>
#include <string>

#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "region/rc_region.h"

namespace {

std::string PoolState() {
  const ArrayStack<RCRegion*>& stack = regionPool.FreeStack();
  bool inOrder = stack.Count() == 20;
  bool idle = true;
  for (uint32_t i = 0; i < stack.Count(); ++i) {
    inOrder = inOrder && stack.At(i) == regionPool.Object(i);
    idle = idle && stack.At(i)->GetKind() == KindEmpty && stack.At(i)->GetRefCount() == 0;
  }
  return std::to_string(stack.Count()) + " free" +
         (inOrder ? ", objects[0..19] with [19] on top" : "") +
         (idle ? ", all KindEmpty with refCount 0" : "");
}

const char* MapState() { return MemoryMapAgent::Agents() > 0 ? "alive" : "gone"; }

// Called for each unit that the unit allocator deletes at its teardown.
sError ReportDeletion(ShmCall call, uint32_t id) {
  if (call != ShmCall::Delete) return sSUCCESS;
  std::cout << "unit " << id << " deleted; free chunks:";
  for (const ShmUnit* chunk : unitAllocator.FreeChunks()) std::cout << " " << chunk->size - 16;
  std::cout << "; map " << MapState() << std::endl;
  return sSUCCESS;
}

struct User {
  User() {
    std::cout << "user constructed: pool " << PoolState() << "; map " << MapState()
              << std::endl;
  }
  ~User() {
    std::cout << "user destroyed: pool " << regionPool.FreeCount() << " free" << std::endl;
  }
};
User user;

}  // namespace

int main() {
  // Three records live to the end, in objects[19], [18] and [17]; a fourth
  // is used and given back, so its chunk is free and its record idle.
  RCRegion* kept[3] = {new RCRegion(100u), new RCRegion(200u), new RCRegion(300u)};
  RCRegion* used = new RCRegion(400u);
  used->DecRef();
  std::cout << "main: kept in";
  for (RCRegion* r : kept) {
    for (uint32_t i = 0; i < 20; ++i) {
      if (regionPool.Object(i) == r) std::cout << " objects[" << i << "]";
    }
  }
  std::cout << std::endl;
  SetShmCallHookForTesting(ReportDeletion);
  return 0;
}
