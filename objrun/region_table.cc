#include "objrun/region_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegionTable::~RegionTable() {
  for (auto& entry : regions_) close(entry.second.fd);
}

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
  regions_[*id] = Region{creator, fd, size, false};
  return sSUCCESS;
}

sError RegionTable::Allow(OID caller, MemoryRegionID id) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return sNOT_FOUND;
  if (it->second.creator != caller) return sDENIED;
  it->second.attachable = true;
  return sSUCCESS;
}

sError RegionTable::Delete(OID caller, MemoryRegionID id) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return sNOT_FOUND;
  if (it->second.creator != caller) return sDENIED;
  close(it->second.fd);
  regions_.erase(it);
  return sSUCCESS;
}

sError RegionTable::Attach(OID caller, MemoryRegionID id, int* fd, uint32_t* size) const {
  auto it = regions_.find(id);
  if (it == regions_.end()) return sNOT_FOUND;
  if (!it->second.attachable && it->second.creator != caller) return sDENIED;
  *fd = it->second.fd;
  *size = it->second.size;
  return sSUCCESS;
}

void RegionTable::CreatorGone(OID creator) {
  for (auto it = regions_.begin(); it != regions_.end();) {
    if (it->second.creator == creator && !it->second.attachable) {
      close(it->second.fd);
      it = regions_.erase(it);
    } else {
      ++it;
    }
  }
}
