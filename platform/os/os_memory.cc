// Shared memory regions as memfds, and the page size.
//
// The process keeps a table of the regions it has mapped, created or
// attached. Under a system the identifiers are the system's; without one they
// are allocated here and only this process's own regions can be attached.
//
// A mapping keeps its memory without the descriptor, so no region keeps one:
// the creator closes its memfd once the system has its own copy (the reply
// to KindShmNew; the system hands that copy to whoever attaches), and an
// attacher closes the descriptor it was sent as soon as it has mapped it.
// An object's descriptors therefore do not grow with the regions it maps;
// only its mappings do. The one exception is bounded: the descriptors that
// the system sends ahead (system_port.h), kept unmapped until the region is
// first attached, at most AheadBound() of them, and closed once mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>

#include "platform/os/environment.h"
#include "platform/os/launch.h"
#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/os/sealed_memory.h"
#include "platform/os/system_port.h"

namespace {

struct Mapping {
  void* base;
  uint32_t size;
  bool created;  // by this process (Delete) or attached (Detach)
  bool attachable;
  // Attached ones only: the creator, as the system named it at the attach;
  // whether it has ended; the records that refer to the mapping, and
  // whether any ever did (one that none did is the program's own to
  // detach: it may use the base without a record).
  OID creator;
  bool creatorEnded;
  uint32_t records;
  bool recorded;
};
using MappingIterator = std::map<MemoryRegionID, Mapping>::iterator;

// Never destroyed: the unit allocator and the memory map detach and delete
// regions from static destructors, in whatever order those run.
std::map<MemoryRegionID, Mapping>& Mappings() {
  static auto* table = new std::map<MemoryRegionID, Mapping>;
  return *table;
}

MemoryRegionID nextLocalID = 1;

// A descriptor the system sent ahead, not mapped yet.
struct Ahead {
  int fd;
  uint32_t size;
  OID creator;  // 0: ended
};
std::map<MemoryRegionID, Ahead>& AheadTable() {
  static auto* table = new std::map<MemoryRegionID, Ahead>;
  return *table;
}
uint32_t aheadBound = DefaultRegionsAhead;
uint64_t mappedAhead = 0;

// Closes the descriptor of an entry of AheadTable and answers the system.
void CloseAhead(std::map<MemoryRegionID, Ahead>::iterator it) {
  close(it->second.fd);
  MemoryRegionID id = it->first;
  AheadTable().erase(it);
  if (os::SystemPort* port = os::System()) port->AheadTaken(id, false);
}

bool pageSizeOverridden = false;
uint32_t overriddenPageSize = 0;
sError overriddenPageStatus = sSUCCESS;

ShmCallHook shmCallHook = nullptr;

sError HookStatus(ShmCall call, uint32_t sizeOrID) {
  return shmCallHook == nullptr ? sSUCCESS : shmCallHook(call, sizeOrID);
}

// The port when the process is under a system; `status` says why the call
// cannot go on when it is not.
os::SystemPort* Port(sError* status) {
  os::SystemPort* port = os::System();
  *status = port == nullptr && os::UnderSystem() ? sUNAVAILABLE : sSUCCESS;
  return port;
}

// Tells the system that this process no longer maps region `id`, so that
// it can release a region that nobody holds. Not answered.
void ReportDetached(MemoryRegionID id, bool forGood) {
  if (os::SystemPort* port = os::System()) port->RegionDetached(id, forGood);
}

// The bytes a region of `size` is mapped with: a region of 0 bytes still
// gets one, since mmap refuses 0.
size_t MappedBytes(uint32_t size) { return size == 0 ? 1 : size; }

// Region memory `fd` of `size` mapped for reading and writing, or MAP_FAILED.
void* MapShared(int fd, uint32_t size) {
  return mmap(nullptr, MappedBytes(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

void Unmap(MappingIterator it) {
  munmap(it->second.base, MappedBytes(it->second.size));
  Mappings().erase(it);
}

// An attached region that no record refers to and whose creator has ended:
// unmapped, forgotten by the map of bases (its base must not be handed out
// again) and the system told that nothing here names it any more.
MappingIterator DetachForGood(MappingIterator it) {
  MemoryRegionID id = it->first;
  MappingIterator next = std::next(it);
  Unmap(it);
  MemoryMapAgent::Detached(id);
  ReportDetached(id, true);
  return next;
}

// The attached mapping of `id`, or the end.
MappingIterator Attached(MemoryRegionID id) {
  auto it = Mappings().find(id);
  return it != Mappings().end() && !it->second.created ? it : Mappings().end();
}

}  // namespace

sError NewSharedMemoryRegion(uint32_t size, int32_t flags, MemoryRegionID* id, void** base) {
  if (id == nullptr || base == nullptr) return sINVALID;
  if (sError hooked = HookStatus(ShmCall::New, size)) return hooked;
  int fd = os::NewSealedMemory("region", MappedBytes(size));
  if (fd < 0) return sNO_MEMORY;
  void* address = MapShared(fd, size);
  if (address == MAP_FAILED) {
    close(fd);
    return sNO_MEMORY;
  }
  MemoryRegionID assigned = 0;
  sError status = sSUCCESS;
  if (os::SystemPort* port = Port(&status)) {
    status = port->NewRegion(fd, size, flags, &assigned);
  } else if (status == sSUCCESS) {
    assigned = nextLocalID++;
  }
  if (status != sSUCCESS) {
    munmap(address, MappedBytes(size));
    close(fd);
    return status;
  }
  close(fd);
  Mappings()[assigned] = Mapping{address, size, true, false, 0, false, 0, false};
  *id = assigned;
  *base = address;
  return sSUCCESS;
}

sError AllowToAttachMemoryRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2) {
  auto it = Mappings().find(id);
  if (it == Mappings().end() || !it->second.created) return sNOT_FOUND;
  if (sError hooked = HookStatus(ShmCall::Allow, id)) return hooked;
  sError status = sSUCCESS;
  if (os::SystemPort* port = Port(&status)) status = port->AllowRegion(id, mode, arg1, arg2);
  if (status != sSUCCESS) return status;
  it->second.attachable = true;
  return sSUCCESS;
}

sError DeleteSharedMemoryRegion(MemoryRegionID id) {
  auto it = Mappings().find(id);
  if (it == Mappings().end() || !it->second.created) return sNOT_FOUND;
  sError status = HookStatus(ShmCall::Delete, id);
  if (status == sSUCCESS) {
    if (os::SystemPort* port = Port(&status)) status = port->DeleteRegion(id);
  }
  Unmap(it);
  return status;
}

namespace {

// A region whose descriptor came ahead, mapped without a call (the system
// told so after); MAP_FAILED when none came or it cannot be mapped, and
// then it is as if none had come.
void* MapAhead(os::SystemPort* port, MemoryRegionID id, uint32_t* size, OID* creator) {
  auto ahead = AheadTable().find(id);
  if (ahead == AheadTable().end()) {
    // One sent while the notification naming it travelled may wait on the
    // socket already: a read that does not wait, against a call that does.
    port->ReadAhead();
    ahead = AheadTable().find(id);
  }
  if (ahead == AheadTable().end()) return MAP_FAILED;
  *size = ahead->second.size;
  *creator = ahead->second.creator;
  void* address = MapShared(ahead->second.fd, *size);
  if (address == MAP_FAILED) {
    CloseAhead(ahead);
    return MAP_FAILED;
  }
  close(ahead->second.fd);
  AheadTable().erase(ahead);
  ++mappedAhead;
  port->AheadTaken(id, true);
  return address;
}

// A region attached by a call to the system; sets `*status` and answers
// MAP_FAILED when it cannot be had.
void* MapByCall(os::SystemPort* port, MemoryRegionID id, uint32_t* size, OID* creator,
                sError* status) {
  int fd = -1;
  *status = port->AttachRegion(id, &fd, size, creator);
  if (*status != sSUCCESS) {
    if (fd >= 0) close(fd);
    return MAP_FAILED;
  }
  if (fd < 0) {
    *status = sFAIL;
    return MAP_FAILED;
  }
  void* address = MapShared(fd, *size);
  close(fd);
  if (address == MAP_FAILED) {
    ReportDetached(id, false);
    *status = sNO_MEMORY;
    return MAP_FAILED;
  }
  // One that came ahead while the call waited is of no use now.
  auto late = AheadTable().find(id);
  if (late != AheadTable().end()) CloseAhead(late);
  return address;
}

}  // namespace

sError AttachMemoryRegion(MemoryRegionID id, void** base, uint32_t* size) {
  if (base == nullptr) return sINVALID;
  auto it = Mappings().find(id);
  if (it != Mappings().end()) {
    // Our own region, or one attached before: the same mapping again.
    *base = it->second.base;
    if (size != nullptr) *size = it->second.size;
    return sSUCCESS;
  }
  sError status = sSUCCESS;
  os::SystemPort* port = Port(&status);
  if (port == nullptr) return os::UnderSystem() ? status : sNOT_FOUND;
  uint32_t regionSize = 0;
  OID creator = 0;
  void* address = MapAhead(port, id, &regionSize, &creator);
  if (address == MAP_FAILED) {
    address = MapByCall(port, id, &regionSize, &creator, &status);
    if (address == MAP_FAILED) return status;
  }
  // Creator 0: it has ended already, so no hang-up will tell of it.
  Mappings()[id] = Mapping{address, regionSize, false, false, creator, creator == 0, 0, false};
  *base = address;
  if (size != nullptr) *size = regionSize;
  return sSUCCESS;
}

sError DetachMemoryRegion(MemoryRegionID id) {
  auto it = Mappings().find(id);
  // A region that this process created is unmapped by Delete, not Detach.
  if (it == Mappings().end() || it->second.created) return sNOT_FOUND;
  Unmap(it);
  ReportDetached(id, false);
  return sSUCCESS;
}

void HoldMappedRegion(MemoryRegionID id) {
  auto it = Attached(id);
  if (it == Mappings().end()) return;
  ++it->second.records;
  it->second.recorded = true;
}

void ReleaseMappedRegion(MemoryRegionID id) {
  auto it = Attached(id);
  if (it == Mappings().end() || it->second.records == 0) return;
  if (--it->second.records == 0 && it->second.creatorEnded) DetachForGood(it);
}

void CreatorEnded(OID creator) {
  if (creator == 0) return;
  // One mapped later starts as one whose creator has ended.
  for (auto& ahead : AheadTable()) {
    if (ahead.second.creator == creator) ahead.second.creator = 0;
  }
  for (auto it = Mappings().begin(); it != Mappings().end();) {
    Mapping& mapping = it->second;
    if (mapping.created || mapping.creator != creator) {
      ++it;
      continue;
    }
    mapping.creatorEnded = true;
    it = mapping.recorded && mapping.records == 0 ? DetachForGood(it) : std::next(it);
  }
}

sError GetMemoryRegionSize(MemoryRegionID id, uint32_t* size) {
  auto it = Mappings().find(id);
  if (it == Mappings().end() || size == nullptr) return sNOT_FOUND;
  *size = it->second.size;
  return sSUCCESS;
}

sError GetPageSize(uint32_t* size) {
  if (size == nullptr) return sINVALID;
  if (pageSizeOverridden) {
    if (overriddenPageStatus != sSUCCESS) return overriddenPageStatus;
    *size = overriddenPageSize;
    return sSUCCESS;
  }
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return sUNAVAILABLE;
  *size = static_cast<uint32_t>(page);
  return sSUCCESS;
}

void SetRegionsAheadBound(uint32_t regions) {
  aheadBound = regions;
  auto& table = AheadTable();
  while (table.size() > regions) CloseAhead(std::prev(table.end()));
  if (os::SystemPort* port = os::System()) port->AnnounceAheadBound(regions);
}

uint32_t RegionsAheadHeld() { return static_cast<uint32_t>(AheadTable().size()); }

uint64_t RegionsMappedAhead() { return mappedAhead; }

void SetPageSizeForTesting(uint32_t size, sError status) {
  pageSizeOverridden = true;
  overriddenPageSize = size;
  overriddenPageStatus = status;
}

void ResetPageSizeForTesting() { pageSizeOverridden = false; }

void SetShmCallHookForTesting(ShmCallHook hook) { shmCallHook = hook; }

namespace os {

void KeepAhead(MemoryRegionID id, int memfd, uint32_t size, OID creator) {
  auto& table = AheadTable();
  // One this process maps already, one it has, or one beyond its bound
  // (which the system keeps to; the check only keeps the bound whatever
  // comes): closed, and the region attached by a call if it is ever needed.
  bool keep =
      memfd >= 0 && Mappings().count(id) == 0 && table.count(id) == 0 && table.size() < aheadBound;
  if (keep) {
    table[id] = Ahead{memfd, size, creator};
    return;
  }
  if (memfd >= 0) close(memfd);
  if (SystemPort* port = System()) port->AheadTaken(id, false);
}

void WithdrawAhead(MemoryRegionID id) {
  auto it = AheadTable().find(id);
  if (it != AheadTable().end()) CloseAhead(it);
}

uint32_t AheadBound() { return aheadBound; }

bool UnderSystem() {
  static const bool under = [] {
    int link = -1;
    OID oid = 0;
    return launch::FromSystem(&link, &oid);
  }();
  return under;
}

SystemPort* System() {
  if (!UnderSystem()) return nullptr;
  static SystemPort* port = OpenSystemPort();
  return port;
}

}  // namespace os

OID SelfOID() {
  static const OID self = [] {
    int link = -1;
    OID oid = 1;
    return launch::FromSystem(&link, &oid) ? oid : OID{1};
  }();
  return self;
}
