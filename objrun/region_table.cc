#include "objrun/region_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

bool RegionTable::UsableDescriptor(int fd, uint32_t size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Touching mapped pages beyond the end of a file raises SIGBUS, so the file must cover the whole
  // size now; the shrink seal keeps that true later.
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
  if (status != sSUCCESS) return status;
  it->second.attachable = true;
  PushAround(it, caller);
  return sSUCCESS;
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
  if (region.attachable) PushAround(it, caller);
  return sSUCCESS;
}

void RegionTable::PushAround(Iterator it, OID holder, int hops) {
  auto readers = readers_.find(holder);
  if (readers == readers_.end()) return;
  // Pushing changes no channel's readers: the set stays as it is.
  const std::set<OID>& peers = readers->second.peers;
  for (OID reader : peers) PushTo(it, reader);
  // A reader may pass it on before it maps it (a manager that answers a
  // held request as the registration comes, one that has it ahead or
  // not): the readers of its channels get it as well, so that no answer of
  // it waits for the system.
  if (hops > 1) {
    for (OID reader : peers) PushAround(it, reader, hops - 1);
  }
}

void RegionTable::PushTo(Iterator it, OID to) {
  Region& region = it->second;
  if (!region.attachable || to == region.creator || region.holders.count(to) != 0 ||
      region.pushed.count(to) != 0) {
    return;
  }
  auto receiver = receivers_.find(to);
  if (receiver == receivers_.end() || receiver->second.bound == 0) return;
  Receiver& r = receiver->second;
  if (r.unanswered >= r.bound) {
    // Room for the newest next time: the oldest is the least likely used.
    if (!r.order.empty()) Withdraw(regions_.find(r.order.begin()->second), to);
    boundsReached_.push_back(to);
    return;
  }
  ++r.unanswered;
  uint64_t number = ++pushes_;
  r.order[number] = it->first;
  region.pushed[to] = number;
  ahead_.push_back(Ahead{to, it->first, false, region.fd, region.size,
                         region.creatorEnded ? 0 : region.creator});
}

void RegionTable::Withdraw(Iterator it, OID to) {
  auto pushed = it->second.pushed.find(to);
  if (pushed == it->second.pushed.end() || pushed->second == 0) return;
  receivers_[to].order.erase(pushed->second);
  pushed->second = 0;
  ahead_.push_back(Ahead{to, it->first, true, nullptr, 0, 0});
}

bool RegionTable::SetAheadBound(OID oid, uint32_t regions) {
  receivers_[oid].bound = std::min(regions, MostAhead);
  return regions <= MostAhead;
}

void RegionTable::AheadTaken(OID caller, MemoryRegionID id, bool mapped) {
  auto it = regions_.find(id);
  if (it == regions_.end()) return;
  Region& region = it->second;
  auto pushed = region.pushed.find(caller);
  if (pushed == region.pushed.end()) return;
  Receiver& r = receivers_[caller];
  --r.unanswered;
  r.order.erase(pushed->second);
  region.pushed.erase(pushed);
  if (mapped) {
    region.holders.insert(caller);
    region.held.insert(caller);
    PushAround(it, caller);
  }
  ReleaseIfUnheld(it);
}

std::vector<RegionTable::Ahead> RegionTable::TakeAhead() {
  std::vector<Ahead> owed;
  owed.swap(ahead_);
  return owed;
}

std::vector<OID> RegionTable::TakeBoundsReached() {
  std::vector<OID> reached;
  reached.swap(boundsReached_);
  return reached;
}

uint32_t RegionTable::AheadSentTo(OID oid) const {
  auto it = receivers_.find(oid);
  return it == receivers_.end() ? 0 : it->second.unanswered;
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
  receivers_.erase(oid);
  for (auto& entry : regions_) {
    Region& region = entry.second;
    region.holders.erase(oid);
    region.pushed.erase(oid);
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
  // The loop has no increment because ReleaseIfUnheld returns the next valid iterator whether or
  // not it erased.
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
      for (const auto& pushed : entry.second.pushed) attachers.insert(pushed.first);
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
  if (!region.pushed.empty()) {
    // Kept until each descriptor sent ahead is answered: an answer that
    // it was mapped makes its sender a holder of a region still here.
    for (const auto& pushed : std::map<OID, uint64_t>(region.pushed)) Withdraw(it, pushed.first);
    return std::next(it);
  }
  auto count = counts_.find(region.creator);
  if (--count->second == 0) counts_.erase(count);
  return regions_.erase(it);
}
