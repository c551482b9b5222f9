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
  region.creatorEnded = false;
  region.held.insert(creator);
  ++counts_[creator];
  return sSUCCESS;
}

sError RegionTable::CreatorsCall(OID caller, MemoryRegionID id, Iterator* it) {
  *it = regions_.find(id);
  if (*it == regions_.end() || !(*it)->second.creatorHolds) return sNOT_FOUND;
  return (*it)->second.creator == caller ? sSUCCESS : sDENIED;
}

sError RegionTable::Allow(OID caller, MemoryRegionID id) {
  Iterator it;
  sError status = CreatorsCall(caller, id, &it);
  if (status == sSUCCESS) it->second.attachable = true;
  return status;
}

sError RegionTable::Delete(OID caller, MemoryRegionID id) {
  Iterator it;
  sError status = CreatorsCall(caller, id, &it);
  if (status != sSUCCESS) return status;
  it->second.creatorHolds = false;
  ReleaseIfUnheld(it);
  return sSUCCESS;
}

sError RegionTable::Attach(OID caller, MemoryRegionID id, SharedDescriptor* fd, uint32_t* size,
                           OID* creator) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return sNOT_FOUND;
  Region& region = it->second;
  if (!region.attachable && region.creator != caller) return sDENIED;
  if (caller != region.creator || !region.creatorHolds) region.holders.insert(caller);
  region.held.insert(caller);
  *fd = region.fd;
  *size = region.size;
  *creator = region.creatorEnded ? 0 : region.creator;
  return sSUCCESS;
}

void RegionTable::Detached(OID caller, MemoryRegionID id, bool forGood) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return;
  it->second.holders.erase(caller);
  // A notification sent keeps its record at the sender until it comes
  // back: with none left, what the caller sent naming it has been read.
  if (forGood && caller != it->second.creator) it->second.held.erase(caller);
  ReleaseIfUnheld(it);
}

void RegionTable::ChannelMade(OID a, OID b) {
  readers_[a].peers.insert(b);
  readers_[b].peers.insert(a);
}

void RegionTable::ChannelEnded(OID reader, OID peer) {
  auto readers = readers_.find(peer);
  if (readers == readers_.end() || readers->second.peers.erase(reader) == 0) return;
  if (readers->second.peers.empty()) Unread(readers);
  ReleaseUnheld();
}

void RegionTable::ObjectGone(OID oid) {
  // What it was sent no longer matters; what it sent is still read.
  for (auto readers = readers_.begin(); readers != readers_.end();) {
    readers->second.peers.erase(oid);
    readers = readers->second.peers.empty() ? Unread(readers) : std::next(readers);
  }
  for (auto& entry : regions_) {
    Region& region = entry.second;
    region.holders.erase(oid);
    if (region.creator == oid) {
      region.creatorHolds = false;
      region.creatorEnded = true;
    }
  }
  auto own = readers_.find(oid);
  if (own != readers_.end()) {
    own->second.gone = true;  // forgotten once its last reader is done
  } else {
    ForgetPastHolder(oid);
  }
  ReleaseUnheld();
}

RegionTable::ReadersIterator RegionTable::Unread(ReadersIterator it) {
  if (it->second.gone) ForgetPastHolder(it->first);
  return readers_.erase(it);
}

void RegionTable::ForgetPastHolder(OID oid) {
  // Ids are never reused: nothing can make it a reader or a holder again.
  for (auto& entry : regions_) entry.second.held.erase(oid);
}

std::set<OID> RegionTable::ObjectsKept() const {
  std::set<OID> kept;
  for (const auto& count : counts_) kept.insert(count.first);
  for (const auto& readers : readers_) {
    kept.insert(readers.first);
    kept.insert(readers.second.peers.begin(), readers.second.peers.end());
  }
  for (const auto& entry : regions_) {
    kept.insert(entry.second.holders.begin(), entry.second.holders.end());
    kept.insert(entry.second.held.begin(), entry.second.held.end());
  }
  return kept;
}

void RegionTable::ReleaseUnheld() {
  for (auto it = regions_.begin(); it != regions_.end();) it = ReleaseIfUnheld(it);
}

bool RegionTable::MayName(OID oid) const {
  auto readers = readers_.find(oid);
  return readers != readers_.end() && !readers->second.peers.empty();
}

std::vector<status::RegionRow> RegionTable::Rows() const {
  std::vector<status::RegionRow> rows;
  for (const auto& entry : regions_) {
    const Region& region = entry.second;
    std::set<OID> holders = region.holders;
    if (region.creatorHolds) holders.insert(region.creator);
    rows.push_back(status::RegionRow{entry.first,
                                     region.size,
                                     region.creator,
                                     region.attachable,
                                     {holders.begin(), holders.end()},
                                     {}});
  }
  return rows;
}

std::set<OID> RegionTable::AttachersOf(OID creator) const {
  std::set<OID> attachers;
  for (const auto& entry : regions_) {
    if (entry.second.creator == creator) {
      attachers.insert(entry.second.holders.begin(), entry.second.holders.end());
    }
  }
  attachers.erase(creator);
  return attachers;
}

uint32_t RegionTable::CountOf(OID creator) const {
  auto it = counts_.find(creator);
  return it == counts_.end() ? 0 : it->second;
}

RegionTable::Iterator RegionTable::ReleaseIfUnheld(Iterator it) {
  const Region& region = it->second;
  if (region.creatorHolds) return std::next(it);
  // Nobody but the creator could ever attach a region it never allowed.
  bool held = region.attachable && !region.holders.empty();
  for (auto holder = region.held.begin(); region.attachable && !held && holder != region.held.end();
       ++holder) {
    held = MayName(*holder);
  }
  if (held) return std::next(it);
  auto count = counts_.find(region.creator);
  if (--count->second == 0) counts_.erase(count);
  return regions_.erase(it);
}
