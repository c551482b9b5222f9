// MemoryMapAgent: a handle on the process-wide map from memory identifier to
// the base address at which this process sees the region.
//
// Every agent works on the same map, which the first call that reaches it
// makes and nothing destroys, so that it is there for whoever comes first,
// whatever the order of static construction (platform/runtime/object.h,
// "Start-up order"). When the last agent goes, every region in the map is
// detached and the map is emptied: an owner of an agent (the unit
// allocator, the messaging layer) can rely on its regions staying mapped
// for as long as it exists itself. One kind of region leaves the map
// earlier: an attached one that no record refers to any more and whose
// creator has ended, which os_memory detaches at once (os.h, CreatorEnded);
// kept to the end, the map would hold a mapping for every peer that ever
// died.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_OS_MEMORY_MAP_AGENT_H_
#define PLATFORM_OS_MEMORY_MAP_AGENT_H_

#include "platform/os/types.h"

class MemoryMapAgent {
 public:
  MemoryMapAgent();
  ~MemoryMapAgent();
  MemoryMapAgent(const MemoryMapAgent&) = delete;
  MemoryMapAgent& operator=(const MemoryMapAgent&) = delete;

  // Records that region `id` is seen at `base`. oSUCCESS when `id` is new or
  // already recorded with that base; otherwise writes the mismatch message,
  // keeps the old record and answers oNOT_CONNECTED.
  OStatus Register(MemoryRegionID id, void* base);

  // The recorded base of `id`, or null.
  void* Lookup(MemoryRegionID id) const;

  // Forgets `id` without detaching it (its owner deleted the region).
  void Forget(MemoryRegionID id);

  // Region `id` was detached for good (os.h, CreatorEnded): forgotten, so
  // that its old base is never handed out again.
  static void Detached(MemoryRegionID id);

  // Number of agents alive in the process (0: none, and the map is empty).
  static int Agents();
};

#endif  // PLATFORM_OS_MEMORY_MAP_AGENT_H_
