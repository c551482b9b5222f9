#include "region/shared_mem_region.h"

#include "platform/os/line.h"
#include "platform/os/os.h"

namespace {

constexpr uint32_t FallbackPageSize = 4096;

// The operating system's page size, or 4096 with a line when it has none to
// give; a page of 0 would make every rounding divide by zero.
uint32_t PageSize() {
  uint32_t page = 0;
  sError status = GetPageSize(&page);
  if (status != sSUCCESS) {
    os::OutLine() << "error: " << status << " getting page size in SharedMem";
    return FallbackPageSize;
  }
  if (page == 0) {
    os::OutLine() << "error: page size 0 in SharedMem";
    return FallbackPageSize;
  }
  return page;
}

}  // namespace

void ReportRegionTooLarge(uint64_t size) {
  os::OutLine() << "error: size " << size << " too large in SharedMem";
}

RCRegion*& Acquire(RCRegion*& p) {
  if (p != nullptr) p->IncRef();
  return p;
}

SharedMemRegion::SharedMemRegion() : region(nullptr) {}

SharedMemRegion::SharedMemRegion(const SharedMemRegion& other) : region(other.region) {
  Acquire(region);
}

SharedMemRegion::~SharedMemRegion() { Release(); }

void SharedMemRegion::Allocate(uint32_t size) {
  uint64_t page = PageSize();
  uint64_t rounded = (size + page - 1) / page * page;
  region = nullptr;
  if (rounded > UINT32_MAX) {
    ReportRegionTooLarge(size);
    return;
  }
  RCRegion* record = new RCRegion(static_cast<uint32_t>(rounded));
  // No memory (the allocator wrote why): the handle stays plainly empty.
  if (record->GetBase() == nullptr) {
    record->DecRef();
    return;
  }
  region = record;
}

void SharedMemRegion::SetRegion(RCRegion* r) { region = Acquire(r); }

uint8_t* SharedMemRegion::GetData() const { return GetBase(); }

void SharedMemRegion::Release() {
  if (region != nullptr) region->DecRef();
  region = nullptr;
}

uint8_t* SharedMemRegion::GetBase() const {
  return region == nullptr ? nullptr : region->GetBase();
}

SharedMemRegion& SharedMemRegion::operator=(const SharedMemRegion& other) {
  region = other.region;
  Acquire(region);
  return *this;
}
