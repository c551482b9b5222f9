// The operating system calls that objects make: shared memory regions, the
// page size and the object's own id.
//
// A region is a memfd mapped MAP_SHARED: nothing is ever created in a file
// system. Under objrun the system hands out the identifiers and keeps the
// system-wide table of regions; without a system (a unit test that links the
// libraries directly) identifiers are allocated inside the process and only
// the process's own regions can be attached.
#ifndef PLATFORM_OS_OS_H_
#define PLATFORM_OS_OS_H_

#include "platform/os/types.h"

// What NewSharedMemoryRegion's `flags` may say: the region may be shared.
constexpr int32_t RegionMayBeShared = 2;

// Creates a region of `size` bytes and maps it here. `flags` is passed
// through (RegionMayBeShared). On success fills `id` and `base`.
sError NewSharedMemoryRegion(uint32_t size, int32_t flags, MemoryRegionID* id, void** base);

// From now on other objects may attach region `id`. Only the creator may
// allow it. `mode`, `arg1`, `arg2` are passed through (1, 0, 0).
sError AllowToAttachMemoryRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2);

// Unmaps a region that this process created and ends its creator's hold.
// The system keeps the memory while another object holds it or may still
// name it in a message on its way, and never hands out `id` again;
// mappings in other processes stay valid until their owners detach.
sError DeleteSharedMemoryRegion(MemoryRegionID id);

// Maps a region that another object created and allowed to be attached.
// On success fills `base` and, when not null, `size`.
sError AttachMemoryRegion(MemoryRegionID id, void** base, uint32_t* size);

// Unmaps a region that AttachMemoryRegion mapped, and tells the system,
// which releases a region that nobody holds any more.
sError DetachMemoryRegion(MemoryRegionID id);

// The records of attached memory (the region library's KindMapped
// records) are counted per region, and a region that records referred to,
// that none refers to any more and whose creator has ended is detached:
// nothing in this process can use it again, and a mapping kept until the
// process ends would be one for every object that ever died. Detached so,
// it is also forgotten by the process-wide map of bases (MemoryMapAgent),
// so that an attach of it later maps it afresh. A region that no record
// ever referred to stays: the program attached it itself and uses its base
// without one. Ids of regions this process created, or that are not
// attached here, are not counted: a record made before its region is
// attached holds nothing.
void HoldMappedRegion(MemoryRegionID id);
void ReleaseMappedRegion(MemoryRegionID id);

// Object `creator` has ended (a peer's channel hung up, or the system said
// so). Every region it created that is attached here and that records
// referred to is detached now when none refers to it any more, else when
// its last record goes. A region whose attach answered that its creator
// had ended already is treated so from the start.
void CreatorEnded(OID creator);

// Size in bytes of region `id` as mapped in this process (created or
// attached); sNOT_FOUND when it is not mapped here.
sError GetMemoryRegionSize(MemoryRegionID id, uint32_t* size);

// Descriptors ahead (system_port.h): the most distinct regions whose
// descriptor this process keeps unmapped, DefaultRegionsAhead unless set;
// 0 asks the system for none. Past it a region is attached by a call to
// the system, as without them. Setting it tells the system at once and
// closes the descriptors beyond it.
constexpr uint32_t DefaultRegionsAhead = 64;
void SetRegionsAheadBound(uint32_t regions);
// Descriptors ahead held now, unmapped; regions mapped from one since the
// process started.
uint32_t RegionsAheadHeld();
uint64_t RegionsMappedAhead();

// The kernel's page size.
sError GetPageSize(uint32_t* size);

// This process's object id: the system's when a system started it, else 1.
OID SelfOID();

// Test seam for GetPageSize: while set, GetPageSize reports `size`, or fails
// with `status` when `status` is not 0.
void SetPageSizeForTesting(uint32_t size, sError status);
// Back to the kernel's page size.
void ResetPageSizeForTesting();

// Test seam for the shared memory calls: while a hook is set,
// NewSharedMemoryRegion (with the size), AllowToAttachMemoryRegion and
// DeleteSharedMemoryRegion (with the id) first ask it. A status other than 0
// makes the call fail with it: New creates nothing, Allow leaves the region
// private, Delete still unmaps (as when the system refuses to forget an id).
enum class ShmCall { New, Allow, Delete };
using ShmCallHook = sError (*)(ShmCall call, uint32_t sizeOrID);
void SetShmCallHookForTesting(ShmCallHook hook);

#endif  // PLATFORM_OS_OS_H_
