// How the shared memory calls of os.h reach the system (objrun) that started
// this process. The calls and the process's table of mappings are the
// operating system's; the link that carries a call to the system is the
// transport's, one layer up, which provides OpenSystemPort below.
//
// Under a system (OBJRUN_FD and OBJRUN_OID in the environment) the first
// memory call opens the port and every call goes through it. Without a
// system the calls are served inside the process. No registration runs
// ahead: System() reaches the transport's opener by name, and the os
// library's link brings the transport along, so that the port is there for
// the first memory call, however early a static constructor makes it and
// whatever the link order (platform/runtime/object.h, "Start-up order").
#ifndef PLATFORM_OS_SYSTEM_PORT_H_
#define PLATFORM_OS_SYSTEM_PORT_H_

#include "platform/os/types.h"

namespace os {

class SystemPort {
 public:
  virtual ~SystemPort() = default;

  // The system takes its own copy of `memfd` (sealed against resizing, at
  // least `size` bytes) and names it; the caller still closes `memfd`.
  virtual sError NewRegion(int memfd, uint32_t size, int32_t flags, MemoryRegionID* id) = 0;
  // Creator only: from now on others may attach `id`.
  virtual sError AllowRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2) = 0;
  // Creator only: ends the creator's hold on `id`.
  virtual sError DeleteRegion(MemoryRegionID id) = 0;
  // A descriptor of region `id` (the caller closes it), its size and its
  // creator (0 once the creator has ended).
  virtual sError AttachRegion(MemoryRegionID id, int* memfd, uint32_t* size, OID* creator) = 0;
  // This process no longer maps `id` (not answered). `forGood`: besides, no
  // record here refers to it and its creator has ended, so no notification
  // of this process names it any more (a sent item keeps its record until
  // the receiver hands it back).
  virtual void RegionDetached(MemoryRegionID id, bool forGood) = 0;
  // The answer to a descriptor the system sent ahead (KeepAhead below):
  // `mapped`, this process maps the region from now on (and holds it);
  // else the descriptor was closed unmapped. Not answered.
  virtual void AheadTaken(MemoryRegionID id, bool mapped) = 0;
  // The most descriptors ahead this process keeps unmapped (0: send none).
  // Not answered.
  virtual void AnnounceAheadBound(uint32_t regions) = 0;
  // Reads, without waiting, what the system has sent so far, so that a
  // descriptor already on its way is taken (KeepAhead) before an attach
  // asks for one.
  virtual void ReadAhead() = 0;
};

// Descriptors ahead: the system sends the descriptor of an allowed region
// to an object that may soon be sent its id (it shares a channel with one
// of the region's holders), so that its first AttachMemoryRegion maps it
// without a call. Only the system's own link carries them: no peer can hand
// this process a descriptor for an id. Every one is answered once, through
// AheadTaken: when it is mapped, or when it is closed unmapped (the system
// withdrew it, the process holds its bound already, or it maps the region
// already).
//
// The transport hands over a descriptor that came ahead (taken: closed by
// this call whatever becomes of it), with the region's size and creator as
// the system names them (0: the creator has ended).
void KeepAhead(MemoryRegionID id, int memfd, uint32_t size, OID creator);
// The system withdrew region `id`'s descriptor: closed if still unmapped.
void WithdrawAhead(MemoryRegionID id);
// The bound this process announces (SetRegionsAheadBound, os.h).
uint32_t AheadBound();

// True when a system started this process (its descriptor and this
// object's id are in the environment).
bool UnderSystem();

// Defined by the transport (platform/transport/system_channel.cc): opens
// the link to the system, or answers null when it cannot be had. Called
// once, by System().
SystemPort* OpenSystemPort();

// The port of this process's system, opened at the first call; null
// without a system.
SystemPort* System();

}  // namespace os

#endif  // PLATFORM_OS_SYSTEM_PORT_H_
