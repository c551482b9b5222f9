// How the messaging layer handles region records without knowing them.
//
// The messaging layer carries RCRegion records (it creates one for every
// item it receives, counts references on what it sends and hands regions
// back), but the record belongs to the region library, which builds on this
// one. The region library installs these operations when its process-wide
// objects come into being; until then, and in a process without it, messages
// that carry regions cannot be received.
#ifndef PLATFORM_REGION_LINK_H_
#define PLATFORM_REGION_LINK_H_

#include <cstdint>

#include "platform/types.h"

class RCRegion;  // defined by the region library

// What identifies a record's memory across objects, and where it lies here.
struct RegionView {
  MemoryRegionID memoryID;
  uint32_t offset;
  uint32_t size;
  uint8_t* base;
};

struct RegionRecordOps {
  // A new record of the kind for attached memory, with one reference.
  RCRegion* (*newMapped)(MemoryRegionID memoryID, uint32_t offset, uint8_t* address,
                         uint32_t size);
  void (*incRef)(RCRegion* region);
  void (*decRef)(RCRegion* region);
  int32_t (*refCount)(const RCRegion* region);
  RegionView (*view)(const RCRegion* region);
};

// Installed once by the region library; null before.
void SetRegionRecordOps(const RegionRecordOps* ops);
const RegionRecordOps* GetRegionRecordOps();

#endif  // PLATFORM_REGION_LINK_H_
