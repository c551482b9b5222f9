#include "objrun/region_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

bool RegionTable::UsableDescriptor(int fd, uint32_t size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size < static_cast<off_t>(size)) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return false;
  // Only memory that nobody can shrink under another object's mapping.
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

sError RegionTable::Add(OID creator, int fd, uint32_t size, MemoryRegionID* id) {
  if (CountOf(creator) >= limit_) {
    if (fd >= 0) close(fd);
    return sNO_MEMORY;
  }
  if (fd < 0) return sINVALID;
  if (!UsableDescriptor(fd, size)) {
    close(fd);
    return sINVALID;
  }
  if (next_ == 0) {  // every identifier of the run handed out
    close(fd);
    return sNO_MEMORY;
  }
  *id = next_++;
  Region& region = regions_[*id];
  region.creator = creator;
  region.fd = std::make_shared<const Descriptor>(fd);
  region.size = size;
  region.attachable = false;
  region.creatorHolds = true;
  ++counts_[creator];
  return sSUCCESS;
}

sError RegionTable::Allow(OID caller, MemoryRegionID id) {
  auto it = regions_.find(id);
  if (it == regions_.end() || !it->second.creatorHolds) return sNOT_FOUND;
  if (it->second.creator != caller) return sDENIED;
  it->second.attachable = true;
  return sSUCCESS;
}

sError RegionTable::Delete(OID caller, MemoryRegionID id) {
  auto it = regions_.find(id);
  if (it == regions_.end() || !it->second.creatorHolds) return sNOT_FOUND;
  if (it->second.creator != caller) return sDENIED;
  it->second.creatorHolds = false;
  ReleaseIfUnheld(it);
  return sSUCCESS;
}

sError RegionTable::Attach(OID caller, MemoryRegionID id, SharedDescriptor* fd, uint32_t* size) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return sNOT_FOUND;
  Region& region = it->second;
  if (!region.attachable && region.creator != caller) return sDENIED;
  if (caller != region.creator || !region.creatorHolds) region.holders.insert(caller);
  auto named = region.named.find(caller);
  if (named != region.named.end() && --named->second == 0) region.named.erase(named);
  *fd = region.fd;
  *size = region.size;
  return sSUCCESS;
}

void RegionTable::Detached(OID caller, MemoryRegionID id) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return;
  it->second.holders.erase(caller);
  ReleaseIfUnheld(it);
}

void RegionTable::Named(MemoryRegionID id, OID receiver) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return;
  uint32_t& count = it->second.named[receiver];
  if (count < UINT32_MAX) ++count;
}

void RegionTable::ObjectGone(OID oid) {
  for (auto it = regions_.begin(); it != regions_.end();) {
    Region& region = it->second;
    region.holders.erase(oid);
    region.named.erase(oid);
    if (region.creator == oid) region.creatorHolds = false;
    it = ReleaseIfUnheld(it);
  }
}

uint32_t RegionTable::CountOf(OID creator) const {
  auto it = counts_.find(creator);
  return it == counts_.end() ? 0 : it->second;
}

RegionTable::Iterator RegionTable::ReleaseIfUnheld(Iterator it) {
  const Region& region = it->second;
  if (region.creatorHolds) return std::next(it);
  // Nobody but the creator could ever attach a region it never allowed.
  bool held = region.attachable && (!region.holders.empty() || !region.named.empty());
  if (held) return std::next(it);
  auto count = counts_.find(region.creator);
  if (--count->second == 0) counts_.erase(count);
  return regions_.erase(it);
}
