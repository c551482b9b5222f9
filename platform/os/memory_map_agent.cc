#include "platform/os/memory_map_agent.h"

#include <map>

#include "platform/os/line.h"
#include "platform/os/os.h"

namespace {

using BaseMap = std::map<MemoryRegionID, void*>;

// Made by the first call, whoever makes it, and never destroyed: agents
// and os_memory reach it from static constructors and destructors, in
// whatever order those run.
BaseMap& Bases() {
  static auto* map = new BaseMap;
  return *map;
}
int agents = 0;

void ReportMismatch(void* original, void* offered) {
  os::OutLine() << "MemoryMapAgent::Register() : base address mismatch !\n\tbase.org=" << original
                << ", base.new=" << offered;
}

}  // namespace

MemoryMapAgent::MemoryMapAgent() { ++agents; }

MemoryMapAgent::~MemoryMapAgent() {
  if (--agents > 0) return;
  BaseMap& bases = Bases();
  for (const auto& entry : bases) DetachMemoryRegion(entry.first);
  bases.clear();
}

OStatus MemoryMapAgent::Register(MemoryRegionID id, void* base) {
  auto inserted = Bases().emplace(id, base);
  if (inserted.second || inserted.first->second == base) return oSUCCESS;
  ReportMismatch(inserted.first->second, base);
  return oNOT_CONNECTED;
}

void* MemoryMapAgent::Lookup(MemoryRegionID id) const {
  const BaseMap& bases = Bases();
  auto it = bases.find(id);
  return it == bases.end() ? nullptr : it->second;
}

void MemoryMapAgent::Forget(MemoryRegionID id) { Bases().erase(id); }

void MemoryMapAgent::Detached(MemoryRegionID id) { Bases().erase(id); }

int MemoryMapAgent::Agents() { return agents; }
