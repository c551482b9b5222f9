/*
 * Places an 8-byte header in front of the data of the base class's region. Allocate requests room
 * for both, and the accessors step past the header or copy the key in or out of it. Each accessor
 * tests for missing memory first, so an empty handle can be queried.
 */
#include "region/smm_shared_mem_region.h"

#include <cstring>

namespace {

constexpr uint32_t HeaderBytes = sizeof(RegionHeader);

}  // namespace

void SMMSharedMemRegion::Allocate(uint32_t n) {
  // Tested before the addition, which would wrap: 4294967288 + 8 becomes 0. The largest n let
  // through is 4294967287.
  if (n > UINT32_MAX - HeaderBytes) {
    ReportRegionTooLarge(n);
    region = nullptr;
    return;
  }
  SharedMemRegion::Allocate(n + HeaderBytes);
}

uint8_t* SMMSharedMemRegion::GetData() const {
  uint8_t* base = GetBase();
  return base == nullptr ? nullptr : base + HeaderBytes;
}

uint32_t SMMSharedMemRegion::GetDataSize() const {
  if (region == nullptr || region->GetBase() == nullptr) return 0;
  uint32_t size = region->GetSize();
  return size > HeaderBytes ? size - HeaderBytes : 0;
}

int32_t SMMSharedMemRegion::GetRegionID() const {
  const uint8_t* base = GetBase();
  if (base == nullptr) return -1;
  int32_t id;
  std::memcpy(&id, base + offsetof(RegionHeader, region_id), sizeof(id));
  return id;
}

void SMMSharedMemRegion::SetRegionID(int32_t id) {
  uint8_t* base = GetBase();
  if (base == nullptr) return;
  std::memcpy(base + offsetof(RegionHeader, region_id), &id, sizeof(id));
}
