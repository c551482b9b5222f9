// SharedMemRegion: a handle that holds one counted reference on one RCRegion,
// or nothing. It creates regions of whole pages, shares regions that reached
// the object, and gives its reference back when released or destroyed.
//
// The handle owns only its one reference; the record and the memory belong
// to their count. Allocate, SetRegion and copy-assignment replace the held
// pointer without releasing it: use them on an empty handle or after Release.
//
// Single-threaded: one object, one entry at a time.
#ifndef REGION_SHARED_MEM_REGION_H_
#define REGION_SHARED_MEM_REGION_H_

#include <cstdint>

#include "region/rc_region.h"

class SharedMemRegion {
 public:
  // An empty handle.
  SharedMemRegion();
  // Shares the other handle's region (one reference of its own).
  SharedMemRegion(const SharedMemRegion& other);
  // Performs Release.
  virtual ~SharedMemRegion();

  // Holds a new region of `size` bytes rounded up to whole pages (a size of
  // 0 stays 0). When the page size cannot be had, or is 0, the line says so
  // and 4096 is used. When the region cannot be made (no memory, or a size
  // whose rounding would pass 32 bits) a line says why and the handle is
  // empty: check IsValid() before writing. What the handle held before is
  // never released (see above).
  virtual void Allocate(uint32_t size);
  // Shares `r` (null leaves the handle empty).
  virtual void SetRegion(RCRegion* r);
  // Where the data begins: here GetBase().
  virtual uint8_t* GetData() const;

  // Gives the held reference back, if any; the handle is then empty.
  void Release();
  RCRegion* GetRCRegion() const { return region; }
  // The first byte of the region in this process; null when empty.
  uint8_t* GetBase() const;
  // True exactly when the handle holds a record. A handle that Allocate
  // filled then holds memory (a failed Allocate leaves it empty); SetRegion
  // and assignment hold whatever record they are given, and the records that
  // the messaging layer delivers all have memory.
  bool IsValid() const { return region != nullptr; }

  // Shares the other handle's region; assigning a handle to itself adds a
  // reference as well.
  SharedMemRegion& operator=(const SharedMemRegion& other);

 protected:
  RCRegion* region;
};

// Adds one reference to `p` unless it is null; returns `p`.
RCRegion*& Acquire(RCRegion*& p);

// Writes the line for a request that cannot be served in 32 bits.
void ReportRegionTooLarge(uint64_t size);

#endif  // REGION_SHARED_MEM_REGION_H_
