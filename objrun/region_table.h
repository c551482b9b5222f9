// The system-wide table of shared memory regions. Every region is a memfd
// that its creator handed over; the table owns one descriptor per region
// and gives duplicates (through the link) to the objects that may attach it.
//
// Identifiers are handed out once (1, 2, ...) and never reused in a run, so
// a stale identifier can never reach another object's memory.
#ifndef OBJRUN_REGION_TABLE_H_
#define OBJRUN_REGION_TABLE_H_

#include <cstdint>
#include <map>

#include "platform/os/types.h"

class RegionTable {
 public:
  RegionTable() = default;
  ~RegionTable();
  RegionTable(const RegionTable&) = delete;
  RegionTable& operator=(const RegionTable&) = delete;

  // Takes `fd` (closed on failure too). The descriptor must be a regular
  // file (a memfd) open for reading and writing, at least `size` bytes long.
  // sSUCCESS with a fresh `id`; sINVALID for a bad or missing descriptor.
  sError Add(OID creator, int fd, uint32_t size, MemoryRegionID* id);

  // Only the creator may allow other objects to attach, or delete.
  // sNOT_FOUND for an unknown id, sDENIED for anyone else.
  sError Allow(OID caller, MemoryRegionID id);
  sError Delete(OID caller, MemoryRegionID id);

  // The descriptor (still owned by the table) and size of a region that
  // `caller` may attach: an allowed one, or its own. sNOT_FOUND for an
  // unknown id, sDENIED for one not allowed.
  sError Attach(OID caller, MemoryRegionID id, int* fd, uint32_t* size) const;

  // The creator has gone: its regions that others may attach stay
  // attachable until the end of the run; the others are forgotten.
  void CreatorGone(OID creator);

  size_t Count() const { return regions_.size(); }

 private:
  struct Region {
    OID creator;
    int fd;
    uint32_t size;
    bool attachable;
  };
  static bool UsableDescriptor(int fd, uint32_t size);
  std::map<MemoryRegionID, Region> regions_;
  MemoryRegionID next_ = 1;
};

#endif  // OBJRUN_REGION_TABLE_H_
