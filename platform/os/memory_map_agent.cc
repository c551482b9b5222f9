#include "platform/os/memory_map_agent.h"

#include <map>

#include "platform/os/line.h"
#include "platform/os/os.h"

namespace {

using BaseMap = std::map<MemoryRegionID, void*>;

// The map is created by the first agent and destroyed with the last one;
// plain pointers so that nothing depends on static construction order.
BaseMap* sharedMap = nullptr;
int agents = 0;

void ReportMismatch(void* original, void* offered) {
  os::OutLine() << "MemoryMapAgent::Register() : base address mismatch !\n\tbase.org=" << original
                << ", base.new=" << offered;
}

}  // namespace

MemoryMapAgent::MemoryMapAgent() {
  if (agents++ == 0) sharedMap = new BaseMap;
}

MemoryMapAgent::~MemoryMapAgent() {
  if (--agents > 0) return;
  for (const auto& entry : *sharedMap) DetachMemoryRegion(entry.first);
  delete sharedMap;
  sharedMap = nullptr;
}

OStatus MemoryMapAgent::Register(MemoryRegionID id, void* base) {
  auto inserted = sharedMap->emplace(id, base);
  if (inserted.second || inserted.first->second == base) return oSUCCESS;
  ReportMismatch(inserted.first->second, base);
  return oNOT_CONNECTED;
}

void* MemoryMapAgent::Lookup(MemoryRegionID id) const {
  auto it = sharedMap->find(id);
  return it == sharedMap->end() ? nullptr : it->second;
}

void MemoryMapAgent::Forget(MemoryRegionID id) { sharedMap->erase(id); }

void MemoryMapAgent::Detached(MemoryRegionID id) {
  if (sharedMap != nullptr) sharedMap->erase(id);
}

int MemoryMapAgent::Agents() { return agents; }
