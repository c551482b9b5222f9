// SMMSharedMemRegion: the handle on a registered region, whose first 8 bytes
// are a RegionHeader carrying the key (`region_id`) and whose data follows.
// Ownership is that of SharedMemRegion: one counted reference, or nothing.
//
// Single-threaded: one object, one entry at a time.
#ifndef REGION_SMM_SHARED_MEM_REGION_H_
#define REGION_SMM_SHARED_MEM_REGION_H_

#include <cstddef>
#include <cstdint>

#include "region/shared_mem_region.h"

// The first 8 bytes of a registered region, in the machine's byte order.
struct RegionHeader {
  int32_t region_id;  // the key under which the region is registered
  uint32_t reserved;  // neither written nor read here
};
static_assert(sizeof(RegionHeader) == 8, "RegionHeader lies in shared memory");
static_assert(offsetof(RegionHeader, region_id) == 0, "RegionHeader layout");
static_assert(offsetof(RegionHeader, reserved) == 4, "RegionHeader layout");

class SMMSharedMemRegion : public SharedMemRegion {
 public:
  SMMSharedMemRegion() = default;
  SMMSharedMemRegion(const SMMSharedMemRegion& other) = default;
  SMMSharedMemRegion& operator=(const SMMSharedMemRegion& other) = default;

  // A region for `n` data bytes behind the header; the header is left as the
  // memory comes. A size that passes 32 bits with the header is refused with
  // a line; then, as for any failure of the base's Allocate, the handle is
  // empty.
  void Allocate(uint32_t n) override;
  // GetBase() + 8; null when the handle holds no memory.
  uint8_t* GetData() const override;
  // The bytes that GetData() may use: the region's size less the header,
  // whole pages less 8 for a region made here (4088 after Allocate(64)),
  // what its creator made for a received one. 0 when the handle holds no
  // memory or a region no larger than the header.
  uint32_t GetDataSize() const;

  // The key in the header. -1 when the handle holds no memory.
  int32_t GetRegionID() const;
  // Writes the key into the header; does nothing when the handle holds no
  // memory.
  void SetRegionID(int32_t id);
};

#endif  // REGION_SMM_SHARED_MEM_REGION_H_
